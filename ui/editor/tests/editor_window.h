/*
 * Drives a real main window for tests of the editor page and records what it calls back. The
 * constructor installs recording callbacks, fills in the clip's state and track model, and only
 * then sizes the window, switches the view and settles. Tests then act through clicks, keys or
 * properties and read the counters and vectors, which start empty and only grow. The track model
 * belongs to the fixture; the window is lent a raw pointer to it.
 */
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QTest>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "editor_test_support.h"
#include "overlay_state.h"
#include "ui_test_support.h"

namespace galvony::ui::testing {

// The main window on the editor page with a 20-second clip open and everything it raises recorded.
struct Editor {
    // The model starts with no rows because the kinds are only worked out in the body, which then
    // replaces it before the window is given a pointer.
    explicit Editor(int track_count = 1, int width = 1280, int height = 800) : model(tracks::track_model({})) {
        std::vector<QString> kinds;
        const QString all[] = {QStringLiteral("game"), QStringLiteral("mic"), QStringLiteral("call")};
        // Kinds repeat after three: a count of 4 gives game, mic, call, game, and 0 gives no rows.
        for (int i = 0; i < track_count; ++i) kinds.push_back(all[i % 3]);
        model = tracks::track_model(kinds);
        auto& p = w.props();
        // Precise times keep two decimals and others round to whole seconds, halves away from
        // zero: 12.5 gives "12.50" or "13".
        p.callbacks.format_time.install([](float seconds, bool precise) {
            return precise ? QString::number(seconds, 'f', 2) : QString::number(std::lround(seconds));
        });
        p.callbacks.editor_seek.install([this](float s) { seeks.push_back(s); });
        p.callbacks.editor_toggle_play.install([this] { ++toggles; });
        p.callbacks.editor_close.install([this] { ++closes; });
        p.callbacks.export_open.install([this] { ++export_opens; });
        p.callbacks.set_track_volume.install([this](int t, bool m, float v) { volumes.emplace_back(t, m, v); });
        p.callbacks.export_start.install([this](bool separate) { starts.push_back(separate); });
        p.callbacks.export_cancel.install([this] { ++cancels; });
        p.callbacks.show_exported_in_folder.install([this] { ++shows; });
        w.window->medal().callbacks.open_upload_dialog.install([this] { ++uploads; });
        p.set_editor_duration(20.0f);
        p.set_editor_frame_step(0.5f);
        p.set_editor_in(0.0f);
        p.set_editor_out(20.0f);
        p.set_editor_tracks(model.get());
        w.quick().resize(width, height);
        p.set_view_state(1);
        settle();
    }
    // Members are destroyed in reverse order, so the model goes before the window; clearing the
    // pointer first keeps the window from holding a freed model.
    ~Editor() { w.props().set_editor_tracks(nullptr); }

    MainWindowState& props() { return w.props(); }
    QQuickItem* item(const char* name) { return w.item(name); }
    QQuickWindow* win() { return &w.quick(); }
    // A missing item fails the test but lets it run on with an empty rectangle.
    QRectF rect(const char* name) {
        QQuickItem* found = item(name);
        EXPECT_NE(found, nullptr) << name;
        return found ? scene_rect(found) : QRectF();
    }
    // A missing item ends only this helper, not the calling test, which goes on without the click.
    void click(const char* name) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr) << name;
        QTest::mouseClick(win(), Qt::LeftButton, {}, centre_of(found));
        settle();
    }
    // The who's-talking overlay over the preview: a white picture a quarter of the video wide and
    // high, placed at (x, y).
    void show_overlay(float x, float y) {
        OverlayState& o = w.window->overlay();
        QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        o.set_aspect(16.0f / 9.0f);
        o.set_preview(image);
        o.set_preview_width(0.25f);
        o.set_preview_height(0.25f);
        o.set_x(x);
        o.set_y(y);
        o.set_has_voice(true);
        settle();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(win(), k, mods);
        settle();
    }

    TestWindow w;
    std::unique_ptr<QStandardItemModel> model;
    std::vector<float> seeks;
    // Track index, muted flag and volume, in the callback's argument order.
    std::vector<std::tuple<int, bool, float>> volumes;
    std::vector<bool> starts;
    int toggles = 0, closes = 0, export_opens = 0, uploads = 0, cancels = 0, shows = 0;
};

}  // namespace galvony::ui::testing
