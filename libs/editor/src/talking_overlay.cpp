/*
 * Draws a block of rows, one for each listed participant, as premultiplied BGRA items with time
 * intervals: a disc with the avatar or a plain colour, a chip with the name, and a ring for the
 * times that participant speaks. Control runs from talking_overlay_render, which makes the
 * position sane, through talking_overlay_draw, which lays the items out from the block's own
 * corner, and back to render, which shifts them all onto the video. Lengths derive from the video
 * height and the user's scale through base_factor. Nothing is kept between calls, but names appear
 * only while a QGuiApplication exists.
 */
#include "galvony/editor/talking_overlay.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>
#include <limits>

#include "galvony/platform/one_line.h"

namespace galvony::editor {

namespace {

struct Rgb {
    float r = 0;
    float g = 0;
    float b = 0;
};

constexpr Rgb k_disc_colour{88, 101, 242};
constexpr Rgb k_chip_colour{30, 31, 34};
constexpr Rgb k_ring_colour{35, 165, 90};
constexpr float k_chip_opacity = 0.9f;

// Rounded half away from zero on 32-bit floats, saturated to unsigned 32 bits.
std::uint32_t nearest(float value) {
    // Written as a negated comparison so that NaN lands here too and gives 0.
    if (!(value > 0.0f)) {
        return 0;
    }
    // As a float this constant is 2^32, the first value too large for the result; every float
    // below it converts without overflow.
    if (value >= 4294967295.0f) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(std::llround(value));
}

// 1 at 1080 lines and 2 at 2160; from 540 lines down it stays at 0.5, so small videos keep a
// legible overlay.
float base_factor(std::uint32_t video_height) { return std::max(static_cast<float>(video_height) / 1080.0f, 0.5f); }

// NaN and both infinities give the neutral 1, not an end of the range.
float sane_scale(float scale) { return std::isfinite(scale) ? std::clamp(scale, 0.5f, 2.0f) : 1.0f; }

float sane_position(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

// Clamped while still a long: 255.6 rounds to 256, which narrowed directly would wrap to 0.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l)); }

// Covers the premultiplied BGRA pixel with an opaque colour by `coverage`.
void blend(std::uint8_t* pixel, const Rgb& colour, float coverage) {
    // Source-over for premultiplied pixels: the colour is weighted by coverage before it is added,
    // and alpha follows the same formula with 255 as its source. On an empty pixel the ring colour
    // at coverage 0.5 gives green 83 and alpha 128. Bytes are stored blue first, the reverse of
    // Rgb.
    const float keep = 1.0f - coverage;
    pixel[0] = to_byte(coverage * colour.b + keep * pixel[0]);
    pixel[1] = to_byte(coverage * colour.g + keep * pixel[1]);
    pixel[2] = to_byte(coverage * colour.r + keep * pixel[2]);
    pixel[3] = to_byte(coverage * 255.0f + keep * pixel[3]);
}

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Distance of the pixel's centre from the centre of a D x D square.
float centre_distance(std::uint32_t column, std::uint32_t row, float radius) {
    // The half moves from the pixel's corner to its centre and keeps the disc symmetric: with
    // radius 20, columns 0 and 39 lie at -19.5 and +19.5.
    const float dx = static_cast<float>(column) + 0.5f - radius;
    const float dy = static_cast<float>(row) + 0.5f - radius;
    return std::sqrt(dx * dx + dy * dy);
}

// One byte per pixel, row after row without padding, so a pixel is found at row * width + column.
struct TextMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> coverage;
};

// White antialiased text on a transparent picture at most `limit` wide, cut with an ellipsis.
std::optional<TextMask> render_name(const QString& name, std::uint32_t font_height, std::uint32_t limit) {
    // Qt needs a QGuiApplication for fonts. Without one the caller gets no text and draws the row
    // as a bare disc.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return std::nullopt;
    }
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Inter"), QStringLiteral("sans-serif")});
    // Pixels rather than points, so the size follows the video and not the screen's resolution.
    font.setPixelSize(static_cast<int>(font_height));
    font.setWeight(QFont::DemiBold);
    font.setStyleStrategy(QFont::PreferAntialias);
    // Measured in fractions and rounded up: a name a fraction wider than its whole-pixel width would
    // not fit a box of that width and would lose its last letters to the ellipsis.
    const QFontMetricsF metrics(font);
    const std::uint32_t widest = std::max<std::uint32_t>(limit, 1);
    TextMask mask;
    const double measured = std::ceil(std::max(0.0, metrics.horizontalAdvance(name)));
    // Compared as doubles before the cast, so a huge measured width is never converted. The result
    // is at least 1, because an image of zero width would be null. With a limit of 220, a measured
    // 131 stays 131 and 300 becomes 220.
    mask.width = measured >= widest ? widest : std::max<std::uint32_t>(static_cast<std::uint32_t>(measured), 1);
    mask.height = static_cast<std::uint32_t>(std::max(1, QFontMetrics(font).height()));
    QImage image(static_cast<int>(mask.width), static_cast<int>(mask.height), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        return std::nullopt;
    }
    // A new QImage holds uninitialised pixels, which would otherwise show up as coverage.
    image.fill(Qt::transparent);
    {
        // The painter lives in its own scope so that painting has ended before the pixels are read
        // below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const QString shown = metrics.elidedText(name, Qt::ElideRight, static_cast<qreal>(widest));
        painter.drawText(QRect(0, 0, static_cast<int>(mask.width), static_cast<int>(mask.height)),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    }
    mask.coverage.resize(static_cast<std::size_t>(mask.width) * mask.height);
    for (std::uint32_t row = 0; row < mask.height; ++row) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(static_cast<int>(row)));
        for (std::uint32_t column = 0; column < mask.width; ++column) {
            // White in premultiplied form has colour channels equal to its alpha, so one channel
            // is the coverage.
            mask.coverage[static_cast<std::size_t>(row) * mask.width + column] =
                static_cast<std::uint8_t>(qGreen(line[column]));
        }
    }
    return mask;
}

