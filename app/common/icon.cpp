/*
 * Paints the icon from a formula instead of a stored bitmap, so every size is drawn afresh. Each
 * pixel is sampled at 16 points, and each point falls in the heart, the ring, a petal or outside.
 * The colours of the points that hit are averaged, and their share of the 16 becomes the alpha.
 */
#include "icon.h"

#include <algorithm>
#include <cmath>

namespace galvony {

namespace {

struct Rgb {
    float red, green, blue;
};

constexpr Rgb k_heart{242, 193, 78};
constexpr Rgb k_ring{140, 28, 58};
constexpr Rgb k_petal{217, 63, 100};

std::uint8_t channel(float value) {
    // Halves away from zero, as std::round does.
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

std::vector<std::uint8_t> app_icon_rgba(std::uint32_t size) {
    // Widened before multiplying, so the product is not computed in 32 bits.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
    if (size == 0) {
        return pixels;
    }
    // The drawing is 32 units wide whatever the size; 4 × 4 samples per pixel smooth its edges.
    static constexpr float k_offsets[] = {0.125f, 0.375f, 0.625f, 0.875f};
    const float n = static_cast<float>(size);
    const float half = n / 2.0f;
    const float unit = n / 32.0f;
    for (std::uint32_t i = 0; i < size; ++i) {
        for (std::uint32_t j = 0; j < size; ++j) {
            float red = 0, green = 0, blue = 0;
            int covered = 0;
            for (float dy : k_offsets) {
                for (float dx : k_offsets) {
                    float x = (static_cast<float>(j) + dx - half) / unit;
                    float y = (static_cast<float>(i) + dy - half) / unit;
                    float r = std::sqrt(x * x + y * y);
                    // The cosine of eight times the angle peaks eight times in a turn, which makes
                    // the petals: their edge swings between radius 10.5 and 15.5, just inside the
                    // half width of 16.
                    float p = std::cos(8.0f * std::atan2(y, x));
                    const Rgb* colour = nullptr;
                    if (r < 5.5f) {
                        colour = &k_heart;
                    } else if (r < 7.0f) {
                        colour = &k_ring;
                    } else if (r < p * 2.5f + 13.0f) {
                        colour = &k_petal;
                    }
                    if (colour) {
                        red += colour->red;
                        green += colour->green;
                        blue += colour->blue;
                        ++covered;
                    }
                }
            }
            if (covered == 0) {
                continue;
            }
            // With straight alpha the colour is the mean of the covered samples alone; dividing by
            // 16 would darken the edges. Four covered samples keep their full colour and get alpha
            // 63.75, rounded to 64.
            const float c = static_cast<float>(covered);
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(i) * size + j) * 4];
            pixel[0] = channel(red / c);
            pixel[1] = channel(green / c);
            pixel[2] = channel(blue / c);
            pixel[3] = channel(c / 16.0f * 255.0f);
        }
    }
    return pixels;
}

}  // namespace galvony
