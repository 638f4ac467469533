/*
 * Gives the program's version as a string literal that stays valid throughout the run.
 */
#include "app_info.h"

namespace galvony {

const char* app_version() { return "1.0.0"; }

}  // namespace galvony
