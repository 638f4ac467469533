#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/core/clock.h"
#include "galvony/core/duration.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/core/replay.h"
#include "galvony/platform/error.h"
#include "galvony/platform/process.h"

namespace galvony::core {

// "System", "Microphone", "Call": how the stderr lines name a source.
std::string_view audio_source_name(AudioSource source);

// A clock time as a 48 kHz position, truncated toward zero (negative before the recorder started).
std::int64_t clock_position(Duration time);

// Tracks of sources that have gone quiet are padded with silence up to this far behind the clock, so
// idle sources keep pace.
inline constexpr std::int64_t k_fill_lag_frames = 4800;
// An open source that keeps nothing for a late reader counts as quiet when it has handed over nothing for
// this long. Well inside the second by which a snapshot lets a track lag before it stops waiting for it.
inline constexpr Duration k_quiet_after = std::chrono::milliseconds(750);
// A packet within this many frames of where the track stands is taken as it is: timestamps jitter.
inline constexpr std::int64_t k_placement_slack_frames = 480;

// Where a packet of `frames` frames stamped at `packet_position` goes on a track standing at `position`.
struct PacketPlacement {
    std::uint64_t silence_before = 0;  // silent frames appended before the packet
    std::uint64_t skip = 0;            // frames dropped from the packet's front: they lie behind the track
    std::uint64_t next_position = 0;   // the track's position after the packet
};
PacketPlacement place_packet(std::uint64_t position, std::int64_t packet_position, std::uint64_t frames);

// A track that follows its stamps within the slack may still stand off them: a device's clock runs a little
// fast or slow against the machine's, and the stamps move with it now and then, by any amount while the
// stream's sound runs on back to back. The track walks back to them by a frame for every `k_follow_frames`
// frames of sound, stretching or shrinking a packet by the frames it is due: a sixth of a percent,
// which nobody hears (a tone moves by under 5 Hz in 3 kHz) and which outruns any device's drift. An offset
// within `k_follow_deadband_frames` is only a stamp's rounding.
inline constexpr std::uint64_t k_follow_frames = 600;
inline constexpr std::int64_t k_follow_deadband_frames = 24;

// The frames a packet of `frames` frames gains (positive) or loses (negative) on a track standing `offset` frames
// before its stamp (negative: after it), with `since` frames placed before it that no step has used yet: never
// past the stamps' rounding.
int follow_step(std::int64_t offset, std::uint64_t frames, std::uint64_t since);

// A track whose stream's clock took up a device's pace hurries back onto the stamps: a frame for every
// `k_catch_up_frames`, as far off as a device runs, never past the stamps' rounding. The frames a packet of `frames`
// frames gains or loses so, `offset` frames before its stamp (negative: after it).
inline constexpr std::uint64_t k_catch_up_frames = 150;
int catch_up_step(std::int64_t offset, std::uint64_t frames);

// Interleaved stereo 16-bit `pcm` resampled linearly to `frames` frames (at least 2), its first and last
// frame kept, into `out`.
void resample_frames(std::span<const std::uint8_t> pcm, std::uint64_t frames, std::vector<std::uint8_t>& out);

// The processes whose executable name is exactly `name` (case matters), in snapshot order.
std::vector<ProcessInfo> exe_name_matches(const std::vector<ProcessInfo>& processes, std::string_view name);

// The top of the voice-chat application's process tree: for the first name that matches, the first match (in
// snapshot order) whose parent is not itself a match. Processes of that name may run for other sessions, on sound
// servers of their own: the application is the first whose tree holds one of `on_server`, the processes connected
// to ours, and only with none of them there the first of all.
std::optional<std::uint32_t> find_process_by_exe(const std::vector<std::string>& call_apps,
                                                 const std::vector<ProcessInfo>& processes,
                                                 const std::vector<std::uint32_t>& on_server = {});

// What a sound source hands over: 48 kHz s16le stereo frames, or as many frames of silence.
struct SoundPacket {
    std::span<const std::uint8_t> pcm;  // empty for silence (a hole, or a packet marked silent)
    std::uint64_t frames = 0;
    std::optional<Duration> time;  // recorder-clock time of the first frame; absent when unknown
    // The first frame comes right after the last one of the stream's packet before: nothing was lost or sent
    // twice between them, and where the stamps say otherwise, the stream's clock moved, not its sound.
    bool follows_on = false;
    // How long 48000 of its frames took on the recorder clock: the pace its device keeps. A device whose clock runs
    // slow takes longer, and its sound takes more of the track than its frames.
    Duration pace = std::chrono::seconds(1);
    // The stream's clock took up the device's pace its references showed and moved its stamps to where they put the
    // sound, or moved them back to where references all early put it, rather than creeping after late ones: the
    // track follows promptly.
    bool moved_surely = false;
    // That pace is the first the stream's clock took up since it started, none confirmed before: the stream's
    // sound since then was laid at a pace its device does not keep, and belongs laid at this one.
    bool paced_back = false;
    // The first packet of a stretch of the stream's sound whose place may yet change, as one (SoundStream::moves).
    // The stream's sound since it first stood still runs on from where it stood, each stretch `pause` frames later:
    // the silence before a stretch stands for what the source did not capture.
    struct Stretch {
        std::int64_t name = 0;
        std::int64_t pause = 0;
        // The first since the stream stood still: with `follows_on`, it runs on from the stream's sound before;
        // without, from its own stamp less its pause.
        bool first = false;
    };
    std::optional<Stretch> begins;
};

// A stretch of sound a stream handed over (SoundPacket::begins) found to lie `pause` frames after where its sound
// runs on from, rather than as it was laid.
struct SoundMove {
    std::int64_t stretch = 0;  // as its first packet named it
    std::int64_t pause = 0;
};

// Where the packets of one stream go on a track, and where the track stands after them. A packet goes where
// its stamp says, within the slack; one that follows on from the stream's last packet goes right after it
// whatever its stamp says, as the stream's sound runs on when its clock moves. A track that stands off the
// stamps walks back to them gradually (`follow_step`), so that no sound is placed twice or left out.
// Silence padded for a stream that stood still only stands in for its sound: what follows on from the stream's
// sound goes right after it, over the silence, and what its stamps place there goes there.
class StreamPlacement {
public:
    StreamPlacement() = default;  // the track stands where the stream's first stamp says
    explicit StreamPlacement(std::uint64_t position) : position_(position) {}

