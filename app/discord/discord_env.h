#pragma once

// Everything the Discord integration reaches outside the process, as one parameter with the
// production values as defaults: tests hand in their own sockets, servers, keyring and clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discord_ipc.h"
#include "galvony/medal/http.h"
#include "galvony/medal/net_env.h"
#include "galvony/platform/error.h"
#include "galvony/platform/secret_store.h"

namespace galvony {

// Wall-clock time and the integration's waits. Tests replace it so that back-off, refresh windows
// and the sign-in's pause run without real waiting.
class DiscordClock {
public:
    virtual ~DiscordClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // One wait on `wake` with `lock` held, of at most `timeout`; a wake-up (or a spurious one) ends it.
    virtual void wait_once(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           std::chrono::milliseconds timeout) = 0;
};

DiscordClock& system_discord_clock();

// Unix milliseconds; 0 for a time before 1970.
std::int64_t unix_ms(std::chrono::system_clock::time_point time);
// Whole Unix seconds; a time before 1970 is an error.
Result<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point time);
// A file time (100 ns since 1601) as Unix milliseconds; 0 before 1970.
std::int64_t filetime_to_unix_ms(std::uint64_t filetime);
// Whole milliseconds of a duration, rounded down.
std::int64_t duration_ms(std::chrono::nanoseconds duration);

inline constexpr std::string_view k_discord_token_target = "Galvony/Discord";

struct DiscordEnvironment {
    DiscordApp app;
    std::vector<std::filesystem::path> socket_folders = discord_socket_folders();
    medal::Endpoints endpoints;  // discord_api and discord_cdn are used here
    medal::HttpOptions http;
    SecretStore* secrets = &default_secret_store();
    std::string token_target = std::string(k_discord_token_target);
    DiscordClock* clock = &system_discord_clock();
    // One line of the connection thread's trouble, without the line break; standard error by default.
    std::function<void(std::string_view line)> log = log_to_stderr;

    static void log_to_stderr(std::string_view line);
};

}  // namespace galvony
