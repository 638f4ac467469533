#pragma once

#include <QImage>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "galvony/medal/content.h"
#include "galvony/medal/errors.h"
#include "galvony/medal/net_env.h"
#include "image_decode.h"
#include "main_window.h"
#include "row_model.h"
#include "ui_thread.h"

namespace galvony {

// One card of the list of the user's Medal uploads (`MedalState.uploads`).
struct MedalUploadRow {
    QString duration;
    QString content_id;
    QString privacy;
    QString subtitle;
    QString title;
    QImage thumbnail;
    bool has_link = false;
    bool has_thumbnail = false;
    bool is_public = false;
};

using UploadListModel = RowModel<MedalUploadRow>;

// The card of an upload; dates are labelled against `today` (the local date).
MedalUploadRow medal_upload_row(const medal::MedalContent& upload, const LocalDateTime& today);
MedalUploadRow medal_upload_row(const medal::MedalContent& upload);

// What the uploads list reaches outside itself. The defaults are the program's.
struct UploadsContext {
    medal::NetEnvironment env;
    // The local sign-out, on NotSignedIn and on an unreadable stored session. Empty: the Medal
    // bridge's medal_reset_session.
    std::function<void(ui::MainWindow&)> reset_session;
    // Wall-clock milliseconds since 1970 (UTC).
    std::function<std::int64_t()> now_ms;
    // The pauses of the reloads after an upload; empty: the environment's clock.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// Start-up, UI thread: installs the list's handlers on MedalState (refresh_uploads, reset_uploads,
// load_uploads, load_more_uploads, open_link, copy_link, delete_upload) and starts an empty record.
void medal_uploads_ui_init(ui::MainWindow& window, UploadsContext context = {});

// The handlers, UI thread.
void medal_uploads_refresh(ui::MainWindow& window);
void medal_uploads_reset(ui::MainWindow& window);
void medal_uploads_load(ui::MainWindow& window);
void medal_uploads_load_more(ui::MainWindow& window);
void medal_upload_delete(ui::MainWindow& window, const QString& content_id);
void open_upload_link(ui::MainWindow& window, const QString& content_id);
void copy_upload_link(ui::MainWindow& window, const QString& content_id);

// Loads the list when the window is shown on the library page and the user is signed in.
void medal_uploads_refresh_if_visible(ui::MainWindow& window);

// After an upload made here: the clip shows at the top at once, and the list is fetched again 15 s
// and 60 s later, when the service has usually taken it in.
void medal_uploads_refresh_later(ui::MainWindow& window, const medal::MedalContent& upload);

// The sign-out's part: forgets every upload listed so far, then empties the list.
void medal_uploads_session_reset(ui::MainWindow& window);

// The continuations of the list's threads, UI thread. Pages and thumbnails come only while the list they were
// asked for stands: a reload or a reset of the list ends it.
void ui_uploads_loaded(ui::MainWindow& window, const medal::MedalResult<medal::ContentPage>& page);
void ui_more_uploads_loaded(ui::MainWindow& window, const medal::MedalResult<medal::ContentPage>& page);
// `asked_with`: the session the deletion was sent with; a refusal of it signs out only while it is stored.
void ui_upload_deleted(ui::MainWindow& window, const std::string& content_id, const medal::MedalSession& asked_with,
                       const medal::MedalResult<void>& outcome);
void medal_thumbnail_apply(ui::MainWindow& window, const std::string& content_id, const QImage& image);

}  // namespace galvony
