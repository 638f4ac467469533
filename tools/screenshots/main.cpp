// Renders the main window in each of its header, notice, banner, page and editor states, and the setup
// window with and without an error, and writes one PNG per state into a folder, so the look can be
// checked by eye after a change.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardItemModel>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "galvony/medal/categories.h"
#include "setup_window_ui.h"
#include "ui_names.h"
#include "ui_window.h"

namespace {

using galvony::ui::MainWindow;

// One picture to take: setup runs on a newly created window that is already on screen, so a scene
// sets only what differs from the starting state. The name becomes the file name and must be
// unique, or a later scene overwrites an earlier one.
struct Scene {
    const char* name;
    std::function<void(MainWindow&)> setup;
    // An element to save again, four times as large, for a close look; none: the header and bottom.
    const char* close_up = nullptr;
};

// Searches depth first and tests the item itself before its children, so with repeated names, as
// on cards, the first one in tree order is returned. Gives nullptr when there is no match.
QQuickItem* find_in(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_in(child, name)) return found;
    }
    return nullptr;
}

// Searches the visual tree: cards and dialogs are made by repeaters and loaders.
QQuickItem* find_item(MainWindow& window, const char* name) {
    // Finds only what exists at the moment of the call. An item that appears after a property
    // change may need a turn of the event loop first, which is why several scenes wait before they
    // look.
    return find_in(window.quick_window().contentItem(), QString::fromUtf8(name));
}

// Gives the point in window coordinates, as the QTest mouse functions take it, rounded to whole
// pixels. The item must not be null, so callers test a lookup that may fail.
QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The scenes use kind 0 for success, 1 for information and 2 for an error.
void show_notice(MainWindow& window, const QString& text, int kind) {
    auto& props = window.props();
    props.set_notice_text(text);
    props.set_notice_kind(kind);
    // Switched off and on again so that visible really changes, even when a notice is already up.
    props.set_notice_visible(false);
    props.set_notice_visible(true);
}

// A picture for a clip: a gradient with a bright band, so cropping and scaling show.
QImage sample_thumbnail(int seed) {
    QImage image(320, 180, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The band reaches 17 pixels to each side of its centre, which moves with the seed and
            // wraps at the width: seed 0 puts it at 60, seed 1 at 110 and seed 6 at 360 % 320 =
            // 40.
            const bool band = std::abs(x - (60 + seed * 50) % 320) < 18;
            // The blue part repeats after five seeds: seed 0 gives 110, seed 4 gives 190 and seed
            // 5 gives 110 again. The other parts stay below 120 across the picture, so no channel
            // passes 255.
            image.setPixel(x, y, band ? qRgb(240, 200, 90) : qRgb(30 + x / 4, 60 + y / 3, 110 + seed * 20 % 100));
        }
    }
    return image;
}

// The library's rows as the bridge fills them: one role per field, named as the field.
QStandardItemModel* clip_rows(QObject* owner, int count) {
    // The owner becomes the model's parent and deletes it, so a model made for a window goes away
    // with that window.
    auto* model = new QStandardItemModel(owner);
    // A field's place in this list is its role number above Qt::UserRole. The setData calls below
    // use those numbers directly, so a change of order here must be made there too.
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
        // Rows 3, 7 and so on stand for clips whose details are not loaded yet: no picture, no
        // duration and has_thumbnail false.
        const bool loaded = i % 4 != 3;
        row->setData(loaded ? sample_thumbnail(i) : QImage(), Qt::UserRole + 0);
        // Seconds are padded to two digits: row 1 shows "1:07" and row 2 shows "2:14".
        row->setData(loaded ? QStringLiteral("%1:%2").arg(i % 3).arg(7 * i % 60, 2, 10, QChar('0')) : QString(),
                     Qt::UserRole + 1);
        row->setData(QStringLiteral("Today 21:%1 · %2 MB").arg(10 + i).arg(40 + 13 * i), Qt::UserRole + 2);
        // Matches the title at index 4, the one that ends in "(edit)", so badge and title agree.
        row->setData(i % 6 == 4 ? QStringLiteral("EDIT") : QString(), Qt::UserRole + 3);
        row->setData(QString::fromUtf8(titles[i % 6]), Qt::UserRole + 4);
        row->setData(loaded, Qt::UserRole + 5);
        model->appendRow(row);
    }
    return model;
}

