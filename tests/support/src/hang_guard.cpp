/*
 * Runs work that may block on its own thread, and ends the test program if even a release does not
 * free it.
 */
#include "galvony/testing/hang_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace galvony::testing {

bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                    const std::function<void()>& release) {
    // This future's destructor waits for the work, so returning with it stuck would hang.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    release();
    if (done.wait_for(limit) != std::future_status::ready) {
        // Beside the test's own report; standard error may be captured by the test itself.
        std::fputs("the work under test is still running after its release; ending the test program\n", stdout);
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    return false;
}

void open_and_close_writer(const std::filesystem::path& fifo) {
    // Without a reader, a non-blocking open fails at once instead of waiting.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace galvony::testing
