/*
 * Supplies the time and logging defaults that the Discord code runs on. The clock forwards to the
 * standard library, and one instance serves the whole process. The converters are pure functions
 * that bring system time, file times and durations to Unix units, each with its own rule for
 * values below zero or before 1970.
 */
#include "discord_env.h"

#include <cstdio>
#include <thread>

namespace galvony {
namespace {

class SystemDiscordClock final : public DiscordClock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    // Takes no predicate, so the caller has to test its condition again under the lock after each
    // return.
    void wait_once(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds timeout) override {
        wake.wait_for(lock, timeout);
    }
};

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr std::uint64_t k_filetime_unix_epoch = 116444736000000000ull;

}  // namespace

DiscordClock& system_discord_clock() {
    static SystemDiscordClock clock;
    return clock;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // Tests the raw count because the cast truncates toward zero: half a second before 1970 would
    // become 0 and pass.
    if (time.time_since_epoch().count() < 0) {
        return ErrorReport("the system clock is before 1970");
    }
    return static_cast<std::uint64_t>(seconds);
}

std::int64_t filetime_to_unix_ms(std::uint64_t filetime) {
    // The subtraction below is unsigned and would wrap for an earlier time.
    if (filetime < k_filetime_unix_epoch) {
        return 0;
    }
    return static_cast<std::int64_t>((filetime - k_filetime_unix_epoch) / 10'000);
}

std::int64_t duration_ms(std::chrono::nanoseconds duration) {
    // Unlike duration_cast, floor takes -1 ns to -1 ms, not to 0.
    return std::chrono::floor<std::chrono::milliseconds>(duration).count();
}

void DiscordEnvironment::log_to_stderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace galvony
