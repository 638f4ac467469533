/*
 * Supplies the program's version as a string literal, valid for the whole run.
 */
#include "app_info.h"

namespace galvony {

const char* app_version() { return "0.1.3"; }

}  // namespace galvony