// Built like clip_rows, with its own role order. Rows 1 to 4 each show one special case: no proper
// title, no duration, no thumbnail and no link. A scene needs at least five uploads to show them
// all.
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
        // Five rows give 0:15, 0:24, nothing, 0:42 and 0:51.
        row->setData(i == 2 ? QString() : QStringLiteral("0:%1").arg(15 + i * 9), Qt::UserRole + 0);
        // The scene for deleting from Medal asks for "cid-0", so this pattern and that scene must
        // change together.
        row->setData(QStringLiteral("cid-%1").arg(i), Qt::UserRole + 1);
        row->setData(QString::fromUtf8(privacy[i % 3]), Qt::UserRole + 2);
        row->setData(QStringLiteral("Yesterday · %1 views").arg(i * 7), Qt::UserRole + 3);
        row->setData(i == 1 ? QStringLiteral("Untitled") : QStringLiteral("Clutch round %1").arg(i), Qt::UserRole + 4);
        row->setData(i == 3 ? QImage() : sample_thumbnail(i + 2), Qt::UserRole + 5);
        row->setData(i != 4, Qt::UserRole + 6);
        row->setData(i != 3, Qt::UserRole + 7);
        // True for the same rows that get "Public" from the privacy list above, as both repeat
        // every three rows.
        row->setData(i % 3 == 0, Qt::UserRole + 8);
        model->appendRow(row);
    }
    return model;
}

// Only the count in the summary follows the rows; the size is fixed text and is not added up from
// them.
void fill_library(MainWindow& w, int clips) {
    w.props().set_clips(clip_rows(&w, clips));
    w.props().set_clips_summary(QStringLiteral("%1 clips · 1.4 GB").arg(clips));
}

// The scenes pass status 0 while uploads load, 1 when the list is there and 2 when loading failed.
// The failed scene sets its error text separately.
void sign_in_with_uploads(MainWindow& w, int uploads, int status) {
    w.medal().set_state(3);
    w.medal().set_uploads(upload_rows(&w, uploads));
    w.medal().set_uploads_status(status);
}

// The editor on a 20-second clip with one sound track, its frame a sample picture.
void open_editor(MainWindow& w) {
    auto& p = w.props();
    // The window asks this callback for its time labels, so it is installed before the editor is
    // shown.
    p.callbacks.format_time.install([](float seconds, bool precise) {
        // Rounding to hundredths comes first so that carries work: 59.999 becomes 6000 and shows
        // as "1:00.00", not "0:59.100". 61.25 becomes 6125 and shows as "1:01.25", or "1:01" when
        // not precise. Negative times count as 0.
        const int hundredths = static_cast<int>(std::lround(std::max(0.0f, seconds) * 100));
        QString text = QStringLiteral("%1:%2").arg(hundredths / 6000).arg(hundredths / 100 % 60, 2, 10, QChar('0'));
        if (precise) text += QStringLiteral(".%1").arg(hundredths % 100, 2, 10, QChar('0'));
        return text;
    });
    auto* tracks = new QStandardItemModel(&w);
    const QList<QByteArray> fields = {"kind", "label", "muted", "volume", "waveform", "waveform_ready"};
    QHash<int, QByteArray> roles;
    for (int i = 0; i < fields.size(); ++i) roles.insert(Qt::UserRole + i, fields[i]);
    tracks->setItemRoleNames(roles);
    auto* row = new QStandardItem;
    row->setData(QStringLiteral("game"), Qt::UserRole + 0);
    row->setData(QStringLiteral("Game sound"), Qt::UserRole + 1);
    row->setData(false, Qt::UserRole + 2);
    row->setData(1.0f, Qt::UserRole + 3);
    // An empty image together with waveform_ready false shows the track as it looks before its
    // waveform has been worked out.
    row->setData(QImage(), Qt::UserRole + 4);
    row->setData(false, Qt::UserRole + 5);
    tracks->appendRow(row);
    p.set_editor_duration(20.0f);
    // In and out cover the whole clip, so the editor opens with nothing trimmed.
    p.set_editor_in(0.0f);
    p.set_editor_out(20.0f);
    p.set_editor_tracks(tracks);
    // Four times 320 by 180, so the picture keeps its shape.
    p.set_editor_frame(sample_thumbnail(1).scaled(1280, 720));
    // Set last, so the editor page appears with its tracks, times and frame already in place. The
    // scenes use 1 for the editor and 2 for the settings.
    p.set_view_state(1);
}

// The providers Medal lists for linked-account sign-in, each with its logo.
QStandardItemModel* provider_rows(QObject* owner) {
    auto* model = new QStandardItemModel(owner);
    model->setItemRoleNames({{Qt::UserRole, "icon"}, {Qt::UserRole + 1, "name"}});
    for (const std::string& key : galvony::medal::default_sign_in_providers()) {
        const std::string_view icon = galvony::medal::sign_in_provider_icon(key);
        auto* row = new QStandardItem;
        // A string_view need not end in a zero byte, so its length is passed along.
        row->setData(QString::fromUtf8(icon.data(), static_cast<qsizetype>(icon.size())), Qt::UserRole);
        row->setData(QString::fromStdString(key), Qt::UserRole + 1);
        model->appendRow(row);
    }
    return model;
}

