#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "galvony/core/mux.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/thread_name.h"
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

// A clip is synced before it takes its name. Syncing the whole file at the end makes the disk write it
// all then; so as it is written, the disk is asked to start on each few megabytes, and every so often a
// thread of its own syncs what is there, so that the sync at the end has only the last stretch left.
constexpr std::uint64_t k_writeback_bytes = 8 << 20;
constexpr std::uint64_t k_sync_bytes = 64 << 20;

class BackgroundSync {
public:
    explicit BackgroundSync(int fd) : fd_(fd) {}
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;
    ~BackgroundSync() { stop(); }

    // Asks for a sync of what is written so far; one already under way takes it up after.
    void request() {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            wanted_ = true;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::jthread([this] { run(); });
            } catch (const std::system_error&) {
                return;  // the sync at the end does it all
            }
        }
        wanted_changed_.notify_one();
    }

    // Waits for a sync under way; the file is closed after.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wanted_changed_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void run() {
        set_current_thread_name("galvony-sync");
        std::unique_lock lock(mutex_);
        for (;;) {
            wanted_changed_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) {
                return;
            }
            wanted_ = false;
            lock.unlock();
            // A failure shows again in the sync at the end, which reports it.
            ::fdatasync(fd_);
            lock.lock();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wanted_changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::jthread thread_;
};

class FileSink final : public Mp4Sink {
public:
    explicit FileSink(int fd) : fd_(fd), sync_(fd) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (auto written = write_all(fd_.get(), bytes); !written) {
            return written;
        }
        written_ += bytes.size();
        if (written_ - started_ >= k_writeback_bytes) {
            ::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
        if (written_ - synced_ >= k_sync_bytes) {
            sync_.request();
            synced_ = written_;
        }
        return {};
    }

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

    Result<void> finish() override {
        sync_.stop();
        return close_reporting(fd_);
    }

private:
    UniqueFd fd_;
    BackgroundSync sync_;  // after the descriptor: stopped before it closes
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t synced_ = 0;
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
        return std::move(sink).error().context("cannot create " + shown_path(path));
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
