#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image_decode.h"

namespace galvony {

// Makes a picture smaller as its rows arrive, top to bottom, without ever holding it: each pixel of the result
// is the mean of the area of the source it covers. Rows come as 8-bit RGB, or RGBA, whose colour then counts
// by its alpha (an area that is wholly transparent comes out black). At the source's own width the colours
// are copied as they are. Holds two rows of sums and the result.
class RowScaler {
public:
    // The target is no larger than the source on either side, and at least 1 x 1.
    RowScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height,
              bool alpha);

    // The next source row: source_width pixels of 3 bytes, or 4 with alpha.
    void add_row(std::span<const std::uint8_t> row);

    // The result, once every source row has been added.
    DecodedImage take() { return std::move(out_); }

    // Bytes held while scaling a picture this size to that, the result included.
    static std::uint64_t bytes_held(std::uint32_t source_width, std::uint32_t width, std::uint32_t height);

private:
    struct Share {
        std::uint32_t first;   // the target column or row that takes the weight
        std::uint32_t weight;  // of `first`; the rest of the source's span goes to the next one
    };
    // How source column or row `i` of `source` ones shares itself out among `target` ones.
    static Share share_of(std::uint32_t i, std::uint32_t target, std::uint32_t source);
    void finish_row(std::uint32_t row);

    std::uint32_t source_width_;
    std::uint32_t source_height_;
    bool alpha_;
    bool copy_;
    std::vector<Share> columns_;           // one a source column
    std::vector<std::uint32_t> row_sums_;  // one source row, four sums a target pixel
    std::vector<std::uint64_t> sums_;      // two target rows, four sums a pixel
    std::uint32_t source_row_ = 0;
    DecodedImage out_;
};

}  // namespace galvony
