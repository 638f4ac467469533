/*
 * Finds the units of an H.264 Annex B byte stream by their start codes, and takes the first SPS
 * and PPS of an access unit as a codec config. Splitting and extraction share one start code walk,
 * which the visitor ends by returning false. The split units are views into the caller's bytes, so
 * those must outlive them.
 */
#include <algorithm>
#include <cstring>

#include "galvony/core/mux.h"

namespace galvony::core {

namespace {

// Positions of the three-byte start codes 00 00 01; matches do not overlap.
// Zero bytes are rare in coded slices, so memchr does most of the walking over a large access unit.
template <class Visit>
void for_each_start_code(std::span<const std::uint8_t> stream, Visit&& visit) {
    const std::uint8_t* data = stream.data();
    std::size_t i = 0;
    while (i + 2 < stream.size()) {
        // The last two bytes are left out of the search, so that reading two bytes past a hit
        // stays in range.
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data + i, 0, stream.size() - 2 - i));
        if (!zero) {
            return;
        }
        i = static_cast<std::size_t>(zero - data);
        if (data[i + 1] == 0 && data[i + 2] == 1) {
            if (!visit(i)) {
                return;
            }
            i += 3;
        } else {
            // One byte only: in 00 00 00 01 the match is at the second zero.
            ++i;
        }
    }
}

// Needs a non-empty unit; annexb_split drops empty ones.
std::uint8_t nal_type(std::span<const std::uint8_t> unit) { return unit[0] & 0x1F; }

}  // namespace

std::vector<std::span<const std::uint8_t>> annexb_split(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> codes;
    for_each_start_code(stream, [&](std::size_t at) {
        codes.push_back(at);
        return true;
    });
    std::vector<std::span<const std::uint8_t>> units;
    for (std::size_t j = 0; j < codes.size(); ++j) {
        const std::size_t begin = codes[j] + 3;
        std::size_t end = j + 1 < codes.size() ? codes[j + 1] : stream.size();
        // Also takes off the leading zero of a four-byte start code that follows.
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            units.push_back(stream.subspan(begin, end - begin));
        }
    }
    return units;
}

std::optional<CodecConfig> extract_parameter_sets(std::span<const std::uint8_t> access_unit) {
    std::size_t searched = access_unit.size();
    for_each_start_code(access_unit, [&](std::size_t at) {
        if (at + 3 < access_unit.size()) {
            const std::uint8_t type = access_unit[at + 3] & 0x1F;
            // Parameter sets are looked for only before the first coded slice, which spares
            // walking the slice data.
            if (type >= 1 && type <= 5) {
                searched = at;
                return false;
            }
        }
        return true;
    });
    std::optional<std::span<const std::uint8_t>> sps;
    std::optional<std::span<const std::uint8_t>> pps;
    for (const auto unit : annexb_split(access_unit.first(searched))) {
        if (!sps && nal_type(unit) == 7) {
            sps = unit;
        } else if (!pps && nal_type(unit) == 8) {
            pps = unit;
        }
    }
    if (!sps || !pps) {
        return std::nullopt;
    }
    // Copies, so the config does not depend on the access unit's buffer.
    return CodecConfig{Bytes(sps->begin(), sps->end()), Bytes(pps->begin(), pps->end())};
}

}  // namespace galvony::core
