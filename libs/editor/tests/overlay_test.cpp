// Overlay patches and their blending into NV12 frames, checked against hand-computed bytes.
#include "galvony/editor/overlay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;

// The colour bytes are premultiplied by alpha, so a half-transparent white is {128, 128, 128,
// 128}, not {255, 255, 255, 128}. Without an interval list the item is always shown; passing {}
// gives one that is never shown.
OverlayItem solid_item(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       std::array<std::uint8_t, 4> bgra, std::vector<OverlayInterval> intervals = {k_overlay_always}) {
    OverlayItem item;
    item.x = x;
    item.y = y;
    item.width = width;
    item.height = height;
    item.intervals = std::move(intervals);
    for (std::uint32_t k = 0; k < width * height; ++k) {
        item.pixels.insert(item.pixels.end(), bgra.begin(), bgra.end());
    }
    return item;
}

constexpr std::array<std::uint8_t, 4> k_white{255, 255, 255, 255};

// An NV12 picture with no padding, black unless told otherwise. Luma has one byte per pixel;
// chroma has one Cb, Cr byte pair per 2 x 2 block, hence w * h / 2 bytes. Width and height must be
// even for the accessors' arithmetic to hold.
struct Frame {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;

    Frame(std::uint32_t w, std::uint32_t h, std::uint8_t y = 16, std::uint8_t c = 128)
        : width(w), height(h), luma(w * h, y), chroma(w * h / 2, c) {}

    // Points into this frame's own vectors, so blending through it changes what y(), cb() and cr()
    // return, and the Frame must outlive the view. Both planes use the width as their pitch.
    Nv12Frame view() { return {luma.data(), width, luma.size(), chroma.data(), width, chroma.size()}; }
    std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return luma[row * width + x]; }
    // Pixels of one 2 x 2 block share a pair: in an 8 wide frame, x 3 on row 5 reads chroma row 2
    // at offset 2, so byte 18, with Cr next to it at byte 19.
    std::uint8_t cb(std::uint32_t x, std::uint32_t row) const { return chroma[(row / 2) * width + (x & ~1u)]; }
    std::uint8_t cr(std::uint32_t x, std::uint32_t row) const { return chroma[(row / 2) * width + (x & ~1u) + 1]; }
};

// Chroma covers 2 x 2 blocks, so a patch has to start on even coordinates: (101, 51) moves to
// (100, 50), and the 3 x 3 item grows to 4 x 4 with its pixels in columns and rows 1 to 3.
TEST(OverlayPrepare, OddPositionGetsTransparentFirstColumnAndRow) {
    const auto prepared = overlay_prepare_item(solid_item(101, 51, 3, 3, k_white), 200, 100);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->x0, 100u);
    EXPECT_EQ(prepared->y0, 50u);
    EXPECT_EQ(prepared->pw, 4u);
    EXPECT_EQ(prepared->ph, 4u);
    for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(prepared->alpha[k], 0);      // first row
        EXPECT_EQ(prepared->alpha[k * 4], 0);  // first column
        EXPECT_EQ(prepared->luma[k * 4], 16);
    }
    EXPECT_EQ(prepared->alpha[1 * 4 + 1], 255);
    EXPECT_EQ(prepared->luma[1 * 4 + 1], 235);
    // The top-left block holds one opaque pixel: its chroma, a quarter of the weight.
    EXPECT_EQ(prepared->chroma_alpha[0], (255 + 2) / 4);
    EXPECT_EQ(prepared->chroma[0], 128);
    EXPECT_EQ(prepared->chroma[1], 128);
    // The bottom-right block is fully covered.
    EXPECT_EQ(prepared->chroma_alpha[3], 255);
}

