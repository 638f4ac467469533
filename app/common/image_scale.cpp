#include "image_scale.h"

#include <algorithm>
#include <cstring>

namespace galvony {

namespace {

constexpr std::size_t k_sums = 4;  // three colours and alpha

}  // namespace

// Widths are measured in units of 1 / (source width x width): source column i spans [i x width,
// (i + 1) x width), target column j spans [j x source width, (j + 1) x source width); rows alike. A source
// pixel is never wider than a target one, so it shares itself between two at most.
RowScaler::RowScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height,
                     bool alpha)
    : source_width_(source_width),
      source_height_(source_height),
      alpha_(alpha),
      copy_(width == source_width && height == source_height) {
    out_.width = width;
    out_.height = height;
    out_.rgb.resize(std::size_t{width} * height * 3);
    if (copy_) {
        return;
    }
    columns_.resize(source_width);
    for (std::uint32_t i = 0; i < source_width; ++i) {
        columns_[i] = share_of(i, width, source_width);
    }
    row_sums_.resize(std::size_t{width} * k_sums);
    sums_.resize(2 * std::size_t{width} * k_sums);
}

RowScaler::Share RowScaler::share_of(std::uint32_t i, std::uint32_t target, std::uint32_t source) {
    const std::uint64_t start = std::uint64_t{i} * target;
    const auto first = static_cast<std::uint32_t>(start / source);
    const std::uint64_t boundary = std::uint64_t{first + 1} * source;
    return {first, static_cast<std::uint32_t>(std::min(start + target, boundary) - start)};
}

std::uint64_t RowScaler::bytes_held(std::uint32_t source_width, std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{source_width} * sizeof(Share) + std::uint64_t{width} * k_sums * sizeof(std::uint32_t) +
           2 * std::uint64_t{width} * k_sums * sizeof(std::uint64_t) + std::uint64_t{width} * height * 3;
}

void RowScaler::add_row(std::span<const std::uint8_t> row) {
    if (source_row_ >= source_height_) {
        return;
    }
    const std::size_t pixel = alpha_ ? 4 : 3;
    const std::uint32_t r = source_row_++;
    if (copy_) {
        std::uint8_t* out = out_.rgb.data() + std::size_t{r} * out_.width * 3;
        if (!alpha_) {
            std::memcpy(out, row.data(), std::size_t{out_.width} * 3);
            return;
        }
        for (std::uint32_t x = 0; x < out_.width; ++x) {
            std::memcpy(out + 3 * std::size_t{x}, row.data() + 4 * std::size_t{x}, 3);
        }
        return;
    }

    std::fill(row_sums_.begin(), row_sums_.end(), 0u);
    const std::uint32_t width = out_.width;
    for (std::uint32_t i = 0; i < source_width_; ++i) {
        const std::uint8_t* p = row.data() + pixel * i;
        const std::uint32_t a = alpha_ ? p[3] : 1;
        const std::uint32_t values[k_sums] = {p[0] * a, p[1] * a, p[2] * a, a};
        const Share share = columns_[i];
        std::uint32_t* into = row_sums_.data() + std::size_t{share.first} * k_sums;
        for (std::size_t c = 0; c < k_sums; ++c) {
            into[c] += share.weight * values[c];
        }
        if (const std::uint32_t rest = width - share.weight; rest > 0) {
            for (std::size_t c = 0; c < k_sums; ++c) {
                into[k_sums + c] += rest * values[c];
            }
        }
    }

    const Share share = share_of(r, out_.height, source_height_);
    const std::size_t row_size = std::size_t{width} * k_sums;
    std::uint64_t* held = sums_.data() + (share.first % 2) * row_size;
    for (std::size_t k = 0; k < row_size; ++k) {
        held[k] += std::uint64_t{share.weight} * row_sums_[k];
    }
    if (const std::uint64_t rest = out_.height - share.weight; rest > 0) {
        std::uint64_t* next = sums_.data() + ((share.first + 1) % 2) * row_size;
        for (std::size_t k = 0; k < row_size; ++k) {
            next[k] += rest * row_sums_[k];
        }
    }
    // The target row is whole once this source row reaches its end.
    if (std::uint64_t{r + 1} * out_.height >= std::uint64_t{share.first + 1} * source_height_) {
        finish_row(share.first);
    }
}

void RowScaler::finish_row(std::uint32_t row) {
    const std::size_t row_size = std::size_t{out_.width} * k_sums;
    std::uint64_t* held = sums_.data() + (row % 2) * row_size;
    std::uint8_t* out = out_.rgb.data() + std::size_t{row} * out_.width * 3;
    const std::uint64_t area = std::uint64_t{source_width_} * source_height_;
    for (std::uint32_t x = 0; x < out_.width; ++x) {
        const std::uint64_t* s = held + std::size_t{x} * k_sums;
        // With alpha the colours were summed by it: what the area's alpha adds up to divides them. Cut, not
        // rounded, as Qt's smooth scaling cuts: a picture made at least twice smaller comes out as it did.
        const std::uint64_t whole = alpha_ ? s[3] : area;
        for (std::size_t c = 0; c < 3; ++c) {
            out[3 * std::size_t{x} + c] = whole == 0 ? 0 : static_cast<std::uint8_t>(s[c] / whole);
        }
    }
    std::fill(held, held + row_size, 0u);
}

}  // namespace galvony
