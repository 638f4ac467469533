// Renders the main window in each of its header, notice and banner states and writes one PNG per
// state into a folder, so the look can be checked by eye after a change.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui_names.h"
#include "ui_window.h"

namespace {

using galvony::ui::MainWindow;

struct Scene {
    const char* name;
    std::function<void(MainWindow&)> setup;
};

QQuickItem* find_item(MainWindow& window, const char* name) {
    return window.quick_window().findChild<QQuickItem*>(QString::fromUtf8(name));
}

QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void show_notice(MainWindow& window, const QString& text, int kind) {
    auto& props = window.props();
    props.set_notice_text(text);
    props.set_notice_kind(kind);
    props.set_notice_visible(false);
    props.set_notice_visible(true);
}

std::vector<Scene> scenes() {
    return {
        {"recording-desktop",
         [](MainWindow& w) {
             w.props().set_recording(true);
             w.props().set_recording_label("Desktop");
         }},
        {"recording-game",
         [](MainWindow& w) {
             w.props().set_recording(true);
             w.props().set_recording_label("Roblox - Natural Disaster Survival");
         }},
        {"waiting-for-game",
         [](MainWindow& w) {
             w.props().set_recording(false);
             w.props().set_status_text("Waiting for game");
             w.props().set_recording_label("");
         }},
        {"not-recording",
         [](MainWindow& w) {
             w.props().set_recording(false);
             w.props().set_status_text("Not recording");
             w.props().set_recording_label("");
         }},
        {"hotkey-idle", [](MainWindow&) {}},
        {"hotkey-hovered",
         [](MainWindow& w) {
             QTest::mouseMove(&w.quick_window(), centre_of(find_item(w, galvony::ui::names::hotkey_chip)));
         }},
        {"hotkey-picking",
         [](MainWindow& w) {
             QTest::mouseClick(&w.quick_window(), Qt::LeftButton, {},
                               centre_of(find_item(w, galvony::ui::names::hotkey_chip)));
             // Off the chip, so the picture shows the picking look and no hover.
             QTest::mouseMove(&w.quick_window(), QPoint(600, 400));
         }},
        {"hotkey-unavailable", [](MainWindow& w) { w.props().set_hotkey_available(false); }},
        {"notice-success", [](MainWindow& w) { show_notice(w, "Clip saved", 0); }},
        {"notice-information", [](MainWindow& w) { show_notice(w, "No game detected", 1); }},
        {"notice-error", [](MainWindow& w) { show_notice(w, "Could not save clip: nothing recorded yet", 2); }},
        {"notice-long",
         [](MainWindow& w) { show_notice(w, QString("A notice far too long for the window. ").repeated(8), 0); }},
        {"update-banner",
         [](MainWindow& w) {
             w.update().set_installed(true);
             w.update().set_new_version("0.1.4");
             w.update().set_update_available(true);
         }},
        {"update-banner-busy-with-notice",
         [](MainWindow& w) {
             w.update().set_new_version("0.1.4");
             w.update().set_update_available(true);
             w.update().set_busy(true);
             w.update().set_status("Downloading\u2026");
             show_notice(w, "Clip saved", 0);
         }},
        {"update-banner-failed",
         [](MainWindow& w) {
             w.update().set_installed(true);
             w.update().set_new_version("0.1.4");
             w.update().set_update_available(true);
             w.update().set_status("Could not download the update: connection refused");
         }},
        {"settings-button-active", [](MainWindow& w) { w.props().set_view_state(2); }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "galvony-screenshots: cannot create %s\n", argv[1]);
        return 1;
    }

    int failures = 0;
    for (const Scene& scene : scenes()) {
        auto created = galvony::ui_create_main_window();
        if (!created) {
            std::fprintf(stderr, "galvony-screenshots: %s\n", created.error().text().c_str());
            return 1;
        }
        MainWindow& window = **created;
        window.show();
        if (!QTest::qWaitForWindowExposed(&window.quick_window())) {
            std::fprintf(stderr, "galvony-screenshots: the window was never exposed\n");
            return 1;
        }
        // Start every scene with the pointer away from the header.
        QTest::mouseMove(&window.quick_window(), QPoint(600, 400));
        scene.setup(window);
        // Long enough for the 100-120 ms colour transitions to settle.
        QTest::qWait(300);
        const QImage shot = window.quick_window().grabWindow();
        const QString path = out.filePath(QString::fromUtf8(scene.name) + ".png");
        if (shot.isNull() || !shot.save(path)) {
            std::fprintf(stderr, "galvony-screenshots: could not write %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
        // The header's right end again, three times as large, for a close look at the pill and chip.
        const QImage header = shot.copy(shot.width() - 480, 0, 480, 68)
                                  .scaled(480 * 3, 68 * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        header.save(out.filePath(QString::fromUtf8(scene.name) + "-header.png"));
        // And the middle of the bottom, where the notice and the update banner sit.
        const QImage bottom = shot.copy(shot.width() / 2 - 240, shot.height() - 140, 480, 140)
                                  .scaled(480 * 3, 140 * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        bottom.save(out.filePath(QString::fromUtf8(scene.name) + "-bottom.png"));
    }
    return failures == 0 ? 0 : 1;
}
