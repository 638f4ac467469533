/*
 * Estimates, from the headers alone, how much coefficient memory libjpeg will need for a picture.
 * The walk hops from segment to segment, remembers the latest frame header, and stops at the first
 * scan header. There the frame's size and sampling factors are turned into a byte count if the
 * picture is progressive or the scan leaves out components. Data that is malformed or ends before
 * a scan gives 0.
 */
#include "image_jpeg.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace galvony {

namespace {

struct Component {
    std::uint32_t across;  // sampling factors
    std::uint32_t down;
};

struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool progressive = false;
    std::size_t count = 0;
    std::array<Component, 10> components{};  // as many as libjpeg takes
};

std::uint32_t be16(const unsigned char* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }

bool is_frame_marker(unsigned char marker) {
    // SOF0..SOF15, less DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

// Eight-by-eight blocks of two-byte coefficients, each component at its own sampling, rounded to whole MCUs.
std::uint64_t coefficient_bytes(const Frame& frame) {
    std::uint32_t most_across = 1;
    std::uint32_t most_down = 1;
    for (std::size_t c = 0; c < frame.count; ++c) {
        if (frame.components[c].across == 0 || frame.components[c].down == 0) {
            return 0;  // libjpeg refuses such a frame
        }
        // The largest factors set the size of an MCU: 8 times each of them in pixels.
        most_across = std::max(most_across, frame.components[c].across);
        most_down = std::max(most_down, frame.components[c].down);
    }
    std::uint64_t bytes = 0;
    for (std::size_t c = 0; c < frame.count; ++c) {
        const Component& component = frame.components[c];
        // For a width of 100 with factors 2 and 1, an MCU is 16 pixels wide. The first component
        // needs 13 blocks, rounded up to 14 to fill whole MCUs; the second needs 7.
        const std::uint64_t across =
            round_up((std::uint64_t{frame.width} * component.across + 8 * most_across - 1) / (8 * most_across),
                     component.across);
        const std::uint64_t down = round_up(
            (std::uint64_t{frame.height} * component.down + 8 * most_down - 1) / (8 * most_down), component.down);
        bytes += across * down * 64 * 2;
    }
    return bytes;
}

}  // namespace

// Walks the markers up to the first scan as libjpeg does, skipping stray bytes between segments.
std::uint64_t jpeg_coefficient_bytes(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return 0;
    }
    Frame frame;
    bool framed = false;
    std::size_t at = 2;
    // Four bytes must remain: the marker's two and the length's two.
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) {
            ++at;
            continue;
        }
        const unsigned char marker = bytes[at + 1];
        if (marker == 0xFF || marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            // Moves one byte, not two, because after a fill byte the second 0xFF may itself begin
            // the real marker.
            ++at;  // fill, stuffing or markers without a length
            continue;
        }
        if (marker == 0xD9) {
            return 0;
        }
        const std::uint32_t length = be16(bytes + at + 2);
        // The length counts its own two bytes, so anything below 2 would wrap the subtraction for
        // the body. The second test keeps every later read of the segment inside the data.
        if (length < 2 || at + 2 + length > size) {
            return 0;
        }
        const unsigned char* segment = bytes + at + 4;
        const std::size_t body = length - 2;
        if (is_frame_marker(marker) && body >= 6) {
            frame.height = be16(segment + 1);
            frame.width = be16(segment + 3);
            frame.count = segment[5];
            // Six fixed bytes are followed by three per component; both limits are checked before
            // the loop reads the segment and fills the fixed array.
            if (frame.count > frame.components.size() || body < 6 + 3 * frame.count) {
                return 0;  // libjpeg refuses such a frame
            }
            for (std::size_t c = 0; c < frame.count; ++c) {
                // The middle byte of the three packs both factors: 0x21 means 2 across and 1 down.
                const unsigned char sampling = segment[6 + 3 * c + 1];
                frame.components[c] = {std::uint32_t{sampling} >> 4, std::uint32_t{sampling} & 0x0F};
            }
            frame.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            framed = true;
        } else if (marker == 0xDA && framed && body >= 1) {
            // A scan header starts with its number of components. A scan of 1 in a frame of 3 is
            // not whole, so even a sequential picture then has its coefficients counted.
            const bool whole_scan = segment[0] >= frame.count;
            return frame.progressive || !whole_scan ? coefficient_bytes(frame) : 0;
        }
        // The marker's two bytes, then the length, which covers the rest of the segment.
        at += 2 + length;
    }
    return 0;
}

}  // namespace galvony
