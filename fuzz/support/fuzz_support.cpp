/*
 * Aborts with a message on a failed check, and gives targets a place to put input and a way to
 * split it. Set-up and write errors end in the same abort, so a broken environment can't pass as a
 * run. FuzzFile keeps one descriptor for its lifetime, so every write returns the same path.
 * FuzzParts holds only views, so the text and separator must outlive it.
 */
#include "fuzz_support.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

void fuzz_fail(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, expression);
    std::abort();
}

// Only the first call's target counts; later calls return the same folder whatever they pass.
const std::filesystem::path& fuzz_folder(const char* target) {
    namespace fs = std::filesystem;
    // One target per process, so one folder is enough. libFuzzer often ends with _Exit, past any
    // clean-up of ours, so each folder carries its process id and the next run removes the folders
    // of processes that are gone.
    static const fs::path folder = [target] {
        std::error_code ec;
        const fs::path base = access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        constexpr std::string_view prefix = "galvony-fuzz-";
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto dash = name.rfind('-');
            if (!name.starts_with(prefix) || dash == std::string::npos) {
                continue;
            }
            const long pid = std::strtol(name.c_str() + dash + 1, nullptr, 10);
            // Signal 0 only probes: ESRCH means no such process, while EPERM means a live one of
            // another user, whose folder stays.
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
        const fs::path made = base / (std::string(prefix) + target + "-" + std::to_string(getpid()));
        // A reused process id passes the scan above as alive, and create_directory returns false
        // for a folder that exists.
        fs::remove_all(made, ec);
        if (!fs::create_directory(made, ec)) {
            fuzz_fail("create_directory", __FILE__, __LINE__);
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fuzz_folder(""), ignored);
        });
        return made;
    }();
    return folder;
}

FuzzFile::FuzzFile() {
    fd_ = memfd_create("galvony-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) {
        std::fprintf(stderr, "memfd_create: %s\n", std::strerror(errno));
        std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

FuzzFile::~FuzzFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

const std::filesystem::path& FuzzFile::write(std::string_view bytes) {
    // Emptied first, or a shorter input would keep the tail of a longer one.
    if (ftruncate(fd_, 0) != 0) {
        fuzz_fail("ftruncate", __FILE__, __LINE__);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            fuzz_fail("pwrite", __FILE__, __LINE__);
        }
        done += static_cast<std::size_t>(n);
    }
    return path_;
}

std::string_view FuzzParts::next() {
    if (done_) {
        return {};
    }
    // With separator "|", "a|" gives "a", then an empty part that sets done_; "|a" starts with an
    // empty part while done_ is still false.
    const std::size_t at = rest_.find(separator_);
    if (at == std::string_view::npos) {
        done_ = true;
        return std::exchange(rest_, {});
    }
    std::string_view part = rest_.substr(0, at);
    rest_.remove_prefix(at + separator_.size());
    return part;
}
