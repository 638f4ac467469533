#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include "galvony/editor/audio.h"
#include "galvony/editor/channel.h"
#include "galvony/editor/frame_sink.h"
#include "galvony/editor/media.h"
#include "galvony/platform/error.h"

namespace galvony::editor {

struct PlayerSeek {
    Duration position{};
};
struct PlayerPlay {
    Duration from{};
    Duration to{};
    // The caller's name for this play; its stop report carries it back.
    std::uint64_t play = 0;
};
struct PlayerPause {};
// Stop playing and show the frame at a position; play a range; stop playing.
using PlayerCommand = std::variant<PlayerSeek, PlayerPlay, PlayerPause>;

// The editor's handle on an open clip. Dropping it closes the command channel and waits for the preview
// thread, which ends at its next wait: drop it off the UI thread (player_release_in_background).
class Player {
public:
    Player() = default;
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    Sender<PlayerCommand> commands;
    ClipInfo info;
    std::shared_ptr<TrackGains> gains;
    // The clip's sound once decoded, for playback and for whoever else reads it (an export): held once.
    std::shared_ptr<DecodedAudio> sound;
    std::thread preview_thread;
};

// Opens the clip on a new "galvony-preview" thread and waits until it is open or has failed; the first
// frame (position 0) is presented after this returns. Call it off the UI thread. `keep_going`, when given, is
// asked on the preview thread while the clip opens, as media_open_clip asks it: its false ends the opening
// with "opening stopped".
Result<std::unique_ptr<Player>> player_open(const std::filesystem::path& path, std::shared_ptr<FrameSink> sink,
                                            std::function<bool()> keep_going = {});

// A closed channel is ignored.
void player_seek(Player& player, Duration position);
void player_pause(Player& player);
void player_play(Player& player, Duration from, Duration to, std::uint64_t play = 0);

// Drops the player on a worker thread so the caller never waits for the player's threads.
void player_release_in_background(std::unique_ptr<Player> player);

}  // namespace galvony::editor
