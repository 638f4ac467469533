// The editor session: opening a clip on a worker thread, the preview sink, the continuations that bring
// the player's reports to the window, and closing without ever waiting for a player thread.
#include <QPointer>
#include <cmath>
#include <deque>
#include <mutex>

#include "editor_state.h"
#include "galvony/platform/thread_name.h"
#include "ui_thread.h"

namespace galvony {

namespace {

using editor::Duration;

// Recycled pictures kept for the next frame; more would only hold memory.
constexpr std::size_t k_pool_limit = 4;

struct PreviewFrame {
    Duration time{};
    QImage image;  // RGB888
};

// The newest frame not yet taken by the UI; `mutex` guards `frame`.
struct PreviewFrameSlot {
    std::mutex mutex;
    std::optional<PreviewFrame> frame;
};

// Pictures the UI no longer shows; `mutex` guards `images`.
struct FramePool {
    std::mutex mutex;
    std::deque<QImage> images;

    void put(QImage image) {
        if (image.isNull() || image.format() != QImage::Format_RGB888) {
            return;
        }
        std::lock_guard lock(mutex);
        if (images.size() < k_pool_limit) {
            images.push_back(std::move(image));
        }
    }
};

double seconds_of(Duration time) { return std::chrono::duration<double>(time).count(); }

void ui_preview_frame(ui::MainWindow& window, PreviewFrameSlot& slot, FramePool& pool) {
    std::optional<PreviewFrame> frame;
    {
        std::lock_guard lock(slot.mutex);
        frame.swap(slot.frame);
    }
    if (!frame) {
        return;
    }
    auto& props = window.props();
    QImage replaced = props.editor_frame();
    props.set_editor_frame(frame->image);
    // Still shared with the new frame's holder or not: the pool's next user copies before writing.
    pool.put(std::move(replaced));
    if (props.editor_playing()) {
        props.set_editor_position(static_cast<float>(seconds_of(frame->time)));
    }
}

// Comes only while its play stands: a seek or a pause since, or a newer play, has ended it.
void ui_playback_stopped(ui::MainWindow& window, Duration position) {
    window.props().set_editor_playing(false);
    window.props().set_editor_position(static_cast<float>(seconds_of(position)));
}

// Moves waveforms into the rows once both have arrived.
void apply_waveforms(EditorSession& session) {
    if (!session.player || !session.rows) {
        return;
    }
    for (std::size_t i = 0; i < session.waveforms.size() && i < session.rows->size(); ++i) {
        EditorTrackRow row = session.rows->at(i);
        row.waveform = std::move(session.waveforms[i]);
        row.waveform_ready = true;
        session.rows->set_row(i, std::move(row));
    }
    session.waveforms.clear();
}

void ui_waveforms_ready(std::vector<QImage> images) {
    EditorSession* session = editor_session_open();
    if (!session) {
        return;
    }
    session->waveforms = std::move(images);
    apply_waveforms(*session);
}

void ui_editor_failed(ui::MainWindow& window, const QString& text) {
    EditorSession* session = editor_session_open();
    if (!session) {
        return;
    }
    // The preview thread reports an open failure to both the opener and the sink; whichever arrives
    // first, the page ends with the open result's "Could not open clip." text.
    if (!session->player) {
        if (window.props().editor_loading()) {
            session->early_failure = text;
        }
        return;
    }
    window.props().set_editor_title(text);
}

// A player that nobody takes is stopped off the thread that drops it.
struct PlayerHandoff {
    explicit PlayerHandoff(Result<std::unique_ptr<editor::Player>> opened) : result(std::move(opened)) {}
    PlayerHandoff(const PlayerHandoff&) = delete;
    PlayerHandoff& operator=(const PlayerHandoff&) = delete;
    ~PlayerHandoff() {
        if (result) {
            editor::player_release_in_background(std::move(*result));
        }
    }
    Result<std::unique_ptr<editor::Player>> result;
};

void ui_clip_opened(ui::MainWindow& window, PlayerHandoff& handoff) {
    EditorSession* session = editor_session_open();
    if (!session) {
        return;
    }
    auto& props = window.props();
    if (!handoff.result) {
        props.set_editor_loading(false);
        props.set_editor_title(QStringLiteral("Could not open clip.\n") +
                               QString::fromStdString(handoff.result.error().text()));
        return;
    }
    session->player = std::move(*handoff.result);
    const editor::ClipInfo& info = session->player->info;
    session->info = info;
    if (session->rows) {
        session->rows->replace_all(editor_track_rows(info.track_kinds));
    }
    const auto duration = static_cast<float>(seconds_of(info.duration));
    props.set_editor_duration(duration);
    props.set_editor_frame_step(static_cast<float>(seconds_of(editor::media_frame_duration(info))));
    props.set_editor_in(0.0f);
    props.set_editor_out(duration);
    props.set_editor_info(editor_details_text(info));
    props.set_editor_loading(false);
    if (session->early_failure) {
        props.set_editor_title(*session->early_failure);
    }
    apply_waveforms(*session);
}

// Everything it posts acts only while the session stands; a stop report only while its play does.
class PreviewSink final : public editor::FrameSink {
public:
    PreviewSink(WeakWindow window, Errand session, std::shared_ptr<const SessionPlays> plays)
        : window_(std::move(window)),
          slot_(std::make_shared<PreviewFrameSlot>()),
          pool_(std::make_shared<FramePool>()),
          session_(std::move(session)),
          plays_(std::move(plays)) {}

