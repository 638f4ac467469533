/*
 * Gives the library one shared real clock for its waits and deadlines, steady so that a change of
 * the system time moves neither.
 */
#include "galvony/medal/net_env.h"

#include <thread>

namespace galvony::medal {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace galvony::medal