// The source block of the avatar that lands on one disc pixel, averaged: the picture is stretched to the
// square, never cropped.
Rgb avatar_colour(const RgbPicture& avatar, std::uint32_t column, std::uint32_t row, std::uint32_t diameter) {
    // Needs an avatar that passed usable() and a row and column below the diameter. Each block is
    // at least one pixel: an avatar 100 wide on a disc of 40 gives column 1 the source columns 2
    // to 4, while one 16 wide gives it column 0 again, since left + 1 lifts the empty range. The
    // products are taken in 64 bits so they do not overflow.
    const std::uint64_t w = avatar.width;
    const std::uint64_t h = avatar.height;
    const std::uint64_t top = h * row / diameter;
    const std::uint64_t bottom = std::min(std::max(h * (row + 1) / diameter, top + 1), h);
    const std::uint64_t left = w * column / diameter;
    const std::uint64_t right = std::min(std::max(w * (column + 1) / diameter, left + 1), w);
    std::uint64_t sum[3] = {0, 0, 0};
    std::uint64_t count = 0;
    for (std::uint64_t y = top; y < bottom; ++y) {
        for (std::uint64_t x = left; x < right; ++x) {
            const std::uint8_t* source = &avatar.rgb[(y * w + x) * 3];
            sum[0] += source[0];
            sum[1] += source[1];
            sum[2] += source[2];
            ++count;
        }
    }
    if (count == 0) {
        return k_disc_colour;
    }
    return {static_cast<float>(sum[0] / count), static_cast<float>(sum[1] / count), static_cast<float>(sum[2] / count)};
}

// avatar_colour indexes the bytes without checks, so a picture with too few of them must be turned
// away here; surplus bytes are accepted.
bool usable(const std::optional<RgbPicture>& avatar) {
    return avatar && avatar->width > 0 && avatar->height > 0 &&
           avatar->rgb.size() >= static_cast<std::size_t>(avatar->width) * avatar->height * 3;
}

OverlayTime ms_to_time(std::uint64_t ms) {
    // The largest millisecond count whose product with a million still fits. Anything above
    // saturates, so a huge end time stays far in the future instead of wrapping to a negative one.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(OverlayTime::max().count()) / 1'000'000;
    return ms > limit ? OverlayTime::max() : OverlayTime(static_cast<std::int64_t>(ms) * 1'000'000);
}

std::int32_t shifted(std::int32_t value, std::int64_t by) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value + by, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Those who spoke come first, then the silent, each group in index order and the whole cut at
// k_talking_max_rows. With four participants and speech from 2, 0 and 2 again the order is 0, 2,
// 1, 3, as far as the cap allows. Speech with an index out of range is ignored.
std::vector<std::size_t> talking_overlay_rows(std::size_t participants, std::span<const TalkingSpeech> speaking) {
    std::vector<bool> spoke(participants, false);
    for (const TalkingSpeech& entry : speaking) {
        if (entry.index < participants) {
            spoke[entry.index] = true;
        }
    }
    std::vector<std::size_t> rows;
    for (const bool want : {true, false}) {
        for (std::size_t p = 0; p < participants && rows.size() < k_talking_max_rows; ++p) {
            if (spoke[p] == want) {
                rows.push_back(p);
            }
        }
    }
    return rows;
}

