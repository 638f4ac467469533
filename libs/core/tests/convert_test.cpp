/*
 * Checks how captured BGRX pictures become NV12 video, from the placement of the picture to single
 * colour values. The letterbox cases compare rectangles alone; the conversion tests call the pixel
 * routines directly and measure them against a floating-point BT.709 formula or against each
 * other. The VideoConverter tests then run placement, scaling and conversion together through
 * convert(). They share small helpers that build solid pictures and read back luma and chroma at a
 * pixel position, and those helpers hand out pointers into vectors the test must keep alive.
 */
#include "galvony/core/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace galvony::core {
namespace {

// The content size is separate from the buffer size, since the two may disagree. Rectangles are
// written as left, top, right, bottom: a square fitted into 1280x720 is 720 wide, leaving 280 on
// each side, hence {280, 0, 1000, 720}.
struct LetterboxCase {
    const char* name;
    std::int32_t buffer_w, buffer_h, content_w, content_h;
    std::uint32_t out_w, out_h;
    Rect source, dest;
};

TEST(Letterbox, FitsContentWithAspectKeptOnEvenEdges) {
    // Even edges are needed because one NV12 chroma pair covers two columns and two rows. For
    // 1001x601 into 1000x600 the width comes to 999.3 and is lowered to 998. For 330 columns in
    // 640 the bar would be 155 and becomes 154. Zero width counts as 1 and widens to 2 columns,
    // and the bar of 319 becomes 318.
    const LetterboxCase cases[] = {
        {"same aspect, scaled down", 2560, 1440, 2560, 1440, 1280, 720, {0, 0, 2560, 1440}, {0, 0, 1280, 720}},
        {"square into wide: bars left and right",
         1000,
         1000,
         1000,
         1000,
         1280,
         720,
         {0, 0, 1000, 1000},
         {280, 0, 1000, 720}},
        {"wide into less wide: bars above and below",
         1920,
         800,
         1920,
         800,
         1920,
         1080,
         {0, 0, 1920, 800},
         {0, 140, 1920, 940}},
        {"content larger than the buffer is cut", 640, 480, 800, 600, 640, 480, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {"zero width counts as one and still gives two columns",
         640,
         480,
         0,
         480,
         640,
         480,
         {0, 0, 0, 480},
         {318, 0, 320, 480}},
        {"odd fitted side is made even", 1001, 601, 1001, 601, 1000, 600, {0, 0, 1001, 601}, {0, 0, 998, 600}},
        {"odd bar offset is made even", 330, 480, 330, 480, 640, 480, {0, 0, 330, 480}, {154, 0, 484, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Letterbox rects = letterbox_rects(c.buffer_w, c.buffer_h, c.content_w, c.content_h, c.out_w, c.out_h);
        EXPECT_EQ(rects.source, c.source);
        EXPECT_EQ(rects.dest, c.dest);
    }
}

struct Yuv {
    double y, cb, cr;
};

// BT.709 limited range straight from the definition.
Yuv reference(double r, double g, double b) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double luma = kr * r + kg * g + kb * b;
    return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (2 * (1 - kb)) / 255,
            128 + 224 * (r - luma) / (2 * (1 - kr)) / 255};
}

struct Nv12Buffer {
    Nv12Buffer(int w, int h) : width(w), height(h), y(w * h, 0), uv(w * h / 2, 0) {}
    // The picture only points into y and uv, so it is valid while this buffer lives and its
    // vectors are not resized. Rows are packed, so the stride equals the width in both planes.
    Nv12Picture picture() { return {y.data(), width, uv.data(), width, width, height}; }
    int width, height;
    std::vector<std::uint8_t> y, uv;
    int luma(int x, int row) const { return y[row * width + x]; }
    // Chroma is stored as interleaved Cb, Cr pairs, one pair per 2x2 block. With width 8, pixel
    // (5, 3) has its Cb at 1 * 8 + 4 = 12 and its Cr at 13.
    int cb(int x, int row) const { return uv[(row / 2) * width + (x / 2) * 2]; }
    int cr(int x, int row) const { return uv[(row / 2) * width + (x / 2) * 2 + 1]; }
};

std::vector<std::uint8_t> solid_bgrx(int w, int h, int r, int g, int b) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<std::uint8_t>(b);
        pixels[i + 1] = static_cast<std::uint8_t>(g);
        pixels[i + 2] = static_cast<std::uint8_t>(r);
        pixels[i + 3] = 0;  // X servers leave the pad byte undefined
    }
    return pixels;
}

