#include "mp4_edits.h"

#include <string>
#include <tuple>

#include "galvony/testing/temp_dir.h"

namespace galvony::editor::testing {

namespace {

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The child boxes of the box whose payload runs from `begin` to `end`: type and payload range.
std::vector<std::tuple<std::string, std::size_t, std::size_t>> boxes(const std::string& bytes, std::size_t begin,
                                                                     std::size_t end) {
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> found;
    while (begin + 8 <= end) {
        const std::size_t size = be32(bytes, begin);
        if (size < 8 || begin + size > end) {
            break;
        }
        found.emplace_back(bytes.substr(begin + 4, 4), begin + 8, begin + size);
        begin += size;
    }
    return found;
}

}  // namespace

// The media time of the first edit of each sound track (-1 for a sound track without an edit list).
std::vector<std::int64_t> sound_edit_starts(const std::filesystem::path& file) {
    const std::string bytes = galvony::testing::read_file(file);
    std::vector<std::int64_t> starts;
    for (const auto& [type, begin, end] : boxes(bytes, 0, bytes.size())) {
        if (type != "moov") {
            continue;
        }
        for (const auto& [trak, tb, te] : boxes(bytes, begin, end)) {
            if (trak != "trak") {
                continue;
            }
            bool sound = false;
            std::int64_t start = -1;
            for (const auto& [child, cb, ce] : boxes(bytes, tb, te)) {
                if (child == "mdia") {
                    for (const auto& [inner, ib, ie] : boxes(bytes, cb, ce)) {
                        sound = sound || (inner == "hdlr" && bytes.substr(ib + 8, 4) == "soun");
                    }
                }
                if (child == "edts") {
                    for (const auto& [inner, ib, ie] : boxes(bytes, cb, ce)) {
                        // elst version 0: version/flags, count, then segment duration and media time (32-bit).
                        if (inner == "elst" && bytes[ib] == 0 && be32(bytes, ib + 4) >= 1) {
                            start = static_cast<std::int32_t>(be32(bytes, ib + 12));
                        } else if (inner == "elst" && be32(bytes, ib + 4) >= 1) {
                            start = static_cast<std::int64_t>(be32(bytes, ib + 16)) << 32 | be32(bytes, ib + 20);
                        }
                    }
                }
            }
            if (sound) {
                starts.push_back(start);
            }
        }
    }
    return starts;
}

}  // namespace galvony::editor::testing
