#include "galvony/platform/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "galvony/testing/hang_guard.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace galvony;
using TempDir = galvony::testing::TempDir;
using namespace std::chrono_literals;

namespace {

fs::path private_folder(const TempDir& dir) {
    auto folder = instance_folder(dir.path());
    EXPECT_TRUE(folder.has_value()) << folder.error().text();
    return folder.has_value() ? *folder : fs::path();
}

}  // namespace

TEST(Instance, OneClaimAtATime) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    EXPECT_FALSE(instance_running(folder));

    auto first = instance_claim(folder);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(first->guard);
    EXPECT_TRUE(instance_running(folder));

    auto second = instance_claim(folder);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->guard);

    first->guard.reset();
    EXPECT_FALSE(instance_running(folder));
    auto third = instance_claim(folder);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->guard);
}

TEST(Instance, FolderMustBePrivateAndOurs) {
    TempDir dir;
    fs::create_directory(dir / "galvony");
    chmod((dir / "galvony").c_str(), 0755);
    EXPECT_FALSE(instance_folder(dir.path()).has_value());

    TempDir other;
    fs::create_directory(other / "target");
    chmod((other / "target").c_str(), 0700);
    fs::create_directory_symlink(other / "target", other / "galvony");
    auto linked = instance_folder(other.path());
    ASSERT_FALSE(linked.has_value());
    EXPECT_NE(linked.error().text().find("is not a private folder of this user"), std::string::npos);
}

TEST(Instance, RequestsArriveInOrderAndListenerStops) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    // A leftover socket file of a crashed copy must not get in the way.
    galvony::testing::write_file(folder / "instance.sock", "stale");
    auto claim = instance_claim(folder);
    ASSERT_TRUE(claim.has_value() && claim->guard) << (claim ? "" : claim.error().text());

    std::vector<InstanceRequest> seen;
    std::thread listener([&] {
        claim->guard->listen([&](InstanceRequest r, InstanceReply reply) {
            seen.push_back(r);
            reply.done();
        });
    });
    EXPECT_EQ(instance_send(folder, InstanceRequest::Show), InstanceDelivery::Taken);
    EXPECT_EQ(instance_send(folder, InstanceRequest::Quit), InstanceDelivery::Taken);
    // The listener handles one connection at a time, so both are in once a third is answered.
    EXPECT_EQ(instance_send(folder, InstanceRequest::Show), InstanceDelivery::Taken);
    claim->guard->stop_listening();
    listener.join();
    EXPECT_EQ(seen,
              (std::vector<InstanceRequest>{InstanceRequest::Show, InstanceRequest::Quit, InstanceRequest::Show}));
}

