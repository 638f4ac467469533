/*
 * Stores 16-bit samples in a private anonymous memory mapping that the object owns alone. Copies
 * get their own mapping, while moves take over the pointer and leave the source empty. Growth goes
 * through reserve, which maps whole pages and may move the data, so pointers into the samples do
 * not survive it.
 */
#include "galvony/editor/pcm_samples.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace galvony::editor {
namespace {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return size;
}

// Bytes of whole pages for `count` values.
std::size_t mapping_bytes(std::size_t count) {
    // Leaves headroom for the rounding below as well as the multiplication, so neither can wrap.
    if (count > (std::numeric_limits<std::size_t>::max() - page_size()) / sizeof(std::int16_t)) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = count * sizeof(std::int16_t);
    return (bytes + page_size() - 1) / page_size() * page_size();
}

}  // namespace

PcmSamples::PcmSamples(std::initializer_list<std::int16_t> values)
    : PcmSamples(std::span<const std::int16_t>(values.begin(), values.size())) {}

PcmSamples::PcmSamples(std::span<const std::int16_t> values) {
    reserve(values.size());
    std::copy(values.begin(), values.end(), values_);
    size_ = values.size();
}

PcmSamples::PcmSamples(const PcmSamples& other) : PcmSamples(std::span<const std::int16_t>(other)) {}

PcmSamples::PcmSamples(PcmSamples&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PcmSamples& PcmSamples::operator=(const PcmSamples& other) {
    if (this != &other) {
        *this = PcmSamples(other);
    }
    return *this;
}

PcmSamples& PcmSamples::operator=(PcmSamples&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its pointer is overwritten, or it would leak.
        release();
        values_ = std::exchange(other.values_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

PcmSamples::~PcmSamples() { release(); }

void PcmSamples::release() noexcept {
    if (values_) {
        ::munmap(values_, capacity_ * sizeof(std::int16_t));
    }
    values_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void PcmSamples::reserve(std::size_t count) {
    if (count <= capacity_) {
        return;
    }
    const std::size_t bytes = mapping_bytes(count);
    // Fresh anonymous pages read as zeros and take memory only once written.
    void* mapped = values_ ? ::mremap(values_, capacity_ * sizeof(std::int16_t), bytes, MREMAP_MAYMOVE)
                           : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping in place, and the fields are still untouched, so the
    // existing samples survive the exception.
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    values_ = static_cast<std::int16_t*>(mapped);
    // Capacity counts the whole pages: with 4096-byte pages, 3000 samples take 6000 bytes, rounded
    // to 8192, which holds 4096.
    capacity_ = bytes / sizeof(std::int16_t);
}

void PcmSamples::resize(std::size_t count) {
    if (count > capacity_) {
        // Growing by at least an eighth spares a run of small increases from remapping each time.
        reserve(std::max(count, capacity_ + capacity_ / 8));
    }
    if (count > size_) {
        // Shrinking leaves old samples behind size_, so regrowth has to clear them.
        std::fill(values_ + size_, values_ + count, std::int16_t{0});
    }
    size_ = count;
}

void PcmSamples::assign(std::size_t count, std::int16_t value) {
    resize(count);
    std::fill(values_, values_ + count, value);
}

}  // namespace galvony::editor
