/*
 * Scripted HTTPS servers, a clock that jumps instead of sleeping, and a world object that wires
 * them into a client's environment. A test scripts replies or faults first, then drives the
 * client. Each request reaches a server's answer(), which chooses the reply from that script, and
 * the test then compares the recorded calls, stored bytes or sleeps. Requests may arrive while the
 * test thread changes the script, so each fake keeps its state behind a mutex. The storage fake
 * also carries state between requests: a start empties what is held, PUTs extend it, and a size
 * equal to the announced total normally earns the final reply.
 */
#include "medal_fakes.h"

#include <sys/stat.h>

#include <stdexcept>

#include "galvony/medal/util.h"
#include "galvony/testing/process.h"
#include "galvony/testing/test_pki.h"

namespace galvony::medal::fakes {

using testing::FakeServerOptions;

std::chrono::steady_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// The hook is copied under the lock and run after it is released. The mutex is not recursive, so a
// hook that calls now() or sleeps() would otherwise deadlock. The sleep is already recorded by
// then: the third one passes 3.
void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    std::function<void(std::size_t)> hook;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        sleeps_.push_back(duration);
        hook = hook_;
        count = sleeps_.size();
    }
    if (hook) {
        hook(count);
    }
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::chrono::nanoseconds FakeClock::slept() const {
    std::lock_guard lock(mutex_);
    std::chrono::nanoseconds total{0};
    for (auto sleep : sleeps_) {
        total += sleep;
    }
    return total;
}

void FakeClock::on_sleep(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// The counter rises before the wait and never falls, so waiting() counts arrivals, not callers
// still held. After open() the predicate is already true and later callers go straight through.
void Gate::pass() {
    ++waiting_;
    std::unique_lock lock(mutex_);
    // The result is ignored: once longest_ has run out the caller goes on as if the gate were
    // open, so a test that never opens it cannot hang the server.
    opened_cv_.wait_for(lock, longest_, [&] { return opened_; });
}

void Gate::open() {
    {
        // Changed under the lock so that a waiter cannot test the flag, miss the notify and then
        // sleep until longest_ runs out.
        std::lock_guard lock(mutex_);
        opened_ = true;
    }
    opened_cv_.notify_all();
}

FakeReply json_reply(int status, std::string body, testing::WireHeaders headers) {
    FakeReply reply;
    reply.status = status;
    reply.reason = status < 300 ? "OK" : "Status";
    reply.headers = std::move(headers);
    // Must be tested before the body is moved from below.
    if (!body.empty()) {
        reply.headers.emplace_back("Content-Type", "application/json");
    }
    reply.body = std::move(body);
    return reply;
}

// error_reply(404, "gone") has the body {"errorMessage":"gone","errorId":"E404"}. The message goes
// in unescaped, so it must be text that needs no JSON escaping.
FakeReply error_reply(int status, std::string message) {
    return json_reply(status, R"({"errorMessage":")" + message + R"(","errorId":"E)" + std::to_string(status) + "\"}");
}

// server_ is the last member, so the mutex and the routes exist before a request can reach
// answer() and are destroyed after the server.
MedalApiFake::MedalApiFake()
    : server_([this](const RecordedRequest& request) { return answer(request); },
              FakeServerOptions{.max_requests = 256}) {}

void MedalApiFake::on(const std::string& method, const std::string& target, std::vector<FakeReply> replies) {
    // answer() calls a copy of the route, so the queue and its mutex are shared through pointers;
    // a queue held by value would start afresh on every request. At least one reply is required,
    // because front() is called unconditionally.
    auto queue = std::make_shared<std::deque<FakeReply>>(replies.begin(), replies.end());
    auto guard = std::make_shared<std::mutex>();
    on(method, target, [queue, guard](const RecordedRequest&) {
        std::lock_guard lock(*guard);
        FakeReply reply = queue->front();
        // The last reply stays queued: with 404, 401, 200 the third and every later request gets
        // 200.
        if (queue->size() > 1) {
            queue->pop_front();
        }
        return reply;
    });
}

void MedalApiFake::on(const std::string& method, const std::string& target, Route route) {
    std::lock_guard lock(mutex_);
    // A second call for the same method and target replaces the earlier route along with its
    // remaining replies.
    routes_[method + " " + target] = std::move(route);
}

