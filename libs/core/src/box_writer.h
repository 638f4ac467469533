/*
 * Serializes nested, length-prefixed boxes into one growing buffer. Opening a box writes a zero
 * size and returns its offset; contents are appended behind it, and closing with that offset
 * patches the size, so a parent is closed after its last child.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "galvony/core/replay.h"

namespace galvony::core {

// Builds boxes in memory, big endian; a box's size is filled in when it is closed.
class BoxWriter {
public:
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) { put(value, 2); }
    void u24(std::uint32_t value) { put(value, 3); }
    void u32(std::uint32_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }
    void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    void append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // Takes exactly the first four characters, so `code` must hold at least that many.
    void fourcc(std::string_view code) { bytes_.insert(bytes_.end(), code.begin(), code.begin() + 4); }

    std::size_t open(std::string_view type) {
        const std::size_t at = bytes_.size();
        u32(0);
        fourcc(type);
        return at;
    }
    std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
        const std::size_t at = open(type);
        u8(version);
        u24(flags);
        return at;
    }
    // The size counts from the size field itself: a box closed right after `open` gets 8.
    void close(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(bytes_.size() - at);
        for (int i = 0; i < 4; ++i) {
            bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        }
    }

    const Bytes& bytes() const { return bytes_; }

private:
    // Appends the low `count` bytes, highest first, and drops the rest: 0x0102 with a count of 2
    // gives 0x01, then 0x02.
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    Bytes bytes_;
};

}  // namespace galvony::core
