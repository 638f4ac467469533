/*
 * Reads MP4 data held in memory as nested boxes. find_box follows a path one level at a time:
 * child_boxes lists a level, one box is picked, and children_start tells where the next level
 * begins. collect_types makes the same descent through its list of containers. Offsets count from
 * the start of the span, so a BoxRef is only meaningful with the bytes it was found in.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace galvony::core::testing {

// Walks MP4 boxes for the tests: just enough to find a box by path and read big-endian fields.
struct BoxRef {
    std::string type;
    std::uint64_t offset = 0;  // of the header
    std::uint64_t size = 0;
    std::uint64_t header = 8;
};

// Most significant byte first: 0x01 0x02 gives 258. There is no range check, so at + count must
// lie within the span, and count may be 8 at most.
inline std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::uint64_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[at + static_cast<std::uint64_t>(i)];
    }
    return value;
}

inline std::vector<BoxRef> child_boxes(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to) {
    std::vector<BoxRef> boxes;
    while (from + 8 <= to) {
        BoxRef box;
        box.offset = from;
        box.size = read_be(bytes, from, 4);
        box.type = std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from + 4),
                               bytes.begin() + static_cast<std::ptrdiff_t>(from + 8));
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (box.size == 1) {
            box.size = read_be(bytes, from + 8, 8);
            box.header = 16;
        }
        // Stops at a box smaller than its header or reaching past its parent and returns those
        // before it. A size of 0 ends the list too.
        if (box.size < box.header || from + box.size > to) {
            break;
        }
        boxes.push_back(box);
        from += box.size;
    }
    return boxes;
}

// Boxes whose children start right after their header (plus a fixed part for sample entries).
inline std::uint64_t children_start(const BoxRef& box) {
    // Version, flags and the entry count take 8 bytes here; the fixed fields of a picture entry
    // take 78 and those of a sound entry 28.
    if (box.type == "stsd") {
        return box.offset + box.header + 8;
    }
    if (box.type == "avc1") {
        return box.offset + box.header + 78;
    }
    if (box.type == "mp4a") {
        return box.offset + box.header + 28;
    }
    return box.offset + box.header;
}

// "moov/trak[1]/mdia/minf/stbl/stsz": [n] picks the n-th box of that type (from 0).
inline std::optional<BoxRef> find_box(std::span<const std::uint8_t> bytes, std::string_view path,
                                      std::optional<BoxRef> within = std::nullopt) {
    std::uint64_t from = within ? children_start(*within) : 0;
    std::uint64_t to = within ? within->offset + within->size : bytes.size();
    std::optional<BoxRef> found;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        std::size_t index = 0;
        if (const auto bracket = part.find('['); bracket != std::string_view::npos) {
            index = std::stoul(std::string(part.substr(bracket + 1)));
            part = part.substr(0, bracket);
        }
        found.reset();
        for (const BoxRef& box : child_boxes(bytes, from, to)) {
            // The index counts down only on boxes of the wanted type, since && skips it for
            // others: trak[1] passes one trak and takes the next.
            if (box.type == part && index-- == 0) {
                found = box;
                break;
            }
        }
        if (!found) {
            return std::nullopt;
        }
        from = children_start(*found);
        to = found->offset + found->size;
    }
    return found;
}

// Every box type in the file, depth first, for "no such box anywhere" checks.
inline void collect_types(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to,
                          std::vector<std::string>& types) {
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                                        "stsd", "avc1", "mp4a", "edts", "udta"};
    for (const BoxRef& box : child_boxes(bytes, from, to)) {
        types.push_back(box.type);
        if (std::find(containers.begin(), containers.end(), box.type) != containers.end()) {
            collect_types(bytes, children_start(box), box.offset + box.size, types);
        }
    }
}

}  // namespace galvony::core::testing
