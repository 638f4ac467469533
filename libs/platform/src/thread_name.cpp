#include "galvony/platform/thread_name.h"

#include <pthread.h>

namespace galvony {

std::string thread_name_for_linux(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), thread_name_for_linux(name).c_str());
}

}  // namespace galvony
