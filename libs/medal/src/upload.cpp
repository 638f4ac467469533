/*
 * Uploads an MP4 clip to the Medal service and publishes it. upload_clip measures the local file,
 * creates the clip at the service and then runs medal_upload, which sends the bytes and publishes.
 * If that fails for a reason other than NotSignedIn, the clip is deleted or its id handed to the
 * caller. The two medal_upload_clip forms differ in progress reports and, through UploadStop, in
 * what the cancel flag may cut short. A checksum that does not match stops the run before
 * publication, so the order of the steps matters.
 */
#include "galvony/medal/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "galvony/medal/crc32c.h"
#include "galvony/medal/util.h"
#include "text.h"

namespace galvony::medal {
namespace {

// 64 MiB. The moov box is read whole into memory and its size comes from the file, so it needs a
// bound.
constexpr std::uint64_t k_largest_moov = 67'108'864;
constexpr std::size_t k_longest_title = 280;
constexpr std::int64_t k_content_type_clip = 21;
// Sent when the clip is created; the privacy the caller asked for goes out only with the
// publication.
constexpr std::int64_t k_privacy_while_uploading = 3;

MedalError invalid_data(std::string text) { return MedalError::io(IoError{0, std::move(text)}); }

// Big-endian, as MP4 stores its sizes: the bytes 00 00 01 00 give 256. `count` may be 8 at most,
// or the first bytes would be shifted out.
std::uint64_t be_number(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Owns the descriptor, so each later return closes it; it must be given one that was opened
// successfully.
struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

// Reads exactly `length` bytes at `offset`; a file that ends first is damaged.
MedalResult<void> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and may return fewer bytes than asked, so the loop goes on
        // from `done`.
        const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return MedalError::io(IoError::from_errno(errno));
        }
        if (n == 0) {
            return invalid_data("corrupt MP4 box");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonObject object;
    for (const auto& [key, value] : members) {
        object.insert(key, value);
    }
    return object;
}

// JSON has no way to write NaN or infinity.
JsonValue finite_or_null(double value) { return std::isfinite(value) ? JsonValue(value) : JsonValue(); }

// "max allowed is <digits>mb" in the service's refusal of a large upload.
std::optional<std::uint64_t> size_limit_mb(const MedalError& error) {
    const auto* api = error.get_if<MedalError::Api>();
    if (!api) {
        return std::nullopt;
    }
    // Lowered first, so "Max allowed is 500MB" gives 500. If the digits run to the end of the
    // text, the search finds nothing, the length is used instead and the "mb" test fails.
    const std::string message = text::ascii_lower(api->message);
    constexpr std::string_view k_marker = "max allowed is ";
    const auto at = message.find(k_marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(message).substr(at + k_marker.size());
    const auto digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0 || !rest.substr(digits).starts_with("mb")) {
        return std::nullopt;
    }
    return text::parse_u64(rest.substr(0, digits));
}

// Milliseconds since 1970, or 0 if the system clock is set earlier than that.
std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Makes the path absolute and resolves "." and ".." by text alone: "/a/b/../c.mp4" becomes
// "/a/c.mp4". If no absolute form can be had, the path goes as given. Invalid UTF-8 is replaced,
// since the result ends up in JSON.
std::string local_path_text(const std::filesystem::path& path) {
    std::error_code error;
    auto full = std::filesystem::absolute(path, error);
    return text::lossy_utf8(error ? path.string() : full.lexically_normal().string());
}

}  // namespace

// May be called often, but posts only when the whole percent or the stage changes. The percentage
// is cut down, not rounded: 999 of 1000 gives 99. A total of 0 is taken as 1, so there is no
// division by zero.
void report_upload_progress(UploadProgressContext& context, std::uint64_t done, std::uint64_t total) {
    const float fraction = static_cast<float>(done) / static_cast<float>(std::max<std::uint64_t>(total, 1));
    const float scaled = std::min(fraction, 1.0f) * 100.0f;
    const auto percent = scaled > 0 ? static_cast<std::uint32_t>(scaled) : 0u;
    if (context.stage == UploadStage::uploading && context.percent == percent) {
        return;
    }
    context.stage = UploadStage::uploading;
    context.percent = percent;
    if (context.post) {
        context.post(percent, UploadStage::uploading);
    }
}

// Finds the clip's length by walking the top-level boxes of the MP4. Each starts with a 4-byte
// size and a 4-byte name, and the size leads to the next box, so media data is passed over unread
// until moov turns up. A walk that ends without one is an error.
MedalResult<double> upload_probe_file(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MedalError::io(IoError::from_errno(errno));
    }
    FdCloser closer{fd};
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        return MedalError::io(IoError::from_errno(errno));
    }
    const auto length = static_cast<std::uint64_t>(end);
    // Every box moves the walk on by at least 8 bytes and no sum may wrap, so a damaged file ends it.
    for (std::uint64_t offset = 0; length >= 8 && offset <= length - 8;) {
        unsigned char header[16];
        if (auto read = read_at(fd, offset, header, 8); !read) {
            return std::move(read.error());
        }
        std::uint64_t size = be_number(header, 4);
        std::uint64_t header_size = 8;
        // A size of 1 means that the real size follows the name in 8 more bytes, so the header is
        // 16 bytes long and the box cannot be shorter than that.
        if (size == 1) {
            if (auto read = read_at(fd, offset + 8, header + 8, 8); !read) {
                return std::move(read.error());
            }
            size = be_number(header + 8, 8);
            header_size = 16;
            if (size < 16) {
                return invalid_data("corrupt MP4 box");
            }
        } else if (size == 0) {
            // 0 means that the box runs to the end of the file.
            size = length - offset;
        } else if (size < 8) {
            return invalid_data("corrupt MP4 box");
        }
        if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "moov") {
            // Cannot wrap, as each branch above leaves size at no less than header_size.
            const std::uint64_t content_size = size - header_size;
            if (content_size > k_largest_moov) {
                return invalid_data("moov too large");
            }
            std::string content(static_cast<std::size_t>(content_size), '\0');
            if (auto read = read_at(fd, offset + header_size, content.data(), content.size()); !read) {
                return std::move(read.error());
            }
            if (auto duration = mp4_duration(content)) {
                return *duration;
            }
            return invalid_data("no duration in MP4");
        }
        if (size > std::numeric_limits<std::uint64_t>::max() - offset) {
            return invalid_data("corrupt MP4 box");
        }
        offset += size;
    }
    return invalid_data("no moov box");
}

