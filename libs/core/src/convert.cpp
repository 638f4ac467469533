/*
 * Turns captured BGRX pictures into NV12 pictures of a fixed output size, keeping the aspect ratio
 * and painting black bars around the rest. VideoConverter::convert first has prepare work out the
 * rectangles and, when the sizes differ, a libswscale context; these are reused while the source
 * size stays the same. It then paints the bars and fills the middle, either directly with
 * bgrx_to_nv12 or through the scaler. The destination edges are kept even, because one NV12 chroma
 * pair covers two columns and two rows.
 */
#include "galvony/core/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert_rows.h"
#include "galvony/core/av_error.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace galvony::core {

namespace {

// Rounds down to an even number but never below 2, so a very thin picture still covers one chroma
// pair: 1351 gives 1350, and 0 or 1 gives 2.
std::int32_t even_at_least_2(std::int64_t value) {
    value &= ~std::int64_t{1};
    return value < 3 ? 2 : static_cast<std::int32_t>(value);
}

}  // namespace

// Fits the content into the output by comparing aspect ratios through cross products, which avoids
// fractions. A 1280x1024 source in 1920x1080 compares 1080*1280 with 1920*1024; the first is
// smaller, so the height is kept and the width becomes 1382400/1024 = 1350. The spare 570 columns
// give a left edge of 285, lowered to 284, so the right bar is two columns wider than the left.
Letterbox letterbox_rects(std::int32_t buffer_width, std::int32_t buffer_height, std::int32_t content_width,
                          std::int32_t content_height, std::uint32_t output_width, std::uint32_t output_height) {
    const std::int64_t sw = std::max(0, std::min(buffer_width, content_width));
    const std::int64_t sh = std::max(0, std::min(buffer_height, content_height));
    // These copies exist only to keep the divisions below from dividing by zero. The source
    // rectangle still reports the real size, so callers can recognise an empty picture.
    const std::int64_t sw1 = std::max<std::int64_t>(sw, 1);
    const std::int64_t sh1 = std::max<std::int64_t>(sh, 1);
    const std::int64_t ow = output_width;
    const std::int64_t oh = output_height;

    std::int64_t dw = ow;
    std::int64_t dh = oh;
    if (oh * sw1 < ow * sh1) {
        dw = even_at_least_2(oh * sw1 / sh1);
    } else {
        dh = even_at_least_2(ow * sh1 / sw1);
    }
    const std::int64_t left = ((ow - dw) / 2) & ~std::int64_t{1};
    const std::int64_t top = ((oh - dh) / 2) & ~std::int64_t{1};
    Letterbox rects;
    rects.source = Rect{0, 0, static_cast<std::int32_t>(sw), static_cast<std::int32_t>(sh)};
    rects.dest = Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                      static_cast<std::int32_t>(left + dw), static_cast<std::int32_t>(top + dh)};
    return rects;
}

// Paints everything outside dest in limited-range black, which is luma 16 with neutral chroma 128,
// and leaves the inside untouched. An empty dest at the origin puts every row outside, which
// blackens the whole picture.
void fill_bars(const Nv12Picture& out, const Rect& dest) {
    auto fill_luma = [&](std::int32_t row, std::int32_t from, std::int32_t to) {
        if (to > from) {
            std::memset(out.y + static_cast<std::ptrdiff_t>(row) * out.y_stride + from, 16, to - from);
        }
    };
    auto fill_chroma = [&](std::int32_t row, std::int32_t from, std::int32_t to) {
        if (to > from) {
            std::memset(out.uv + static_cast<std::ptrdiff_t>(row) * out.uv_stride + from, 128, to - from);
        }
    };
    for (std::int32_t row = 0; row < out.height; ++row) {
        if (row < dest.top || row >= dest.bottom) {
            fill_luma(row, 0, out.width);
        } else {
            fill_luma(row, 0, dest.left);
            fill_luma(row, dest.right, out.width);
        }
    }
    // Chroma columns come in Cb/Cr byte pairs, so luma columns and chroma bytes line up one to one.
    for (std::int32_t row = 0; row < out.height / 2; ++row) {
        // Halving the edges is exact only because dest.top and dest.bottom are even; an odd edge
        // would share a chroma row between bar and picture.
        if (row < dest.top / 2 || row >= dest.bottom / 2) {
            fill_chroma(row, 0, out.width);
        } else {
            fill_chroma(row, 0, dest.left);
            fill_chroma(row, dest.right, out.width);
        }
    }
}