// The order here is the order of rendering. A scene with an empty setup shows the window just as
// it was created, and one without a third value keeps close_up null and gets the header and bottom
// crops.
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
             // A real pointer event rather than a property, so the picture shows what the chip's
             // own hover handling does.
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
             // Lets the event loop run so the settings page can be built before the card is looked
             // up. If the card is not found, the picture is still taken, without the hover.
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
             // Narrower than the scene above, so the long status text has to fit in less width.
             w.quick_window().resize(820, 1100);
             w.update().set_version("0.1.3");
             w.update().set_status(
                 "could not check for updates: server answered 503: the update site is "
                 "down for maintenance, try again in a few minutes");
             w.props().set_view_state(2);
         }},
        {"library-empty", [](MainWindow&) {}},
        {"library-empty-no-hotkey", [](MainWindow& w) { w.props().set_hotkey_available(false); }},
        {"library-clips", [](MainWindow& w) { fill_library(w, 9); }},
        {"library-card-hovered",
         [](MainWindow& w) {
             fill_library(w, 9);
             // Gives the view time to make and place cards for the new model; a pointer moved
             // earlier would have no card beneath it.
             QTest::qWait(50);
             // A fixed spot in the window, not a looked-up card, so it must be adjusted if the
             // layout of the library moves.
             QTest::mouseMove(&w.quick_window(), QPoint(160, 200));
         }},
        {"library-folder-button-hovered",
         [](MainWindow& w) {
             fill_library(w, 9);
             QTest::qWait(50);
             // Every card may carry a button of this name; the search returns the first in tree
             // order.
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
             // Sets the scroll position directly, 400 pixels down, with no flick or animation to
             // wait for. The pointer then moves to a point over the scrolled content.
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
             // An index into the clip rows, so the library is filled first.
             w.props().set_delete_index(0);
         }},
        {"delete-from-medal-dialog",
         [](MainWindow& w) {
             fill_library(w, 3);
             sign_in_with_uploads(w, 5, 1);
             // The id of the first row made by upload_rows, so the dialog has an upload to refer
             // to.
             w.props().set_delete_upload_id("cid-0");
             QTest::qWait(50);
             QQuickItem* cancel = find_item(w, "ConfirmDialogCancel");
             if (cancel) QTest::mouseMove(&w.quick_window(), centre_of(cancel));
         }},
        {"editor-paused", [](MainWindow& w) { open_editor(w); }, "EditorPlayButton"},
        {"editor-playing",
         [](MainWindow& w) {
             open_editor(w);
             // Drawn paused first, as after a click on play.
             QTest::qWait(100);
             w.props().set_editor_playing(true);
             w.props().set_editor_position(1.6f);
         },
         "EditorPlayButton"},
        {"editor-failed-long",
         [](MainWindow& w) {
             open_editor(w);
             // Must follow open_editor, which sets a sample frame; the empty image takes it away
             // again, so only the failure text is left to show.
             w.props().set_editor_frame(QImage());
             w.props().set_editor_title(
                 "Could not open clip.\ncannot read /home/user/Videos/Galvony/Roblox - Natural Disaster Survival "
                 "2026-12-12 21-04-11.mp4: the file ends inside the sample table of its video track, so none of "
                 "its frames can be found");
         }},
        {"sign-in-providers",
         [](MainWindow& w) {
             // Extra height leaves room for the whole provider list, since the close-up is cut
             // from this same picture.
             w.quick_window().resize(1180, 1400);
             w.medal().set_state(0);
             w.medal().set_providers(provider_rows(&w));
             w.props().set_view_state(2);
         },
         "SignInProviderList"},
    };
}

// A picture of the setup window. The outcome is a function, so the report is built only when its
// scene is rendered, and it goes through the same ui_install_result call whatever the error.
struct SetupScene {
    const char* name;
    // The installer's failure to show; empty: the window as it opens.
    std::function<galvony::Result<pid_t>()> outcome;
};

std::vector<SetupScene> setup_scenes() {
    using galvony::ErrorReport;
    return {
        {"setup-ready", nullptr},
        {"setup-error-still-running",
         [] { return ErrorReport("Galvony is still running. Quit it from the tray and try again."); }},
        {"setup-error-linked-folder",
         [] {
             return ErrorReport(
                 "The install folder /home/user/.local/share/Programs/Galvony is a symbolic link. "
                 "Remove the link and try again.");
         }},
        {"setup-error-with-causes",
         [] {
             // Contexts are added from the inside out: first the system error, then the file being
             // written, then the whole task.
             return ErrorReport::from_errno(ENOSPC)
                 .context("cannot write /home/user/.local/share/Programs/Galvony/Galvony.new")
                 .context("could not install Galvony");
         }},
    };
}