std::uint32_t talking_overlay_avatar_size(std::uint32_t video_height) {
    // Equals the disc's diameter at scale 2, the largest sane_scale allows: 80 at 1080 lines,
    // against 40 at scale 1.
    const std::uint32_t size = 2 * nearest(2.0f * base_factor(video_height) * 20.0f);
    return size < 9 ? 8 : size;
}

std::uint32_t talking_overlay_margin(std::uint32_t video_height) {
    return nearest(base_factor(video_height) * 20.0f * 0.5f);
}

TalkingSizes talking_overlay_sizes(std::uint32_t video_height, float scale) {
    // At 1080 lines and scale 1 this gives a diameter of 40, a pitch of 48, a font of 15, a chip
    // of 26, a gap of 8 and a ring of 3.
    const float f = base_factor(video_height) * sane_scale(scale);
    TalkingSizes sizes;
    // Doubling after rounding keeps the diameter even, so the radius is a whole number.
    sizes.diameter = 2 * nearest(20.0f * f);
    if (sizes.diameter < 9) {
        sizes.diameter = 8;
    }
    sizes.pitch = sizes.diameter + 2 * nearest(4.0f * f);
    sizes.font_height = nearest(15.0f * f);
    if (sizes.font_height < 10) {
        sizes.font_height = 9;
    }
    sizes.chip_height = nearest(26.0f * f);
    sizes.gap = nearest(8.0f * f);
    sizes.text_limit = nearest(220.0f * f);
    sizes.ring_width = std::max(3.0f * f, 2.0f);
    return sizes;
}

