#pragma once

#include <QImage>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "library.h"
#include "main_window.h"
#include "row_model.h"
#include "ui_thread.h"

namespace galvony {

// One card of the clip library (`MainWindow.clips`).
struct ClipRow {
    // The clip's file: what tells two rows apart, however alike they read.
    QString key;
    QImage thumbnail;
    QString duration;
    QString subtitle;
    QString badge;
    QString title;
    bool has_thumbnail = false;
    // The clip as it was when its length and picture were had; a rescan keeps them only while it is so.
    std::optional<ClipStamp> details_from;
};

using ClipListModel = RowModel<ClipRow>;

// An RGB image of tight rows (3 bytes a pixel); the null image when the pixels do not fill it.
QImage rgb_image(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height);

// A clip's card as a scan makes it: texts set, no thumbnail, no length.
ClipRow clip_row_new(const std::filesystem::path& path, std::uint64_t size);

// UI thread, once at start-up: the clips model on `MainWindow.clips`, the `MainWindow.load_thumbnails`
// handler, and the library's UI-thread record for `clips_folder` (replacing an earlier one).
void library_ui_init(ui::MainWindow& window, const std::filesystem::path& clips_folder);

// UI thread: rescans the clips folder on "galvony-library"; the newest refresh's result replaces
// the rows. Nothing before library_ui_init.
void library_refresh(ui::MainWindow& window);

// UI thread, when the window goes to the tray: no rows, no thumbnails, nothing queued; results
// still under way are dropped. The next showing refreshes.
void library_clear(ui::MainWindow& window);

// UI thread: drops thumbnails that left the kept rows and queues those near the screen.
void thumbnails_start(ui::MainWindow& window);

// The UI thread's handling of a finished scan, which comes only while no newer scan or clearing has
// replaced it, and of one clip's details, which come only while the clip is listed.
void ui_library_scanned(ui::MainWindow& window, std::vector<ScannedClip> clips);
void ui_clip_details_loaded(ui::MainWindow& window, ClipDetails details);

// A copy of a row, or none without such a row.
std::optional<ClipRow> library_row(int index);
// The file a row stands for, or none without such a row.
std::optional<std::filesystem::path> clip_path_at(int index);

// The `MainWindow.show_in_folder` and `MainWindow.delete_clip` handlers.
void install_clip_row_handlers(ui::MainWindow& window);

// A finished delete: the notice, then a rescan.
void ui_clip_deleted(ui::MainWindow& window, const Result<void>& result);

// Where the worker's thumbnails come from; tests replace it. The default reads the cache and makes
// a missing thumbnail from the clip.
void library_set_thumbnail_source(ThumbnailSource source);

}  // namespace galvony
