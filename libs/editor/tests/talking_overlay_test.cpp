// The who's-talking pictures: sizes by clip height and scale, row order, the pieces of a row, rings and
// the placement in the frame.
#include "galvony/editor/talking_overlay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;

TalkingOverlayData data_of(std::vector<std::string> names, std::uint32_t width = 1920, std::uint32_t height = 1080,
                           std::vector<TalkingSpeech> speaking = {}) {
    TalkingOverlayData data;
    data.names = std::move(names);
    data.speaking = std::move(speaking);
    data.rows = talking_overlay_rows(data.names.size(), data.speaking);
    data.avatars.resize(data.rows.size());
    data.width = width;
    data.height = height;
    return data;
}

std::array<std::uint8_t, 4> pixel_at(const OverlayItem& item, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * item.width + x) * 4;
    return {item.pixels[at], item.pixels[at + 1], item.pixels[at + 2], item.pixels[at + 3]};
}

TEST(TalkingOverlaySizes, ByClipHeightAndScale) {
    struct Case {
        std::uint32_t height;
        float scale;
        TalkingSizes sizes;
        std::uint32_t margin;
        std::uint32_t avatar;
    };
    const Case cases[] = {
        {540, 1.0f, {20, 24, 9, 13, 4, 110, 2.0f}, 5, 40},
        {480, 1.0f, {20, 24, 9, 13, 4, 110, 2.0f}, 5, 40},
        {720, 1.0f, {26, 32, 10, 17, 5, 147, 2.0f}, 7, 54},
        {1080, 1.0f, {40, 48, 15, 26, 8, 220, 3.0f}, 10, 80},
        {1440, 1.0f, {54, 64, 20, 35, 11, 293, 4.0f}, 13, 106},
        {2160, 1.0f, {80, 96, 30, 52, 16, 440, 6.0f}, 20, 160},
        {1080, 0.5f, {20, 24, 9, 13, 4, 110, 2.0f}, 10, 80},
        {1080, 2.0f, {80, 96, 30, 52, 16, 440, 6.0f}, 10, 80},
        {540, 0.5f, {10, 12, 9, 7, 2, 55, 2.0f}, 5, 40},
        {540, 0.25f, {10, 12, 9, 7, 2, 55, 2.0f}, 5, 40},
        {1080, std::numeric_limits<float>::quiet_NaN(), {40, 48, 15, 26, 8, 220, 3.0f}, 10, 80},
    };
    for (const Case& c : cases) {
        const TalkingSizes s = talking_overlay_sizes(c.height, c.scale);
        const std::string label = std::to_string(c.height) + " @ " + std::to_string(c.scale);
        EXPECT_EQ(s.diameter, c.sizes.diameter) << label;
        EXPECT_EQ(s.pitch, c.sizes.pitch) << label;
        EXPECT_EQ(s.font_height, c.sizes.font_height) << label;
        EXPECT_EQ(s.chip_height, c.sizes.chip_height) << label;
        EXPECT_EQ(s.gap, c.sizes.gap) << label;
        EXPECT_EQ(s.text_limit, c.sizes.text_limit) << label;
        EXPECT_NEAR(s.ring_width, c.sizes.ring_width, 0.01f) << label;
        EXPECT_EQ(talking_overlay_margin(c.height), c.margin) << label;
        EXPECT_EQ(talking_overlay_avatar_size(c.height), c.avatar) << label;
    }
}