// Prints the path of each picture written to standard output and failures to standard error. A
// null image, as from a grab that failed, counts as a failure; the caller does the counting.
bool save(const QImage& image, const QDir& out, const QString& name) {
    const QString path = out.filePath(name + ".png");
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "galvony-screenshots: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The element's box, four times as large.
QImage close_up(const QImage& shot, QQuickItem* item) {
    // Rounds outwards, so an item at fractional coordinates keeps its edge pixels.
    const QRect box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    // Adds a margin of 4 pixels and stays inside the shot. A 40 by 40 item well inside the window
    // gives an area of 48 by 48 and a picture of 192 by 192.
    const QRect area = box.adjusted(-4, -4, 4, 4).intersected(shot.rect());
    // Fast transformation repeats pixels instead of blending them, so single pixels stay sharp
    // enough to judge.
    return shot.copy(area).scaled(area.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// Returns the number of failures for main to add to its own. A picture that cannot be written is
// counted and the loop goes on, but a window that cannot be created or shown ends it.
int render_setup_window(const QDir& out) {
    int failures = 0;
    for (const SetupScene& scene : setup_scenes()) {
        auto created = galvony::setup_window_create(galvony::SetupEnvironment{}, {});
        if (!created) {
            std::fprintf(stderr, "galvony-screenshots: %s\n", created.error().text().c_str());
            return failures + 1;
        }
        galvony::ui::SetupWindow& window = **created;
        window.quick_window().show();
        if (!QTest::qWaitForWindowExposed(&window.quick_window())) {
            std::fprintf(stderr, "galvony-screenshots: the setup window was never exposed\n");
            return failures + 1;
        }
        // Applied once the window is on screen; setup-ready has no outcome and skips this.
        if (scene.outcome) galvony::ui_install_result(window, scene.outcome(), {});
        // The window follows its content's height on the next polish.
        QTest::qWait(300);
        if (!save(window.quick_window().grabWindow(), out, QString::fromUtf8(scene.name))) ++failures;
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the argument count is tested, because Qt removes the options it knows, such as
    // -platform, from argc and argv.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Makes missing parent folders too and succeeds when the folder already exists, so a second
    // run replaces the pictures of the first.
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "galvony-screenshots: cannot create %s\n", argv[1]);
        return 1;
    }

    int failures = 0;
    for (const Scene& scene : scenes()) {
        // A new window for each scene, destroyed at the end of its turn, so properties, size and
        // models set by one scene cannot show up in the next.
        auto created = galvony::ui_create_main_window();
        if (!created) {
            std::fprintf(stderr, "galvony-screenshots: %s\n", created.error().text().c_str());
            return 1;
        }
        MainWindow& window = **created;
        window.show();
        // The grab below needs a window that is really being drawn. If one never appears the whole
        // run stops, and the setup window is not rendered either.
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
        // Without the full picture the crops are skipped, and the scene counts as one failure.
        if (!save(shot, out, QString::fromUtf8(scene.name))) {
            ++failures;
            continue;
        }
        if (scene.close_up) {
            // Looked up after setup and the wait, when the pages have been built. A name that no
            // longer matches counts as a failure, so a renamed element is noticed.
            QQuickItem* item = find_item(window, scene.close_up);
            if (!item || !save(close_up(shot, item), out, QString::fromUtf8(scene.name) + "-close")) ++failures;
            continue;
        }
        // The header's right end again, three times as large, for a close look at the pill and chip.
        const QImage header = shot.copy(shot.width() - 480, 0, 480, 68)
                                  .scaled(480 * 3, 68 * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        // The crop of 480 by 68 becomes 1440 by 204 pixels.
        header.save(out.filePath(QString::fromUtf8(scene.name) + "-header.png"));
        // And the middle of the bottom, where the notice and the update banner sit.
        const QImage bottom = shot.copy(shot.width() / 2 - 240, shot.height() - 140, 480, 140)
                                  .scaled(480 * 3, 140 * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        // Centred across the window: at a width of 1180 the crop runs from 350 to 830, and it
        // becomes 1440 by 420 pixels.
        bottom.save(out.filePath(QString::fromUtf8(scene.name) + "-bottom.png"));
    }
    failures += render_setup_window(out);
    return failures == 0 ? 0 : 1;
}