// Nothing is copied: the frame borrows the vector's memory, so the vector has to outlive it.
CapturedFrame frame_of(std::vector<std::uint8_t>& pixels, int w, int h) {
    CapturedFrame frame;
    frame.pixels = pixels.data();
    frame.stride = w * 4;
    frame.width = w;
    frame.height = h;
    return frame;
}

struct Colour {
    const char* name;
    int r, g, b;
};
const Colour k_colours[] = {{"black", 0, 0, 0},  {"white", 255, 255, 255}, {"red", 255, 0, 0},     {"green", 0, 255, 0},
                            {"blue", 0, 0, 255}, {"grey", 128, 128, 128},  {"orange", 255, 128, 0}};

TEST(Bt709Conversion, SolidColoursMatchTheLimitedRangeFormulas) {
    for (const auto& colour : k_colours) {
        SCOPED_TRACE(colour.name);
        auto pixels = solid_bgrx(8, 4, colour.r, colour.g, colour.b);
        Nv12Buffer out(8, 4);
        bgrx_to_nv12(pixels.data(), 8 * 4, 8, 4, out.picture(), 0, 0);
        const Yuv want = reference(colour.r, colour.g, colour.b);
        // Half a step is the most that rounding to the nearest integer can be off; the extra 0.01
        // leaves room for small errors in the coefficients.
        EXPECT_NEAR(out.luma(5, 3), want.y, 0.51);
        EXPECT_NEAR(out.cb(4, 2), want.cb, 0.51);
        EXPECT_NEAR(out.cr(4, 2), want.cr, 0.51);
    }
}

TEST(Bt709Conversion, GreysKeepNeutralChroma) {
    // Steps of 15 hit both ends exactly, 0 and 255. The comparison has no tolerance, because
    // chroma off by one would give greys a tint.
    for (int level = 0; level < 256; level += 15) {
        auto pixels = solid_bgrx(4, 2, level, level, level);
        Nv12Buffer out(4, 2);
        bgrx_to_nv12(pixels.data(), 4 * 4, 4, 2, out.picture(), 0, 0);
        EXPECT_EQ(out.cb(0, 0), 128) << level;
        EXPECT_EQ(out.cr(0, 0), 128) << level;
    }
}

TEST(Bt709Conversion, ChromaIsSitedOnTheLeftColumnOfEachPair) {
    // One red column at an odd position: left-sited chroma (on columns 2 and 4) sees it equally from both
    // sides; chroma averaged over column pairs would put it all into the pair (2, 3).
    auto pixels = solid_bgrx(8, 2, 0, 0, 0);
    for (int row = 0; row < 2; ++row) {
        pixels[(row * 8 + 3) * 4 + 2] = 255;
    }
    Nv12Buffer out(8, 2);
    bgrx_to_nv12(pixels.data(), 8 * 4, 8, 2, out.picture(), 0, 0);
    // A filter weighted 1/4, 1/2, 1/4 around each even column gives column 3 a quarter share in
    // both neighbours. Red has a Cr of 240, so the expected value is 128 + 112 / 4 = 156; columns
    // 0 and 6 are out of its reach and stay at 128.
    const double quarter_red = 128 + (reference(255, 0, 0).cr - 128) / 4;
    EXPECT_NEAR(out.cr(2, 0), quarter_red, 1);
    EXPECT_NEAR(out.cr(4, 0), quarter_red, 1);
    EXPECT_EQ(out.cr(0, 0), 128);
    EXPECT_EQ(out.cr(6, 0), 128);
}