// Builds the body that creates the clip. The title is trimmed before it is cut, so leading blanks
// use up none of its 280 code points, and a blank title becomes "Untitled".
JsonValue upload_metadata_json(const MedalParameters& parameters, std::string_view category_id, double duration,
                               std::string_view local_path, std::string_view title, std::string_view client_id) {
    std::string shown = text::first_chars(text::trim(title), k_longest_title);
    if (shown.empty()) {
        shown = "Untitled";
    }
    const auto& risky = parameters.risk_category_ids;
    const bool risk = std::find(risky.begin(), risky.end(), category_id) != risky.end();
    return object_of({
        {"categoryId", JsonValue(category_id)},
        {"clientId", JsonValue(client_id)},
        {"contentTitle", JsonValue(shown)},
        {"contentType", JsonValue(k_content_type_clip)},
        {"layers", JsonValue(JsonArray{})},
        {"localContentUrl", JsonValue(local_path)},
        {"metadata", object_of({{"triggerType", JsonValue()}})},
        {"privacy", JsonValue(k_privacy_while_uploading)},
        {"risk", JsonValue(risk ? 1 : 0)},
        {"tags", JsonValue(JsonArray{})},
        {"trimStartTime", JsonValue()},
        {"userSaved", JsonValue(0)},
        {"userTags", JsonValue(JsonArray{})},
        {"videoLengthSeconds", finite_or_null(duration)},
    });
}

