#include "galvony/editor/player.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

#include "galvony/platform/thread_name.h"

namespace galvony::editor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Targets up to this far ahead are reached by decoding on, without a seek.
constexpr Duration k_forward_reach = 1s;
// While decoding towards a target the channel is looked at every this many frames.
constexpr int k_drain_every = 8;
// A position that comes back from the page as float seconds may miss a frame's time by this much.
constexpr Duration k_position_slack = 1ms;

struct PlayerMedia {
    ClipInfo info;
    ClipReader reader;
    std::optional<MediaSample> pending;  // read ahead but not shown
    std::optional<MediaSample> current;  // the frame on screen, or skipped while playing
    std::optional<Duration> on_screen;   // the time of the frame last presented
    // The time of the clip's first picture, which is also the frame due at every position before it.
    std::optional<Duration> first_picture;
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
};

Result<PlayerMedia> player_media_open(const std::filesystem::path& path, const std::function<bool()>& keep_going) {
    auto reader = media_open_clip(path, keep_going);
    if (!reader) {
        return std::move(reader.error());
    }
    auto info = media_duration(path, *reader);
    if (!info) {
        return std::move(info.error());
    }
    PlayerMedia media;
    media.info = std::move(*info);
    media.out_width = media.info.width & ~1u;
    const std::uint64_t scaled =
        std::uint64_t{media.out_width} * media.info.height / std::max<std::uint32_t>(media.info.width, 1);
    media.out_height = std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled) & ~1u, 2);
    const std::uint32_t video[] = {reader->video_stream};
    if (auto selected = media_select_streams(*reader, video); !selected) {
        return std::move(selected.error());
    }
    auto output = media_set_video_output(
        *reader, media_video_output_type(VideoSubtype::rgb32, media.out_width, media.out_height));
    if (!output) {
        return std::move(output.error());
    }
    media.reader = std::move(*reader);
    return media;
}

class PreviewLoop {
public:
    PreviewLoop(PlayerMedia& media, const std::filesystem::path& path, std::shared_ptr<Channel<PlayerCommand>> commands,
                std::shared_ptr<FrameSink> sink, std::shared_ptr<TrackGains> gains, std::shared_ptr<DecodedAudio> sound)
        : media_(media),
          path_(path),
          commands_(std::move(commands)),
          sink_(std::move(sink)),
          gains_(std::move(gains)),
          sound_(std::move(sound)) {}

    Result<void> run();

private:
    Result<void> present(const MediaSample& frame) {
        auto shown = with_locked_frame(frame, media_.out_width, media_.out_height,
                                       [&](const FrameView& view) { sink_->present_frame(frame.time, view); });
        if (!shown) {
            return shown;
        }
        media_.on_screen = frame.time;
        return {};
    }

    // True when the current frame is the one due at `position`, or leads up to it by decoding on.
    bool current_reaches(Duration position) const {
        return media_.current &&
               (media_.current->time <= position + k_position_slack || media_.current->time == media_.first_picture);
    }

    // True when the frame on screen is the one due at `position`: no frame after it has come by then. With
    // none read ahead, the next one is read to tell (the first picture, read alone, leaves none behind it).
    Result<bool> showing_due_frame(Duration position) {
        if (!current_reaches(position) || media_.on_screen != media_.current->time) {
            return false;
        }
        if (media_.current->time > position + k_position_slack) {
            return true;  // the first picture, due from the start of the clip
        }
        if (!media_.pending) {
            auto next = next_frame();
            if (!next) {
                return std::move(next.error());
            }
            media_.pending = std::move(*next);  // none at the end of the stream: the last frame stays due
        }
        return !media_.pending || media_.pending->time > position + k_position_slack;
    }

    // The next frame: the read-ahead one first; none at the end of the stream.
    Result<std::optional<MediaSample>> next_frame() {
        if (media_.pending) {
            std::optional<MediaSample> frame = std::move(media_.pending);
            media_.pending.reset();
            return frame;
        }
        auto read = media_read_sample(media_.reader, k_first_video_stream);
        if (!read) {
            return std::move(read.error());
        }
        if (std::holds_alternative<EndOfStream>(*read)) {
            return std::optional<MediaSample>();
        }
        return std::optional<MediaSample>(std::get<MediaSample>(std::move(*read)));
    }

    Result<void> show_frame(Duration target);
    Result<void> handle(PlayerCommand command);
    void end_range();

