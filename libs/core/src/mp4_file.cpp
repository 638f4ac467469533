#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "galvony/core/mux.h"
#include "galvony/platform/unique_fd.h"

namespace galvony::core {

namespace {

// Closing can report a late write error (NFS, quotas); it must not be lost.
Result<void> close_reporting(UniqueFd& fd) {
    if (fd.close() != 0) {
        return ErrorReport::from_errno(errno);
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorReport::from_errno(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

class FileSink final : public Mp4Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override { return write_all(fd_.get(), bytes); }

    Result<void> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t written = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ErrorReport::from_errno(errno);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            offset += static_cast<std::uint64_t>(written);
        }
        return {};
    }

    Result<void> finish() override { return close_reporting(fd_); }

private:
    UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<Mp4Sink>> open_mp4_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return ErrorReport::from_errno(errno);
    }
    return std::unique_ptr<Mp4Sink>(std::make_unique<FileSink>(fd));
}

Result<void> clip_mux(const std::filesystem::path& path, std::span<const VideoSample> video,
                      std::span<const AacTrack> audio, const StreamParameters& stream) {
    if (video.empty()) {
        return ErrorReport("replay buffer is empty");
    }
    auto sink = open_mp4_file(path);
    if (!sink) {
        return std::move(sink).error().context("cannot create " + path.string());
    }
    return clip_mux_to(**sink, video, audio, stream);
}

std::string layout_payload(std::size_t sound_tracks) {
    static constexpr const char* k_names[] = {"mix", "game", "mic", "call"};
    std::string payload = R"({"version":1,"tracks":[)";
    for (std::size_t i = 0; i < sound_tracks && i < std::size(k_names); ++i) {
        if (i > 0) {
            payload += ',';
        }
        payload += '"';
        payload += k_names[i];
        payload += '"';
    }
    payload += "]}";
    return payload;
}

Result<std::array<std::uint8_t, 24>> uuid_box_header(const UserType& user_type, std::uint64_t payload_size) {
    if (payload_size > k_max_uuid_payload) {
        return ErrorReport("metadata too large");
    }
    const auto size = static_cast<std::uint32_t>(payload_size + 24);
    std::array<std::uint8_t, 24> header{};
    header[0] = static_cast<std::uint8_t>(size >> 24);
    header[1] = static_cast<std::uint8_t>(size >> 16);
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    header[4] = 'u';
    header[5] = 'u';
    header[6] = 'i';
    header[7] = 'd';
    std::copy(user_type.begin(), user_type.end(), header.begin() + 8);
    return header;
}

namespace {

// Puts a file back as it was before a failed append: its old length, then its old times (the truncation
// itself would count as a change).
void restore(int fd, const struct stat& before) {
    (void)::ftruncate(fd, before.st_size);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::futimens(fd, times);
}

}  // namespace

Result<void> mp4_append_uuid_box(const std::filesystem::path& path, const UserType& user_type,
                                 std::span<const std::uint8_t> payload) {
    auto header = uuid_box_header(user_type, payload.size());
    if (!header) {
        return header.error();
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) {
        return ErrorReport::from_errno(errno);
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) {
        return ErrorReport::from_errno(errno);
    }
    // A box cut short by a full disk would make the whole file unreadable to strict readers.
    auto written = write_all(fd.get(), *header);
    if (written) {
        written = write_all(fd.get(), payload);
    }
    if (!written) {
        restore(fd.get(), before);
        return written;
    }
    if (auto closed = close_reporting(fd); !closed) {
        // A late write error shows only at close, after the descriptor is gone.
        const UniqueFd again(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (again.valid()) {
            restore(again.get(), before);
        }
        return closed;
    }
    return {};
}

}  // namespace galvony::core