TEST(Instance, NothingRunningAnswersAtOnce) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(instance_send(folder, InstanceRequest::Show), InstanceDelivery::NotRunning);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A show is answered once it is carried out; a copy on its way out answers that it will not be: it lets the
// request go unanswered, its listener has stopped, or it stopped before it took the request. Only a copy
// that takes nothing (below) leaves a start without an answer.
TEST(Instance, AShowLearnsWhetherTheCopyCarriesItOut) {
    enum class Copy { Shows, LetsGo, StoppedListening, StopsWithTheRequestWaiting };
    struct Case {
        Copy copy;
        InstanceDelivery expected;
        const char* name;
    };
    const Case cases[] = {
        {Copy::Shows, InstanceDelivery::Taken, "carried out"},
        {Copy::LetsGo, InstanceDelivery::Quitting, "let go unanswered"},
        {Copy::StoppedListening, InstanceDelivery::Quitting, "listening no more"},
        {Copy::StopsWithTheRequestWaiting, InstanceDelivery::Quitting, "stopped with the request not taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = private_folder(dir);
        auto claim = instance_claim(folder);
        ASSERT_TRUE(claim.has_value() && claim->guard) << (claim ? "" : claim.error().text());
        InstanceGuard& guard = *claim->guard;
        std::thread listener;
        auto listen = [&] {
            guard.listen([&](InstanceRequest, InstanceReply reply) {
                if (c.copy == Copy::Shows) reply.done();
            });
        };
        if (c.copy == Copy::StoppedListening) {
            guard.stop_listening();
            listen();
        } else if (c.copy != Copy::StopsWithTheRequestWaiting) {
            listener = std::thread(listen);
        }
        std::optional<InstanceDelivery> delivery;
        std::thread start([&] { delivery = instance_send(folder, InstanceRequest::Show); });
        if (c.copy == Copy::StopsWithTheRequestWaiting) {
            // The request waits in the backlog of a copy that is busy elsewhere, and then stops listening.
            std::this_thread::sleep_for(200ms);
            guard.stop_listening();
            listen();
        }
        start.join();
        if (listener.joinable()) {
            guard.stop_listening();
            listener.join();
        }
        EXPECT_EQ(delivery, c.expected);
        EXPECT_TRUE(instance_running(folder)) << "the copy still holds the lock";
    }
}

// A start waits for a copy on its way out to go, however long it takes, and no longer.
TEST(Instance, WaitingForACopyToGo) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    EXPECT_TRUE(instance_wait_gone(folder, 0ms)) << "none runs";
    auto claim = instance_claim(folder);
    ASSERT_TRUE(claim.has_value() && claim->guard);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(instance_wait_gone(folder, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    std::thread going([&] {
        std::this_thread::sleep_for(200ms);
        claim->guard.reset();
    });
    EXPECT_TRUE(instance_wait_gone(folder, 60s));
    going.join();
    EXPECT_TRUE(instance_claim(folder)->guard);
}

// A copy whose start failed holds the lock and its listener while its error box waits for the user,
// and accepts nothing: the starts after it signal what they can and return, whatever is queued.
TEST(Instance, ACopyThatNeverAcceptsHoldsNoStart) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    auto claim = instance_claim(folder);
    ASSERT_TRUE(claim.has_value() && claim->guard) << (claim ? "" : claim.error().text());
    // Each gives up after a couple of seconds; this leaves room for a busy machine.
    constexpr auto k_limit = 8s;
    std::mutex mutex;
    std::chrono::steady_clock::duration longest{};
    // More than its backlog holds, at once. Made here, as is the room for what they answer: what a thread makes or
    // leaves behind stays in its heap, which the next thread takes over.
    std::vector<InstanceDelivery> sent;
    sent.reserve(12);
    std::vector<std::thread> starts;
    for (int start = 0; start < 12; ++start) {
        starts.emplace_back([&] {
            const auto begun = std::chrono::steady_clock::now();
            const InstanceDelivery delivery = instance_send(folder, InstanceRequest::Show);
            std::lock_guard lock(mutex);
            sent.push_back(delivery);
            longest = std::max(longest, std::chrono::steady_clock::now() - begun);
        });
    }
    const bool returned = galvony::testing::returns_within(
        2 * k_limit,
        [&] {
            for (auto& start : starts) start.join();
        },
        // The listener's end frees a caller that waits for it.
        [&] { claim->guard.reset(); });
    ASSERT_TRUE(returned) << "a start waited for the copy; " << sent.size() << " had returned";
    EXPECT_EQ(sent, std::vector<InstanceDelivery>(12, InstanceDelivery::Unanswered));
    EXPECT_LT(longest, k_limit);
}

TEST(Instance, KilledCopyReleasesTheClaimAtOnce) {
    TempDir dir;
    const fs::path folder = private_folder(dir);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto claim = instance_claim(folder);
        const char ok = claim.has_value() && claim->guard ? '1' : '0';
        [[maybe_unused]] auto n = write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    EXPECT_TRUE(instance_running(folder));
    EXPECT_FALSE(instance_claim(folder)->guard);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto claim = instance_claim(folder);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(claim->guard);
    close(ready[0]);
    close(ready[1]);
}

TEST(Instance, WaitForProcessExit) {
    const pid_t quick = fork();
    ASSERT_GE(quick, 0);
    if (quick == 0) {
        usleep(200'000);
        _exit(0);
    }
    auto start = std::chrono::steady_clock::now();
    wait_for_process_exit(static_cast<std::uint32_t>(quick), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    waitpid(quick, nullptr, 0);

    const pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        pause();
        _exit(0);
    }
    start = std::chrono::steady_clock::now();
    wait_for_process_exit(static_cast<std::uint32_t>(slow), 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    kill(slow, SIGKILL);
    waitpid(slow, nullptr, 0);

    // No such process: returns at once.
    start = std::chrono::steady_clock::now();
    wait_for_process_exit(4'000'000'000u, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
