#pragma once

#include <cstdint>
#include <memory>

#include "galvony/core/capture.h"
#include "galvony/platform/error.h"

struct SwsContext;

namespace galvony::core {

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Letterbox {
    Rect source;  // the part of the grabbed picture that is shown
    Rect dest;    // where it lands in the output; the rest is black
    bool operator==(const Letterbox&) const = default;
};

// Fits the content into the output with its aspect kept: the fitted side is made even (at least 2) and
// centred on an even offset, so the chroma grid of NV12 never splits a bar edge. Content larger than the
// buffer is cut to the buffer.
Letterbox letterbox_rects(std::int32_t buffer_width, std::int32_t buffer_height, std::int32_t content_width,
                          std::int32_t content_height, std::uint32_t output_width, std::uint32_t output_height);

// One NV12 picture to write into: a full-size luma plane and a half-size interleaved Cb/Cr plane.
struct Nv12Picture {
    std::uint8_t* y = nullptr;
    std::int32_t y_stride = 0;
    std::uint8_t* uv = nullptr;
    std::int32_t uv_stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// BGRX full range to NV12 BT.709 limited range with chroma sited left, scaled down to the output size
// with the aspect kept and opaque black bars. Used by the video thread only.
class VideoConverter {
public:
    static Result<VideoConverter> create(std::uint32_t output_width, std::uint32_t output_height, std::uint32_t fps);

    VideoConverter(VideoConverter&&) noexcept;
    VideoConverter& operator=(VideoConverter&&) noexcept;
    ~VideoConverter();

    Result<void> convert(const CapturedFrame& frame, const Nv12Picture& out);

    std::uint32_t output_width() const { return output_width_; }
    std::uint32_t output_height() const { return output_height_; }

private:
    VideoConverter(std::uint32_t output_width, std::uint32_t output_height);
    Result<void> prepare(std::int32_t width, std::int32_t height);

    struct SwsDeleter {
        void operator()(SwsContext* context) const;
    };

    std::uint32_t output_width_ = 0;
    std::uint32_t output_height_ = 0;
    // The scaler is made for one content size and rebuilt when a window changes size.
    std::unique_ptr<SwsContext, SwsDeleter> scaler_;
    std::int32_t prepared_width_ = -1;
    std::int32_t prepared_height_ = -1;
    Letterbox rects_;
};

// The same-size conversion without scaling, into the picture at (left, top): our own code, vectorised with
// AVX2 where the processor has it, a few times faster than the general scaler. `source` holds `height` rows
// of BGRX `stride` bytes apart; width and height are even.
void bgrx_to_nv12(const std::uint8_t* source, std::int32_t stride, std::int32_t width, std::int32_t height,
                  const Nv12Picture& out, std::int32_t left, std::int32_t top);
// The same without vectors; both give the same bytes.
void bgrx_to_nv12_portable(const std::uint8_t* source, std::int32_t stride, std::int32_t width, std::int32_t height,
                           const Nv12Picture& out, std::int32_t left, std::int32_t top);

// Paints everything outside `dest` black (Y 16, Cb and Cr 128).
void fill_bars(const Nv12Picture& out, const Rect& dest);

}  // namespace galvony::core