namespace detail {

void convert_row_pair(const RowPair& rows, std::int32_t begin, std::int32_t width) {
    const std::uint8_t* upper = rows.upper;
    const std::uint8_t* lower = rows.lower;
    for (std::int32_t x = begin; x < width; ++x) {
        rows.y0[x] = luma(upper[4 * x], upper[4 * x + 1], upper[4 * x + 2]);
        rows.y1[x] = luma(lower[4 * x], lower[4 * x + 1], lower[4 * x + 2]);
    }
    // Each step writes one Cb/Cr pair for two columns. The condition x + 1 < width keeps the right
    // neighbour inside the row.
    for (std::int32_t x = begin; x + 1 < width; x += 2) {
        // When the vector code has done the first columns, begin is above 0 and this reads the
        // source pixel just left of it, so no seam appears where the two versions meet.
        const std::int32_t prev = x > 0 ? x - 1 : 0;
        int sum[3];
        for (int channel = 0; channel < 3; ++channel) {
            // The weights 1, 2, 1 over two rows add up to 8, so a flat area of value 100 sums to
            // 800, the scale chroma expects.
            sum[channel] = upper[4 * prev + channel] + 2 * upper[4 * x + channel] + upper[4 * x + 4 + channel] +
                           lower[4 * prev + channel] + 2 * lower[4 * x + channel] + lower[4 * x + 4 + channel];
        }
        rows.uv[x] = chroma(sum[2], sum[1], sum[0], k_bt709.ur, k_bt709.ug, k_bt709.ub);
        rows.uv[x + 1] = chroma(sum[2], sum[1], sum[0], k_bt709.vr, k_bt709.vg, k_bt709.vb);
    }
}

}  // namespace detail

namespace {

// Expects even left, top, width and height: an odd last row would be skipped, and an odd left
// would swap the Cb and Cr bytes.
void convert_rows(const std::uint8_t* source, std::int32_t stride, std::int32_t width, std::int32_t height,
                  const Nv12Picture& out, std::int32_t left, std::int32_t top, bool vectors) {
    for (std::int32_t row = 0; row + 1 < height; row += 2) {
        detail::RowPair rows;
        rows.upper = source + static_cast<std::ptrdiff_t>(row) * stride;
        rows.lower = rows.upper + stride;
        rows.y0 = out.y + static_cast<std::ptrdiff_t>(top + row) * out.y_stride + left;
        rows.y1 = rows.y0 + out.y_stride;
        rows.uv = out.uv + static_cast<std::ptrdiff_t>((top + row) / 2) * out.uv_stride + left;
        // The vector code stops at a multiple of 16 and the portable code finishes the row. For a
        // width of 1350 it does 1344 columns and leaves 6.
        const std::int32_t done = vectors ? detail::convert_row_pair_avx2(rows, width) : 0;
        detail::convert_row_pair(rows, done, width);
    }
}

}  // namespace

void bgrx_to_nv12(const std::uint8_t* source, std::int32_t stride, std::int32_t width, std::int32_t height,
                  const Nv12Picture& out, std::int32_t left, std::int32_t top) {
    // The processor is asked once, on the first call, and the answer is kept for the life of the
    // process.
    static const bool avx2 = detail::have_avx2();
    convert_rows(source, stride, width, height, out, left, top, avx2);
}

void bgrx_to_nv12_portable(const std::uint8_t* source, std::int32_t stride, std::int32_t width, std::int32_t height,
                           const Nv12Picture& out, std::int32_t left, std::int32_t top) {
    convert_rows(source, stride, width, height, out, left, top, false);
}

void VideoConverter::SwsDeleter::operator()(SwsContext* context) const { sws_freeContext(context); }

VideoConverter::VideoConverter(std::uint32_t output_width, std::uint32_t output_height)
    : output_width_(output_width), output_height_(output_height) {}
VideoConverter::VideoConverter(VideoConverter&&) noexcept = default;
VideoConverter& VideoConverter::operator=(VideoConverter&&) noexcept = default;
VideoConverter::~VideoConverter() = default;

Result<VideoConverter> VideoConverter::create(std::uint32_t output_width, std::uint32_t output_height,
                                              std::uint32_t /*fps*/) {
    // Odd sizes are refused because NV12 halves the chroma in both directions, and the bar and row
    // code relies on even edges.
    if (output_width < 2 || output_height < 2 || output_width % 2 || output_height % 2) {
        return ErrorReport("the output size " + std::to_string(output_width) + "x" + std::to_string(output_height) +
                           " is not even");
    }
    return VideoConverter(output_width, output_height);
}

