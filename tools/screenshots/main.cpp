// Renders the main window in each of its header, notice and banner states and writes one PNG per
// state into a folder, so the look can be checked by eye after a change.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardItemModel>
#include <QTest>
#include <cstdio>
#include <cstdlib>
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

QQuickItem* find_in(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_in(child, name)) return found;
    }
    return nullptr;
}

// Searches the visual tree: cards and dialogs are made by repeaters and loaders.
QQuickItem* find_item(MainWindow& window, const char* name) {
    return find_in(window.quick_window().contentItem(), QString::fromUtf8(name));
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

// A picture for a clip: a gradient with a bright band, so cropping and scaling show.
QImage sample_thumbnail(int seed) {
    QImage image(320, 180, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const bool band = std::abs(x - (60 + seed * 50) % 320) < 18;
            image.setPixel(x, y, band ? qRgb(240, 200, 90) : qRgb(30 + x / 4, 60 + y / 3, 110 + seed * 20 % 100));
        }
    }
    return image;
}

// The library's rows as the bridge fills them: one role per field, named as the field.
QStandardItemModel* clip_rows(QObject* owner, int count) {
    auto* model = new QStandardItemModel(owner);
    const QList<QByteArray> fields = {"thumbnail", "duration", "subtitle", "badge", "title", "has_thumbnail"};
    QHash<int, QByteArray> roles;
    for (int i = 0; i < fields.size(); ++i) roles.insert(Qt::UserRole + i, fields[i]);
    model->setItemRoleNames(roles);
    const char* titles[] = {"Roblox - Natural Disaster Survival",
                            "Counter-Strike 2",
                            "Desktop 2026-12-12 21-04-11",
                            "Minecraft",
                            "Roblox - Natural Disaster Survival (edit)",
                            "A very long game title that does not fit on one card at all"};
    for (int i = 0; i < count; ++i) {
        auto* row = new QStandardItem;
        const bool loaded = i % 4 != 3;
        row->setData(loaded ? sample_thumbnail(i) : QImage(), Qt::UserRole + 0);
        row->setData(loaded ? QStringLiteral("%1:%2").arg(i % 3).arg(7 * i % 60, 2, 10, QChar('0')) : QString(),
                     Qt::UserRole + 1);
        row->setData(QStringLiteral("Today 21:%1 · %2 MB").arg(10 + i).arg(40 + 13 * i), Qt::UserRole + 2);
        row->setData(i % 6 == 4 ? QStringLiteral("EDIT") : QString(), Qt::UserRole + 3);
        row->setData(QString::fromUtf8(titles[i % 6]), Qt::UserRole + 4);
        row->setData(loaded, Qt::UserRole + 5);
        model->appendRow(row);
    }
    return model;
}

QStandardItemModel* upload_rows(QObject* owner, int count) {
    auto* model = new QStandardItemModel(owner);
    const QList<QByteArray> fields = {"duration",  "content_id", "privacy",       "subtitle", "title",
                                      "thumbnail", "has_link",   "has_thumbnail", "is_public"};
    QHash<int, QByteArray> roles;
    for (int i = 0; i < fields.size(); ++i) roles.insert(Qt::UserRole + i, fields[i]);
    model->setItemRoleNames(roles);
    const char* privacy[] = {"Public", "Unlisted", "Private"};
    for (int i = 0; i < count; ++i) {
        auto* row = new QStandardItem;
        row->setData(i == 2 ? QString() : QStringLiteral("0:%1").arg(15 + i * 9), Qt::UserRole + 0);
        row->setData(QStringLiteral("cid-%1").arg(i), Qt::UserRole + 1);
        row->setData(QString::fromUtf8(privacy[i % 3]), Qt::UserRole + 2);
        row->setData(QStringLiteral("Yesterday · %1 views").arg(i * 7), Qt::UserRole + 3);
        row->setData(i == 1 ? QStringLiteral("Untitled") : QStringLiteral("Clutch round %1").arg(i), Qt::UserRole + 4);
        row->setData(i == 3 ? QImage() : sample_thumbnail(i + 2), Qt::UserRole + 5);
        row->setData(i != 4, Qt::UserRole + 6);
        row->setData(i != 3, Qt::UserRole + 7);
        row->setData(i % 3 == 0, Qt::UserRole + 8);
        model->appendRow(row);
    }
    return model;
}