TEST(Bt709Conversion, VectorisedAndPortableGiveTheSameBytes) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (const int width : {16, 50, 96, 334}) {  // whole blocks of sixteen, and a tail
        SCOPED_TRACE(width);
        const int height = 6;
        const int stride = width * 4 + 12;  // rows need not be packed
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
        for (auto& byte : pixels) {
            byte = static_cast<std::uint8_t>(random());
        }
        // The target is larger than the picture, which is placed at (2, 2). Comparing whole
        // buffers therefore also covers the border: a write past the picture's edge by one routine
        // alone shows up as a difference.
        Nv12Buffer fast(width + 4, height + 2);
        Nv12Buffer portable(width + 4, height + 2);
        bgrx_to_nv12(pixels.data(), stride, width, height, fast.picture(), 2, 2);
        bgrx_to_nv12_portable(pixels.data(), stride, width, height, portable.picture(), 2, 2);
        EXPECT_EQ(fast.y, portable.y);
        EXPECT_EQ(fast.uv, portable.uv);
    }
}

TEST(VideoConverter, RejectsAnOddOutputSize) {
    EXPECT_FALSE(VideoConverter::create(641, 480, 30));
    EXPECT_FALSE(VideoConverter::create(640, 0, 30));
}

TEST(VideoConverter, ScaledPictureKeepsBt709LimitedColours) {
    auto converter = VideoConverter::create(32, 16, 30);
    ASSERT_TRUE(converter);
    for (const auto& colour : k_colours) {
        SCOPED_TRACE(colour.name);
        auto pixels = solid_bgrx(64, 32, colour.r, colour.g, colour.b);
        Nv12Buffer out(32, 16);
        ASSERT_TRUE(converter->convert(frame_of(pixels, 64, 32), out.picture()));
        const Yuv want = reference(colour.r, colour.g, colour.b);
        // The tolerance is wider than in the direct conversion tests, because halving 64x32 to
        // 32x16 goes through the scaler and its own rounding.
        EXPECT_NEAR(out.luma(16, 8), want.y, 2);
        EXPECT_NEAR(out.cb(16, 8), want.cb, 2);
        EXPECT_NEAR(out.cr(16, 8), want.cr, 2);
    }
}

TEST(VideoConverter, NarrowerPictureGetsOpaqueBlackBars) {
    auto converter = VideoConverter::create(64, 32, 30);
    ASSERT_TRUE(converter);
    // Both sizes end up as a 32x32 square in columns 16 to 47: the first fits as it is, the second
    // is doubled. Columns 15 and 48 are the bar pixels right next to it.
    for (const int source_size : {32, 16}) {  // same-size path, then the scaler
        SCOPED_TRACE(source_size);
        auto pixels = solid_bgrx(source_size, source_size, 255, 255, 255);
        Nv12Buffer out(64, 32);
        std::fill(out.y.begin(), out.y.end(), 99);  // a reused picture holds an older frame
        std::fill(out.uv.begin(), out.uv.end(), 99);
        ASSERT_TRUE(converter->convert(frame_of(pixels, source_size, source_size), out.picture()));
        for (const int x : {0, 15, 48, 63}) {
            EXPECT_EQ(out.luma(x, 10), 16) << x;
            EXPECT_EQ(out.cb(x, 10), 128) << x;
            EXPECT_EQ(out.cr(x, 10), 128) << x;
        }
        for (const int x : {16, 32, 47}) {
            EXPECT_NEAR(out.luma(x, 10), 235, 1) << x;
        }
    }
}

// Column 2 is inside the wide picture but in the left bar of the square one, so it shows which
// layout was used. Going back to the wide size checks that the converter does not hold on to the
// earlier layout.
TEST(VideoConverter, FollowsAContentSizeChange) {
    auto converter = VideoConverter::create(64, 32, 30);
    ASSERT_TRUE(converter);
    auto wide = solid_bgrx(64, 32, 255, 255, 255);
    auto square = solid_bgrx(32, 32, 255, 255, 255);
    Nv12Buffer out(64, 32);
    ASSERT_TRUE(converter->convert(frame_of(wide, 64, 32), out.picture()));
    EXPECT_NEAR(out.luma(2, 10), 235, 1);
    ASSERT_TRUE(converter->convert(frame_of(square, 32, 32), out.picture()));
    EXPECT_EQ(out.luma(2, 10), 16);
    ASSERT_TRUE(converter->convert(frame_of(wide, 64, 32), out.picture()));
    EXPECT_NEAR(out.luma(2, 10), 235, 1);
}

}  // namespace
}  // namespace galvony::core
