#pragma once

#include <cstdint>

#include "galvony/platform/error.h"

namespace galvony {

// The size a picture is decoded to: never larger than its own, the height following the width.
struct ImageTarget {
    std::uint32_t width;
    std::uint32_t height;
};

// The target for a picture of this size, or why it is refused: a side beyond the limit ("bad image size"), or
// more pixels than the budget holds at four bytes each ("image too large").
Result<ImageTarget> image_target(std::int64_t width, std::int64_t height, std::uint32_t wanted_width);

// "image too large" when decoding the picture would hold more than the whole budget at once.
Result<void> image_within_budget(std::uint64_t bytes, std::uint32_t width, std::uint32_t height);

// The decodes running at once hold no more than the budget together: each takes its share before it decodes,
// waiting while the others hold too much of it, and gives it back when done. A picture costs its decode
// what that holds, whatever its file's size.
class DecodeShare {
public:
    // At most the whole budget (image_within_budget); waits until that much is free.
    explicit DecodeShare(std::uint64_t bytes);
    ~DecodeShare();
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;

private:
    std::uint64_t bytes_;
};

}  // namespace galvony