// Takes a clip that already exists at the service from its settings to its publication, then reads
// it back for the share link. `size`, `duration` and `crc` must describe the file as it is sent.
// An empty optional is a success without a link, for which upload_clip falls back on the creation
// answer.
MedalResult<std::optional<std::string>> medal_upload(MedalClient& client, const std::filesystem::path& path,
                                                     std::string_view content_id, std::uint64_t size, double duration,
                                                     std::uint32_t crc, std::uint8_t privacy,
                                                     const UploadProgressFn& progress, const std::atomic<bool>& cancel,
                                                     UploadStop stop) {
    const std::string content_path = "/content/" + url_encode(content_id);
    // Every request hears the flag on the wire and in its waits, and sends nothing once it is set, so
    // no step after a Cancel (the publication least of all) reaches the service.
    const auto cancelled = [&cancel] { return cancel.load(std::memory_order_relaxed); };

    const JsonValue settings = object_of({{"batchUpload", JsonValue(false)}, {"publishType", JsonValue("manual")}});
    if (auto set = medal_request(client, "POST", content_path, settings, true, true, &cancel); !set) {
        return std::move(set.error());
    }
    if (cancelled()) {
        return MedalError(MedalError::Cancelled{});
    }

    const JsonValue request = object_of({{"contentLength", JsonValue(size)},
                                         {"contentType", JsonValue("video/mp4")},
                                         {"crc32c", JsonValue()},
                                         {"resumable", JsonValue(true)}});
    auto granted = medal_request(client, "POST", "/uploads/content?contentId=" + url_encode(content_id), request, true,
                                 false, &cancel);
    if (!granted) {
        // A refusal that names a limit becomes TooLarge with that number, so the caller can show
        // it; other errors go back unchanged.
        if (auto limit = size_limit_mb(granted.error())) {
            return MedalError(MedalError::TooLarge{*limit});
        }
        return std::move(granted.error());
    }
    auto signed_url = json_nonempty_text(json_member(*granted, "signedUrl"));
    if (!signed_url) {
        return MedalError::api(200, "No signedUrl in response");
    }
    auto task_id = json_id_text(json_member(*granted, "taskId"));
    if (!task_id) {
        return MedalError::api(200, "No taskId in response");
    }
    if (cancelled()) {
        return MedalError(MedalError::Cancelled{});
    }

    // The signed URL only opens the upload; the bytes go to the URL returned here.
    auto upload_url = storage_upload_start(client.http, *signed_url, "video/mp4", cancel, *client.clock);
    if (!upload_url) {
        return std::move(upload_url.error());
    }
    auto stored = storage_upload_resumable(client.http, *upload_url, path, size, progress, cancel, client.retry_base,
                                           *client.clock);
    if (!stored) {
        return std::move(stored.error());
    }
    const std::string crc_text = crc32c_text(crc);
    // Compared while the clip is still unpublished. A response without a hash is let through, and
    // the file's checksum is declared to the service in the next step either way.
    if (auto reported = storage_check_hash(*stored); reported && *reported != crc_text) {
        return MedalError(MedalError::ChecksumMismatch{});
    }

    const JsonValue checksum = object_of({{"crc32c", JsonValue(crc_text)}});
    if (auto declared = medal_request(client, "POST", "/tasks/" + url_encode(*task_id) + "/checksum", checksum, true,
                                      true, &cancel);
        !declared) {
        return std::move(declared.error());
    }
    // Comes only once the bytes are stored and the checksum is declared, since this request
    // publishes the clip with the privacy asked for.
    const JsonValue publication = object_of({
        {"metadata", object_of({{"sourceVideoDuration", finite_or_null(duration)}, {"wasTrimmed", JsonValue(false)}})},
        {"privacy", JsonValue(static_cast<std::uint64_t>(privacy))},
    });
    if (auto published = medal_request(client, "POST", content_path, publication, true, true, &cancel); !published) {
        return std::move(published.error());
    }

    auto read_back = medal_request(client, "GET", content_path, std::nullopt, true, true, &cancel);
    if (!read_back) {
        // Published: a sign-out takes nothing that was finished, and the link comes from the creation.
        if (stop == UploadStop::sign_out && read_back.error().is<MedalError::Cancelled>()) {
            return std::optional<std::string>();
        }
        return std::move(read_back.error());
    }
    return json_nonempty_text(json_member(*read_back, "contentShareUrl"));
}

