/*
 * Copies a clip while adding a flood of empty "free" boxes, either inside its movie box or right
 * in front of it. Both ways walk the top-level boxes to find the movie box and refuse a clip with
 * no media data before it: bytes added behind the media data leave it in place, so the offsets
 * stored for it stay right.
 */
#include "galvony/testing/crowded_moov.h"

#include <algorithm>
#include <fstream>
#include <optional>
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

// Keeps the low 32 bits only, so a caller has to check the range first.
std::string be32(std::uint64_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// Where the file's movie box lies, and whether its media data comes before it.
struct MoovPlace {
    std::uint64_t at = 0;
    bool after_mdat = false;
};

std::optional<MoovPlace> find_moov(const std::string& file) {
    bool after_mdat = false;
    // A box is never let past the end of the file, so `at` stays within it and the unsigned
    // subtraction cannot wrap.
    for (std::uint64_t at = 0; file.size() - at >= 8;) {
        std::uint64_t size = read_be(file, at, 4);
        const std::string type = file.substr(at + 4, 4);
        // In this format a size of 1 means that a 64-bit size follows the type, and 0 means that
        // the box runs to the end of the file.
        if (size == 1 && file.size() - at >= 16) {
            size = read_be(file, at + 8, 8);
        } else if (size == 0) {
            size = file.size() - at;
        }
        // A size below 8 cannot cover the box's own header, and a 64-bit size of 0 would keep the
        // walk in one place for ever.
        if (size < 8 || size > file.size() - at) {
            return std::nullopt;
        }
        after_mdat = after_mdat || type == "mdat";
        if (type == "moov") {
            return MoovPlace{at, after_mdat};
        }
        at += size;
    }
    return std::nullopt;
}

// The file's bytes with `count` empty 8-byte "free" boxes at `at`, written a piece at a time: millions of them
// are tens of megabytes.
bool write_with_flood(const std::filesystem::path& out, const std::string& file, std::uint64_t at,
                      std::uint64_t count) {
    std::ofstream stream(out, std::ios::binary | std::ios::trunc);
    stream.write(file.data(), static_cast<std::streamsize>(at));
    constexpr std::uint64_t k_piece = 8192;
    std::string piece;
    for (std::uint64_t k = 0; k < k_piece; ++k) {
        piece += be32(8) + "free";
    }
    for (std::uint64_t left = count; left > 0;) {
        const std::uint64_t boxes = std::min(left, k_piece);
        // The last piece may be cut short: 10000 boxes go out as 8192 and then 1808.
        stream.write(piece.data(), static_cast<std::streamsize>(8 * boxes));
        left -= boxes;
    }
    stream.write(file.data() + at, static_cast<std::streamsize>(file.size() - at));
    // A stream keeps its failed state, so this one test also reports earlier writes that failed.
    return static_cast<bool>(stream.flush());
}

}  // namespace

bool with_small_boxes_in_moov(const std::filesystem::path& clip, std::uint64_t count,
                              const std::filesystem::path& out) {
    std::string file = read_file(clip);
    const auto moov = find_moov(file);
    if (!moov) {
        return false;
    }
    const std::uint64_t grown = read_be(file, moov->at, 4) + 8 * count;
    // A moov of 64-bit size is not grown: ffmpeg writes none for clips this small.
    if (!moov->after_mdat || read_be(file, moov->at, 4) < 8 || grown > 0xFFFFFFFFu) {
        return false;
    }
    file.replace(moov->at, 4, be32(grown));
    // The boxes go right behind the 8-byte header, ahead of the movie box's first child.
    return write_with_flood(out, file, moov->at + 8, count);
}

bool with_small_boxes_before_moov(const std::filesystem::path& clip, std::uint64_t count,
                                  const std::filesystem::path& out) {
    const std::string file = read_file(clip);
    const auto moov = find_moov(file);
    return moov && moov->after_mdat && write_with_flood(out, file, moov->at, count);
}

}  // namespace galvony::testing
