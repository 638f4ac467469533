/*
 * Writes PNG pictures into a string through libpng, asking for the pixels one row at a time.
 * halves_png fills a single row and hands it to streamed_png, whose row callback then gives that
 * same buffer for every y.
 */
#include "png_maker.h"

#include <png.h>

#include <vector>

namespace galvony::testing {

std::string streamed_png(std::uint32_t width, std::uint32_t height, bool alpha, bool interlaced,
                         const std::function<const std::uint8_t*(std::uint32_t y)>& row_of, bool paeth) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t length) {
            // png_get_io_ptr gives back the address of `bytes` set above, as a lambda passed to a
            // C library cannot capture it.
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The test's rows need no filter to be small; Paeth only gives the decoder more to undo.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, paeth ? PNG_FILTER_PAETH : PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    // Adam7 makes this 7, no interlacing 1. Each pass goes through all the rows again, so `row_of`
    // must give the same pixels whenever it is asked for the same y.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_write_row(png, row_of(y));
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::string halves_png(std::uint32_t width, std::uint32_t height, bool alpha, bool interlaced, bool paeth) {
    const std::size_t size = alpha ? 4 : 3;
    std::vector<std::uint8_t> row(std::size_t{width} * size, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
        // Offset 0 is red and 2 is blue. An odd width gives the extra column to blue: of 5
        // columns, 0 and 1 are red, 2 to 4 blue.
        row[x * size + (x < width / 2 ? 0 : 2)] = 255;
        if (alpha) {
            row[x * size + 3] = 255;
        }
    }
    return streamed_png(
        width, height, alpha, interlaced, [&row](std::uint32_t) { return row.data(); }, paeth);
}

}  // namespace galvony::testing
