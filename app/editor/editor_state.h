#pragma once

// The editor's UI-thread state shared by its files: the session cell, the token counter and the
// who's-talking store. Worker threads never touch it; what they post carries the session's errand, or the
// play's, and acts only while that stands.

#include <QPointer>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "editor.h"
#include "errand.h"
#include "galvony/editor/player.h"
#include "galvony/editor/talking_overlay.h"

namespace galvony {

// The plays of one session. Each play is an errand of its own, which a pause, a seek, the end of its range or
// the end of the session ends; the player knows a play only by its number, which its stop report carries
// back, so the preview sink looks the errand up by that number.
class SessionPlays {
public:
    // UI thread: a new play, ending the one before; its number is for the player.
    std::uint64_t start() {
        std::lock_guard lock(mutex_);
        current_ = {++number_, errands_.start()};
        return number_;
    }
    // UI thread: no play is under way any more.
    void end() {
        std::lock_guard lock(mutex_);
        errands_.end();
    }
    // Any thread: the play of that number; none once a newer one has started.
    Errand find(std::uint64_t number) const {
        std::lock_guard lock(mutex_);
        return current_.first == number ? current_.second : Errand();
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::uint64_t number_ = 0;
    CurrentErrand errands_;
    std::pair<std::uint64_t, Errand> current_;
};

struct EditorSession {
    std::unique_ptr<editor::Player> player;  // none while opening, or when opening failed
    std::filesystem::path path;
    std::optional<editor::ClipInfo> info;
    std::vector<QImage> waveforms;  // arrived before the player
    // A failure reported before the open result: shown once the clip has opened; an open error has
    // the fuller text of its own.
    std::optional<QString> early_failure;
    std::shared_ptr<std::atomic<bool>> export_cancel;
    std::optional<std::filesystem::path> export_output;
    QPointer<EditorTrackModel> rows;
    std::uint64_t token = 0;
    // Stands while the session is open. What its workers post acts only while it stands, and they stop when it
    // ends: an open of its clip still under way, the who's-talking data still being prepared.
    Errand errand = Errand::start();
    // Shared with the preview sink.
    std::shared_ptr<SessionPlays> plays = std::make_shared<SessionPlays>();
};

// The who's-talking data of the open clip and what the preview last drew from it.
struct WhosTalkingStore {
    std::shared_ptr<const editor::TalkingOverlayData> data;
    std::optional<editor::TalkingDrawing> drawing;  // drawn again after a reset
    std::optional<std::uint64_t> active_bits;
    std::vector<std::uint8_t> pixels;  // the last composite, RGBA premultiplied
};

struct EditorUiState {
    std::optional<EditorSession> session;
    std::uint64_t next_token = 0;
    WhosTalkingStore store;
    EditorUiHooks hooks;
};

// The one instance; UI thread only.
EditorUiState& editor_ui_state();

// The open session; none while no clip is open.
EditorSession* editor_session_open();

// Replaces the store's data; nothing empties it.
void overlay_set_preview_data(std::shared_ptr<const editor::TalkingOverlayData> data);

// Who speaks at `time`, one bit per part in order. Parts that always show take no number, so they
// never make a new image by themselves; the 64th numbered part and all later ones share bit 63.
std::uint64_t overlay_speaking_set(const std::vector<editor::OverlayItem>& items, editor::OverlayTime time);

}  // namespace galvony
