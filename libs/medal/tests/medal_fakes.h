#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "galvony/medal/client.h"
#include "galvony/medal/net_env.h"
#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/temp_dir.h"

// Stand-ins for the Medal API and its storage service that speak their wire formats, plus a clock
// that only pretends to sleep, so retry and poll tables run in milliseconds.
namespace galvony::medal::fakes {

using testing::FakeReply;
using testing::RecordedRequest;

// Time moves only when the code under test sleeps. Every sleep is recorded.
class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    std::vector<std::chrono::nanoseconds> sleeps() const;
    std::chrono::nanoseconds slept() const;
    // Runs after every sleep, with the number of sleeps so far.
    void on_sleep(std::function<void(std::size_t)> hook);

private:
    mutable std::mutex mutex_;  // guards everything below
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::size_t)> hook_;
};

// Holds the fake's answers that pass it until the test opens it, or for `longest` at most.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds longest = std::chrono::seconds(5)) : longest_(longest) {}
    void pass();
    void open();
    int waiting() const { return waiting_.load(); }

private:
    std::chrono::milliseconds longest_;
    std::atomic<int> waiting_{0};
    std::mutex mutex_;  // guards opened_
    std::condition_variable opened_cv_;
    bool opened_ = false;
};

FakeReply json_reply(int status, std::string body, testing::WireHeaders headers = {});
FakeReply error_reply(int status, std::string message);

// The Medal API under "/api" on its own HTTPS server: scripted answers per method and target
// (the last one repeats), 404 with an error answer for anything unscripted.
class MedalApiFake {
public:
    using Route = std::function<FakeReply(const RecordedRequest&)>;

    MedalApiFake();

    void on(const std::string& method, const std::string& target, std::vector<FakeReply> replies);
    void on(const std::string& method, const std::string& target, Route route);

    std::string base_url() const { return server_.url("/api"); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // "METHOD target" of every request, the "/api" prefix removed.
    std::vector<std::string> calls() const;

private:
    FakeReply answer(const RecordedRequest& request);

    std::mutex mutex_;  // guards routes_
    std::map<std::string, Route> routes_;
    testing::FakeHttpsServer server_;
};

// A resumable upload service: a signed URL that opens sessions, PUTs with Content-Range, 308 with
// the received range, range queries, and the CRC-32C of what it stored in x-goog-hash.
class StorageFake {
public:
    // What one PUT with bytes, or one range query, runs into instead of the normal protocol.
    struct Fault {
        enum class Kind {
            break_after,       // keep `bytes` of the body, then drop the connection without answering
            status,            // answer `reply` and store nothing
            partial,           // keep `bytes` of the body and answer 308 with the range held
            partial_no_range,  // forget everything held and answer 308 without a range
        };
        Kind kind = Kind::status;
        std::uint64_t bytes = 0;
        FakeReply reply;
    };
    enum class Hash { actual, wrong, absent, md5_first };

    StorageFake();

    std::string signed_url() const { return server_.url("/bucket/clip.mp4?X-Goog-Signature=s3cr3t"); }
    std::string session_url() const { return server_.url("/upload/session-1?upload_id=u1"); }

    void fail_put(Fault fault);
    void fail_query(Fault fault);
    void fail_start(FakeReply reply);
    void set_hash(Hash hash);
    // Location handed out by the start request instead of the session URL.
    void set_location(std::string location);

    std::string held() const;
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // "METHOD Content-Range" per request ("POST start" for the start request).
    std::vector<std::string> calls() const;

private:
    FakeReply answer(const RecordedRequest& request);
    FakeReply final_reply() const;
    FakeReply progress_reply() const;

    mutable std::mutex mutex_;  // guards everything below
    std::string held_;
    std::uint64_t total_ = 0;
    std::deque<Fault> put_faults_;
    std::deque<Fault> query_faults_;
    std::deque<FakeReply> start_faults_;
    Hash hash_ = Hash::actual;
    std::optional<std::string> location_;
    testing::FakeHttpsServer server_;
};

// A bitwise CRC-32C, independent of the library's, for the storage fake's hash.
std::uint32_t reference_crc32c(std::string_view bytes);

// A network environment pointing at the fakes with the test CA and the fake clock.
struct FakeWorld {
    testing::TempDir dir;
    FakeClock clock;
    MedalApiFake api;
    NetEnvironment env;

    FakeWorld();
    MedalClient client(std::optional<MedalSession> session = std::nullopt);
};

// A real MP4 clip of a second, made once per test process with ffmpeg; empty when ffmpeg is missing.
// The large one (about 1 MiB of noisy video) spans several upload pieces; the small one is quick to send.
enum class ClipSize { small, large };
const std::filesystem::path& real_clip(ClipSize size);

}  // namespace galvony::medal::fakes
