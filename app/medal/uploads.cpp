/*
 * Keeps the list of the account's uploads: worker threads fetch pages, thumbnails and deletions,
 * and their results come back to the UI thread, which alone touches the single UploadsListState.
 * What the service listed is kept in entries, and clips uploaded from here wait in recent, shown
 * on top, until the service lists them or they grow too old. The model exists only while the list
 * is shown; the kept data outlives it, so a later showing can often do without a request.
 * medal_uploads_ui_init has to run first, since it supplies the context the rest reads.
 */
#include "uploads.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "day_labels.h"
#include "galvony/medal/credentials.h"
#include "galvony/medal/util.h"
#include "galvony/platform/one_line.h"
#include "library_ui.h"
#include "medal_threads.h"
#include "medal_ui.h"
#include "ui_notice.h"

namespace galvony {
namespace {

using medal::ContentPage;
using medal::MedalContent;
using medal::MedalError;
using medal::MedalSession;

// 15 minutes: how long a clip uploaded here may stay on top without being listed by the service.
// It is applied when a first page arrives.
constexpr std::int64_t k_recent_ms = 900'000;
// 5 minutes: kept entries whose links run out within this time are loaded again instead of shown.
constexpr std::int64_t k_link_margin_ms = 300'000;
// The second pause starts after the first reload is handed over, so the reloads come about 15 s
// and 60 s after the upload.
constexpr auto k_first_reload = std::chrono::seconds(15);
constexpr auto k_second_reload = std::chrono::seconds(45);

// The list's UI-thread record. The threads get copies of what they need, never the record.
struct UploadsListState {
    UploadsContext context;
    std::vector<MedalContent> entries;                          // every upload listed so far, in order
    std::vector<std::pair<MedalContent, std::int64_t>> recent;  // uploaded here, with the time in ms
    // Ids whose deletion is under way; a second request for the same id is refused until the first
    // is answered.
    std::set<std::string> pending_deletions;
    // Counted in the service's items, not in rows: clips that stand only in recent do not move it.
    std::uint64_t next_offset = 0;
    QPointer<UploadListModel> model;  // none until the list is first shown, and after a reset
    // The list as asked for now: a load of its first page, or a showing of what was kept, starts it; a reset
    // ends it. Its pages and thumbnails come only while it stands, and their threads stop when it ends.
    CurrentErrand list;
    // Says that entries may be shown without asking. A new upload clears it, which forces a load
    // at the next showing and holds back load_more until then.
    bool loaded = false;
    bool has_more = false;
    bool loading_more = false;
};

UploadsListState& uploads_state() {
    static UploadsListState state;
    return state;
}

std::vector<UploadListModel::Field> upload_row_fields() {
    return {
        {"duration", [](const MedalUploadRow& row) { return QVariant(row.duration); }},
        {"content_id", [](const MedalUploadRow& row) { return QVariant(row.content_id); }},
        {"privacy", [](const MedalUploadRow& row) { return QVariant(row.privacy); }},
        {"subtitle", [](const MedalUploadRow& row) { return QVariant(row.subtitle); }},
        {"title", [](const MedalUploadRow& row) { return QVariant(row.title); }},
        {"thumbnail", [](const MedalUploadRow& row) { return QVariant(row.thumbnail); }},
        {"has_link", [](const MedalUploadRow& row) { return QVariant(row.has_link); }},
        {"has_thumbnail", [](const MedalUploadRow& row) { return QVariant(row.has_thumbnail); }},
        {"is_public", [](const MedalUploadRow& row) { return QVariant(row.is_public); }},
    };
}

QString text(const std::string& value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

std::int64_t now_ms() {
    // The context may bring its own clock. Either way the value is wall time in ms since 1970,
    // since it is compared with urlsExpireAt.
    const auto& context = uploads_state().context;
    if (context.now_ms) return context.now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void reset_session(ui::MainWindow& window) {
    const auto& context = uploads_state().context;
    if (context.reset_session) {
        context.reset_session(window);
    } else {
        medal_reset_session(window);
    }
}

// The pointer leads into entries or recent, so it is good only until either of them changes; use
// it at once and do not keep it.
const MedalContent* listed(const std::string& content_id) {
    auto& state = uploads_state();
    for (const auto& entry : state.entries) {
        if (entry.contentId == content_id) return &entry;
    }
    for (const auto& [entry, added] : state.recent) {
        if (entry.contentId == content_id) return &entry;
    }
    return nullptr;
}

// The stored sign-in for a request. A missing or unreadable one signs out locally; a keyring that
// cannot be asked is only reported, since it says nothing about the sign-in itself.
std::optional<MedalSession> session_for_request(ui::MainWindow& window,
                                                const std::function<void(const QString&)>& keyring_failed) {
    auto session = medal::cred_load_session(*uploads_state().context.env.secrets);
    if (session && session->has_value()) return std::move(**session);
    // An empty store, a secret that cannot be read and any error other than Storage fall through
    // to the sign-out below.
    if (!session && session.error().is<MedalError::Storage>() && !session.error().unreadable_secret()) {
        keyring_failed(text(medal::medal_error_display(session.error())));
        return std::nullopt;
    }
    reset_session(window);
    return std::nullopt;
}

void start_thread(std::string_view name, std::function<void()> body) {
    // A thread the system refuses leaves the list as it is; the next action tries again.
    static_cast<void>(start_medal_thread(name, std::move(body)));
}

// One thread handles the whole batch, and uploads without a thumbnail address are left out. Each
// picture is decoded there and becomes a QImage only on the UI thread, where medal_thumbnail_apply
// puts it in its row.
void medal_thumbnails_start(ui::MainWindow& window, const Errand& list, const std::vector<MedalContent>& uploads) {
    std::vector<ThumbnailWork> work;
    for (const auto& upload : uploads) {
        if (upload.thumbnail) work.push_back({upload.contentId, *upload.thumbnail});
    }
    if (work.empty()) return;
    const WeakWindow weak(window);
    start_thread(k_thumbs_thread, [env = uploads_state().context.env, work = std::move(work), list, weak] {
        medal_thumbnails_run(
            env, work, *list.ended_flag(), [&weak, &list](const std::string& content_id, DecodedImage image) {
                // Held by a shared pointer, so copying the closure on its way to the UI thread
                // does not copy the pixels.
                auto decoded = std::make_shared<DecodedImage>(std::move(image));
                return invoke_on_ui_thread(weak, list, [content_id, decoded](ui::MainWindow& w) {
                    medal_thumbnail_apply(w, content_id, rgb_image(decoded->rgb, decoded->width, decoded->height));
                });
            });
    });
}

// Clears the kept data only. The model, the errand and loading_more belong to medal_uploads_reset.
void forget_uploads() {
    auto& state = uploads_state();
    state.entries.clear();
    state.recent.clear();
    state.pending_deletions.clear();
    state.next_offset = 0;
    state.loaded = false;
    state.has_more = false;
}

}  // namespace

MedalUploadRow medal_upload_row(const MedalContent& upload, const LocalDateTime& today) {
    // The thumbnail fields keep their defaults here; the picture comes later through
    // medal_thumbnail_apply.
    MedalUploadRow row;
    std::vector<std::string> parts;
    if (const auto time_ms = upload.publishedAt ? upload.publishedAt : upload.created) {
        // Floor division, so times before 1970 fall on the right day.
        const std::int64_t seconds = *time_ms / 1000 - (*time_ms % 1000 < 0 ? 1 : 0);
        // For -1 ms the division gives 0 with remainder -1, so seconds is -1, the last second of
        // 1969 in UTC; -1000 ms has no remainder and gives -1 as well.
        const LocalDateTime date = local_time_of(static_cast<std::time_t>(seconds));
        parts.push_back(day_label(date, today, date_month_day_year(date)));
    }
    if (upload.views) parts.push_back(*upload.views == 1 ? "1 view" : std::to_string(*upload.views) + " views");
    std::string subtitle;
    // The separator goes only between parts: a row with no date reads "1 view", and one with
    // neither date nor views has an empty subtitle.
    for (const auto& part : parts) subtitle += (subtitle.empty() ? "" : " \u00b7 ") + part;
    row.subtitle = text(subtitle);
    // std::clamp would let a NaN through to the rounding, so a length that is not finite leaves
    // the duration empty. Of the rest, -3 becomes 0 and 59.6 becomes 60 seconds.
    if (upload.videoLengthSeconds && std::isfinite(*upload.videoLengthSeconds)) {
        // Clamped before rounding: a length no clip has must not overflow the conversion.
        const double seconds = std::clamp(*upload.videoLengthSeconds, 0.0, 1e12);
        row.duration = text(minutes_seconds(static_cast<std::uint64_t>(std::llround(seconds))));
    }
    // Indexed by the service's privacy code, the same numbering upload_privacy_code produces. A
    // higher code gets an empty label instead of a read past the table.
    static const char* const k_privacy[] = {"Public", "Unlisted", "Private"};
    row.privacy = upload.privacy <= 2 ? k_privacy[upload.privacy] : "";
    row.is_public = upload.privacy == 0;
    row.title = upload.contentTitle.empty() ? QStringLiteral("Untitled") : text(one_line(upload.contentTitle));
    row.content_id = text(upload.contentId);
    row.has_link = upload.contentShareUrl.has_value();
    return row;
}

MedalUploadRow medal_upload_row(const MedalContent& upload) { return medal_upload_row(upload, LocalDateTime::now()); }

void medal_uploads_ui_init(ui::MainWindow& window, UploadsContext context) {
    auto& state = uploads_state();
    // The record starts over before it takes the context, so nothing kept earlier is left when the
    // callbacks below are first used.
    state = UploadsListState{};
    state.context = std::move(context);
    const WeakWindow weak(window);
    auto& callbacks = window.medal().callbacks;
    callbacks.refresh_uploads.install(weak_ui_closure(weak, medal_uploads_refresh));
    callbacks.reset_uploads.install(weak_ui_closure(weak, medal_uploads_reset));
    callbacks.load_uploads.install(weak_ui_closure(weak, medal_uploads_load));
    callbacks.load_more_uploads.install(weak_ui_closure(weak, medal_uploads_load_more));
    callbacks.open_link.install(weak_ui_text_closure(weak, open_upload_link));
    callbacks.copy_link.install(weak_ui_text_closure(weak, copy_upload_link));
    callbacks.delete_upload.install(weak_ui_text_closure(weak, medal_upload_delete));
    // Whatever path the sign-out takes, one account's uploads must never show for the next.
    ui::MedalState* medal = &window.medal();
    // Only the kept data goes here; the rows on display are removed by medal_uploads_reset.
    QObject::connect(medal, &ui::MedalState::state_changed, medal, [medal] {
        if (medal->state() == 0) forget_uploads();
    });
}

// Returns at once while a model exists, so it can be called again whenever the list may have
// become visible. Otherwise it makes the model and fills it from the kept data, or by a load if
// that data is stale.
void medal_uploads_refresh(ui::MainWindow& window) {
    auto& state = uploads_state();
    if (state.model) return;
    auto* model = new UploadListModel(upload_row_fields(), &window.medal());
    // Rows are looked up by content id from here on, which is how pictures, deletions and reloads
    // find theirs.
    model->index_by([](const MedalUploadRow& row) { return row.content_id; });
    auto& medal = window.medal();
    medal.set_uploads(model);
    medal.set_uploads_loading_more(false);
    medal.set_uploads_has_more(false);

    // Stored before the load below, which does nothing without a model.
    state.model = model;
    state.loading_more = false;
    const std::int64_t now = now_ms();
    // With the 5 minute margin, a link that runs out in 4 minutes causes a load and one with 6
    // minutes left does not. Entries without an expiry never do.
    const bool expiring = std::any_of(state.entries.begin(), state.entries.end(), [now](const MedalContent& entry) {
        return entry.urlsExpireAt && *entry.urlsExpireAt <= now + k_link_margin_ms;
    });
    if (!state.loaded || expiring) {
        medal_uploads_load(window);
        return;
    }
    // Clips uploaded here that the service did not list yet stay on top, as after a load.
    std::vector<MedalContent> cached;
    for (const auto& [upload, added] : state.recent) cached.push_back(upload);
    cached.insert(cached.end(), state.entries.begin(), state.entries.end());
    std::vector<MedalUploadRow> rows;
    for (const auto& entry : cached) rows.push_back(medal_upload_row(entry));
    model->replace_all(std::move(rows));
    medal.set_uploads_has_more(state.has_more);
    // The status is 0 while a load runs with no rows to show, 1 when the list can be shown, and 2
    // when a load failed and there are no rows.
    medal.set_uploads_status(1);
    // The rows were built anew and hold no pictures, so all of them are fetched, under a new
    // errand because the reset ended the last one.
    medal_thumbnails_start(window, state.list.start(), cached);
}

// Takes the list off display but keeps entries and recent, from which medal_uploads_refresh can
// fill the next model.
void medal_uploads_reset(ui::MainWindow& window) {
    auto& state = uploads_state();
    state.loading_more = false;
    state.list.end();
    // The record lets go of the model first, so anything called while the window changes already
    // finds no list.
    QPointer<UploadListModel> model = std::exchange(state.model, nullptr);
    if (!model) return;
    model->replace_all({});
    window.medal().set_uploads(nullptr);
    window.medal().set_uploads_loading_more(false);
    // Deleted only once control is back in the event loop, after the window has been given null in
    // its place.
    model->deleteLater();
}

// For a change of account: both the kept data and the rows go, so the next showing has to load.
void medal_uploads_session_reset(ui::MainWindow& window) {
    forget_uploads();
    medal_uploads_reset(window);
}

void medal_uploads_load(ui::MainWindow& window) {
    auto& state = uploads_state();
    if (!state.model) return;
    auto& medal = window.medal();
    const auto session = session_for_request(window, [&](const QString& error) {
        medal.set_uploads_error(error);
        // Rows already on display stay; the error takes their place only when there are none.
        if (state.model && state.model->size() == 0) medal.set_uploads_status(2);
    });
    // The model is tested again because the sign-out inside session_for_request may have taken the
    // list away.
    if (!session || !state.model) return;
    // A new errand replaces the old one, so pages and pictures still on their way for the earlier
    // list are dropped.
    const Errand list = state.list.start();
    // A next page under the old errand will never arrive to clear this flag, and with the flag
    // left set load_more would refuse from then on.
    state.loading_more = false;
    medal.set_uploads_loading_more(false);
    medal.set_uploads_error(QString());
    if (state.model->size() == 0) medal.set_uploads_status(0);
    const WeakWindow weak(window);
    start_thread(k_medal_thread, [env = state.context.env, session = *session, list, weak] {
        // The request runs on the worker, from offset 0. The result is held by a shared pointer so
        // the closure can carry it to ui_uploads_loaded on the UI thread.
        auto page = std::make_shared<medal::MedalResult<ContentPage>>(
            medal_load_uploads_run(env, session, 0, list.ended_flag().get()));
        invoke_on_ui_thread(weak, list, [page](ui::MainWindow& w) { ui_uploads_loaded(w, *page); });
    });
}

void medal_uploads_load_more(ui::MainWindow& window) {
    auto& state = uploads_state();
    if (state.loading_more || !state.has_more || !state.loaded || !state.model) return;
    // Set before the session is looked up, so a second call in the meantime is turned away. Every
    // way out before the thread starts has to clear it again.
    state.loading_more = true;
    const auto session = session_for_request(window, [&](const QString& error) {
        state.loading_more = false;
        ui_notice_now(window, error, 2);
    });
    if (!session) {
        state.loading_more = false;
        return;
    }
    window.medal().set_uploads_loading_more(true);
    const WeakWindow weak(window);
    // Joins the errand of the list on display instead of starting one: a reset or a reload then
    // drops this page, while the thumbnails under way go on.
    start_thread(k_medal_thread, [env = state.context.env, session = *session, offset = state.next_offset,
                                  list = state.list.get(), weak] {
        auto page = std::make_shared<medal::MedalResult<ContentPage>>(
            medal_load_uploads_run(env, session, offset, list.ended_flag().get()));
        invoke_on_ui_thread(weak, list, [page](ui::MainWindow& w) { ui_more_uploads_loaded(w, *page); });
    });
}

void medal_upload_delete(ui::MainWindow& window, const QString& content_id) {
    auto& state = uploads_state();
    const std::string id = content_id.toStdString();
    // The insert doubles as the guard: a second Delete for an id still waiting fails it and
    // returns. An id that is not listed is ignored.
    if (!listed(id) || !state.pending_deletions.insert(id).second) return;
    const auto session = session_for_request(
        window, [&](const QString& error) { ui_notice_now(window, QStringLiteral("Could not delete: ") + error, 2); });
    if (!session) {
        // Nothing was asked of the service: a later Delete may try again.
        state.pending_deletions.erase(id);
        return;
    }
    const WeakWindow weak(window);
    // The user's own deletion, whose outcome is told whatever they did since; a refusal signs out only the
    // session it went out with.
    start_thread(k_medal_thread, [env = state.context.env, session = *session, id, weak] {
        const auto outcome = medal_delete_upload_run(env, session, id);
        invoke_on_ui_thread(weak,
                            [id, session, outcome](ui::MainWindow& w) { ui_upload_deleted(w, id, session, outcome); });
    });
}

void open_upload_link(ui::MainWindow&, const QString& content_id) {
    // An id that is no longer listed gives null, and then nothing is opened.
    const MedalContent* upload = listed(content_id.toStdString());
    if (upload && upload->contentShareUrl) medal::open_url(*upload->contentShareUrl, uploads_state().context.env.shell);
}

void copy_upload_link(ui::MainWindow& window, const QString& content_id) {
    const MedalContent* upload = listed(content_id.toStdString());
    if (!upload || !upload->contentShareUrl) return;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text(*upload->contentShareUrl));
    ui_notice_now(window, QStringLiteral("Link copied"), 0);
}

void medal_uploads_refresh_if_visible(ui::MainWindow& window) {
    // While the list is already on display the call changes nothing, since medal_uploads_refresh
    // returns when it finds a model.
    if (window.is_shown() && window.props().view_state() == 0 && window.medal().state() == 3) {
        medal_uploads_refresh(window);
    }
}

// Shows a fresh upload at once without waiting for the service to list it, then reloads twice from
// a thread of its own so the service's entry can take its place.
void medal_uploads_refresh_later(ui::MainWindow& window, const MedalContent& upload) {
    auto& state = uploads_state();
    // Also matters when no list is shown: the next showing then asks the service instead of using
    // the kept entries.
    state.loaded = false;
    // The same clip reported twice stays once, with the newer time.
    std::erase_if(state.recent, [&](const auto& recent) { return recent.first.contentId == upload.contentId; });
    state.recent.emplace_back(upload, now_ms());
    if (state.model) {
        // A reload may have brought the row already; a second one with the same id would break the
        // lookup by id.
        if (!state.model->find(text(upload.contentId))) state.model->insert_row(0, medal_upload_row(upload));
        window.medal().set_uploads_status(1);
    }
    // The pause can be supplied by the context; otherwise the environment's clock sleeps. Both run
    // on the worker, never on the UI thread.
    std::function<void(std::chrono::nanoseconds)> sleep = state.context.sleep;
    if (!sleep) sleep = [clock = state.context.env.clock](std::chrono::nanoseconds pause) { clock->sleep_for(pause); };
    const WeakWindow weak(window);
    // It asks for nothing the user can leave: each time, the list shown then loads again, if one is shown.
    start_thread("galvony-uploads", [sleep, weak] {
        auto reload = [weak] {
            // Whether a list is shown is asked here, on the UI thread and after the pause, because
            // it may have been closed or opened meanwhile.
            return invoke_on_ui_thread(weak, [](ui::MainWindow& w) {
                if (uploads_state().model) medal_uploads_load(w);
            });
        };
        sleep(k_first_reload);
        // When the call could not be handed over, the thread ends without the second pause.
        if (!reload()) return;
        sleep(k_second_reload);
        reload();
    });
}

// Replaces the whole list with the service's first page, the clips it has not listed yet on top.
// Pages fetched earlier by load_more leave the display too, and paging starts again behind this
// page.
void ui_uploads_loaded(ui::MainWindow& window, const medal::MedalResult<ContentPage>& page) {
    auto& state = uploads_state();
    if (!state.model) return;
    UploadListModel& model = *state.model;
    auto& medal = window.medal();
    if (!page) {
        if (page.error().is<MedalError::NotSignedIn>()) return reset_session(window);
        const QString error = text(medal::medal_error_display(page.error()));
        medal.set_uploads_error(error);
        // Rows from before stay usable after a failed reload, so the error is then told by a
        // notice; without rows it fills the list's place.
        medal.set_uploads_status(model.size() == 0 ? 2 : 1);
        if (model.size() != 0) ui_notice_now(window, error, 2);
        return;
    }
    const std::int64_t now = now_ms();
    // Done before the rows are built: a clip both in recent and on the page would otherwise show
    // twice. One uploaded 16 minutes ago, at 960,000 ms, is dropped even if the page does not have
    // it.
    std::erase_if(state.recent, [&](const auto& recent) {
        return now - recent.second > k_recent_ms ||
               std::any_of(page->items.begin(), page->items.end(),
                           [&](const MedalContent& item) { return item.contentId == recent.first.contentId; });
    });
    std::vector<MedalContent> shown;
    for (const auto& [upload, added] : state.recent) shown.push_back(upload);
    shown.insert(shown.end(), page->items.begin(), page->items.end());

    std::vector<MedalUploadRow> rows;
    for (const auto& upload : shown) {
        // The old rows are read while the model still has them; replace_all below discards them.
        MedalUploadRow row = medal_upload_row(upload);
        // A reload keeps the pictures it already has.
        if (const auto old = model.find(row.content_id); old && model.at(*old).has_thumbnail) {
            row.thumbnail = model.at(*old).thumbnail;
            row.has_thumbnail = true;
        }
        rows.push_back(std::move(row));
    }
    model.replace_all(std::move(rows));
    // Holds the page's items only. The clips on top stay in recent, so they do not count towards
    // the offset.
    state.entries = page->items;
    state.next_offset = page->count;
    state.has_more = page->has_more;
    state.loaded = true;
    medal.set_uploads_has_more(state.has_more);
    medal.set_uploads_status(1);
    // Uses the errand this load started, and covers every upload shown, including those that kept
    // a picture.
    medal_thumbnails_start(window, state.list.get(), shown);
}

void ui_more_uploads_loaded(ui::MainWindow& window, const medal::MedalResult<ContentPage>& page) {
    auto& state = uploads_state();
    if (!state.model) return;
    // Cleared before the outcome is looked at, so a failed page can be asked for again.
    state.loading_more = false;
    window.medal().set_uploads_loading_more(false);
    if (!page) {
        if (page.error().is<MedalError::NotSignedIn>()) return reset_session(window);
        ui_notice_now(window, text(medal::medal_error_display(page.error())), 2);
        return;
    }
    std::vector<MedalContent> added;
    for (const auto& item : page->items) {
        // The service's list may have shifted under us: what is shown already stays once.
        if (listed(item.contentId) || state.model->find(text(item.contentId))) continue;
        state.entries.push_back(item);
        state.model->append_row(medal_upload_row(item));
        added.push_back(item);
    }
    // Moves by what the service counted, skipped items included: from offset 20, a page of 20 with
    // 2 already shown adds 18 rows and leads to offset 40.
    state.next_offset += page->count;
    // An empty page ends the paging even if it claims more, since the next request would repeat
    // the same offset.
    state.has_more = page->count > 0 && page->has_more;
    window.medal().set_uploads_has_more(state.has_more);
    // Only the rows added now need pictures; those of the earlier rows were asked for with their
    // own page.
    medal_thumbnails_start(window, state.list.get(), added);
}

void ui_upload_deleted(ui::MainWindow& window, const std::string& content_id, const MedalSession& asked_with,
                       const medal::MedalResult<void>& outcome) {
    auto& state = uploads_state();
    // Cleared for every outcome, so a failed deletion can be tried again.
    state.pending_deletions.erase(content_id);
    if (!outcome) {
        if (outcome.error().is<MedalError::NotSignedIn>()) {
            // The user may have signed out, or in as someone else, since: the refusal was of a session gone.
            if (MedalAccount{asked_with, state.context.env.secrets}.current()) reset_session(window);
            return;
        }
        ui_notice_now(window, QStringLiteral("Could not delete: ") + text(medal::medal_error_display(outcome.error())),
                      2);
        return;
    }
    // The service's later items move up by one: with 40 counted, the next page now starts at 39,
    // and asking from 40 would skip an upload. A clip that stood only in recent removes nothing
    // here and leaves the offset alone.
    const auto removed = std::erase_if(state.entries, [&](const MedalContent& e) { return e.contentId == content_id; });
    // Only an upload the service had counted moves the next page's offset.
    if (removed > 0 && state.next_offset > 0) state.next_offset -= 1;
    std::erase_if(state.recent, [&](const auto& recent) { return recent.first.contentId == content_id; });
    if (state.model) {
        // The row is looked up now, since a reload or a reset may have moved or removed it while
        // the request ran.
        if (const auto row = state.model->find(text(content_id))) state.model->remove_row(*row);
    }
    ui_notice_now(window, QStringLiteral("Deleted"), 0);
}

// Finds the row by content id, because rows may have moved since the picture was asked for. A
// picture that failed to decode, or whose row is gone, is ignored.
void medal_thumbnail_apply(ui::MainWindow&, const std::string& content_id, const QImage& image) {
    auto& state = uploads_state();
    if (!state.model || image.isNull()) return;
    const auto row = state.model->find(text(content_id));
    if (!row) return;
    // The row is copied, changed and put back whole through set_row, so the change passes through
    // the model.
    MedalUploadRow updated = state.model->at(*row);
    updated.thumbnail = image;
    updated.has_thumbnail = true;
    state.model->set_row(*row, std::move(updated));
}

}  // namespace galvony