namespace {

// Does the work for both public forms. What needs only the local file comes first, so a missing or
// damaged file fails before a clip exists at the service. If medal_upload fails later, a given
// `unfinished` receives the clip's id and the caller must deal with it; without one the clip is
// deleted here.
MedalResult<MedalContent> upload_clip(MedalClient& client, const std::filesystem::path& path, std::string_view title,
                                      const std::optional<std::string>& category_id, std::uint8_t privacy,
                                      const UploadProgressFn& progress, const std::atomic<bool>& cancel,
                                      UploadStop stop, std::optional<std::string>* unfinished) {
    if (!client.session) {
        return MedalError(MedalError::NotSignedIn{});
    }
    std::error_code size_error;
    // Taken once and used for each request, so the file must keep its length until the upload
    // ends; if it shrinks, the PUT fails.
    const std::uint64_t size = std::filesystem::file_size(path, size_error);
    if (size_error) {
        return MedalError::io(IoError::from_errno(size_error.value()));
    }
    auto duration = upload_probe_file(path);
    if (!duration) {
        return std::move(duration.error());
    }
    auto crc = file_crc32c(path);
    if (!crc) {
        return std::move(crc.error());
    }
    // Reading the whole file for its checksum can take a while; a Cancel made meanwhile is caught
    // before a clip is created.
    if (cancel.load(std::memory_order_relaxed)) {
        return MedalError(MedalError::Cancelled{});
    }

    // An absent category and an empty one both mean the default.
    const std::string category =
        category_id && !category_id->empty() ? *category_id : client.parameters.default_category_id;
    const JsonValue metadata =
        upload_metadata_json(client.parameters, category, *duration, local_path_text(path), title, client.client_id);
    // Cut short while the service holds its answer, the run ends at once; the clip it may have made has
    // no id we know, so there is nothing to delete. Waited out, the clip it made is known and goes again.
    auto created = medal_request(client, "POST", "/users/" + url_encode(client.session->user_id) + "/content", metadata,
                                 true, false, stop == UploadStop::cancel ? &cancel : nullptr);
    if (!created) {
        return std::move(created.error());
    }
    auto content_id = json_id_text(json_member(*created, "contentId"));
    if (!content_id) {
        return MedalError::api(200, "No content id in response");
    }

    auto uploaded = medal_upload(client, path, *content_id, size, *duration, *crc, privacy, progress, cancel, stop);
    if (!uploaded) {
        // When the session is refused the run ends here, with `unfinished` untouched and no delete
        // sent.
        if (uploaded.error().is<MedalError::NotSignedIn>()) {
            return std::move(uploaded.error());
        }
        if (unfinished) {
            *unfinished = std::move(*content_id);
        } else {
            // Not under the cancel flag: after a Cancel this is the one request that must still go.
            (void)medal_delete_content(client, *content_id);
        }
        return std::move(uploaded.error());
    }

    auto link = std::move(*uploaded);
    // The read-back may bring no link; the creation answer is the second place to find one.
    if (!link) {
        link = json_nonempty_text(json_member(*created, "contentShareUrl"));
    }
    if (!link) {
        return MedalError::api(200, "No share link in response");
    }
    // One reading of the clock serves both times, so `created` and `publishedAt` are equal.
    const std::int64_t now = now_ms();
    MedalContent content;
    content.contentId = std::move(*content_id);
    content.contentTitle = std::string(title);
    content.contentShareUrl = std::move(link);
    content.privacy = privacy;
    content.videoLengthSeconds = *duration;
    content.created = now;
    content.publishedAt = now;
    return content;
}

}  // namespace

// For an upload that reports its progress and can be cancelled. The flag also cuts the creation
// request short, and a Cancel during the last read is still a failure, after which the clip is
// deleted or handed over. `progress` is held by reference and must live until the call returns.
MedalResult<MedalContent> medal_upload_clip(MedalClient& client, const std::filesystem::path& path,
                                            std::string_view title, const std::optional<std::string>& category_id,
                                            std::uint8_t privacy, UploadProgressContext& progress,
                                            const std::atomic<bool>& cancel, std::optional<std::string>* unfinished) {
    const UploadProgressFn report = [&progress](std::uint64_t done, std::uint64_t total) {
        report_upload_progress(progress, done, total);
    };
    return upload_clip(client, path, title, category_id, privacy, report, cancel, UploadStop::cancel, unfinished);
}

// For an upload without progress reports that a sign-out may stop. The creation request does not
// hear the flag, so the new clip's id is learned and can be cleaned up, and a stop during the read
// after publication counts as success. The empty UploadProgressFn is tested before each use, so
// nothing is reported.
MedalResult<MedalContent> medal_upload_clip(MedalClient& client, const std::filesystem::path& path,
                                            std::string_view title, const std::optional<std::string>& category_id,
                                            std::uint8_t privacy, const std::atomic<bool>& cancel,
                                            std::optional<std::string>* unfinished) {
    return upload_clip(client, path, title, category_id, privacy, UploadProgressFn(), cancel, UploadStop::sign_out,
                       unfinished);
}

}  // namespace galvony::medal
