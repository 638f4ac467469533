#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace galvony::testing {

// Runs `work` on a thread of its own. When it has not returned within the limit, `release` is called
// to free it so the test can end, and the answer is false. Work that is still running a limit after
// its release (a reader of an endless device would fill memory) ends the test program with a message.
bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                    const std::function<void()>& release);

// Opens the FIFO's write end without waiting and closes it again: a reader waiting in its open then
// returns, and its reads see the end.
void open_and_close_writer(const std::filesystem::path& fifo);

}  // namespace galvony::testing