// Rebuilds the rectangles and the scaler only when the source size changes, so a steady stream of
// equal frames pays for the setup once.
Result<void> VideoConverter::prepare(std::int32_t width, std::int32_t height) {
    if (width == prepared_width_ && height == prepared_height_) {
        return {};
    }
    rects_ = letterbox_rects(width, height, width, height, output_width_, output_height_);
    scaler_.reset();
    prepared_width_ = width;
    prepared_height_ = height;
    const Rect& source = rects_.source;
    const Rect& dest = rects_.dest;
    // No scaler is needed for an empty source or one that already has the size of dest. Since the
    // sides of dest are even, a match also gives the direct path the even width and height it
    // needs.
    if (source.width() < 1 || source.height() < 1 ||
        (source.width() == dest.width() && source.height() == dest.height())) {
        return {};
    }
    std::unique_ptr<SwsContext, SwsDeleter> scaler(sws_alloc_context());
    if (!scaler) {
        return ErrorReport("cannot create the picture scaler");
    }
    SwsContext* context = scaler.get();
    av_opt_set_int(context, "srcw", source.width(), 0);
    av_opt_set_int(context, "srch", source.height(), 0);
    av_opt_set_int(context, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(context, "dstw", dest.width(), 0);
    av_opt_set_int(context, "dsth", dest.height(), 0);
    av_opt_set_int(context, "dst_format", AV_PIX_FMT_NV12, 0);
    // Full chroma input, so the left siting below is a real filter position rather than pairs averaged.
    av_opt_set_int(context, "sws_flags", SWS_BILINEAR | SWS_FULL_CHR_H_INP, 0);
    // Chroma sits on the left column and halfway between the two rows, the same siting as
    // convert_row_pair, so colours do not shift between the scaled and the direct path.
    av_opt_set_int(context, "dst_h_chr_pos", 0, 0);
    av_opt_set_int(context, "dst_v_chr_pos", 128, 0);
    av_opt_set_int(context, "src_range", 1, 0);
    av_opt_set_int(context, "dst_range", 0, 0);
    const int init = sws_init_context(context, nullptr, nullptr);
    if (init < 0) {
        return av_error("cannot create the picture scaler", init);
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Without this call libswscale would use its default BT.601 matrix. The source is full range
    // and the output limited; the last three arguments leave brightness, contrast and saturation
    // unchanged, with 1 << 16 meaning 1.0.
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaler_ = std::move(scaler);
    return {};
}

Result<void> VideoConverter::convert(const CapturedFrame& frame, const Nv12Picture& out) {
    // The rectangles are computed from the output size, so a smaller picture would be written past
    // its end.
    if (out.width != static_cast<std::int32_t>(output_width_) ||
        out.height != static_cast<std::int32_t>(output_height_)) {
        return ErrorReport("the NV12 picture does not have the output size");
    }
    if (auto prepared = prepare(frame.width, frame.height); !prepared) {
        return prepared;
    }
    const Rect& source = rects_.source;
    const Rect& dest = rects_.dest;
    if (source.width() < 1 || source.height() < 1) {
        fill_bars(out, Rect{});
        return {};
    }
    // Every picture of the encoder's pool gets its bars painted: they are reused in turn.
    fill_bars(out, dest);
    if (!scaler_) {
        bgrx_to_nv12(frame.pixels, frame.stride, source.width(), source.height(), out, dest.left, dest.top);
        return {};
    }
    const std::uint8_t* const planes[4] = {frame.pixels, nullptr, nullptr, nullptr};
    const int strides[4] = {frame.stride, 0, 0, 0};
    // The scaler knows nothing of the bars; it writes from the plane pointers it is given, so
    // these are moved to the top left corner of dest.
    std::uint8_t* const dest_planes[4] = {
        out.y + static_cast<std::ptrdiff_t>(dest.top) * out.y_stride + dest.left,
        out.uv + static_cast<std::ptrdiff_t>(dest.top / 2) * out.uv_stride + dest.left, nullptr, nullptr};
    const int dest_strides[4] = {out.y_stride, out.uv_stride, 0, 0};
    const int rows = sws_scale(scaler_.get(), planes, strides, 0, source.height(), dest_planes, dest_strides);
    if (rows <= 0) {
        // A result of 0 rows is no error code, so -1 stands in for it and av_error gets a negative
        // value.
        return av_error("cannot convert the picture", rows < 0 ? rows : -1);
    }
    return {};
}

}  // namespace galvony::core
