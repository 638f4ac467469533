#pragma once

// The upload dialog on the main window: the handlers of its MedalState callbacks, the state machine
// in MedalState.upload_state, the game search, and the continuations of the capabilities request,
// the game search and the export-then-upload. Everything here runs on the UI thread. The Medal
// environment, the export, the notices and the uploads list are the ones medal_ui_init was given.

#include <QString>
#include <cstdint>

#include "galvony/medal/categories.h"
#include "galvony/medal/content.h"
#include "galvony/medal/errors.h"
#include "galvony/medal/session.h"
#include "main_window.h"
#include "medal_threads.h"

namespace galvony {

// Installs the six handlers of the dialog: open_upload_dialog, start_upload, cancel_upload,
// open_uploaded_clip, open_medal_site and search_games. Call once, after medal_ui_init and
// editor_ui_init.
void upload_dialog_ui_init(ui::MainWindow& window);

// The main window goes to the tray: a dialog that waits for the user closes; a running or finished
// upload stays.
void upload_dialog_close_idle(ui::MainWindow& window);

// Leaves the dialog for the settings page, whose Medal section offers the sign-in.
void show_medal_sign_in(ui::MainWindow& window);

// The continuations. The capabilities and the game search come only while the opening, and the search, that
// asked for them stand.
void ui_capabilities_loaded(ui::MainWindow& window, const medal::MedalSession& sent_with,
                            const medal::MedalResult<medal::MedalCapabilities>& answer);
void ui_game_search_done(ui::MainWindow& window, const medal::GameCategoryResult& result);
void ui_upload_progress(ui::MainWindow& window, bool uploading, std::uint32_t percent);
void ui_upload_done(ui::MainWindow& window, const UploadOutcome& outcome);

// "Max length is 20:00" for 1200 s: whole minutes, then two-digit seconds, of the limit cut down.
QString upload_max_length_text(double seconds);

// The form's privacy index in the service's numbering: 1 "Public" is 0, 2 "Private" is 2, anything
// else is unlisted (1).
std::uint8_t upload_privacy_code(int index);

// The longest selection an account may upload: its stated limit plus 4 s, else 1200 s.
double upload_length_limit_for(const medal::MedalCapabilities& capabilities);

}  // namespace galvony