    struct Placed {
        std::uint64_t silence_before = 0;  // silent frames between where the stream's sound stood and the packet
        // The position of the first frame that is kept; before where the track stands when it goes over silence
        // that stood in for the stream's sound.
        std::uint64_t at = 0;
        std::uint64_t skip = 0;    // frames dropped from the packet's front: they lie behind the stream's sound
        std::uint64_t frames = 0;  // frames the rest takes: a frame more or less on a walk's step
    };
    // Nothing while the track's position is unknown and the packet has no stamp. With `at`, the packet goes there
    // (but never over the stream's sound), whatever its stamp says.
    std::optional<Placed> place(const SoundPacket& packet, std::optional<std::uint64_t> at = std::nullopt);
    // What of the packet goes on the track as placed: its bytes, or those stretched or shrunk by a frame into
    // `stepped`; empty for silence.
    static std::span<const std::uint8_t> sound(const SoundPacket& packet, const Placed& placed,
                                               std::vector<std::uint8_t>& stepped);
    // The track was padded beyond the stream's sound for good: its next packet goes where its stamp says.
    void pad_to(std::uint64_t position);
    // The track was padded with silence that stands in for the stream's sound while the stream stands still:
    // its next packet follows on from the stream's sound, or goes where its stamp says, over that silence.
    void pad_provisionally(std::uint64_t position);
    // The stream's sound that ended at `from_end` was moved to end at `to_end`: its next packet follows on from there.
    // Sound that ended elsewhere leaves where the stream stands as it was.
    void moved(std::uint64_t from_end, std::uint64_t to_end);
    // The stream's sound since it last began to run on unbroken, to be laid again at the pace a packet brings back
    // (`SoundPacket::paced_back`): it keeps its start, and its `frames` take `to_frames` from there. Nothing when
    // there is no such run, when it already takes that long, or when it runs longer than is laid again.
    struct Relay {
        std::uint64_t from = 0;
        std::uint64_t frames = 0;
        std::uint64_t to_frames = 0;
    };
    std::optional<Relay> relay(const SoundPacket& packet) const;
    // The run was laid again as `relay` said: the stream's next packet follows on from where it now ends.
    void relaid(const Relay& relay);

    // Where the track stands; nothing before the stream's first packet.
    std::optional<std::uint64_t> position() const { return position_; }
    // Where the stream's sound ends: where the track stands, or before it where only silence stood in since.
    std::optional<std::uint64_t> sound_end() const { return sound_end_ ? sound_end_ : position_; }

private:
    // The stream's sound now ends at `end`: where the track stands, or short of it.
    void sound_ends_at(std::uint64_t end);

