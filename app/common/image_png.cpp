#include "image_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "image_budget.h"
#include "image_scale.h"

namespace galvony {

namespace {

// libpng's working rows and zlib's window, beside the rows we hold ourselves.
constexpr std::uint64_t k_png_overhead_bytes = 256u << 10;

struct Source {
    std::string_view bytes;
    std::size_t at = 0;
    // libpng's own words for what it found wrong; kept here, never printed.
    char message[256] = {};
};

// Called by libpng, which unwinds to the setjmp in read_rows: nothing of ours lives in between.
[[noreturn]] void on_error(png_structp png, png_const_charp text) {
    auto* source = static_cast<Source*>(png_get_error_ptr(png));
    std::strncpy(source->message, text ? text : "unknown error", sizeof source->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep into, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (source->bytes.size() - source->at < length) {
        png_error(png, "the image is cut short");
    }
    std::memcpy(into, source->bytes.data() + source->at, length);
    source->at += length;
}

ErrorReport read_error(const char* message) { return ErrorReport(message).context("cannot read the image"); }

// Every colour type to 8-bit RGB, with alpha where the picture has any. Sixteen bits a channel become eight as
// they stand, not taken for linear light: a picture that states no gamma is taken as sRGB.
bool set_rgb_output(png_structp png, png_infop info) {
    png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    const png_byte type = png_get_color_type(png, info);
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);
    png_set_scale_16(png);
    if ((type & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_gray_to_rgb(png);
    }
    return alpha;
}

// All that a read holds. It lives outside the frame that libpng's longjmp returns to, so nothing is skipped or
// left indeterminate by the jump.
struct PngRead {
    PngRead(std::string_view bytes, const std::atomic<bool>* cancel_flag) : source{bytes}, cancel(cancel_flag) {}
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;

    // The picture's size, or false with `refused` set.
    bool size(png_uint_32 picture_width, png_uint_32 picture_height, std::uint32_t wanted_width) {
        auto sized = image_target(picture_width, picture_height, wanted_width);
        if (!sized) {
            refused = sized.error();
            return false;
        }
        width = picture_width;
        height = picture_height;
        target = *sized;
        return true;
    }

    // Takes the picture's share of the budget and readies the rows, or false with `refused` set.
    bool begin(bool alpha, bool interlaced) {
        row_bytes = std::size_t{width} * (alpha ? 4 : 3);
        if (png_get_rowbytes(png, info) != row_bytes) {
            refused = read_error("unexpected row layout");
            return false;
        }
        const std::uint64_t held = std::uint64_t{row_bytes} * (interlaced ? height : 1) + k_png_overhead_bytes +
                                   RowScaler::bytes_held(width, target.width, target.height);
        if (auto within = image_within_budget(held, width, height); !within) {
            refused = within.error();
            return false;
        }
        share.emplace(held, cancel);
        if (!share->taken()) {
            refused = decode_cancelled_error();
            return false;
        }
        scaler.emplace(width, height, target.width, target.height, alpha);
        // Left unset: zeroing a whole interlaced picture up front is work a cancel could not stop, and its pages
        // are touched row by row anyway as the passes fill them.
        pixels = std::make_unique_for_overwrite<std::uint8_t[]>(row_bytes * (interlaced ? height : 1));
        if (interlaced) {
            for (std::uint32_t y = 0; y < height; ++y) {
                rows.push_back(pixels.get() + row_bytes * y);
            }
        }
        return true;
    }

    // True, with `refused` set, once the cancel flag is seen set.
    bool stopped() {
        if (!decode_cancelled(cancel)) {
            return false;
        }
        refused = decode_cancelled_error();
        return true;
    }

    Source source;
    const std::atomic<bool>* cancel;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::optional<ErrorReport> refused;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ImageTarget target{};
    std::optional<DecodeShare> share;
    std::optional<RowScaler> scaler;
    std::size_t row_bytes = 0;
    std::unique_ptr<std::uint8_t[]> pixels;  // one row, or the whole picture when it is interlaced
    std::vector<png_bytep> rows;
};

// False when libpng gave up (its message in the source) or the picture was refused. Between the setjmp and the
// calls into libpng there is nothing a jump could skip.
bool read_rows(PngRead& read, std::uint32_t wanted_width) {
    if (setjmp(png_jmpbuf(read.png))) {
        return false;
    }
    png_read_info(read.png, read.info);
    if (!read.size(png_get_image_width(read.png, read.info), png_get_image_height(read.png, read.info), wanted_width)) {
        return false;
    }
    const bool alpha = set_rgb_output(read.png, read.info);
    const int passes = png_set_interlace_handling(read.png);
    const bool interlaced = passes > 1;
    png_read_update_info(read.png, read.info);
    if (!read.begin(alpha, interlaced)) {
        return false;
    }
    // Row by row, every pass of an interlaced one too, so that a cancel is heard between rows.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < read.height; ++y) {
            if (read.stopped()) {
                return false;
            }
            png_read_row(read.png, interlaced ? read.rows[y] : read.pixels.get(), nullptr);
            if (!interlaced) {
                read.scaler->add_row({read.pixels.get(), read.row_bytes});
            }
        }
    }
    if (interlaced) {
        for (png_bytep row : read.rows) {
            if (read.stopped()) {
                return false;
            }
            read.scaler->add_row({row, read.row_bytes});
        }
    }
    // What follows the last row is not read: a download cut short after it still has its whole picture.
    return true;
}

}  // namespace

bool is_png(std::string_view bytes) {
    return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

Result<DecodedImage> decode_png_rgb(std::string_view bytes, std::uint32_t wanted_width,
                                    const std::atomic<bool>* cancel) {
    PngRead read(bytes, cancel);
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read.source, on_error, on_warning);
    if (!read.png || !(read.info = png_create_info_struct(read.png))) {
        return read_error("not enough memory for the decoder");
    }
    png_set_read_fn(read.png, &read.source, read_bytes);
    if (!read_rows(read, wanted_width)) {
        return read.refused ? std::move(*read.refused) : read_error(read.source.message);
    }
    return read.scaler->take();
}

}  // namespace galvony
