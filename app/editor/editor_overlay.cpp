// The who's-talking overlay on the editor page: the store of the prepared data, the preview image drawn
// for the playhead, and the placement between the UI, the settings and an export.
#include <algorithm>
#include <cmath>

#include "editor_state.h"
#include "ui_thread.h"

namespace galvony {

namespace {

// Draws the who's-talking overlay for the playhead and carries its position and scale between the
// settings, the window and an export. Prepared data enters the shared store through
// overlay_set_preview_data; render_overlay_preview_image then draws its items, composites those
// active at the playhead and hands the picture to the window. The store holds these stages, data,
// drawing and pixels, together with the set of speakers last composited. Whoever drops the drawing
// must drop that set too, or an unchanged set would keep the old picture on screen. Positions and
// scales are limited on their way in and out, with a fixed fallback for NaN and infinity.
float limit_position(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }
float limit_scale(float value) { return std::isfinite(value) ? std::clamp(value, 0.5f, 2.0f) : 1.0f; }

// Borrows its pixels from the store, so it holds only until the next composite or
// overlay_set_preview_data; the caller copies them out at once.
struct OverlayPreview {
    const std::vector<std::uint8_t>* pixels = nullptr;  // RGBA premultiplied, width x height
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t margin = 0;
    std::uint32_t video_width = 1;
    std::uint32_t video_height = 1;
};

bool item_always(const editor::OverlayItem& item) {
    return item.intervals.size() == 1 && item.intervals[0] == editor::k_overlay_always;
}

bool item_active(const editor::OverlayItem& item, editor::OverlayTime t) {
    return item_always(item) || editor::overlay_item_active(item.intervals, t);
}

// Blends the active items in list order, later ones on top, into store.pixels. The blending works
// on premultiplied BGRA, and only the finished picture is reordered for Qt. Needs store.drawing to
// be set.
void composite(WhosTalkingStore& store, editor::OverlayTime time, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t>& out = store.pixels;
    out.assign(std::size_t{width} * height * 4, 0);
    const auto& items = store.drawing->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const editor::OverlayItem& item = items[i];
        if (!item_active(item, time)) {
            continue;
        }
        // Clips the item to the picture in signed 64-bit values, so negative offsets work. An item
        // at x -3 with width 10 covers columns 0 to 6, and its own column 3 lands on column 0.
        const std::int64_t x0 = std::max<std::int64_t>(item.x, 0);
        const std::int64_t y0 = std::max<std::int64_t>(item.y, 0);
        const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{item.x} + item.width, width);
        const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{item.y} + item.height, height);
        // The loops below read as many bytes as width and height promise, so an item with a
        // shorter buffer is left out whole.
        if (item.pixels.size() < std::size_t{item.width} * item.height * 4) {
            continue;
        }
        for (std::int64_t y = y0; y < y1; ++y) {
            for (std::int64_t x = x0; x < x1; ++x) {
                const std::uint8_t* s =
                    item.pixels.data() + ((y - item.y) * std::int64_t{item.width} + (x - item.x)) * 4;
                std::uint8_t* d = out.data() + (y * width + x) * 4;
                const int keep = 255 - s[3];
                for (int c = 0; c < 4; ++c) {
                    // Premultiplied source-over, rounded to the nearest by the 127. A source value
                    // of 100 with alpha 128 over 200 gives keep 127, (127 * 200 + 127) / 255 =
                    // 100, and so 200. The limit of 255 keeps a larger sum from wrapping in the
                    // cast.
                    d[c] = static_cast<std::uint8_t>(std::min(255, s[c] + (keep * d[c] + 127) / 255));
                }
            }
        }
    }
    for (std::size_t p = 0; p + 3 < out.size(); p += 4) {
        std::swap(out[p], out[p + 2]);  // BGRA to RGBA
    }
}

// Draws the items once per scale and composites again only when the set of active items changes;
// none when the image on screen still holds.
std::optional<OverlayPreview> render_overlay_preview(editor::Duration time, ui::OverlayState& overlay) {
    WhosTalkingStore& store = editor_ui_state().store;
    if (!store.data) {
        return std::nullopt;
    }
    // The scale is read only when no drawing is stored, so a changed scale shows after
    // reset_preview has dropped the old one.
    if (!store.drawing) {
        store.drawing = editor::talking_overlay_draw(*store.data, limit_scale(overlay.scale()));
        store.active_bits.reset();
    }
    const editor::TalkingDrawing& drawing = *store.drawing;
    const std::uint64_t bits = overlay_speaking_set(drawing.items, time);
    // The same speakers: the image on screen is still right, and uploading it again costs a frame.
    if (store.active_bits == bits) {
        return std::nullopt;
    }
    OverlayPreview preview;
    preview.width = std::max<std::uint32_t>(drawing.block_width, 1);
    preview.height = std::max<std::uint32_t>(drawing.block_height, 1);
    composite(store, time, preview.width, preview.height);
    store.active_bits = bits;
    preview.pixels = &store.pixels;
    // At least 1, because the caller divides by both to get fractions and the aspect.
    preview.video_width = std::max<std::uint32_t>(store.data->width, 1);
    preview.video_height = std::max<std::uint32_t>(store.data->height, 1);
    preview.margin = 2 * editor::talking_overlay_margin(store.data->height);
    return preview;
}

}  // namespace