FakeReply MedalApiFake::answer(const RecordedRequest& request) {
    std::string target = request.target;
    if (target.starts_with("/api")) {
        target.erase(0, 4);
    }
    // The route is copied out and run without mutex_, so one that blocks on a Gate does not hold
    // up other requests or on(). The match is exact, query string included.
    Route route;
    {
        std::lock_guard lock(mutex_);
        if (auto found = routes_.find(request.method + " " + target); found != routes_.end()) {
            route = found->second;
        }
    }
    return route ? route(request) : error_reply(404, "Not found");
}

std::vector<std::string> MedalApiFake::calls() const {
    std::vector<std::string> calls;
    for (const auto& request : server_.requests()) {
        std::string target = request.target;
        if (target.starts_with("/api")) {
            target.erase(0, 4);
        }
        calls.push_back(request.method + " " + target);
    }
    return calls;
}

StorageFake::StorageFake()
    : server_([this](const RecordedRequest& request) { return answer(request); },
              FakeServerOptions{.max_requests = 256}) {}

void StorageFake::fail_put(Fault fault) {
    std::lock_guard lock(mutex_);
    put_faults_.push_back(std::move(fault));
}

void StorageFake::fail_query(Fault fault) {
    std::lock_guard lock(mutex_);
    query_faults_.push_back(std::move(fault));
}

void StorageFake::fail_start(FakeReply reply) {
    std::lock_guard lock(mutex_);
    start_faults_.push_back(std::move(reply));
}

void StorageFake::set_hash(Hash hash) {
    std::lock_guard lock(mutex_);
    hash_ = hash;
}

void StorageFake::set_location(std::string location) {
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
}

std::string StorageFake::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<std::string> StorageFake::calls() const {
    std::vector<std::string> calls;
    for (const auto& request : server_.requests()) {
        if (request.header("x-goog-resumable")) {
            calls.push_back(request.method + " start");
        } else {
            calls.push_back(request.method + " " + request.header("Content-Range").value_or("-"));
        }
    }
    return calls;
}