void fill_library(MainWindow& w, int clips) {
    w.props().set_clips(clip_rows(&w, clips));
    w.props().set_clips_summary(QStringLiteral("%1 clips · 1.4 GB").arg(clips));
}

void sign_in_with_uploads(MainWindow& w, int uploads, int status) {
    w.medal().set_state(3);
    w.medal().set_uploads(upload_rows(&w, uploads));
    w.medal().set_uploads_status(status);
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
        {"settings-desktop", [](MainWindow& w) { w.props().set_view_state(2); }},
        {"settings-game-mode-hover",
         [](MainWindow& w) {
             w.props().set_capture_game(true);
             w.props().set_view_state(2);
             QTest::qWait(50);
             if (QQuickItem* card = find_item(w, "DesktopCard")) QTest::mouseMove(&w.quick_window(), centre_of(card));
         }},
        {"settings-whole-installed-update",
         [](MainWindow& w) {
             // Tall enough for every card at once.
             w.quick_window().resize(1180, 1100);
             w.update().set_version("0.1.3");
             w.update().set_installed(true);
             w.update().set_start_with_windows(true);
             w.update().set_new_version("0.1.4");
             w.props().set_clip_length_index(3);
             w.props().set_view_state(2);
         }},
        {"settings-narrow-update-failed",
         [](MainWindow& w) {
             w.quick_window().resize(820, 1100);
             w.update().set_version("0.1.3");
             w.update().set_status("could not check for updates: server answered 503: the update site is "
                                   "down for maintenance, try again in a few minutes");
             w.props().set_view_state(2);
         }},
        {"library-empty", [](MainWindow&) {}},
        {"library-empty-no-hotkey", [](MainWindow& w) { w.props().set_hotkey_available(false); }},
        {"library-clips", [](MainWindow& w) { fill_library(w, 9); }},
        {"library-card-hovered",
         [](MainWindow& w) {
             fill_library(w, 9);
             QTest::qWait(50);
             QTest::mouseMove(&w.quick_window(), QPoint(160, 200));
         }},
        {"library-folder-button-hovered",
         [](MainWindow& w) {
             fill_library(w, 9);
             QTest::qWait(50);
             QQuickItem* button = find_item(w, "ClipCardFolderButton");
             if (button) QTest::mouseMove(&w.quick_window(), centre_of(button));
         }},
        {"library-medal",
         [](MainWindow& w) {
             fill_library(w, 3);
             sign_in_with_uploads(w, 5, 1);
             w.medal().set_uploads_has_more(true);
         }},
        {"library-medal-scrolled",
         [](MainWindow& w) {
             fill_library(w, 3);
             sign_in_with_uploads(w, 5, 1);
             w.medal().set_uploads_has_more(true);
             QTest::qWait(50);
             if (QQuickItem* view = find_item(w, "ClipAreaFlickable")) view->setProperty("contentY", 400);
             QTest::mouseMove(&w.quick_window(), QPoint(160, 330));
         }},
        {"library-medal-loading", [](MainWindow& w) { sign_in_with_uploads(w, 0, 0); }},
        {"library-medal-failed",
         [](MainWindow& w) {
             fill_library(w, 2);
             sign_in_with_uploads(w, 0, 2);
             w.medal().set_uploads_error("Could not reach Medal: Couldn't connect to server (0x00000007)");
         }},
        {"delete-clip-dialog",
         [](MainWindow& w) {
             fill_library(w, 9);
             w.props().set_delete_index(0);
         }},
        {"delete-from-medal-dialog",
         [](MainWindow& w) {
             fill_library(w, 3);
             sign_in_with_uploads(w, 5, 1);
             w.props().set_delete_upload_id("cid-0");
             QTest::qWait(50);
             QQuickItem* cancel = find_item(w, "ConfirmDialogCancel");
             if (cancel) QTest::mouseMove(&w.quick_window(), centre_of(cancel));
         }},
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