// Gives each item that is not always shown a bit, in list order, so that two times with the same
// speakers compare equal. For a permanent item followed by A and B, with only B talking, the
// result is 2.
std::uint64_t overlay_speaking_set(const std::vector<editor::OverlayItem>& items, editor::OverlayTime time) {
    std::uint64_t bits = 0;
    std::size_t number = 0;
    for (const editor::OverlayItem& item : items) {
        if (item_always(item)) {
            continue;
        }
        if (item_active(item, time)) {
            // Shifting a 64-bit value by 64 or more is undefined, so the 64th such item and those
            // after it share the top bit.
            bits |= std::uint64_t{1} << std::min<std::size_t>(number, 63);
        }
        ++number;
    }
    return bits;
}

// Takes null to clear the store. An empty active_bits equals no set, not even 0, so the next
// render composites even when nobody talks. Drawing the new picture is left to the caller.
void overlay_set_preview_data(std::shared_ptr<const editor::TalkingOverlayData> data) {
    WhosTalkingStore& store = editor_ui_state().store;
    store.data = std::move(data);
    store.drawing.reset();
    store.active_bits.reset();
    store.pixels.clear();
}

// Clears what belongs to one clip and leaves x, y and scale, which the next clip uses again. With
// has_voice off, an export gets no overlay until a record is found.
void editor_reset_overlay_state(ui::MainWindow& window) {
    overlay_set_preview_data(nullptr);
    ui::OverlayState& overlay = window.overlay();
    overlay.set_has_voice(false);
    overlay.set_preview(QImage());
    overlay.set_preview_width(0.0f);
    overlay.set_preview_height(0.0f);
}

void render_overlay_preview_image(ui::MainWindow& window) {
    ui::OverlayState& overlay = window.overlay();
    const auto preview = render_overlay_preview(secs_to_duration(window.props().editor_position()), overlay);
    if (!preview) {
        return;
    }
    QImage image(static_cast<int>(preview->width), static_cast<int>(preview->height),
                 QImage::Format_RGBA8888_Premultiplied);
    // Copied row by row into memory the image owns, so the next composite may overwrite
    // store.pixels while the window still shows this picture.
    for (std::uint32_t y = 0; y < preview->height; ++y) {
        std::copy_n(preview->pixels->data() + std::size_t{y} * preview->width * 4, std::size_t{preview->width} * 4,
                    image.scanLine(static_cast<int>(y)));
    }
    const auto video_width = static_cast<float>(preview->video_width);
    const auto video_height = static_cast<float>(preview->video_height);
    overlay.set_preview(image);
    // Sizes and margins go out as fractions of the video: a block 480 wide on a 1920 video gives
    // 0.25, whatever size the page shows it at.
    overlay.set_preview_width(static_cast<float>(preview->width) / video_width);
    overlay.set_preview_height(static_cast<float>(preview->height) / video_height);
    overlay.set_margin_x(static_cast<float>(preview->margin) / video_width);
    overlay.set_margin_y(static_cast<float>(preview->margin) / video_height);
    overlay.set_aspect(video_width / video_height);
}

std::optional<OverlayPlacement> overlay_placement_from_ui(ui::MainWindow& window) {
    ui::OverlayState& overlay = window.overlay();
    if (!overlay.has_voice() || !overlay.enabled()) {
        return std::nullopt;
    }
    OverlayPlacement placement;
    // May be null while the data is still being prepared; the placement is returned all the same.
    placement.data = editor_ui_state().store.data;
    placement.position = {limit_position(overlay.x()), limit_position(overlay.y()), limit_scale(overlay.scale())};
    return placement;
}

// Does not look at has_voice or enabled, so the chosen place and scale can be saved while no
// overlay shows.
Placement overlay_placement_to_settings(ui::MainWindow& window) {
    ui::OverlayState& overlay = window.overlay();
    return Placement{limit_position(overlay.x()), limit_position(overlay.y()), limit_scale(overlay.scale())};
}

void overlay_ui_init(ui::MainWindow& window, const Placement& placement,
                     std::function<void(ui::MainWindow&)> save_settings) {
    ui::OverlayState& overlay = window.overlay();
    overlay.set_x(limit_position(placement.x));
    overlay.set_y(limit_position(placement.y));
    overlay.set_scale(limit_scale(placement.scale));
    const WeakWindow weak(window);
    overlay.callbacks.reset_preview.install(weak_ui_handler(weak, [](ui::MainWindow& target) {
        WhosTalkingStore& store = editor_ui_state().store;
        // Only the drawing goes, the prepared data stays, so a new scale costs a redraw and no new
        // reading of the clip.
        store.drawing.reset();
        store.active_bits.reset();
        render_overlay_preview_image(target);
    }));
    overlay.callbacks.save_settings.install(
        weak_ui_handler(weak, [save = std::move(save_settings)](ui::MainWindow& target) {
            // Calling an empty std::function throws, so a missing save function is passed over.
            if (save) {
                save(target);
            }
        }));
    // The playhead is read from the window; the argument only says that it moved.
    overlay.callbacks.update_preview.install(
        weak_ui_handler(weak, [](ui::MainWindow& target, float) { render_overlay_preview_image(target); }));
}

}  // namespace galvony
