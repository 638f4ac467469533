#pragma once

#include <atomic>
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

// Whether the decode's cancel flag is set; no flag is never set.
inline bool decode_cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// What a decode that its cancel flag stopped gives.
ErrorReport decode_cancelled_error();

// The decodes running at once hold no more than the budget together: each takes its share before it decodes,
// waiting while the others hold too much of it, and gives it back when done. A picture costs its decode
// what that holds, whatever its file's size.
class DecodeShare {
public:
    // At most the whole budget (image_within_budget); waits until that much is free, or until `cancel` is set
    // (looked at every few hundredths of a second), and then takes nothing.
    explicit DecodeShare(std::uint64_t bytes, const std::atomic<bool>* cancel = nullptr);
    ~DecodeShare();
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;

    // False when the cancel flag ended the wait.
    bool taken() const { return taken_; }

private:
    std::uint64_t bytes_;
    bool taken_ = false;
};

}  // namespace galvony