    void present_frame(Duration time, const editor::FrameView& view) override {
        const QSize size(static_cast<int>(view.width), static_cast<int>(view.height));
        QImage image;
        {
            std::lock_guard lock(pool_->mutex);
            if (!pool_->images.empty()) {
                image = std::move(pool_->images.front());
                pool_->images.pop_front();
            }
        }
        if (image.size() != size) {
            image = QImage(size, QImage::Format_RGB888);
        }
        for (std::uint32_t y = 0; y < view.height; ++y) {
            const std::uint8_t* in = view.data + y * view.pitch;
            std::uint8_t* out = image.scanLine(static_cast<int>(y));  // detaches a picture the UI still shows
            for (std::uint32_t x = 0; x < view.width; ++x, in += 4, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        }
        std::optional<PreviewFrame> earlier;
        {
            std::lock_guard lock(slot_->mutex);
            earlier.swap(slot_->frame);
            slot_->frame = PreviewFrame{time, std::move(image)};
        }
        if (earlier) {
            pool_->put(std::move(earlier->image));  // the continuation on its way shows the newest
            return;
        }
        invoke_on_ui_thread(window_, session_, [slot = slot_, pool = pool_](ui::MainWindow& window) {
            ui_preview_frame(window, *slot, *pool);
        });
    }

    void playback_stopped(Duration position, std::uint64_t play) override {
        invoke_on_ui_thread(window_, plays_->find(play),
                            [position](ui::MainWindow& window) { ui_playback_stopped(window, position); });
    }

    void waveforms_ready(const std::vector<editor::PcmTrack>& tracks, Duration duration) override {
        std::vector<QImage> images;
        for (const editor::PcmTrack& track : tracks) {
            images.push_back(waveform_image(track, duration));
        }
        invoke_on_ui_thread(window_, session_, [images = std::move(images)](ui::MainWindow&) mutable {
            ui_waveforms_ready(std::move(images));
        });
    }

    void failed(const std::string& message) override {
        invoke_on_ui_thread(window_, session_, [text = QString::fromStdString(message)](ui::MainWindow& window) {
            ui_editor_failed(window, text);
        });
    }

private:
    WeakWindow window_;
    std::shared_ptr<PreviewFrameSlot> slot_;
    std::shared_ptr<FramePool> pool_;
    Errand session_;
    std::shared_ptr<const SessionPlays> plays_;
};

// The clip carries a who-was-talking record: the overlay shows, and "galvony-talking" prepares its data for as
// long as the session lasts.
void ui_voice_found(ui::MainWindow& window, const std::filesystem::path& path, const Errand& session) {
    window.overlay().set_has_voice(true);
    window.overlay().set_enabled(true);
    // A refused thread leaves the overlay without data; the export then prepares its own.
    static_cast<void>(talking_overlay_start(
        path, session.ended_flag(),
        [weak = WeakWindow(window), session](std::shared_ptr<const editor::TalkingOverlayData> data) {
            invoke_on_ui_thread(weak, session, [data = std::move(data)](ui::MainWindow& target) {
                overlay_set_preview_data(data);
                render_overlay_preview_image(target);
            });
        }));
}

void open_thread(std::filesystem::path path, WeakWindow window, Errand session,
                 std::shared_ptr<const SessionPlays> plays) {
    const auto keep_going = session.keep_going();
    // The record is looked for among the clip's top-level boxes, of which a damaged file may hold millions: here,
    // not on the UI thread, and only while the session lasts.
    if (clip_voice_present(path, keep_going)) {
        invoke_on_ui_thread(window, session,
                            [path, session](ui::MainWindow& target) { ui_voice_found(target, path, session); });
    }
    auto sink = std::make_shared<PreviewSink>(window, session, std::move(plays));
    // A player that arrives for a session gone is stopped by the handoff, wherever it is released.
    auto handoff = std::make_shared<PlayerHandoff>(editor::player_open(path, sink, keep_going));
    invoke_on_ui_thread(window, session, [handoff](ui::MainWindow& target) { ui_clip_opened(target, *handoff); });
}

// Stops the session's player or its open, and drops its rows model once the window no longer shows it.
void end_session(EditorSession& session) {
    session.errand.end();
    session.plays->end();
    editor::player_release_in_background(std::move(session.player));
    if (session.rows) {
        session.rows->deleteLater();
    }
}

}  // namespace

EditorUiState& editor_ui_state() {
    static EditorUiState state;
    return state;
}

EditorSession* editor_session_open() {
    auto& session = editor_ui_state().session;
    return session ? &*session : nullptr;
}

std::optional<std::uint64_t> editor_session_token_open() {
    const auto& session = editor_ui_state().session;
    return session ? std::optional(session->token) : std::nullopt;
}

void editor_open_clip(ui::MainWindow& window, const std::filesystem::path& path, int row) {
    EditorUiState& state = editor_ui_state();
    const std::uint64_t token = state.next_token++;
    auto* rows = new EditorTrackModel(
        {
            {"kind", [](const EditorTrackRow& r) { return QVariant(r.kind); }},
            {"label", [](const EditorTrackRow& r) { return QVariant(r.label); }},
            {"muted", [](const EditorTrackRow& r) { return QVariant(r.muted); }},
            {"volume", [](const EditorTrackRow& r) { return QVariant(r.volume); }},
            {"waveform", [](const EditorTrackRow& r) { return QVariant(r.waveform); }},
            {"waveform_ready", [](const EditorTrackRow& r) { return QVariant(r.waveform_ready); }},
        },
        &window);
    // The track rows write mute and volume back; an export reads them from here.
    rows->set_writer("muted", [](EditorTrackRow& r, const QVariant& value) {
        r.muted = value.toBool();
        return true;
    });
    rows->set_writer("volume", [](EditorTrackRow& r, const QVariant& value) {
        bool ok = false;
        const float volume = value.toFloat(&ok);
        if (!ok || !std::isfinite(volume)) return false;
        r.volume = volume;
        return true;
    });
    const QString title = state.hooks.clip_title_at ? state.hooks.clip_title_at(row) : QString();

    auto& props = window.props();
    props.set_editor_clip_title(title);
    props.set_editor_info(QString());
    props.set_editor_frame(QImage());
    props.set_editor_loading(true);
    props.set_editor_title(QString());
    props.set_editor_position(0.0f);
    props.set_editor_duration(1.0f);
    props.set_editor_in(0.0f);
    props.set_editor_out(1.0f);
    props.set_editor_playing(false);
    props.set_export_dialog_open(false);
    props.set_editor_tracks(rows);
    props.set_view_state(1);

    editor_reset_overlay_state(window);

    const WeakWindow weak(window);
    if (state.session) {
        end_session(*state.session);
    }
    state.session.emplace();
    state.session->path = path;
    state.session->rows = rows;
    state.session->token = token;

    auto started =
        start_detached_thread({}, [path, weak, session = state.session->errand, plays = state.session->plays] {
            open_thread(path, weak, session, plays);
        });
    if (!started) {
        props.set_editor_loading(false);
        props.set_editor_title(QStringLiteral("Could not open clip.\n") +
                               QString::fromStdString(ErrorReport::from_errno(started.error().value()).text()));
    }
}

void editor_stop(ui::MainWindow& window) {
    EditorUiState& state = editor_ui_state();
    std::optional<EditorSession> session;
    session.swap(state.session);
    auto& props = window.props();
    props.set_editor_frame(QImage());
    props.set_editor_tracks(nullptr);
    props.set_editor_playing(false);
    props.set_export_dialog_open(false);
    if (session) {
        end_session(*session);
    }
    editor_reset_overlay_state(window);
    props.set_view_state(0);
}

void editor_close(ui::MainWindow& window) {
    if (window.props().exporting() || window.medal().upload_state() != 0) {
        return;
    }
    editor_stop(window);
    if (editor_ui_state().hooks.library_refresh) {
        editor_ui_state().hooks.library_refresh(window);
    }
}

void editor_leave(ui::MainWindow& window) {
    auto& props = window.props();
    if (props.editor_playing()) {
        EditorUiState& state = editor_ui_state();
        if (state.session && state.session->player) {
            editor::player_pause(*state.session->player);
        }
        props.set_editor_playing(false);
    }
    if (props.view_state() == 1 && !props.exporting() && window.medal().upload_state() != 4) {
        editor_stop(window);
    }
}

}  // namespace galvony