    std::optional<std::uint64_t> position_;
    // Where the stream's sound stands, before the track's end: the silence between stands in for it.
    std::optional<std::uint64_t> sound_end_;
    std::uint64_t since_step_ = 0;  // frames placed that no step toward the stamps has used (one step's worth at most)
    // What the packets' paces left over of a frame, in nanoseconds of 48000 frames: the track lays their frames to the
    // frame, however many packets they come in.
    std::int64_t paced_over_ = 0;
    bool catching_up_ = false;  // hurrying back onto stamps that moved surely
    bool joined_ = false;       // the stream's next packet follows on from its last one where it lies
    // Where the stream's sound last began to run on unbroken, and the frames it has delivered since.
    std::optional<std::uint64_t> run_from_;
    std::uint64_t run_frames_ = 0;
};

class SoundStream {
public:
    virtual ~SoundStream() = default;
    // Hands every waiting packet to `take`, oldest first. An error means the source is lost.
    virtual Result<void> read(const std::function<void(const SoundPacket&)>& take) = 0;
    // True while the source can deliver nothing (a suspended device): its track need not wait for it.
    virtual bool idle() const { return false; }
    // True while the source has delivered nothing for a while and may have paused, though it keeps its sound
    // for a late reader: where its track ends says nothing of where the time stands.
    virtual bool in_doubt() const { return false; }
    // How long the source keeps what a late reader has not read. Until then one that hands over nothing
    // may only be late (a loaded machine holds up the server or this thread), and a late delivery is
    // still sound that belongs at its place: its track waits for it. Past that, the source has gone quiet.
    virtual Duration keeps_sound_for() const { return k_quiet_after; }
    // Why the stream no longer records what the user chose (the default device changed), once a read found
    // it so. It still delivers what its device plays, until a stream opened on the new choice takes over.
    virtual std::optional<ErrorReport> superseded() const { return std::nullopt; }
    // The stretches of sound handed over that lie elsewhere than they were laid, as found since the last call: the
    // track moves them before it takes the stream's next packets, which follow on from where they then lie.
    virtual std::vector<SoundMove> moves() { return {}; }
    // True while the stream keeps back sound that has come, until it knows where that sound lies.
    virtual bool holds_back() const { return false; }
    // A save waits for the sound of the moment it was asked for: from the next read on, nothing the stream handed
    // over lies later than it came (it may lie a little later otherwise, as moving it anew moves what came before).
    virtual void lay_what_came() {}
};

// The sound facility of the platform, driven from the sound thread only.
class SoundBackend {
public:
    virtual ~SoundBackend() = default;
    // What the default output plays.
    virtual Result<std::unique_ptr<SoundStream>> open_output() = 0;
    // What the default output plays, without the sound of the process tree under `root`.
    virtual Result<std::unique_ptr<SoundStream>> open_output_excluding(std::uint32_t root) = 0;
    // Only the sound of the process tree under `root`.
    virtual Result<std::unique_ptr<SoundStream>> open_process_tree(std::uint32_t root) = 0;
    // The default microphone; a default input that only monitors an output is no microphone.
    virtual Result<std::unique_ptr<SoundStream>> open_microphone() = 0;
    // Waits about `timeout` while sound arrives.
    virtual void wait(Duration timeout) = 0;
    // False while the sound server cannot be reached: not there yet, gone, or held up past the wait for its
    // answer. Opens then fail for that reason alone, not because of the source.
    virtual bool connected() { return true; }
    // The processes connected to the server, to play or playing: each application's connection and stream names
    // the process it comes from. Empty when the server cannot tell.
    virtual std::vector<std::uint32_t> processes_on_server() { return {}; }
};

// Everything outside the loop that it talks to.
struct AudioCaptureEnv {
    SoundBackend* backend = nullptr;
    std::function<Duration()> clock;                      // the recorder clock
    std::function<std::vector<ProcessInfo>()> processes;  // a process snapshot
    std::function<void(std::string_view line)> log;       // one line of standard error, without "\n"
    std::function<void()> begin;  // the loop is ready to open its sources: the clock runs from here, if not before
};

// The standard-error line writer used outside tests.
void audio_log_stderr(std::string_view line);

// Captures the sources into the store's tracks until `shared.stop` is set.
Result<void> audio_capture_loop(std::span<const AudioSource> sources, const std::vector<std::string>& call_apps,
                                RecorderShared& shared, const AudioCaptureEnv& env);

// When the recording begins. Sound only reaches a stream that runs, and a connection to the sound server takes
// many turns of a busy machine's scheduler: the sound thread connects first and takes the recording's time base
// itself, so that from the base on all it does is ask for its streams. A sound thread that is not ready soon
// leaves the base to the starter.
class SoundStart {
public:
    // The base still to be taken, on `clock`.
    explicit SoundStart(Clock& clock) : source_(&clock) {}
    // A base taken already.
    explicit SoundStart(RecorderClock clock) : clock_(clock) {}
    SoundStart(const SoundStart&) = delete;
    SoundStart& operator=(const SoundStart&) = delete;

    // The sound thread, ready to open its streams: the recorder clock, its base taken now unless it was already.
    RecorderClock begin();
    // The starter: waits at most `at_most` for the sound thread to take the base, and takes it if it has not.
    RecorderClock take(Duration at_most);

private:
    std::mutex mutex_;
    std::condition_variable taken_;
    Clock* source_ = nullptr;
    std::optional<RecorderClock> clock_;
};

// The body of the sound thread "galvony-audio": runs the loop on the user's sound server. A server that
// is not there yet is waited for like a lost one, with silence on the tracks meanwhile.
Result<void> audio_thread_run(const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                              RecorderShared& shared, SoundStart& start);
// The same on a server named as libpulse names one.
Result<void> audio_thread_run_on(const std::string& server, const std::vector<AudioSource>& sources,
                                 const std::vector<std::string>& call_apps, RecorderShared& shared, SoundStart& start);

}  // namespace galvony::core
