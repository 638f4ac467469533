#pragma once

// The parts of a Discord test world: a clock whose waits take no real time, a keyring in memory
// whose failures a test can switch on, and an environment pointing at the test's own folders.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discord_env.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"

namespace galvony::testing {

// Wall time starts at a fixed instant and moves only when the code under test waits or sleeps.
// Timed waits return at once (or, while waits are held, when woken), as if the whole time passed.
class FakeDiscordClock final : public DiscordClock {
public:
    std::chrono::system_clock::time_point now() override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        now_ms_ += duration.count();
    }
    void wait_once(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds timeout) override {
        std::size_t count = 0;
        {
            std::lock_guard own(mutex_);
            waits_.push_back(timeout);
            count = waits_.size();
        }
        if (on_wait) {
            on_wait(count);
        }
        while (hold_waits.load()) {
            if (wake.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::no_timeout) {
                return;  // woken: no time passes
            }
        }
        now_ms_ += timeout.count();
    }

    std::uint64_t unix_seconds() const { return static_cast<std::uint64_t>(now_ms_.load() / 1000); }
    std::int64_t unix_ms() const { return now_ms_.load(); }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // Called on the waiting thread with the number of waits so far (this one included).
    std::function<void(std::size_t)> on_wait;
    // While set, a wait lasts until it is woken or the flag is cleared.
    std::atomic<bool> hold_waits{false};

private:
    std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

class MemorySecretStore final : public SecretStore {
public:
    Result<void> write(std::string_view target, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (fail) return ErrorReport("the keyring is locked");
        items_[std::string(target)] = std::string(secret);
        ++writes_;
        return {};
    }
    Result<std::optional<std::string>> read(std::string_view target) override {
        std::lock_guard lock(mutex_);
        if (fail) return ErrorReport("the keyring is locked");
        auto found = items_.find(std::string(target));
        return found == items_.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
    }
    Result<void> remove(std::string_view target) override {
        std::lock_guard lock(mutex_);
        if (fail) return ErrorReport("the keyring is locked");
        items_.erase(std::string(target));
        return {};
    }

    std::optional<std::string> get(const std::string& target) {
        std::lock_guard lock(mutex_);
        auto found = items_.find(target);
        return found == items_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    std::atomic<bool> fail{false};

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
    int writes_ = 0;
};

struct DiscordTestWorld {
    TempDir dir;
    FakeDiscordClock clock;
    MemorySecretStore store;
    std::filesystem::path ca_file = TestPki::shared().write_ca_file(dir.path());
    std::vector<std::string> lines;  // what the connection thread logged
    std::mutex lines_mutex;

    DiscordApp app() const { return DiscordApp{"123456789012345678", "http://localhost"}; }

    std::filesystem::path sockets() const { return dir.path() / "sockets"; }

    DiscordEnvironment env() {
        std::filesystem::create_directories(sockets());
        DiscordEnvironment env;
        env.app = app();
        env.socket_folders = {sockets()};
        env.endpoints.discord_api = "https://127.0.0.1:1";
        env.endpoints.discord_cdn = "https://127.0.0.1:1";
        env.http.ca_file = ca_file.string();
        env.secrets = &store;
        env.clock = &clock;
        env.log = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(line);
        };
        return env;
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(lines_mutex);
        return lines;
    }
};

}  // namespace galvony::testing