// The expected bytes are BT.709 limited range. Full red gives 16 + 219 * 0.2126 = 62.6, so luma
// 63. Alpha is divided out first: for red 64 at alpha 128 the colour is about 127.5, giving luma
// 39, while 200 at alpha 100 would be 510 and is held at 255.
TEST(OverlayPrepare, ColourConversionAndLimits) {
    struct Case {
        std::array<std::uint8_t, 4> bgra;
        std::uint8_t y, cb, cr;
    };
    const Case cases[] = {
        {{255, 255, 255, 255}, 235, 128, 128}, {{0, 0, 0, 255}, 16, 128, 128}, {{0, 0, 255, 255}, 63, 102, 240},  // red
        {{255, 0, 0, 255}, 32, 240, 118},       // blue
        {{200, 200, 200, 100}, 235, 128, 128},  // premultiplied colour above alpha is held at 255
        {{0, 0, 64, 128}, 39, 115, 184},        // half-transparent red at 128/255 strength
    };
    for (const Case& c : cases) {
        const auto prepared = overlay_prepare_item(solid_item(0, 0, 2, 2, c.bgra), 16, 16);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->luma[0], c.y) << int(c.bgra[2]);
        EXPECT_EQ(prepared->chroma[0], c.cb) << int(c.bgra[2]);
        EXPECT_EQ(prepared->chroma[1], c.cr) << int(c.bgra[2]);
        // Four equal alphas average to themselves, so the block keeps the item's alpha.
        EXPECT_EQ(prepared->chroma_alpha[0], c.bgra[3]);
    }
}

// One reason to drop per item: a byte too few, no interval, a negative x or y, and a start exactly
// at the frame's width or height, which is already outside.
TEST(OverlayPrepare, DroppedItems) {
    OverlayItem short_pixels = solid_item(0, 0, 4, 4, k_white);
    short_pixels.pixels.pop_back();
    const OverlayItem cases[] = {
        short_pixels,
        solid_item(0, 0, 4, 4, k_white, {}),
        solid_item(-2, 0, 4, 4, k_white),
        solid_item(0, -1, 4, 4, k_white),
        solid_item(64, 0, 4, 4, k_white),
        solid_item(0, 48, 4, 4, k_white),
    };
    for (const OverlayItem& item : cases) {
        EXPECT_FALSE(overlay_prepare_item(item, 64, 48)) << item.x << "," << item.y;
    }
    // The byte count width * height * 4 exceeds 64 bits here, so the size must be refused without
    // relying on that product.
    OverlayItem huge;
    huge.width = 0xFFFFFFFFu;
    huge.height = 0xFFFFFFFFu;
    huge.intervals = {k_overlay_always};
    EXPECT_FALSE(overlay_prepare_item(huge, 64, 48));
}

TEST(OverlayPrepare, CutAtTheFrameEdge) {
    const auto prepared = overlay_prepare_item(solid_item(60, 45, 10, 10, k_white), 64, 48);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->pw, 4u);
    EXPECT_EQ(prepared->ph, 4u);  // y0 44, frame ends at 48
}

// Intervals are half-open: 199ms still draws and 200ms no longer does, so intervals that touch
// would not both draw at the shared time. One staged compositor serves all the times.
TEST(OverlayBlend, DrawnFromStartUntilEnd) {
    const auto compositor =
        overlay_staging(std::vector{solid_item(2, 2, 2, 2, k_white, {{100ms, 200ms}, {300ms, 400ms}})}, 8, 8);
    ASSERT_TRUE(compositor);
    struct Case {
        std::chrono::milliseconds t;
        bool drawn;
    };
    for (const Case c : {Case{99ms, false}, Case{100ms, true}, Case{199ms, true}, Case{200ms, false}, Case{350ms, true},
                         Case{400ms, false}}) {
        // Blending writes in place, so each time needs a fresh frame; otherwise the white of an
        // earlier case would remain.
        Frame frame(8, 8);
        ASSERT_TRUE(overlay_blend(*compositor, frame.view(), c.t));
        EXPECT_EQ(frame.y(2, 2), c.drawn ? 235 : 16) << c.t.count();
        EXPECT_EQ(frame.y(1, 1), 16);
    }
}

TEST(OverlayBlend, AlphaRuleOnLumaAndChroma) {
    // Half-transparent white over a grey frame.
    const auto compositor = overlay_staging(std::vector{solid_item(0, 0, 2, 2, {128, 128, 128, 128})}, 4, 4);
    ASSERT_TRUE(compositor);
    Frame frame(4, 4, 100, 90);
    ASSERT_TRUE(overlay_blend(*compositor, frame.view(), 0ms));
    // Adding 127 before dividing by 255 rounds to nearest. Luma: (12700 + 30080 + 127) / 255 =
    // 168. Chroma: (11430 + 16384 + 127) / 255 = 109.
    EXPECT_EQ(frame.y(0, 0), ((255 - 128) * 100 + 128 * 235 + 127) / 255);
    EXPECT_EQ(frame.cb(0, 0), ((255 - 128) * 90 + 128 * 128 + 127) / 255);
    EXPECT_EQ(frame.y(2, 0), 100);
    EXPECT_EQ(frame.cb(2, 0), 90);
    EXPECT_EQ(frame.y(0, 2), 100);

    // A transparent pixel changes nothing.
    const auto clear = overlay_staging(std::vector{solid_item(0, 0, 2, 2, {0, 0, 0, 0})}, 4, 4);
    ASSERT_TRUE(clear);
    Frame untouched(4, 4, 77, 66);
    ASSERT_TRUE(overlay_blend(*clear, untouched.view(), 0ms));
    EXPECT_EQ(untouched.luma, std::vector<std::uint8_t>(16, 77));
    EXPECT_EQ(untouched.chroma, std::vector<std::uint8_t>(8, 66));
}

