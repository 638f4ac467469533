/*
 * Sends a file to cloud storage through a resumable upload. storage_upload_start trades a signed
 * URL for an upload URL, and storage_upload_resumable then PUTs the file there, asking after a
 * passing failure how much has arrived and going on from that byte. The final response goes back
 * to the caller, who can read its checksum with storage_check_hash. Both requests and waits listen
 * to the cancel flag.
 */
#include "galvony/medal/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "galvony/medal/client.h"
#include "galvony/platform/one_line.h"
#include "text.h"

namespace galvony::medal {
namespace {

using namespace std::chrono_literals;

constexpr auto k_storage_timeout = 60s;
constexpr std::uint64_t k_max_response = 8'388'608;
constexpr int k_start_attempts = 4;
constexpr std::size_t k_longest_quoted_body = 300;

bool is_done(std::uint16_t status) { return status == 200 || status == 201; }

// Failures that may pass by themselves and are worth another try; other refusals end the upload at
// once.
bool is_passing(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// A Network error, yet it is not retried, as each caller returns it outside its retry loop. The
// query is left out because a signed URL carries its signature there.
MedalError refused(std::string_view url) { return MedalError::network("refused URL: " + url_without_query(url)); }

// A file opened for one PUT and closed after it, so no handle is held across the waits.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }

    // Fills the whole buffer or fails: a file that shrank under us is an error, not a short body.
    Expected<void, IoError> fill(std::span<char> buffer) const {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = read(fd_, buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return IoError::from_errno(errno);
            }
            if (n == 0) {
                return IoError{0, "file ended early"};
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int fd_;
};

// Both PUTs stop as soon as the cancel flag is set, also while the service holds back its answer,
// which it may do for as long as the time-out: the user's Cancel must not wait on it.
MedalResult<HttpResponse> range_query(HttpSession& session, std::string_view upload_url, std::uint64_t size,
                                      const std::atomic<bool>& cancel) {
    const HeaderList headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    return winhttp_request(session, "PUT", upload_url, headers, RequestBody{std::string()}, k_storage_timeout,
                           k_max_response, &cancel);
}

// Sends everything from `offset` to the end in one PUT. `offset` must not exceed `size`, or the
// unsigned total would wrap.
MedalResult<HttpResponse> put_from(HttpSession& session, std::string_view upload_url, const std::filesystem::path& path,
                                   std::uint64_t offset, std::uint64_t size, const UploadProgressFn& progress,
                                   const std::atomic<bool>& cancel) {
    OpenFile file(path);
    if (file.fd() < 0) {
        return MedalError::io(IoError::from_errno(errno));
    }
    // fill reads from the descriptor's own position, so the seek must come before the body is
    // read.
    if (lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return MedalError::io(IoError::from_errno(errno));
    }
    // The end of a range is inclusive: offset 500 of 1000 gives "bytes 500-999/1000" and a body of
    // 500 bytes. An empty file has no last byte, and size - 1 would wrap, so it takes the "*"
    // form.
    const std::string range =
        size == 0 ? std::string("bytes */0")
                  : "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
    const HeaderList headers = {{"Content-Type", "video/mp4"}, {"Content-Range", range}};
    StreamBody body{
        .total = size - offset,
        .read = [&file](std::span<char> buffer) { return file.fill(buffer); },
        .keep_going =
            [&](std::uint64_t sent) {
                // Counted from the start of the file, so a resumed PUT does not begin its progress
                // at zero.
                if (progress) {
                    progress(offset + sent, size);
                }
                return !cancel.load(std::memory_order_relaxed);
            },
    };
    // The file may take far longer than the time-out to go; only a stall or a crawl ends it.
    return winhttp_request(session, "PUT", upload_url, headers, RequestBody{std::move(body)}, k_storage_timeout,
                           k_max_response, &cancel, TimeLimit::floor_rate);
}

// The service holds every byte: a PUT would need a range that ends before it starts, so ask it to
// finish instead.
MedalResult<HttpResponse> finish_when_held(HttpSession& session, std::string_view upload_url, std::uint64_t size,
                                           const UploadProgressFn& progress, const std::atomic<bool>& cancel) {
    if (progress) {
        progress(size, size);
    }
    if (cancel.load(std::memory_order_relaxed)) {
        return MedalError(MedalError::Cancelled{});
    }
    return range_query(session, upload_url, size, cancel);
}

}  // namespace

// Gives the number of retries after the first try: one try per started gibibit, held between 5 and
// 32, less the first. An empty file gets 4, 1 GiB is 8 gibibits and gets 7, and from 4 GiB on it
// is 31.
std::uint32_t storage_retry_budget(std::uint64_t size) {
    constexpr std::uint64_t k_gibibit = std::uint64_t{1} << 30;
    // From 2^61 bytes on, size * 8 would wrap, so the bit count is set to its maximum instead.
    const std::uint64_t bits = size >= (std::uint64_t{1} << 61) ? std::numeric_limits<std::uint64_t>::max() : size * 8;
    const std::uint64_t gibibits = bits / k_gibibit + (bits % k_gibibit != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(gibibits, 5, 32) - 1);
}

// Opens the upload and returns the URL from the Location header. Passing statuses and network
// errors get up to four tries, with waits of 1, 2 and 4 seconds between them. A 200 or 201 without
// a Location is an error too, as there is nowhere to send the file.
MedalResult<std::string> storage_upload_start(HttpSession& session, std::string_view signed_url,
                                              std::string_view content_type, const std::atomic<bool>& cancel,
                                              Clock& clock) {
    if (!signed_url.starts_with("https://")) {
        return refused(signed_url);
    }
    const HeaderList headers = {{"Content-Type", std::string(content_type)}, {"x-goog-resumable", "start"}};
    std::optional<MedalResult<HttpResponse>> result;
    for (int attempt = 1; attempt <= k_start_attempts; ++attempt) {
        result = winhttp_request(session, "POST", signed_url, headers, RequestBody{std::string()}, k_storage_timeout,
                                 k_max_response, &cancel);
        const bool passing = *result ? is_passing((*result)->status) : result->error().is<MedalError::Network>();
        if (!passing || attempt == k_start_attempts) {
            break;
        }
        if (auto waited = sleep_cancellable(clock, std::chrono::seconds(1 << (attempt - 1)), cancel); !waited) {
            return std::move(waited.error());
        }
    }
    if (!*result) {
        return std::move(result->error());
    }
    const HttpResponse& response = **result;
    if (is_done(response.status)) {
        if (auto location = http_response_header(response, "location")) {
            // The file itself goes to this URL, so it is held to the same https rule as the signed
            // one.
            if (!location->starts_with("https://")) {
                return refused(*location);
            }
            return std::move(*location);
        }
    }
    return storage_error_from_response(response, signed_url);
}

// Each round sends from `offset`; after a passing failure it waits, asks what the service holds
// and moves `offset` there. An error other than Network, or a status that is neither done, passing
// nor 308, ends the upload at once.
MedalResult<HttpResponse> storage_upload_resumable(HttpSession& session, std::string_view upload_url,
                                                   const std::filesystem::path& path, std::uint64_t size,
                                                   const UploadProgressFn& progress, const std::atomic<bool>& cancel,
                                                   std::chrono::nanoseconds base_delay, Clock& clock) {
    const std::uint32_t budget = storage_retry_budget(size);
    if (cancel.load(std::memory_order_relaxed)) {
        return MedalError(MedalError::Cancelled{});
    }
    if (!upload_url.starts_with("https://")) {
        return refused(upload_url);
    }
    std::uint64_t offset = 0;
    for (std::uint32_t count = 0;; ++count) {
        // An empty file has offset >= size from the start but must still be PUT, hence the test
        // for size > 0.
        auto result = size > 0 && offset >= size ? finish_when_held(session, upload_url, size, progress, cancel)
                                                 : put_from(session, upload_url, path, offset, size, progress, cancel);

        MedalError last;
        if (!result) {
            if (!result.error().is<MedalError::Network>()) {
                return std::move(result.error());
            }
            last = std::move(result.error());
        } else if (is_done(result->status)) {
            return result;
        } else if (result->status == 308) {
            // 308 means that the upload is not complete. A range that cannot be read counts as
            // nothing held, and the clamp keeps `offset` within `size` for put_from.
            offset = std::min(parse_range_header(http_response_header(*result, "range")).value_or(0), size);
            last = storage_error_from_response(*result, upload_url);
        } else if (is_passing(result->status)) {
            last = storage_error_from_response(*result, upload_url);
        } else {
            return storage_error_from_response(*result, upload_url);
        }

        // The last round returns its own failure at once, with no wait or query after it.
        if (count == budget) {
            return last;
        }
        // In units of base_delay the waits are 0.5, 1, 2, 4, 8 and from then on 10. Capping the
        // count at 16 keeps the shift small for large budgets.
        const double factor =
            std::min(0.5 * static_cast<double>(std::uint64_t{1} << std::min<std::uint32_t>(count, 16)), 10.0);
        const auto wait =
            std::chrono::nanoseconds(static_cast<std::int64_t>(factor * static_cast<double>(base_delay.count())));
        if (auto waited = sleep_cancellable(clock, wait, cancel); !waited) {
            return std::move(waited.error());
        }

        auto asked = range_query(session, upload_url, size, cancel);
        if (asked) {
            if (is_done(asked->status)) {
                return asked;
            }
            if (asked->status == 308) {
                // A missing header means that nothing is held, so the file goes again from byte 0.
                // One that cannot be read or claims more than `size` gives no usable place to go
                // on from and ends the upload.
                const auto received = parse_range_header(http_response_header(*asked, "range"));
                if (!received || *received > size) {
                    return storage_error_from_response(*asked, upload_url);
                }
                offset = *received;
            } else if (!is_passing(asked->status)) {
                return storage_error_from_response(*asked, upload_url);
            }
        }
        if (cancel.load(std::memory_order_relaxed)) {
            return MedalError(MedalError::Cancelled{});
        }
    }
}

// Looks through each x-goog-hash header, whose value may list several hashes: "crc32c=abc,md5=xyz"
// gives "abc". nullopt means that no crc32c was reported, not that it was wrong.
std::optional<std::string> storage_check_hash(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (text::ascii_lower(name) != "x-goog-hash") {
            continue;
        }
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            const std::string part = text::trim(rest.substr(0, comma));
            if (part.starts_with("crc32c=")) {
                return part.substr(7);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

// Turns the inclusive range of held bytes into a count: "bytes=0-99" gives 100, and a missing
// header gives 0. nullopt marks a header that cannot be used, such as one that does not start at
// byte 0.
std::optional<std::uint64_t> parse_range_header(const std::optional<std::string>& value) {
    if (!value) {
        return 0;
    }
    std::string_view rest = text::trim_ascii(*value);
    if (!rest.starts_with("bytes=")) {
        return std::nullopt;
    }
    rest.remove_prefix(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || text::trim(rest.substr(0, dash)) != "0") {
        return std::nullopt;
    }
    const auto last = text::parse_u64(text::trim(rest.substr(dash + 1)));
    // The largest value would wrap to 0 in the + 1 below.
    if (!last || *last == std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return *last + 1;
}

MedalError storage_error_from_response(const HttpResponse& response, std::string_view url) {
    // A service's answer is text from outside: shown on one line, as every such text is.
    const std::string body = one_line(text::trim(text::lossy_utf8(response.body)));
    const std::string status = std::to_string(response.status);
    if (!body.empty() && body.size() <= k_longest_quoted_body) {
        return MedalError::api(response.status, "Storage error " + status + ": " + body);
    }
    return MedalError::api(response.status, "Storage error " + status + " at " + url_without_query(url));
}

}  // namespace galvony::medal
