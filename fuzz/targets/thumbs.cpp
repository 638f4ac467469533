// The thumbnail cache reader on any cache file. The input stands for the file of one clip; its
// bytes 4..20 are replaced by that clip's real size and time, which the fuzzer could never guess,
// so every input reaches the checks behind the stamp.

#include "thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

struct Clip {
    fs::path path;
    std::string stamp;  // size and modification time in nanoseconds, little-endian
};

std::string le64(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

const Clip& clip() {
    static const Clip made = [] {
        Clip clip{fuzz_folder("thumbs") / "Game 2026-01-02 03-04-05.mp4", {}};
        std::ofstream(clip.path, std::ios::binary) << "not really a clip";
        fs::create_directory(clip.path.parent_path() / ".thumbs");
        struct stat info {};
        if (stat(clip.path.c_str(), &info) != 0) fuzz_fail("stat", __FILE__, __LINE__);
        clip.stamp = le64(static_cast<std::uint64_t>(info.st_size)) +
                     le64(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                          static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
        return clip;
    }();
    return made;
}

}  // namespace

int fuzz_thumbs(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const Clip& c = clip();
    std::string bytes(fuzz_text(data, size));
    if (bytes.size() >= 20) bytes.replace(4, 16, c.stamp);
    std::ofstream(*thumb_path(c.path), std::ios::binary | std::ios::trunc) << bytes;

    if (auto thumbnail = thumb_load(c.path)) {
        FUZZ_CHECK(thumbnail->pixels.size() == std::uint64_t{thumbnail->width} * thumbnail->height * 3);
        FUZZ_CHECK(thumbnail->duration.count() >= 0);
    }
    if (size >= 8) {
        std::uint32_t width = 0, height = 0;
        std::memcpy(&width, data, 4);
        std::memcpy(&height, data + 4, 4);
        const ThumbSize scaled = thumb_size(width, height);
        FUZZ_CHECK(scaled.width >= 2 && scaled.width <= 320 && scaled.width % 2 == 0);
        FUZZ_CHECK(scaled.height >= 2 && scaled.height % 2 == 0);
    }
    return 0;
}