    PlayerMedia& media_;
    const std::filesystem::path& path_;
    std::shared_ptr<Channel<PlayerCommand>> commands_;
    std::shared_ptr<FrameSink> sink_;
    std::shared_ptr<TrackGains> gains_;
    std::shared_ptr<DecodedAudio> sound_;
    std::deque<PlayerCommand> deferred_;
    std::optional<AudioOut> audio_;

    bool playing_ = false;
    Duration to_{};
    Duration start_{};
    std::uint64_t play_ = 0;
    Clock::time_point t0_{};
};

// Shows the frame due at `target`: the last one whose time has come, or the first of the clip before that.
Result<void> PreviewLoop::show_frame(Duration target) {
    for (;;) {
        // Seeking costs the decoder all it has under way: the pictures after it would then come late.
        const bool reachable = current_reaches(target) && target < media_.current->time + k_forward_reach;
        bool from_start = false;
        if (!reachable) {
            media_.pending.reset();
            media_.current.reset();
            if (auto sought = media_seek(media_.reader, target); !sought) {
                return sought;
            }
            from_start = target <= k_position_slack;
        }
        bool retarget = false;
        for (int counter = 1;; ++counter) {
            auto frame = next_frame();
            if (!frame) {
                return std::move(frame.error());
            }
            if (!*frame) {
                break;
            }
            if (std::exchange(from_start, false)) {
                media_.first_picture = (*frame)->time;
            }
            if ((*frame)->time > target + k_position_slack) {
                if (media_.current) {
                    media_.pending = std::move(*frame);
                } else {
                    media_.current = std::move(*frame);
                }
                break;
            }
            media_.current = std::move(*frame);
            if (counter % k_drain_every == 0) {
                PlayerCommand command;
                for (;;) {
                    const Received got = commands_->try_receive(command);
                    if (got == Received::closed) {
                        return {};
                    }
                    if (got == Received::empty) {
                        break;
                    }
                    if (const auto* seek = std::get_if<PlayerSeek>(&command)) {
                        target = seek->position;
                        retarget = true;
                    } else {
                        deferred_.push_back(std::move(command));
                    }
                }
                if (retarget) {
                    break;
                }
            }
        }
        if (retarget) {
            continue;
        }
        if (media_.current) {
            return present(*media_.current);
        }
        return {};
    }
}

void PreviewLoop::end_range() {
    audio_->stop();
    playing_ = false;
    sink_->playback_stopped(std::min(media_.info.duration, to_), play_);
}

Result<void> PreviewLoop::handle(PlayerCommand command) {
    playing_ = false;
    if (const auto* seek = std::get_if<PlayerSeek>(&command)) {
        return show_frame(seek->position);
    }
    if (const auto* play = std::get_if<PlayerPlay>(&command)) {
        // The frame due at the start is on screen when the sound starts; the rest follow their own times.
        auto due = showing_due_frame(play->from);
        if (!due) {
            return std::move(due.error());
        }
        if (!*due) {
            if (auto shown = show_frame(play->from); !shown) {
                return shown;
            }
        }
        start_ = play->from;
        to_ = play->to;
        play_ = play->play;
        audio_->play(start_, to_);
        t0_ = Clock::now();
        playing_ = true;
    }
    return {};
}

Result<void> PreviewLoop::run() {
    try {
        std::thread([path = path_, duration = media_.info.duration, sink = sink_, decoded = sound_,
                     commands = commands_] {
            set_current_thread_name("galvony-audio-decode");
            // A long clip's sound takes many seconds to decode; once the player is dropped (which closes its
            // command channel) nobody will play it, so the work and its memory stop there.
            audio_decode_thread(path, duration, sink, decoded, [&commands] { return !commands->closed(); });
        }).detach();
    } catch (const std::system_error& error) {
        sound_->abandon();
        return ErrorReport(error.what()).context("cannot start the audio decoder");
    }
    audio_.emplace(sound_, gains_);

    if (auto shown = show_frame(Duration(0)); !shown) {
        return shown;
    }
    const Duration frame = media_frame_duration(media_.info);
    const Duration late = 2 * frame;
    PlayerCommand command;
    for (;;) {
        if (!playing_) {
            if (!deferred_.empty()) {
                command = std::move(deferred_.front());
                deferred_.pop_front();
            } else if (commands_->receive(command) == Received::closed) {
                return {};
            }
            if (auto handled = handle(std::move(command)); !handled) {
                return handled;
            }
            continue;
        }
        if (!deferred_.empty()) {
            command = std::move(deferred_.front());
            deferred_.pop_front();
            audio_->stop();
            if (auto handled = handle(std::move(command)); !handled) {
                return handled;
            }
            continue;
        }
        auto next = next_frame();
        if (!next) {
            return std::move(next.error());
        }
        if (!*next || (*next)->time >= to_) {
            if (*next) {
                media_.pending = std::move(**next);  // the next range may start with it
            }
            end_range();
            continue;
        }
        MediaSample& sample = **next;
        const auto due = t0_ + std::chrono::duration_cast<Clock::duration>(std::max(sample.time - start_, Duration(0)));
        if (Clock::now() < due) {
            const Received got = commands_->receive_until(command, due);
            if (got == Received::closed) {
                return {};
            }
            if (got == Received::item) {
                media_.pending = std::move(sample);
                deferred_.push_back(std::move(command));
                continue;
            }
        }
        if (Clock::now() - due <= late) {
            if (auto shown = present(sample); !shown) {
                return shown;
            }
        }  // else too late to be worth showing
        media_.current = std::move(sample);
    }
}

