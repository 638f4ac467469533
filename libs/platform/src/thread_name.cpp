/*
 * Names threads and runs functions on detached ones, returning a failed thread start as an error
 * code.
 */
#include "galvony/platform/thread_name.h"

#include <pthread.h>

#include <thread>

namespace galvony {

// Linux allows 15 bytes and a terminating null; pthread_setname_np rejects longer names.
std::string thread_name_for_linux(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), thread_name_for_linux(name).c_str());
}

Expected<void, std::error_code> start_detached_thread(std::string_view name, std::function<void()> body) {
    try {
        // The thread may outlive the caller's `name`, so it owns a copy.
        std::thread([name = std::string(name), body = std::move(body)] {
            if (!name.empty()) set_current_thread_name(name);
            body();
        }).detach();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

}  // namespace galvony
