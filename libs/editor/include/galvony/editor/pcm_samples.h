#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace galvony::editor {

// A track's interleaved 16-bit sound values in a mapping of their own. Growing past the room never copies what
// is held: the mapping's pages move to a larger place, so a track of minutes that decodes to more than its room
// grows in steps of an eighth without holding its sound twice. Failing to get room throws std::bad_alloc.
class PcmSamples {
public:
    using value_type = std::int16_t;

    PcmSamples() = default;
    PcmSamples(std::initializer_list<std::int16_t> values);
    explicit PcmSamples(std::span<const std::int16_t> values);
    PcmSamples(const PcmSamples& other);
    PcmSamples(PcmSamples&& other) noexcept;
    PcmSamples& operator=(const PcmSamples& other);
    PcmSamples& operator=(PcmSamples&& other) noexcept;
    ~PcmSamples();

    std::size_t size() const { return size_; }
    // Values held without taking more room.
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    std::int16_t* data() { return values_; }
    const std::int16_t* data() const { return values_; }
    std::int16_t* begin() { return values_; }
    std::int16_t* end() { return values_ + size_; }
    const std::int16_t* begin() const { return values_; }
    const std::int16_t* end() const { return values_ + size_; }
    std::int16_t& operator[](std::size_t at) { return values_[at]; }
    const std::int16_t& operator[](std::size_t at) const { return values_[at]; }

    // Room for `count` values in all; never less room than there is.
    void reserve(std::size_t count);
    // `count` values; new ones are 0. Past the room, it grows by at least an eighth.
    void resize(std::size_t count);
    void assign(std::size_t count, std::int16_t value);

private:
    void release() noexcept;

    std::int16_t* values_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // the mapping's whole length in values
};

}  // namespace galvony::editor
