/*
 * Tests the icon that app_icon_rgba draws for a given size, by reading single pixels out of the
 * returned bytes and comparing them with four fixed colours. Places are given in icon units from
 * the centre, 32 across the whole icon, so one set of points serves each size; pixel_of turns a
 * point into a row and column, and pixel_at reads the four bytes there. Other tests walk whole
 * icons to check how edges fade, or go round a circle to count the petals.
 */
#include "icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

namespace {

using Pixel = std::array<int, 4>;

constexpr Pixel k_heart{242, 193, 78, 255};
constexpr Pixel k_ring{140, 28, 58, 255};
constexpr Pixel k_petal{217, 63, 100, 255};
constexpr Pixel k_clear{0, 0, 0, 0};

// Neither row nor column is checked against size, so both must be below it. At size 32, row 16 and
// column 2 start at byte (16 * 32 + 2) * 4 = 2056.
Pixel pixel_at(const std::vector<std::uint8_t>& pixels, std::uint32_t size, std::uint32_t row, std::uint32_t column) {
    const std::uint8_t* p = &pixels[(static_cast<std::size_t>(row) * size + column) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// The pixel holding the point at (x, y) icon units from the centre.
std::pair<std::uint32_t, std::uint32_t> pixel_of(std::uint32_t size, double x, double y) {
    // Pixels to one icon unit. The casts cut towards zero, which picks the pixel the point lies
    // in: at size 16, (12.5, 0.5) gives column 8 + 6.25, so 14, and row 8 + 0.25, so 8. The row
    // comes first in the pair.
    double unit = size / 32.0;
    return {static_cast<std::uint32_t>(size / 2.0 + y * unit), static_cast<std::uint32_t>(size / 2.0 + x * unit)};
}

}  // namespace

TEST(AppIcon, SevenSizes) {
    EXPECT_EQ(galvony::k_app_icon_sizes, (std::array<std::uint32_t, 7>{16, 20, 24, 32, 48, 64, 256}));
    EXPECT_TRUE(galvony::app_icon_rgba(0).empty());
    EXPECT_EQ(galvony::app_icon_rgba(1).size(), 4u);
}

TEST(AppIcon, PinnedPixelsAtEverySize) {
    for (std::uint32_t size : galvony::k_app_icon_sizes) {
        SCOPED_TRACE(size);
        auto icon = galvony::app_icon_rgba(size);
        ASSERT_EQ(icon.size(), std::size_t{size} * size * 4);
        // With an even size the centre is a corner shared by four pixels; these two lie diagonally
        // across it.
        EXPECT_EQ(pixel_at(icon, size, size / 2, size / 2), k_heart);
        EXPECT_EQ(pixel_at(icon, size, size / 2 - 1, size / 2 - 1), k_heart);
        for (auto [row, column] : {std::pair{0u, 0u}, {0u, size - 1}, {size - 1, 0u}, {size - 1, size - 1}}) {
            EXPECT_EQ(pixel_at(icon, size, row, column), k_clear);
        }
        // A petal's middle on each axis, 12.5 units out; the gap between petals at 22.5°, 14 units out.
        for (auto [x, y] : {std::pair{12.5, 0.5}, {-12.5, 0.5}, {0.5, 12.5}, {0.5, -12.5}}) {
            auto [row, column] = pixel_of(size, x, y);
            EXPECT_EQ(pixel_at(icon, size, row, column), k_petal) << x << "," << y;
        }
        auto [gap_row, gap_column] = pixel_of(size, 14 * std::cos(M_PI / 8), 14 * std::sin(M_PI / 8));
        EXPECT_EQ(pixel_at(icon, size, gap_row, gap_column), k_clear);
        // Below 32 a pixel spans more than one unit: at 24 the one holding x = 6.3 runs from 5.33
        // to 6.67, and may take in more than the ring.
        if (size >= 32) {
            auto [row, column] = pixel_of(size, 6.3, 0.3);
            EXPECT_EQ(pixel_at(icon, size, row, column), k_ring);
        }
    }
    auto icon32 = galvony::app_icon_rgba(32);
    EXPECT_EQ(pixel_at(icon32, 32, 16, 2), k_petal);
}

TEST(AppIcon, OnlyPetalEdgesFadeAndTheyKeepThePetalColour) {
    std::set<int> sample_alphas;
    for (int covered = 0; covered <= 16; ++covered) {
        // The alphas that 0 to 16 covered samples can give: 1 gives 16, 8 gives 128.
        sample_alphas.insert(static_cast<int>(std::round(covered / 16.0 * 255.0)));
    }
    for (std::uint32_t size : galvony::k_app_icon_sizes) {
        SCOPED_TRACE(size);
        auto icon = galvony::app_icon_rgba(size);
        int faded = 0;
        for (std::uint32_t row = 0; row < size; ++row) {
            for (std::uint32_t column = 0; column < size; ++column) {
                Pixel p = pixel_at(icon, size, row, column);
                EXPECT_TRUE(sample_alphas.count(p[3])) << p[3];
                if (p[3] > 0 && p[3] < 255) {
                    ++faded;
                    // The colour must not be scaled by alpha.
                    EXPECT_EQ((Pixel{p[0], p[1], p[2], 255}), k_petal) << row << "," << column;
                }
                // Mirrored left to right, the drawing is the same to within one sample.
                Pixel mirror = pixel_at(icon, size, row, size - 1 - column);
                // One sample is worth 15.94, so neighbouring levels lie 15 or 16 apart.
                EXPECT_LE(std::abs(p[3] - mirror[3]), 16) << row << "," << column;
            }
        }
        EXPECT_GT(faded, 0);
    }
}

TEST(AppIcon, HeartAndRingBlendWhereTheyMeet) {
    // At 16 pixels a pixel spans two units, so the heart's edge pixels mix both colours, opaque.
    auto icon = galvony::app_icon_rgba(16);
    bool mixed = false;
    for (std::uint32_t row = 0; row < 16; ++row) {
        for (std::uint32_t column = 0; column < 16; ++column) {
            Pixel p = pixel_at(icon, 16, row, column);
            if (p[3] == 255 && p[0] < k_heart[0] && p[0] > k_ring[0] && p[1] < k_heart[1] && p[1] > k_ring[1]) {
                mixed = true;
            }
        }
    }
    EXPECT_TRUE(mixed);
}

TEST(AppIcon, EightPetals) {
    // Around a circle 12.5 units out, petals and gaps alternate eight times.
    constexpr std::uint32_t size = 256;
    auto icon = galvony::app_icon_rgba(size);
    std::vector<bool> opaque;
    for (int degree = 0; degree < 360; ++degree) {
        double angle = degree * M_PI / 180.0;
        auto [row, column] = pixel_of(size, 12.5 * std::cos(angle), 12.5 * std::sin(angle));
        // A faded edge pixel counts as gap.
        opaque.push_back(pixel_at(icon, size, row, column)[3] == 255);
    }
    int petal_ends = 0;
    for (std::size_t i = 0; i < opaque.size(); ++i) {
        // The remainder joins degree 359 to degree 0, so the petal lying across the start is
        // counted once.
        petal_ends += opaque[i] && !opaque[(i + 1) % opaque.size()];
    }
    EXPECT_EQ(petal_ends, 8);
}
