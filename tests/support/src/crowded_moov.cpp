#include "galvony/testing/crowded_moov.h"

#include <string>

#include "galvony/testing/temp_dir.h"

namespace galvony::testing {
namespace {

std::uint64_t read_be(const std::string& bytes, std::uint64_t at, int count) {
    std::uint64_t value = 0;
    for (int k = 0; k < count; ++k) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::uint64_t>(k)]);
    }
    return value;
}

std::string be32(std::uint64_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

}  // namespace

bool with_small_boxes_in_moov(const std::filesystem::path& clip, std::uint64_t count,
                              const std::filesystem::path& out) {
    const std::string file = read_file(clip);
    bool after_mdat = false;
    for (std::uint64_t at = 0; file.size() - at >= 8;) {
        std::uint64_t size = read_be(file, at, 4);
        const std::string type = file.substr(at + 4, 4);
        if (size == 1 && file.size() - at >= 16) {
            size = read_be(file, at + 8, 8);
        } else if (size == 0) {
            size = file.size() - at;
        }
        if (size < 8 || size > file.size() - at) {
            return false;
        }
        after_mdat = after_mdat || type == "mdat";
        if (type == "moov") {
            const std::uint64_t grown = read_be(file, at, 4) + 8 * count;
            // A moov of 64-bit size is not grown: ffmpeg writes none for clips this small.
            if (!after_mdat || read_be(file, at, 4) < 8 || grown > 0xFFFFFFFFu) {
                return false;
            }
            std::string flood;
            flood.reserve(8 * count);
            for (std::uint64_t k = 0; k < count; ++k) {
                flood += be32(8) + "free";
            }
            write_file(out, file.substr(0, at) + be32(grown) + "moov" + flood + file.substr(at + 8));
            return true;
        }
        at += size;
    }
    return false;
}

}  // namespace galvony::testing