TEST(TalkingOverlayRows, SpeakersFirstThenOthersAtMostEight) {
    const std::vector<TalkingSpeech> speaking = {{7, 0, 10}, {3, 5, 6}, {7, 20, 30}, {12, 0, 1}};
    EXPECT_EQ(talking_overlay_rows(10, speaking), (std::vector<std::size_t>{3, 7, 0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(talking_overlay_rows(2, {}), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(talking_overlay_rows(0, speaking).empty());
}

TEST(TalkingOverlayDraw, RowsOfAnAvatarAndANameChip) {
    const std::string long_name(200, 'W');
    const TalkingDrawing drawing = talking_overlay_draw(data_of({"  Ann  ", "   ", long_name}), 1.0f);
    ASSERT_EQ(drawing.items.size(), 3u);
    const OverlayItem& named = drawing.items[0];
    const OverlayItem& blank = drawing.items[1];
    const OverlayItem& cut = drawing.items[2];

    // D + 3X + the text's width; a blank name leaves the disc alone; a long one stops at U.
    EXPECT_GT(named.width, 64u + 10u);
    EXPECT_LT(named.width, 64u + 60u);
    EXPECT_EQ(blank.width, 40u);
    EXPECT_EQ(cut.width, 40u + 24u + 220u);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(drawing.items[r].height, 40u);
        EXPECT_EQ(drawing.items[r].x, 0);
        EXPECT_EQ(drawing.items[r].y, static_cast<std::int32_t>(48 * r));
        EXPECT_EQ(drawing.items[r].intervals, std::vector<OverlayInterval>{k_overlay_always});
    }
    EXPECT_EQ(drawing.block_width, cut.width);
    EXPECT_EQ(drawing.block_height, 2u * 48u + 40u);

    // The plain disc in the middle, nothing in the corner.
    EXPECT_EQ(pixel_at(named, 20, 20), (std::array<std::uint8_t, 4>{242, 101, 88, 255}));
    EXPECT_EQ(pixel_at(named, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    // The chip: 26 high from row 7, 90 % opaque at its middle left; no text there yet.
    EXPECT_EQ(pixel_at(named, 40 + 8 + 2, 20), (std::array<std::uint8_t, 4>{31, 28, 27, 230}));
    EXPECT_EQ(pixel_at(named, 40 + 8 + 2, 6)[3], 0);
    // Some text pixel is lit white inside the chip.
    bool lit = false;
    for (std::uint32_t y = 7; y < 33; ++y) {
        for (std::uint32_t x = 56; x < named.width - 8; ++x) {
            const auto p = pixel_at(named, x, y);
            lit = lit || (p[3] == 255 && p[0] > 200 && p[0] == p[1] && p[1] == p[2]);
        }
    }
    EXPECT_TRUE(lit);
}

TEST(TalkingOverlayDraw, ANameThatFitsIsShownWhole) {
    // Each short name is drawn beside a longer one that begins with it: the short one's letters must
    // match the same letters of the longer one, not give way to an ellipsis. The last column of the
    // short box may hold the edge of the longer one's next letter and is left out.
    const std::pair<const char*, const char*> names[] = {
        {"Ann", "Annabelle"}, {"Cy", "Cyrus"}, {"Jo", "Jonathan"}, {"Wil", "Wilhelmina"}, {"Kim", "Kimberly"}};
    for (const std::uint32_t height : {540u, 720u, 1080u, 1440u}) {
        const TalkingSizes sizes = talking_overlay_sizes(height, 1.0f);
        const std::uint32_t text_left = sizes.diameter + 2 * sizes.gap;
        const std::uint32_t chrome = sizes.diameter + 3 * sizes.gap;
        for (const auto& [short_name, long_name] : names) {
            const TalkingDrawing drawing = talking_overlay_draw(data_of({short_name, long_name}, 1920, height), 1.0f);
            ASSERT_EQ(drawing.items.size(), 2u);
            const OverlayItem& whole = drawing.items[0];
            const OverlayItem& longer = drawing.items[1];
            const std::string label = std::string(short_name) + " at " + std::to_string(height);
            ASSERT_GT(whole.width, chrome + 1) << label;
            EXPECT_LT(whole.width, longer.width) << label;
            int differing = 0;
            for (std::uint32_t y = 0; y < whole.height; ++y) {
                for (std::uint32_t x = text_left; x + 1 < whole.width - sizes.gap; ++x) {
                    const auto a = pixel_at(whole, x, y);
                    const auto b = pixel_at(longer, x, y);
                    for (int channel = 0; channel < 4; ++channel) {
                        if (std::abs(a[channel] - b[channel]) > 8) {
                            ++differing;
                            break;
                        }
                    }
                }
            }
            EXPECT_EQ(differing, 0) << label;
        }
    }
}

// A name is shown on one line, and its label is as wide as what is drawn: a line feed or a tab in it draws as a
// space, and the row is the very picture of the name with a space there. Its box neither ends inside the last letter
// nor runs on past it, and its letters end within the box, its gap from the box's right edge.
TEST(TalkingOverlayDraw, ANameIsMeasuredAsItIsDrawnOnOneLine) {
    const std::pair<const char*, const char*> names[] = {
        {"two\nline nick", "two line nick"},
        {"tab\there", "tab here"},
        {"cr\rlf\r\nend", "cr lf  end"},
    };
    const TalkingSizes sizes = talking_overlay_sizes(1080, 1.0f);
    for (const auto& [name, as_shown] : names) {
        const TalkingDrawing drawing = talking_overlay_draw(data_of({name, as_shown}), 1.0f);
        ASSERT_EQ(drawing.items.size(), 2u);
        const OverlayItem& row = drawing.items[0];
        const OverlayItem& twin = drawing.items[1];
        EXPECT_EQ(row.width, twin.width) << as_shown;
        EXPECT_TRUE(row.pixels == twin.pixels) << as_shown;
        // The rightmost lit letter pixel, white over the chip.
        std::uint32_t last_lit = 0;
        for (std::uint32_t y = 0; y < row.height; ++y) {
            for (std::uint32_t x = sizes.diameter + 2 * sizes.gap; x < row.width; ++x) {
                const auto p = pixel_at(row, x, y);
                if (p[0] > 128 && p[0] == p[1] && p[1] == p[2]) {
                    last_lit = std::max(last_lit, x);
                }
            }
        }
        EXPECT_GT(last_lit, 0u) << as_shown;
        EXPECT_GE(row.width - last_lit, sizes.gap) << as_shown;
        EXPECT_LE(row.width - last_lit, sizes.gap + 4) << as_shown;
    }
}

TEST(TalkingOverlayDraw, SamePicturesOnAWorkerThread) {
    // Exports draw on their own thread while the UI thread draws the preview.
    const TalkingOverlayData data = data_of({"Ann", "Bo"});
    const TalkingDrawing here = talking_overlay_draw(data, 1.5f);
    TalkingDrawing there;
    std::thread([&] { there = talking_overlay_draw(data, 1.5f); }).join();
    ASSERT_EQ(here.items.size(), there.items.size());
    for (std::size_t k = 0; k < here.items.size(); ++k) {
        EXPECT_EQ(here.items[k].width, there.items[k].width);
        EXPECT_EQ(here.items[k].pixels, there.items[k].pixels);
    }
}

TEST(TalkingOverlayDraw, AvatarStretchedIntoTheDisc) {
    TalkingOverlayData data = data_of({""}, 1920, 1080);
    // Two pixels side by side, red and blue: stretched over the square, not cropped.
    data.avatars[0] = RgbPicture{2, 1, {255, 0, 0, 0, 0, 255}};
    const TalkingDrawing drawing = talking_overlay_draw(data, 1.0f);
    ASSERT_EQ(drawing.items.size(), 1u);
    EXPECT_EQ(pixel_at(drawing.items[0], 5, 20), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel_at(drawing.items[0], 34, 20), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    // An avatar whose pixels are missing counts as none.
    data.avatars[0] = RgbPicture{4, 4, {1, 2, 3}};
    EXPECT_EQ(pixel_at(talking_overlay_draw(data, 1.0f).items[0], 20, 20),
              (std::array<std::uint8_t, 4>{242, 101, 88, 255}));
}

TEST(TalkingOverlayDraw, RingsFollowTheSpeakingEntries) {
    const TalkingDrawing drawing =
        talking_overlay_draw(data_of({"", "", ""}, 1280, 720, {{2, 1500, 2250}, {0, 0, 400}, {2, 3000, 3001}}), 1.0f);
    // Rows 0 and 2 (the speakers, in record order) then 1; rings after the rows, in row order.
    ASSERT_EQ(drawing.items.size(), 5u);
    const OverlayItem& ring_b = drawing.items[3];
    const OverlayItem& ring_a = drawing.items[4];
    EXPECT_EQ(ring_b.y, 0);
    EXPECT_EQ(ring_b.intervals, (std::vector<OverlayInterval>{{0ms, 400ms}}));
    EXPECT_EQ(ring_a.y, 32);
    EXPECT_EQ(ring_a.intervals, (std::vector<OverlayInterval>{{1500ms, 2250ms}, {3000ms, 3001ms}}));
    EXPECT_TRUE(overlay_item_active(ring_a.intervals, 1500ms));
    EXPECT_FALSE(overlay_item_active(ring_a.intervals, 2250ms));
    // Green at the edge, clear in the middle.
    EXPECT_EQ(ring_a.width, 26u);
    EXPECT_EQ(pixel_at(ring_a, 13, 1), (std::array<std::uint8_t, 4>{90, 165, 35, 255}));
    EXPECT_EQ(pixel_at(ring_a, 13, 13), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(TalkingOverlayRender, PlacedInTheFreeRoom) {
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::uint32_t width, height;
        OverlayPosition position;
        std::int32_t x, y;
    };
    // One unnamed row: the block is D x D.
    const Case cases[] = {
        {1920, 1080, {0.0f, 0.0f, 1.0f}, 20, 20},
        {1920, 1080, {1.0f, 1.0f, 1.0f}, 1920 - 20 - 40, 1080 - 20 - 40},
        {1920, 1080, {0.5f, 0.5f, 1.0f}, 20 + 920, 20 + 500},
        {1920, 1080, {nan, -3.0f, nan}, 20, 20},
        {1280, 720, {0.0f, 7.0f, 1.0f}, 14, 720 - 14 - 26},
        {30, 30, {1.0f, 1.0f, 1.0f}, 10, 10},  // block larger than the frame
    };
    for (const Case& c : cases) {
        const auto items = talking_overlay_render(data_of({""}, c.width, c.height), c.position);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].x, c.x) << c.width << " " << c.position.x;
        EXPECT_EQ(items[0].y, c.y) << c.width << " " << c.position.y;
    }
    EXPECT_TRUE(talking_overlay_render(data_of({}), {}).empty());
}

}  // namespace
}  // namespace galvony::editor
