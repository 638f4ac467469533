/*
 * Runs the upload dialog as a state machine over upload_state: 0 closed, 1 waiting for the
 * account's capabilities, 2 the form, 3 reached when the account does not take imported clips, 4
 * export and upload under way, 5 uploaded. Opening posts a capabilities request; its answer sets
 * the length limit and starts a game search from the clip's file name. Both requests carry an
 * Errand that ends when the state becomes 0, which drops late answers. An upload instead carries a
 * shared cancel flag, and every way out of it goes through ui_upload_done.
 */
#include "upload_dialog_ui.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "editor.h"
#include "editor_state.h"
#include "files.h"
#include "galvony/medal/credentials.h"
#include "galvony/medal/http.h"
#include "galvony/medal/util.h"
#include "galvony/platform/one_line.h"
#include "medal_ui.h"
#include "row_model.h"

namespace galvony {

using medal::MedalError;

namespace {

// Searches narrower than this many characters would match half the service's catalogue.
constexpr qsizetype k_min_query_chars = 2;
// A longer answer is cut to its first six categories, in the order they came.
constexpr std::size_t k_max_game_rows = 6;
// Seconds, taken when the service states no limit or one that is not positive; no allowance is
// added to it.
constexpr double k_default_length_limit = 1200;
// The service counts a few seconds more than it states; a selection of exactly the limit passes.
constexpr double k_length_allowance = 4;

// One row of MedalState.game_results.
struct GameResult {
    QString id;
    QString name;
};
using GameResultModel = RowModel<GameResult>;

// A reference into the UI-thread record, so a lambda bound for another thread copies the
// environment in its capture.
const medal::NetEnvironment& env() { return medal_ui_state().context.env; }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A stored session; none when nothing is stored or the store cannot be read.
std::optional<medal::MedalSession> stored_session() {
    // The outer layer tells whether the store could be read, the inner one whether it held a
    // session. Callers see no difference, so in open_upload_dialog a failed read leads to the
    // sign-in page just as an empty store does.
    auto session = medal::cred_load_session(*env().secrets);
    if (!session || !*session) return std::nullopt;
    return **session;
}

// The flag is cleared even when there is no session or player left to pause, so the window cannot
// go on showing playback that nothing drives.
void pause_editor(ui::MainWindow& window) {
    auto& props = window.props();
    if (!props.editor_playing()) return;
    EditorUiState& editor = editor_ui_state();
    if (editor.session && editor.session->player) editor::player_pause(*editor.session->player);
    props.set_editor_playing(false);
}

// The window keeps one model of game rows; each search outcome replaces all of its rows at once.
void show_game_rows(ui::MedalState& state, const std::vector<medal::MedalCategory>& categories) {
    static QPointer<GameResultModel> kept;
    // The model is a child of the MedalState, so Qt deletes it with that object and the QPointer
    // turns null. The parent test covers a call with another MedalState, which must not show a
    // model that dies with the first one.
    if (!kept || kept->parent() != &state) {
        kept = new GameResultModel({{"id", [](const GameResult& row) { return QVariant(row.id); }},
                                    {"name", [](const GameResult& row) { return QVariant(row.name); }}},
                                   &state);
    }
    std::vector<GameResult> rows;
    for (std::size_t i = 0; i < categories.size() && i < k_max_game_rows; ++i) {
        rows.push_back({qtext(categories[i].categoryId), qtext(one_line(categories[i].categoryName))});
    }
    kept->replace_all(std::move(rows));
    // Set each time, since a short query, a match, an opening or an upload puts null here in
    // between.
    state.set_game_results(kept.data());
}

// The hook is optional: without show_notice in the context the text is dropped.
void notice(ui::MainWindow& window, const QString& text, int kind) {
    if (const auto& show = medal_ui_state().context.show_notice) show(window, text, kind);
}

// --- handlers -------------------------------------------------------------------------------

void search_games(ui::MainWindow& window, const QString& query) {
    // Every search, a short one too, leaves the one before.
    const Errand search = medal_ui_state().game_search.start();
    const QString trimmed = query.trimmed();
    auto& state = window.medal();
    // Counted in code points, not UTF-16 units: one emoji outside the basic plane has size 2 as a
    // QString but counts as 1 here, so it starts no search.
    if (trimmed.toUcs4().size() < k_min_query_chars) {
        state.set_game_results(nullptr);
        return;
    }
    const auto session = stored_session();
    if (!session) return;
    (void)medal_thread_post<medal::GameCategoryResult>(
        k_medal_thread, WeakWindow(window), search,
        [env = env(), session = *session, text = trimmed.toStdString(), stop = search.ended_flag()] {
            return medal_search_games_run(env, session, text, stop.get());
        },
        ui_game_search_done);
}

void open_upload_dialog(ui::MainWindow& window) {
    // Comes before the session check, so playback also stops when the sign-in page is shown
    // instead of the dialog.
    pause_editor(window);
    const auto session = stored_session();
    if (!session) {
        show_medal_sign_in(window);
        return;
    }
    auto& state = window.medal();
    state.set_upload_title(window.props().editor_clip_title());
    state.set_game_query(QString());
    // An id left from an earlier opening would make ui_game_search_done ignore every answer.
    state.set_upload_game_id(QString());
    state.set_game_results(nullptr);
    state.set_upload_privacy(0);
    state.set_upload_link(QString());
    state.set_upload_message(QString());
    state.set_upload_progress(0);
    // Has to be 1 by the time the answer arrives: ui_capabilities_loaded drops it in any other
    // state.
    state.set_upload_state(1);
    auto& record = medal_ui_state();
    const Errand opening = record.upload_opening.start();
    // A search from an earlier opening could otherwise put its rows into the form just emptied.
    record.game_search.end();
    (void)medal_thread_post<medal::MedalResult<medal::MedalCapabilities>>(
        k_medal_thread, WeakWindow(window), opening,
        [env = env(), session = *session, stop = opening.ended_flag()] {
            return medal_capabilities_run(env, session, stop.get());
        },
        [sent_with = *session](ui::MainWindow& target, const medal::MedalResult<medal::MedalCapabilities>& answer) {
            ui_capabilities_loaded(target, sent_with, answer);
        });
}

// The checks come first: no open clip closes the dialog, a selection that is too long leaves the
// form open with a message, and a missing session leads to the sign-in. Only then is the job
// filled and the state moved to 4.
void start_upload(ui::MainWindow& window) {
    auto& state = window.medal();
    const EditorUiState& editor = editor_ui_state();
    if (!editor.session) {
        state.set_upload_state(0);
        return;
    }
    const auto& props = window.props();
    // In seconds; an out point before the in point counts as 0. With a stated limit of 1200 the
    // bound is 1204, so 10 to 1214 passes and 10 to 1214.5 is refused.
    const double length = std::max(0.0, static_cast<double>(props.editor_out()) - props.editor_in());
    const double limit = medal_ui_state().upload_length_limit;
    // A limit of 0 means the capabilities request failed, and then no length is refused here.
    if (limit > 0 && length > limit) {
        state.set_upload_message(upload_max_length_text(limit));
        return;
    }
    // Read again, not kept from the opening: the store may have changed while the form was open.
    const auto session = stored_session();
    if (!session) {
        medal_reset_session(window);
        show_medal_sign_in(window);
        return;
    }

    ExportUploadJob job;
    job.clip = editor.session->path;
    job.start = secs_to_duration(props.editor_in());
    job.end = secs_to_duration(props.editor_out());
    job.track_gains = editor_track_gains(editor.session->rows);
    if (editor.session->player) job.held_sound = editor.session->player->sound;
    if (overlay_placement_from_ui(window)) job.overlay = overlay_placement_to_settings(window);
    job.title = state.upload_title().toStdString();
    job.category_id = state.upload_game_id().toStdString();
    job.privacy = upload_privacy_code(state.upload_privacy());
    job.session = *session;

    // Shared by the UI thread, which raises it in cancel_upload, and the export, which holds its
    // own pointer. When ui_upload_done drops the record's pointer, the flag lives on for as long
    // as the export needs it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    medal_ui_state().upload_cancel = cancel;
    // The form gives way to the progress: a search still under way would bring its list back over it.
    medal_ui_state().game_search.end();
    state.set_upload_message(QString());
    state.set_game_results(nullptr);
    state.set_upload_stage(QStringLiteral("Exporting"));
    state.set_upload_progress(0);
    // Set before the start, because ui_upload_progress ignores reports in any other state.
    state.set_upload_state(4);
    auto started = medal_export_upload_start(
        window, std::move(job), cancel,
        [](ui::MainWindow& target, std::uint32_t percent, bool uploading) {
            ui_upload_progress(target, uploading, percent);
        },
        ui_upload_done);
    // Nothing would ever leave state 4 otherwise.
    if (!started) ui_upload_done(window, {UploadOutcome::Failed{started.error().text()}});
}

// Only raises the flag: the dialog stays in state 4 until the job reports its outcome to
// ui_upload_done. With no upload under way the pointer is null and nothing happens.
void cancel_upload() {
    if (const auto& flag = medal_ui_state().upload_cancel) flag->store(true);
}

// Only a secure link is handed to the browser: the link came from the service.
void open_uploaded_clip(ui::MainWindow& window) {
    const std::string link = window.medal().upload_link().toStdString();
    const auto parts = medal::split_url(link);
    if (!parts || !parts->secure) return;
    medal::open_url(link, env().shell);
}

void open_medal_site() { medal::open_url(env().endpoints.medal_web + "/", env().shell); }

}  // namespace

QString upload_max_length_text(double seconds) {
    // Cut down, not rounded: a limit of 1199.9 reads 19:59, which passes, while a selection of
    // 20:00 would be refused.
    return QStringLiteral("Max length is ") + format_time(static_cast<float>(std::floor(seconds)), false);
}

// Index 0, which open_upload_dialog sets, takes the default branch, so a clip goes up unlisted
// unless the user picks otherwise, and an unexpected index never makes one public.
std::uint8_t upload_privacy_code(int index) {
    switch (index) {
        case 1:
            return 0;
        case 2:
            return 2;
        default:
            return 1;
    }
}

double upload_length_limit_for(const medal::MedalCapabilities& capabilities) {
    const auto& stated = capabilities.uploadedContentMaxDurationSeconds;
    // A stated 600 gives 604; a missing or zero value gives 1200.
    return stated && *stated > 0 ? *stated + k_length_allowance : k_default_length_limit;
}

void upload_dialog_ui_init(ui::MainWindow& window) {
    const WeakWindow weak(window);
    auto& callbacks = window.medal().callbacks;
    callbacks.open_upload_dialog.install(weak_ui_closure(weak, open_upload_dialog));
    callbacks.start_upload.install(weak_ui_closure(weak, start_upload));
    callbacks.cancel_upload.install(cancel_upload);
    callbacks.open_uploaded_clip.install(weak_ui_closure(weak, open_uploaded_clip));
    callbacks.open_medal_site.install(open_medal_site);
    callbacks.search_games.install(weak_ui_handler(weak, search_games));
    // However the dialog closes (its own controls write the state), the opening and its search end with it.
    ui::MedalState* medal = &window.medal();
    // The MedalState is both sender and context, so the connection and the raw pointer in it end
    // with that object. A running upload is not cancelled here.
    QObject::connect(medal, &ui::MedalState::upload_state_changed, medal, [medal] {
        if (medal->upload_state() != 0) return;
        medal_ui_state().upload_opening.end();
        medal_ui_state().game_search.end();
    });
}

void upload_dialog_close_idle(ui::MainWindow& window) {
    auto& state = window.medal();
    const int upload_state = state.upload_state();
    // States 4 and 5 stay. Setting 0 also ends the opening and its search, through the handler
    // connected in upload_dialog_ui_init.
    if (upload_state >= 1 && upload_state <= 3) state.set_upload_state(0);
}

void show_medal_sign_in(ui::MainWindow& window) {
    window.medal().set_upload_state(0);
    auto& props = window.props();
    // During an export the editor is neither stopped nor the library refreshed.
    if (!props.exporting()) {
        editor_stop(window);
        if (const auto& refresh = editor_ui_state().hooks.library_refresh) refresh(window);
    }
    if (props.view_state() == 0) props.set_view_state(2);
}

void ui_capabilities_loaded(ui::MainWindow& window, const medal::MedalSession& sent_with,
                            const medal::MedalResult<medal::MedalCapabilities>& answer) {
    auto& state = window.medal();
    if (state.upload_state() != 1) return;
    if (!answer) {
        if (answer.error().is<MedalError::NotSignedIn>()) {
            // The refusal is of the session it went out with; this opening cannot go on either way.
            if (MedalAccount{sent_with}.current()) medal_reset_session(window);
            show_medal_sign_in(window);
            return;
        }
        // Any other failure still opens the form, with the error as its message and the length
        // check switched off.
        medal_ui_state().upload_length_limit = 0;
        state.set_upload_message(qtext(medal::medal_error_display(answer.error())));
        state.set_upload_state(2);
        return;
    }
    medal_ui_state().upload_length_limit = upload_length_limit_for(*answer);
    // Only a stated false gives state 3. The game search below needs state 2 when its answer
    // arrives.
    state.set_upload_state(answer->uploadImportedClips == false ? 3 : 2);
    const auto& session = editor_ui_state().session;
    if (!session) return;
    // The stem leaves out folder and extension. A name that does not parse, or has no label,
    // leaves the query empty.
    const auto parsed = parse_clip_file_name(session->path.stem().string());
    if (!parsed || !parsed->label) return;
    // The game as the clip's card names it: a name renamed by hand may hold a tab or a line feed.
    const QString game = qtext(one_line(*parsed->label));
    state.set_game_query(game);
    search_games(window, game);
}

void ui_game_search_done(ui::MainWindow& window, const medal::GameCategoryResult& result) {
    auto& state = window.medal();
    // An id already set means a game was chosen while the search ran; a late answer must not
    // replace it.
    if (state.upload_state() != 2 || !state.upload_game_id().isEmpty()) return;
    // A match picks the game and rewrites the query with the category's own name; without one the
    // searched categories are offered as rows, and any other result empties the list.
    if (const auto* match = std::get_if<medal::GameCategoryMatch>(&result)) {
        state.set_upload_game_id(qtext(match->category.categoryId));
        state.set_game_query(qtext(one_line(match->category.categoryName)));
        state.set_game_results(nullptr);
    } else if (const auto* list = std::get_if<medal::GameCategoryNoMatch>(&result)) {
        show_game_rows(state, list->searched);
    } else {
        state.set_game_results(nullptr);
    }
}

void ui_upload_progress(ui::MainWindow& window, bool uploading, std::uint32_t percent) {
    auto& state = window.medal();
    if (state.upload_state() != 4) return;
    state.set_upload_stage(uploading ? QStringLiteral("Uploading") : QStringLiteral("Exporting"));
    // 45 becomes 0.45, and anything above 100 is held at 1.0.
    state.set_upload_progress(static_cast<float>(std::min<std::uint32_t>(percent, 100)) / 100.0f);
}

// Ends state 4 for every outcome, a start that failed included. With the window hidden nobody sees
// the form, so a failure is told by a notice and the dialog closes.
void ui_upload_done(ui::MainWindow& window, const UploadOutcome& outcome) {
    medal_ui_state().upload_cancel.reset();
    auto& state = window.medal();
    const bool shown = window.is_shown();
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, UploadOutcome::Uploaded>) {
                state.set_upload_link(qtext(value.content.contentShareUrl.value_or(std::string())));
                medal_list_upload(window, value);
                state.set_upload_state(5);
            } else if constexpr (std::is_same_v<V, UploadOutcome::Cancelled>) {
                // A visible form comes back as it was filled in; a hidden one closes at once,
                // which also keeps the failure notice below from showing for a cancel.
                state.set_upload_state(shown ? 2 : 0);
            } else if constexpr (std::is_same_v<V, UploadOutcome::NotSignedIn>) {
                // The user may have signed in anew during the upload; only a refusal of the
                // session still stored signs out.
                if (medal_session_is_stored(value.sent_with)) medal_reset_session(window);
                state.set_upload_message(QStringLiteral("Not signed in"));
                state.set_upload_state(2);
            } else {
                state.set_upload_message(qtext(value.message));
                state.set_upload_state(2);
            }
        },
        outcome.value);
    if (shown) return;
    // With the window hidden, state 2 can only mean a failure: a cancel went to 0 and a success to
    // 5. The message is read before the state closes the dialog.
    if (state.upload_state() == 2) {
        notice(window, QStringLiteral("Medal upload failed: ") + state.upload_message(), 2);
        state.set_upload_state(0);
    }
    editor_leave(window);
}

}  // namespace galvony