void player_thread(const std::filesystem::path& path, std::shared_ptr<Channel<PlayerCommand>> commands,
                   Sender<Result<ClipInfo>> startup, std::shared_ptr<FrameSink> sink, std::shared_ptr<TrackGains> gains,
                   std::shared_ptr<DecodedAudio> sound, const std::function<bool()>& keep_going) {
    auto media = player_media_open(path, keep_going);
    if (!media) {
        sound->abandon();
        const std::string text = media.error().text();
        startup.send(ErrorReport(text));
        startup.reset();
        sink->failed(text);
        return;
    }
    startup.send(media->info);
    startup.reset();
    auto ended = PreviewLoop(*media, path, std::move(commands), sink, std::move(gains), std::move(sound)).run();
    if (!ended) {
        sink->failed(ended.error().text());
    }
}

}  // namespace

Player::~Player() {
    commands.reset();
    if (preview_thread.joinable()) {
        preview_thread.join();
    }
}

Result<std::unique_ptr<Player>> player_open(const std::filesystem::path& path, std::shared_ptr<FrameSink> sink,
                                            std::function<bool()> keep_going) {
    auto player = std::make_unique<Player>();
    player->gains = std::make_shared<TrackGains>();
    player->sound = std::make_shared<DecodedAudio>();
    auto commands = std::make_shared<Channel<PlayerCommand>>();
    player->commands = Sender<PlayerCommand>(commands);
    auto startup = std::make_shared<Channel<Result<ClipInfo>>>();
    try {
        player->preview_thread =
            std::thread([path, commands, startup_sender = Sender<Result<ClipInfo>>(startup), sink = std::move(sink),
                         gains = player->gains, sound = player->sound, keep_going = std::move(keep_going)]() mutable {
                set_current_thread_name("galvony-preview");
                player_thread(path, std::move(commands), std::move(startup_sender), std::move(sink), std::move(gains),
                              std::move(sound), keep_going);
            });
    } catch (const std::system_error& error) {
        return ErrorReport::from_errno(error.code().value()).context("cannot start the preview thread");
    }
    Result<ClipInfo> reply = ErrorReport("preview thread exited");
    if (startup->receive(reply) != Received::item || !reply) {
        // The thread finishes on its own; nobody waits for it.
        player->preview_thread.detach();
        return reply ? ErrorReport("preview thread exited") : std::move(reply.error());
    }
    player->info = std::move(*reply);
    return player;
}

void player_seek(Player& player, Duration position) { player.commands.send(PlayerSeek{position}); }

void player_pause(Player& player) { player.commands.send(PlayerPause{}); }

void player_play(Player& player, Duration from, Duration to, std::uint64_t play) {
    player.commands.send(PlayerPlay{from, to, play});
}

void player_release_in_background(std::unique_ptr<Player> player) {
    if (!player) {
        return;
    }
    // Closing the channel first lets the preview thread leave at its next wait, whichever way it is joined.
    player->commands.reset();
    // Only the worker empties the holder, so the join never happens here, however the threads are timed.
    auto holder = std::make_shared<std::unique_ptr<Player>>(std::move(player));
    try {
        std::thread([holder] { holder->reset(); }).detach();
    } catch (const std::system_error&) {
        // No thread for the join: the preview thread ends on its own once it sees the closed channel.
        if ((*holder)->preview_thread.joinable()) {
            (*holder)->preview_thread.detach();
        }
    }
}

}  // namespace galvony::editor