// The black item covers x 3 to 4 and y 5 to 6, so its even-aligned patch starts at (2, 4). The
// white one ends before x 10 and is cut at y 10. Their union is 8 x 6 at (2, 4); the item at x -4
// is dropped and does not widen it.
TEST(OverlayBlend, BoundingRectangleAndLaterItemsOnTop) {
    const auto compositor =
        overlay_staging(std::vector{solid_item(3, 5, 2, 2, {0, 0, 0, 255}), solid_item(4, 6, 6, 8, k_white),
                                    solid_item(-4, 0, 2, 2, k_white)},
                        12, 10);
    ASSERT_TRUE(compositor);
    EXPECT_EQ(compositor->items.size(), 2u);
    EXPECT_EQ(compositor->left, 2u);
    EXPECT_EQ(compositor->top, 4u);
    EXPECT_EQ(compositor->width, 8u);
    EXPECT_EQ(compositor->height, 6u);  // cut at the frame's bottom
    Frame frame(12, 10, 128);
    ASSERT_TRUE(overlay_blend(*compositor, frame.view(), 0ms));
    EXPECT_EQ(frame.y(4, 6), 235);  // white drawn after black
    EXPECT_EQ(frame.y(3, 5), 16);
    EXPECT_EQ(frame.y(9, 9), 235);
    EXPECT_EQ(frame.y(10, 9), 128);
}

TEST(OverlayBlend, FrameMemoryChecks) {
    // With no item left to draw, staging yields no compositor.
    EXPECT_FALSE(overlay_staging(std::vector{solid_item(0, 0, 2, 2, k_white, {})}, 4, 4));
    const auto compositor = overlay_staging(std::vector{solid_item(0, 0, 2, 2, k_white, {{0ms, 1s}})}, 4, 4);
    ASSERT_TRUE(compositor);
    Frame frame(4, 4);
    Nv12Frame bottom_up = frame.view();
    bottom_up.luma_pitch = -4;
    auto result = overlay_blend(*compositor, bottom_up, 0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "bottom-up frame");

    Nv12Frame short_frame = frame.view();
    // A 4 x 4 frame has 8 chroma bytes. The item only touches the first two, which 5 bytes would
    // hold, yet the blend must refuse: the check reaches beyond the item's own area.
    short_frame.chroma_size = 5;
    result = overlay_blend(*compositor, short_frame, 0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "short frame buffer");

    // Without an active item the frame is not looked at.
    EXPECT_TRUE(overlay_blend(*compositor, short_frame, 2s));
}

// The item spans x 2 to 5 and y 0 to 3 in frame coordinates. Of that, x 4 to 5 and y 2 to 3 lie
// inside the planes, which is their top-left 2 x 2 pixels.
TEST(OverlayDraw, PlanesOfAPartOfTheFrame) {
    // Planes that start at (4, 2) and are 4 x 4: only the item's part inside is drawn.
    const auto prepared = overlay_prepare_item(solid_item(2, 0, 4, 4, k_white), 16, 16);
    ASSERT_TRUE(prepared);
    std::vector<std::uint8_t> luma(4 * 4, 16);
    std::vector<std::uint8_t> chroma(4 * 2, 128);
    Nv12Planes planes{luma, chroma, 4, 4, 4, 2, 4, 4};
    overlay_draw(std::span(&*prepared, 1), planes, 0ms);
    EXPECT_EQ(luma, (std::vector<std::uint8_t>{235, 235, 16, 16, 235, 235, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}));
}

}  // namespace
}  // namespace galvony::editor
