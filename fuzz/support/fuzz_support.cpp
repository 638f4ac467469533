#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

void fuzz_fail(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, expression);
    std::abort();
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
    const std::size_t at = rest_.find(separator_);
    if (at == std::string_view::npos) {
        done_ = true;
        return std::exchange(rest_, {});
    }
    std::string_view part = rest_.substr(0, at);
    rest_.remove_prefix(at + separator_.size());
    return part;
}