TalkingDrawing talking_overlay_draw(const TalkingOverlayData& data, float scale) {
    TalkingDrawing drawing;
    // Rows and avatars are parallel lists, so the shorter one decides. Avatars are looked up by
    // row, names and speech by participant index.
    const std::size_t row_count = std::min(data.rows.size(), data.avatars.size());
    // Returning here also keeps row_count - 1 below from wrapping.
    if (row_count == 0) {
        return drawing;
    }
    const TalkingSizes sizes = talking_overlay_sizes(data.height, scale);
    const std::uint32_t d = sizes.diameter;
    const std::uint32_t x = sizes.gap;
    const float radius = static_cast<float>(d) / 2.0f;
    std::vector<OverlayItem> rings;

    for (std::size_t r = 0; r < row_count; ++r) {
        const std::size_t participant = data.rows[r];
        // Drawn on one line, so measured as that line: a line feed or a tab in a nick is a space.
        const QString name = participant < data.names.size()
                                 ? QString::fromStdString(one_line(data.names[participant])).trimmed()
                                 : QString();
        std::optional<TextMask> text;
        if (!name.isEmpty()) {
            text = render_name(name, sizes.font_height, sizes.text_limit);
        }
        OverlayItem row;
        // Disc, gap, then a chip with a gap of padding on either side of the text: 40 + 8 + 100 +
        // 16 = 164 for a text 100 wide at 1080 lines.
        row.width = text ? d + x + text->width + 2 * x : d;
        row.height = d;
        row.y = static_cast<std::int32_t>(std::min<std::uint64_t>(r * sizes.pitch, INT32_MAX));
        row.pixels.assign(static_cast<std::size_t>(row.width) * row.height * 4, 0);
        const auto pixel = [&row](std::uint32_t column, std::uint32_t line) {
            return &row.pixels[(static_cast<std::size_t>(line) * row.width + column) * 4];
        };

        const std::optional<RgbPicture>& avatar = data.avatars[r];
        for (std::uint32_t k = 0; k < d; ++k) {
            for (std::uint32_t c = 0; c < d; ++c) {
                // Falls from 1 to 0 across one pixel at the rim, and is 0.5 for a centre exactly
                // on the circle.
                const float coverage = clamp01(radius - centre_distance(c, k, radius) + 0.5f);
                if (coverage > 0.0f) {
                    blend(pixel(c, k), usable(avatar) ? avatar_colour(*avatar, c, k, d) : k_disc_colour, coverage);
                }
            }
        }

        if (text) {
            const std::uint32_t chip_width = text->width + 2 * x;
            const std::uint32_t chip_height = sizes.chip_height;
            const std::uint32_t chip_left = d + x;
            const std::uint32_t chip_top = d > chip_height ? (d - chip_height) / 2 : 0;
            const float corner = 0.2f * static_cast<float>(chip_height);
            for (std::uint32_t k = 0; k < chip_height && chip_top + k < d; ++k) {
                for (std::uint32_t l = 0; l < chip_width; ++l) {
                    const float cx = static_cast<float>(l) + 0.5f;
                    const float cy = static_cast<float>(k) + 0.5f;
                    // Distance to the rectangle inset by the corner radius: zero inside it, so
                    // only the corners come out round. The side padding makes the chip wider than
                    // two corners, 16 against 10.4 at 1080 lines, which keeps the clamp's bounds
                    // in order.
                    const float dx = cx - std::clamp(cx, corner, static_cast<float>(chip_width) - corner);
                    const float dy = cy - std::clamp(cy, corner, static_cast<float>(chip_height) - corner);
                    const float coverage = clamp01(corner - std::sqrt(dx * dx + dy * dy) + 0.5f) * k_chip_opacity;
                    if (coverage > 0.0f) {
                        blend(pixel(chip_left + l, chip_top + k), k_chip_colour, coverage);
                    }
                }
            }
            const std::uint32_t text_left = d + 2 * x;
            const std::uint32_t text_top =
                chip_top + (chip_height > text->height ? (chip_height - text->height) / 2 : 0);
            // The row has only d lines, so taller text is cut at the bottom instead of being
            // written past the pixels.
            for (std::uint32_t k = 0; k < text->height && text_top + k < d; ++k) {
                for (std::uint32_t l = 0; l < text->width && text_left + l < row.width; ++l) {
                    const float w =
                        static_cast<float>(text->coverage[static_cast<std::size_t>(k) * text->width + l]) / 255.0f;
                    std::uint8_t* target = pixel(text_left + l, text_top + k);
                    for (int channel = 0; channel < 4; ++channel) {
                        // White has 255 in every channel, alpha included, so fully covered text is
                        // opaque even over the translucent chip.
                        target[channel] = to_byte(w * 255.0f + (1.0f - w) * target[channel]);
                    }
                }
            }
        }
        row.intervals = {k_overlay_always};
        drawing.block_width = std::max(drawing.block_width, row.width);

        OverlayItem ring;
        // Each stretch of speech becomes its own interval, in the order given and without merging.
        for (const TalkingSpeech& entry : data.speaking) {
            if (entry.index == participant) {
                ring.intervals.push_back({ms_to_time(entry.start_ms), ms_to_time(entry.end_ms)});
            }
        }
        if (!ring.intervals.empty()) {
            ring.width = d;
            ring.height = d;
            ring.y = row.y;
            ring.pixels.assign(static_cast<std::size_t>(d) * d * 4, 0);
            const float inner = radius - sizes.ring_width;
            for (std::uint32_t k = 0; k < d; ++k) {
                for (std::uint32_t c = 0; c < d; ++c) {
                    const float distance = centre_distance(c, k, radius);
                    // The outer disc minus the inner one leaves a band just inside the rim. With
                    // radius 20 and width 3, a distance of 18.5 gives 1 - 0 and a distance of 10
                    // gives 1 - 1.
                    const float coverage = clamp01(radius - distance + 0.5f) - clamp01(inner - distance + 0.5f);
                    if (coverage > 0.0f) {
                        blend(&ring.pixels[(static_cast<std::size_t>(k) * d + c) * 4], k_ring_colour, coverage);
                    }
                }
            }
            rings.push_back(std::move(ring));
        }
        drawing.items.push_back(std::move(row));
    }
    // No gap follows the last row: three rows at 1080 lines take 2 * 48 + 40 = 136.
    drawing.block_height = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((row_count - 1) * static_cast<std::uint64_t>(sizes.pitch) + d, UINT32_MAX));
    // Rings go after all rows, so painting the items in order puts them over the discs.
    for (OverlayItem& ring : rings) {
        drawing.items.push_back(std::move(ring));
    }
    return drawing;
}

std::vector<OverlayItem> talking_overlay_render(const TalkingOverlayData& data, OverlayPosition position) {
    const float x = sane_position(position.x);
    const float y = sane_position(position.y);
    TalkingDrawing drawing = talking_overlay_draw(data, sane_scale(position.scale));
    const std::int64_t m = talking_overlay_margin(data.height);
    // The position is a fraction of the room left beside the block and two margins on each side.
    // In a video of 1920 x 1080, a block 164 wide leaves 1716, so x = 0.5 puts it at 20 + 858 =
    // 878. A block too large for the video leaves 0 and starts at the margin.
    const std::int64_t free_width =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(data.width) - (drawing.block_width + 4 * m));
    const std::int64_t free_height =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(data.height) - (drawing.block_height + 4 * m));
    const std::int64_t dx = 2 * m + nearest(x * static_cast<float>(free_width));
    const std::int64_t dy = 2 * m + nearest(y * static_cast<float>(free_height));
    // One shift for every item keeps each ring on its disc.
    for (OverlayItem& item : drawing.items) {
        item.x = shifted(item.x, dx);
        item.y = shifted(item.y, dy);
    }
    // A member of a local is not moved implicitly on return; without the move every pixel buffer
    // would be copied.
    return std::move(drawing.items);
}

}  // namespace galvony::editor