// The caller must hold mutex_. The checksum covers the bytes held now, as four bytes with the
// highest first, then base64.
FakeReply StorageFake::final_reply() const {
    const std::string crc =
        base64_encode(std::string{char(reference_crc32c(held_) >> 24), char(reference_crc32c(held_) >> 16),
                                  char(reference_crc32c(held_) >> 8), char(reference_crc32c(held_))});
    FakeReply reply = json_reply(200, R"({"kind":"storage#object","name":"clip.mp4"})");
    switch (hash_) {
        case Hash::actual:
            reply.headers.emplace_back("X-Goog-Hash", "crc32c=" + crc);
            break;
        case Hash::wrong:
            reply.headers.emplace_back("X-Goog-Hash", "crc32c=AAAAAA==");
            break;
        case Hash::absent:
            break;
        // The checksum comes second in the second of two headers with the same name, so a client
        // has to look past the first header and the first list entry to find it.
        case Hash::md5_first:
            reply.headers.emplace_back("x-goog-hash", "md5=1B2M2Y8AsgTpgAmY7PhCfg==");
            reply.headers.emplace_back("x-goog-hash", "md5=1B2M2Y8AsgTpgAmY7PhCfg==, crc32c=" + crc);
            break;
    }
    return reply;
}

FakeReply StorageFake::progress_reply() const {
    FakeReply reply;
    reply.status = 308;
    reply.reason = "Resume Incomplete";
    // The range end is inclusive: 5 bytes held give "bytes=0-4". Nothing held cannot be written
    // that way, so the header is left out.
    if (!held_.empty()) {
        reply.headers.emplace_back("Range", "bytes=0-" + std::to_string(held_.size() - 1));
    }
    return reply;
}

FakeReply StorageFake::answer(const RecordedRequest& request) {
    // Held for the whole answer, since final_reply() and progress_reply() read the state without
    // locking.
    std::lock_guard lock(mutex_);
    if (request.method == "POST" && request.target.starts_with("/bucket/")) {
        if (request.header("x-goog-resumable") != "start") {
            return json_reply(400, "missing x-goog-resumable");
        }
        // A scripted start failure leaves held_ as it was; a start that succeeds empties it.
        if (!start_faults_.empty()) {
            FakeReply reply = start_faults_.front();
            start_faults_.pop_front();
            return reply;
        }
        held_.clear();
        FakeReply reply = json_reply(201, "");
        reply.headers.emplace_back("Location", location_.value_or(session_url()));
        return reply;
    }
    if (request.method != "PUT" || !request.target.starts_with("/upload/session-1")) {
        return json_reply(404, "no such upload");
    }
    const std::string range = request.header("Content-Range").value_or("");
    if (range.starts_with("bytes */")) {
        total_ = std::stoull(range.substr(8));
        if (!request.body.empty()) {
            return json_reply(400, "a range query has no body");
        }
        // A query with total 0 leaves the faults queued. With nothing held it gets the final reply
        // at once. For other totals only the fault's reply is used, not its kind or bytes.
        if (!query_faults_.empty() && total_ > 0) {
            Fault fault = query_faults_.front();
            query_faults_.pop_front();
            return fault.reply;
        }
        return held_.size() == total_ ? final_reply() : progress_reply();
    }
    // "bytes first-last/total"
    const auto dash = range.find('-');
    const auto slash = range.find('/');
    if (!range.starts_with("bytes ") || dash == std::string::npos || slash == std::string::npos) {
        return json_reply(400, "bad Content-Range");
    }
    // For "bytes 0-9/20" the dash is at 7 and the slash at 9, giving first 0, last 9 and total 20,
    // so the body must be 10 bytes.
    const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t last = std::stoull(range.substr(dash + 1, slash - dash - 1));
    total_ = std::stoull(range.substr(slash + 1));
    // last < first comes first because the unsigned length would wrap. A start beyond the held
    // bytes would leave a gap and is refused; an earlier start is allowed and overwrites.
    if (last < first || last >= total_ || request.body.size() != last - first + 1 || first > held_.size()) {
        return json_reply(400, "Invalid request. Content-Range does not match the body.");
    }
    std::string_view body = request.body;
    if (!put_faults_.empty()) {
        Fault fault = put_faults_.front();
        put_faults_.pop_front();
        switch (fault.kind) {
            case Fault::Kind::status:
                return fault.reply;
            case Fault::Kind::partial_no_range:
                // Emptied first, so that progress_reply() leaves out the Range header.
                held_.clear();
                return progress_reply();
            case Fault::Kind::break_after:
            case Fault::Kind::partial: {
                // Cuts back to the start of this piece before keeping part of it. substr() stops
                // at the end of the body if fault.bytes is larger.
                held_.resize(first);
                held_.append(body.substr(0, fault.bytes));
                if (fault.kind == Fault::Kind::partial) {
                    return progress_reply();
                }
                FakeReply cut;
                cut.close_after = 0;
                return cut;
            }
        }
    }
    // With 100 bytes held, a piece starting at 60 keeps the first 60 and replaces the rest, so
    // resent bytes are not stored twice.
    held_.resize(first);
    held_.append(body);
    return held_.size() == total_ ? final_reply() : progress_reply();
}

std::uint32_t reference_crc32c(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives an all-ones mask when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

FakeWorld::FakeWorld() {
    env.endpoints.medal_api = api.base_url() + "/";
    env.endpoints.medal_web = "https://web.invalid";
    env.http.ca_file = testing::TestPki::shared().write_ca_file(dir.path()).string();
    env.clock = &clock;
    env.machine_id_paths = {dir / "machine-id"};
    testing::write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // The browser is a script that notes what it was asked to open.
    const auto opener = dir / "opener";
    testing::write_file(
        opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + testing::shell_quoted((dir / "opened").string()) + "\n");
    // The script is run as a program, so its owner needs execute permission.
    chmod(opener.c_str(), 0700);
    env.shell.opener = opener.string();
}

MedalClient FakeWorld::client(std::optional<MedalSession> session) {
    // Built from env as it stands now, so a test that swaps the clock has to do it before this
    // call.
    auto client = medal_client_new(env, std::move(session));
    if (!client) {
        throw std::runtime_error("medal_client_new: " + medal_error_debug(client.error()));
    }
    return std::move(*client);
}

const std::filesystem::path& real_clip(ClipSize size) {
    // Static, like the clips, so the directory lasts as long as the paths handed out. Each size is
    // made on first request, and a failed run is remembered as an empty path.
    static testing::TempDir dir;
    auto make = [](const std::filesystem::path& path, const char* source) {
        const auto made = testing::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                source, "-c:v", "mpeg4", "-q:v", "8", "-y", path.string()});
        return made.exit_code == 0 ? path : std::filesystem::path();
    };
    if (size == ClipSize::large) {
        static const auto large =
            make(dir / "large.mp4", "testsrc2=duration=1:size=320x240:rate=25,noise=alls=60:allf=t");
        return large;
    }
    static const auto small = make(dir / "small.mp4", "testsrc=duration=1:size=160x120:rate=10");
    return small;
}

}  // namespace galvony::medal::fakes
