#pragma once

// The Medal UI's workers of one test, counted: they use the test's fake service, clock and keyring,
// which must not go before the last of them has ended.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "medal_threads.h"

namespace galvony::medal::fakes {

class MedalWorkers {
public:
    // Starts each as the program does, counted from before its start until its work and all it holds are gone.
    MedalThreadStarter starter() const {
        return [running = running_](std::string_view name, std::function<void()> body) -> Result<void> {
            ++*running;
            auto started = start_medal_thread(name, [running, body = std::move(body)]() mutable {
                std::exchange(body, {})();
                --*running;
            });
            if (!started) --*running;
            return started;
        };
    }
    bool idle() const { return *running_ == 0; }

private:
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace galvony::medal::fakes
