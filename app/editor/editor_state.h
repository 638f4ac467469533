#pragma once

// The editor's UI-thread state shared by its files: the session cell, the token counter and the
// who's-talking store. Worker threads never touch it; they post continuations that check the token.

#include <QPointer>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "editor.h"
#include "galvony/editor/player.h"
#include "galvony/editor/talking_overlay.h"

namespace galvony {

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
    // Set when the session ends: an open of its clip still under way stops and nobody waits for it.
    std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);
};

// The who's-talking data of the open clip and what the preview last drew from it.
struct WhosTalkingStore {
    std::shared_ptr<const editor::TalkingOverlayData> data;
    std::uint64_t token = 0;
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

// The session when it is open and carries `token`.
EditorSession* editor_session_for(std::uint64_t token);

// Replaces the store's data; nothing empties it.
void overlay_set_preview_data(std::shared_ptr<const editor::TalkingOverlayData> data);

// Who speaks at `time`, one bit per part in order. Parts that always show take no number, so they
// never make a new image by themselves; the 64th numbered part and all later ones share bit 63.
std::uint64_t overlay_speaking_set(const std::vector<editor::OverlayItem>& items, editor::OverlayTime time);

}  // namespace galvony
