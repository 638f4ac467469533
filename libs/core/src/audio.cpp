#include "galvony/core/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "audio_align.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

constexpr Duration k_pass_wait = 50ms;
constexpr Duration k_tick = 1s;
constexpr std::uint64_t k_recheck_ticks = 5;

// How long a stream that another is to take over from runs on at most, once the other delivers.
constexpr Duration k_handover_wait = 1s;
// How long a change of the voice-chat app waits for its new streams' first sound: longer than a new mix waits for
// its members'.
constexpr Duration k_first_sound_wait = 4s;
// The stretches of a stream's sound that may yet move, kept per track: as many as its stream tells of.
constexpr std::size_t k_most_laid_stretches = 16;

// A packet kept back with its own bytes.
struct HeldPacket {
    std::vector<std::uint8_t> pcm;
    std::uint64_t frames = 0;
    std::optional<Duration> time;
    bool follows_on = false;
    Duration pace = std::chrono::seconds(1);
    bool moved_surely = false;
    bool paced_back = false;
    std::optional<SoundPacket::Stretch> begins;

    static HeldPacket of(const SoundPacket& packet) {
        return HeldPacket{std::vector<std::uint8_t>(packet.pcm.begin(), packet.pcm.end()),
                          packet.frames,
                          packet.time,
                          packet.follows_on,
                          packet.pace,
                          packet.moved_surely,
                          packet.paced_back,
                          packet.begins};
    }
    SoundPacket packet() const {
        return SoundPacket{pcm, frames, time, follows_on, pace, moved_surely, paced_back, begins};
    }
};

struct SourceSlot {
    AudioSource source;
    std::unique_ptr<SoundStream> stream;  // null while closed
    Duration heard{};                     // when the open stream last handed over a packet, was idle, or opened
    // Its position equals the track's write position: this thread is the track's only writer.
    StreamPlacement placement{0};
    // The source is to be opened afresh (the voice-chat app changed, or the default device): the stream runs on
    // until the new one delivers, and the two meet where the new one's first sound begins, so that the change
    // costs nothing but itself.
    bool replace = false;
    std::unique_ptr<SoundStream> successor{};
    std::vector<HeldPacket> held{};  // what the successor delivered so far
    Duration delivered{};            // when it first did
    Duration succeeded{};            // when the successor was opened
    // The successor follows a change of the default device: what the stream delivered meanwhile is kept back
    // until the two meet, as the sound has left that device for the new one.
    bool follows_default = false;
    std::vector<HeldPacket> behind{};
    // A change of the voice-chat app is under way: what the stream delivers is kept back, and the source hands over
    // to its successor (or, with none, closes) where the change says, at the same position as the other
    // sources it concerns.
    bool switching = false;
    // Where the track stands against the stamps of the stream it follows, in frames.
    std::int64_t offset = 0;
    bool in_doubt = false;  // as the store's track was last told
    // How far the stream's sound lies from its stamps, in frames: a change of the voice-chat app lays the new
    // streams where the old ones held the same sound, and they stay there, so that the game and call tracks
    // keep to each other as they were laid.
    std::int64_t shift = 0;
    // Where the stream's stretches of sound that may yet move lie on the track, by the names their first packets
    // gave them, oldest first, and where the stream's sound stood before the first: they run on from there, each
    // later by its pause.
    struct Laid {
        std::int64_t name = 0;
        std::int64_t pause = 0;
        std::uint64_t at = 0;
        std::uint64_t end = 0;
    };
    std::deque<Laid> laid{};
    std::uint64_t laid_from = 0;

    std::uint64_t position() const { return *placement.position(); }
};

void push_audio(RecorderShared& shared, AudioSource track, std::span<const std::uint8_t> pcm) {
    replay_push_audio(*shared.replay.lock(), track, pcm);
}

void push_silence(RecorderShared& shared, AudioSource track, std::uint64_t frames) {
    replay_push_silence(*shared.replay.lock(), track, frames);
}

void pad_silence(RecorderShared& shared, AudioSource track, std::uint64_t frames) {
    replay_pad_silence(*shared.replay.lock(), track, frames);
}

// `frames` frames of sound: `pcm`, or silence where it is empty.
void push_sound(RecorderShared& shared, AudioSource track, std::span<const std::uint8_t> pcm, std::uint64_t frames) {
    if (pcm.empty()) {
        push_silence(shared, track, frames);
    } else {
        push_audio(shared, track, pcm);
    }
}

// The same laid from `at` on, over silence that stood in for it where the track, ending at `end`, holds that already.
void lay_sound(RecorderShared& shared, AudioSource track, std::uint64_t end, std::uint64_t at,
               std::span<const std::uint8_t> pcm, std::uint64_t frames) {
    if (at >= end) {
        push_sound(shared, track, pcm, frames);
    } else if (!pcm.empty()) {
        replay_write_audio(*shared.replay.lock(), track, at, pcm);
    } else if (at + frames > end) {
        push_silence(shared, track, at + frames - end);
    }
}

// The loop of the sound thread with its state; one per run of audio_capture_loop.
class CaptureLoop {
public:
    CaptureLoop(const std::vector<std::string>& call_apps, RecorderShared& shared, const AudioCaptureEnv& env)
        : call_apps_(call_apps), shared_(shared), env_(env) {}

    Result<void> run(std::span<const AudioSource> sources) {
        watched_ = std::find(sources.begin(), sources.end(), AudioSource::Call) != sources.end();
        if (watched_) {
            call_process_ = find_call_process();
        }
        if (env_.begin) {
            env_.begin();
        }
        open_all(sources);
        if (slots_.empty()) {
            return {};
        }
        Duration last_tick = env_.clock();
        std::uint64_t ticks = 0;
        while (!shared_.stop.load()) {
            env_.backend->wait(k_pass_wait);
            const Duration now = env_.clock();
            const bool tick = now - last_tick >= k_tick;
            if (tick) {
                last_tick = now;
                ++ticks;
            }
            if (tick && ticks % k_recheck_ticks == 0 && watched_) {
                recheck_call_process(now);
            }
            const std::int64_t fill_target = clock_position(now) - k_fill_lag_frames;
            const bool save_waits = shared_.replay.lock()->saves_waiting > 0;
            for (auto& slot : slots_) {
                pass(slot, now, tick, fill_target, save_waits);
            }
            settle_switch(now);
        }
        slots_.clear();
        return {};
    }

private:
    // The change of the voice-chat app under way.
    struct AppSwitch {
        Duration began{};
        std::optional<std::int64_t> start{};      // about where it takes place, once every new stream delivered
        Duration fixed{};                         // when the start was found
        std::optional<std::int64_t> unmatched{};  // where it takes place when the sound could not be matched
        std::int64_t offset = 0;                  // how the new streams' sound is moved from their stamps, in frames
    };

    std::optional<std::uint32_t> find_call_process() {
        const auto processes = env_.processes ? env_.processes() : std::vector<ProcessInfo>{};
        const auto found = find_process_by_exe(call_apps_, processes);
        // Only a process of that name makes the server worth asking which of them is ours.
        return found ? find_process_by_exe(call_apps_, processes, env_.backend->processes_on_server()) : found;
    }

    // The call moves between the game and call tracks: the system sound and the call are opened afresh beside
    // what they record now, and both hand over at one position (settle_switch), so that each stretch of the
    // call lies in exactly one of the two tracks.
    void recheck_call_process(Duration now) {
        auto found = find_call_process();
        if (found == call_process_) {
            return;
        }
        if (switch_) {
            settle_switch(now, true);
        }
        call_in_system_ = false;
        call_process_ = found;
        for (auto& slot : slots_) {
            if (slot.source != AudioSource::System && slot.source != AudioSource::Call) {
                continue;
            }
            place_behind(slot, std::nullopt);
            slot.replace = false;
            slot.follows_default = false;
            slot.held.clear();
            slot.successor.reset();
            slot.switching = true;
            slot.succeeded = now;
            // In list order: a System that cannot leave the call out keeps the call from opening on its own.
            if (auto successor = open_source(slot.source)) {
                slot.successor = std::move(*successor);
            }
        }
        // The opens may take a while on a loaded machine: the change is timed from when its streams run.
        switch_ = AppSwitch{env_.clock()};
    }

    // Once every new stream has delivered, the change takes place about where the last of them begins (or where
    // a track already stands). The stamps of two streams of the same sound disagree by a little, which would
    // step the sound at the change: the new streams are laid against the old ones by the sound both hold, so
    // that each frame of it lies once, in one track, and the game's sound runs on without a step. Where there is
    // no sound to tell by, the stamps alone say, as the old system stream stood against its own. A change that
    // cannot be matched within a second takes place where the recorder's clock then stands, once the old streams
    // have delivered that far: a loaded machine delays either stream, and what the old ones still hold of the
    // while before is sound that the new ones never had.
    void settle_switch(Duration now, bool at_once = false) {
        if (!switch_) {
            return;
        }
        AppSwitch& change = *switch_;
        if (!change.start && !fix_start(change, now, at_once)) {
            return;
        }
        // What the sound is matched over: a window past the start, and every lag around it.
        const std::int64_t from = *change.start + k_align_reach_frames;
        const std::int64_t to = from + k_align_window_frames;
        if (!change.unmatched) {
            // Only sound that is there is matched: a quiet old stream has none, and a new one that delivered
            // nothing in time has its sound placed by its stamps once it comes. A track whose new stream has
            // none cannot be lined up, and its old stream's sound runs on to the clock instead.
            bool covered = true;
            bool unmatchable = false;
            for (const auto& slot : slots_) {
                if (slot.switching && slot.stream && !quiet(slot, now)) {
                    covered = covered && held_end(slot.position(), slot.behind, 0) >= to;
                }
                if (slot.switching && slot.successor && !slot.successor->idle()) {
                    if (const auto first = first_stamped(slot)) {
                        covered = covered &&
                                  held_end(*first, slot.held, first_stamped_index(slot)) >= to + k_align_reach_frames;
                    } else {
                        unmatchable = unmatchable || slot.stream;
                    }
                }
            }
            if (covered && !unmatchable) {
                match(change, from, to, now);
                return;
            }
            if (!unmatchable && !at_once && now - change.fixed < k_handover_wait) {
                return;
            }
            change.unmatched = at_once ? *change.start : std::max(*change.start, clock_position(now));
        }
        // The old streams run on to the cut: a stream that still delivers is only late.
        for (const auto& slot : slots_) {
            const bool short_of_cut =
                slot.switching && slot.stream && held_end(slot.position(), slot.behind, 0) < *change.unmatched;
            if (short_of_cut && !at_once && !quiet(slot, now)) {
                return;
            }
        }
        hand_over_all(std::vector<std::int64_t>(slots_.size(), *change.unmatched),
                      std::vector<std::int64_t>(slots_.size(), 0), now);
    }

    // About where the change takes place: where the tracks stand, or where the last new stream begins, once every
    // new stream has delivered. A new mix waits a few seconds at most for its members' sound, and the change no
    // longer for it; a device that is suspended delivers nothing until it resumes, and a stream that has handed
    // over nothing for longer than it keeps sound is quiet, as any other source.
    bool fix_start(AppSwitch& change, Duration now, bool at_once) {
        std::optional<std::int64_t> offset;
        std::int64_t start = 0;
        bool delivered = true;
        for (const auto& slot : slots_) {
            if (slot.switching) {
                if (slot.stream && !offset) {
                    offset = slot.offset;
                }
                start = std::max(start, static_cast<std::int64_t>(slot.position()));
            }
        }
        change.offset = offset.value_or(0);
        for (const auto& slot : slots_) {
            if (slot.switching && slot.successor) {
                if (const auto first = first_stamped(slot)) {
                    start = std::max(start, *first);
                } else {
                    delivered = delivered &&
                                (slot.successor->idle() || now - change.began >= slot.successor->keeps_sound_for());
                }
            }
        }
        if (!delivered && !at_once && now - change.began < k_first_sound_wait) {
            return false;
        }
        change.start = start;
        change.fixed = now;
        return true;
    }

    // Lays each new stream where the old ones hold its sound, and hands over where the two match.
    void match(const AppSwitch& change, std::int64_t from, std::int64_t to, Duration now) {
        // The old streams' sound, where the tracks would hold it: a source's own, or all of it.
        auto old_sound = [&](const SourceSlot* own, std::int64_t start, std::size_t samples) {
            if (own) {
                return kept_back(*own, start, samples);
            }
            std::vector<std::int32_t> sum(samples, 0);
            for (const auto& slot : slots_) {
                if (slot.switching && slot.stream) {
                    const auto sound = kept_back(slot, start, samples);
                    std::transform(sum.begin(), sum.end(), sound.begin(), sum.begin(), std::plus<>());
                }
            }
            return sum;
        };
        const std::size_t samples = static_cast<std::size_t>(to - from) * 2;
        // Each new stream is lagged to where the old ones hold its sound; where the change takes place in each
        // track follows from that. Against its own old stream where it had one: the game's sound is matched with
        // the game's.
        // How far each successor's sound lies from its stamps against the old streams'.
        std::vector<std::int64_t> lags(slots_.size(), 0);
        std::optional<std::size_t> leading;  // the first new stream, which every source without one is cut against
        std::int64_t at = *change.start;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const SourceSlot& slot = slots_[i];
            if (!slot.switching || !slot.successor || !first_stamped(slot)) {
                continue;
            }
            const SourceSlot* own = slot.stream ? &slot : nullptr;
            lags[i] = lag_against(slot, old_sound(own, from, samples), from).value_or(0);
            at = std::max(at, *first_stamped(slot) + lags[i]);
            leading = leading ? leading : i;
        }
        // Over the window, either sound may be walked toward its stamps by a frame now and then: the lag is
        // matched again over a short window around the cut, which lies where both sounds are in.
        at += k_cut_window_frames / 2 + k_cut_reach_frames;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const SourceSlot& slot = slots_[i];
            if (slot.switching && slot.successor && first_stamped(slot)) {
                lags[i] = near_cut(
                    slot, old_sound(slot.stream ? &slot : nullptr, at - k_cut_window_frames / 2, k_cut_window_samples),
                    at, lags[i]);
            }
        }
        // Each cut is found before any source takes over, as taking over lets go of what was kept back.
        std::vector<std::int64_t> cuts(slots_.size(), at);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            SourceSlot& slot = slots_[i];
            if (slot.switching && !slot.successor && slot.stream && leading) {
                // The leading stream's sound, lined up with this track's own: it takes the rest from there.
                const SourceSlot& lead = slots_[*leading];
                if (const auto lag = lag_against(lead, kept_back(slot, from, samples), from)) {
                    const std::int64_t cut = at + *lag - lags[*leading];
                    const auto sound = kept_back(slot, cut - k_cut_window_frames / 2, k_cut_window_samples);
                    cuts[i] = at + near_cut(lead, sound, cut, *lag) - lags[*leading];
                }
            }
        }
        hand_over_all(cuts, lags, now);
    }

    // Every source of the change hands over at its cut, its new stream lagged as given.
    void hand_over_all(const std::vector<std::int64_t>& cuts, const std::vector<std::int64_t>& lags, Duration now) {
        const std::int64_t offset = switch_->offset;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            SourceSlot& slot = slots_[i];
            if (!slot.switching) {
                continue;
            }
            const auto until = static_cast<std::uint64_t>(std::max<std::int64_t>(cuts[i], 0));
            if (slot.stream && slot.successor && first_stamped(slot)) {
                fade_into_successor(slot, until, lags[i]);
            }
            place_behind(slot, until);
            pad_to(slot, until);
            slot.switching = false;
            take_over(slot, now, offset + lags[i]);
        }
        switch_.reset();
    }

    // Places the frames just before `until` as the old stream's sound giving way to the successor's, lagged as
    // given; where the two agree to the frame, that is the sound itself.
    void fade_into_successor(SourceSlot& slot, std::uint64_t until, std::int64_t lag) {
        const auto start = std::max<std::int64_t>(static_cast<std::int64_t>(until) - k_fade_frames,
                                                  static_cast<std::int64_t>(slot.position()));
        const std::int64_t frames = static_cast<std::int64_t>(until) - start;
        // Only where both hold sound: a stream that has none there is cut as it stands.
        const bool both =
            held_end(static_cast<std::int64_t>(slot.position()), slot.behind, 0) >= static_cast<std::int64_t>(until) &&
            *first_stamped(slot) + lag <= start;
        if (frames <= 0 || !both) {
            return;
        }
        const auto samples = static_cast<std::size_t>(frames) * 2;
        const auto old = kept_back(slot, start, samples);
        std::vector<std::int32_t> fresh(samples, 0);
        lay(fresh, start, *first_stamped(slot) + lag, slot.held, first_stamped_index(slot));
        std::vector<std::uint8_t> pcm(samples * 2);
        for (std::size_t n = 0; n < samples; ++n) {
            const double weight = (static_cast<double>(n / 2) + 0.5) / static_cast<double>(frames);
            const double value = old[n] + (fresh[n] - old[n]) * weight;
            const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
            std::memcpy(pcm.data() + n * 2, &sample, 2);
        }
        place_behind(slot, static_cast<std::uint64_t>(start));
        pad_to(slot, static_cast<std::uint64_t>(start));
        push_sound(shared_, slot.source, pcm, static_cast<std::uint64_t>(frames));
        slot.placement.pad_to(until);
    }

    // Where the successor's first stamped packet lies on the track, as the old system stream stood against its
    // stamps; nothing before it delivered one.
    std::optional<std::int64_t> first_stamped(const SourceSlot& slot) const {
        const std::size_t index = first_stamped_index(slot);
        if (index == slot.held.size()) {
            return std::nullopt;
        }
        return clock_position(*slot.held[index].time) + switch_->offset;
    }

    static std::size_t first_stamped_index(const SourceSlot& slot) {
        const auto first = std::find_if(slot.held.begin(), slot.held.end(),
                                        [](const HeldPacket& packet) { return packet.time.has_value(); });
        return static_cast<std::size_t>(first - slot.held.begin());
    }

    // Where packets laid one after the other from `start` end.
    static std::int64_t held_end(std::int64_t start, const std::vector<HeldPacket>& packets, std::size_t first) {
        for (std::size_t i = first; i < packets.size(); ++i) {
            start += static_cast<std::int64_t>(packets[i].frames);
        }
        return start;
    }

    // Adds packets laid one after the other from `start` into `out`, which holds the frames from `from` on.
    static void lay(std::vector<std::int32_t>& out, std::int64_t from, std::int64_t start,
                    const std::vector<HeldPacket>& packets, std::size_t first) {
        for (std::size_t i = first; i < packets.size(); ++i) {
            add(out, from, start, packets[i].pcm);
            start += static_cast<std::int64_t>(packets[i].frames);
        }
    }

    // Adds the frames of `pcm` from `start` on into `out`, which holds the frames from `from` on.
    static void add(std::vector<std::int32_t>& out, std::int64_t from, std::int64_t start,
                    std::span<const std::uint8_t> pcm) {
        const auto end = from + static_cast<std::int64_t>(out.size() / 2);
        for (std::size_t frame = 0; frame < pcm.size() / k_frame_bytes; ++frame) {
            const std::int64_t at = start + static_cast<std::int64_t>(frame);
            if (at < from || at >= end) {
                continue;
            }
            for (int channel = 0; channel < 2; ++channel) {
                std::int16_t sample;
                std::memcpy(&sample, pcm.data() + frame * k_frame_bytes + channel * 2, 2);
                out[static_cast<std::size_t>(at - from) * 2 + channel] += sample;
            }
        }
    }

    // What the old stream kept back, where the track will hold it: `samples` of it from `from` on.
    static std::vector<std::int32_t> kept_back(const SourceSlot& slot, std::int64_t from, std::size_t samples) {
        std::vector<std::int32_t> sound(samples, 0);
        lay(sound, from, static_cast<std::int64_t>(slot.position()), slot.behind, 0);
        return sound;
    }

    // The lag near `lag` at which the successor's sound matches `reference`, which holds the frames around `cut`.
    std::int64_t near_cut(const SourceSlot& slot, const std::vector<std::int32_t>& reference, std::int64_t cut,
                          std::int64_t lag) const {
        return lag + lag_against(slot, reference, cut - k_cut_window_frames / 2, lag, k_cut_reach_frames).value_or(0);
    }

    // The lag at which the successor's sound matches `reference`, which holds the frames from `from` on.
    // With `base`, the successor's sound is laid that far from its stamps, and the lag is found within `reach`
    // of it.
    std::optional<std::int64_t> lag_against(const SourceSlot& slot, const std::vector<std::int32_t>& reference,
                                            std::int64_t from, std::int64_t base = 0,
                                            std::int64_t reach = k_align_reach_frames) const {
        std::vector<std::int32_t> candidate(reference.size() + 4 * static_cast<std::size_t>(reach), 0);
        lay(candidate, from - reach, *first_stamped(slot) + base, slot.held, first_stamped_index(slot));
        return best_lag(reference, candidate, reach);
    }

    // A System that cannot leave the call out falls back to the whole output, and the call then stays inside it.
    Result<std::unique_ptr<SoundStream>> open_system() {
        if (!call_process_) {
            return env_.backend->open_output();
        }
        auto excluding = env_.backend->open_output_excluding(*call_process_);
        if (excluding) {
            call_in_system_ = false;
            return excluding;
        }
        if (!env_.backend->connected() || shared_.stop.load()) {
            return excluding;  // no server to ask yet, no answer, or a stop: nothing known about the call's sound
        }
        if (!call_in_system_) {
            env_.log("galvony: call audio stays in the system audio: " + excluding.error().text());
        }
        call_in_system_ = true;
        return env_.backend->open_output();
    }

    Result<std::unique_ptr<SoundStream>> open_source(AudioSource source) {
        switch (source) {
            case AudioSource::System:
                return open_system();
            case AudioSource::Microphone:
                return env_.backend->open_microphone();
            case AudioSource::Call:
                if (call_in_system_) {
                    return ErrorReport("call audio is in the system audio");
                }
                if (!call_process_) {
                    return ErrorReport("no call app running");
                }
                return env_.backend->open_process_tree(*call_process_);
        }
        return ErrorReport("unknown sound source");
    }

    void open_all(std::span<const AudioSource> sources) {
        for (AudioSource source : sources) {
            auto stream = open_source(source);
            if (shared_.stop.load()) {
                return;  // an open that a stop cut short lost nothing
            }
            if (stream) {
                slots_.push_back(SourceSlot{source, std::move(*stream), env_.clock()});
            } else if (source != AudioSource::Call && !env_.backend->connected()) {
                // A server not there yet, or too slow to answer, is a passing condition, unlike a device it
                // cannot open.
                log_lost(source, stream.error());
                slots_.push_back(SourceSlot{source, nullptr});
            } else if (source == AudioSource::Call) {
                slots_.push_back(SourceSlot{source, nullptr});
            } else {
                env_.log("galvony: " + std::string(audio_source_name(source)) +
                         " audio not captured: " + stream.error().text());
            }
        }
    }

    void pass(SourceSlot& slot, Duration now, bool tick, std::int64_t fill_target, bool save_waits) {
        if (call_in_system_ && slot.source == AudioSource::Call && !slot.switching) {
            close(slot);
        }
        if (slot.replace && tick) {
            slot.replace = false;
            open_successor(slot, now);
            if (call_in_system_ && slot.source == AudioSource::Call) {
                close(slot);
            }
        }
        if (!slot.stream && !slot.switching && tick) {
            if (auto stream = open_source(slot.source)) {
                slot.stream = std::move(*stream);
                slot.heard = now;
            }
        }
        if (slot.successor && slot.switching) {
            read_successor(slot, now);
        } else if (slot.successor) {
            hand_over(slot, now);
        }
        if (slot.stream) {
            // Until the new default's stream delivers, what the old one delivers is kept back, so that the two
            // meet exactly where the new one's sound begins; not for long, should the new one be slow.
            const bool keep_back =
                slot.switching || (slot.successor && slot.follows_default &&
                                   now - (slot.held.empty() ? slot.succeeded : slot.delivered) < k_handover_wait);
            if (!keep_back) {
                place_behind(slot, std::nullopt);
                if (save_waits) {
                    slot.stream->lay_what_came();
                }
                move_sound(slot);
            }
            auto read = slot.stream->read([&](const SoundPacket& packet) {
                slot.heard = now;
                if (keep_back) {
                    slot.behind.push_back(HeldPacket::of(packet));
                } else {
                    place(slot, packet);
                }
            });
            if (!read) {
                log_lost(slot.source, read.error());
                slot.stream.reset();
                if (slot.successor && !slot.switching) {
                    hand_over(slot, now);
                }
            } else if (auto superseded = slot.stream->superseded();
                       superseded && !slot.successor && !slot.replace && !slot.switching) {
                // The device the user chose changed: a stream on the new one takes over at once.
                log_lost(slot.source, *superseded);
                open_successor(slot, now);
                slot.follows_default = true;
            }
        }
        // A source that still runs may only be late: what it delivers then belongs where the silence would go.
        // One that can deliver nothing is silent where it stands, and what it delivers once it runs again is
        // waited for from then on.
        if (slot.stream && slot.stream->idle()) {
            slot.heard = now;
        }
        // Only in for the source's sound, should the server still deliver it for that time.
        if (quiet(slot, now) && !slot.switching && fill_target > 0) {
            pad_to(slot, static_cast<std::uint64_t>(fill_target), Padding::provisional);
        }
        // A save ends where the user pressed, with what had come by then: a track whose source falls behind the time
        // does not wait for the rest, one whose sound is on its way does, so that the clip holds it.
        const bool in_doubt = !slot.switching && (quiet(slot, now) || slot.stream->in_doubt());
        const bool placed =
            !slot.switching && slot.behind.empty() && slot.held.empty() && !(slot.stream && slot.stream->holds_back());
        if (in_doubt != slot.in_doubt || placed) {
            slot.in_doubt = in_doubt;
            AudioTrack& track = shared_.replay.lock()->tracks[static_cast<std::size_t>(slot.source)];
            track.in_doubt = in_doubt;
            if (placed) {
                track.placed_through = now;
            }
        }
    }

    // Moves the stretches of the stream's sound that it found to lie elsewhere; what it delivers next follows on
    // from where they then lie.
    void move_sound(SourceSlot& slot) {
        for (const SoundMove& move : slot.stream->moves()) {
            const auto laid = std::find_if(slot.laid.begin(), slot.laid.end(),
                                           [&](const SourceSlot::Laid& each) { return each.name == move.stretch; });
            if (laid == slot.laid.end()) {
                continue;
            }
            laid->pause = move.pause;
            const std::uint64_t to = runs_on_at(slot, static_cast<std::size_t>(laid - slot.laid.begin())) +
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(move.pause, 0));
            if (to == laid->at) {
                continue;
            }
            const std::uint64_t frames = laid->end - laid->at;
            replay_move_audio(*shared_.replay.lock(), slot.source, laid->at, frames, to);
            slot.placement.moved(laid->end, to + frames);
            laid->at = to;
            laid->end = to + frames;
        }
    }

    // Where the stream's stretch `index` would begin had its source captured all along: right after the sound of
    // those before it.
    static std::uint64_t runs_on_at(const SourceSlot& slot, std::size_t index) {
        std::uint64_t at = slot.laid_from;
        for (std::size_t i = 0; i < index; ++i) {
            at += slot.laid[i].end - slot.laid[i].at;
        }
        return at;
    }

    static bool quiet(const SourceSlot& slot, Duration now) {
        return !slot.stream || slot.stream->idle() || now - slot.heard >= slot.stream->keeps_sound_for();
    }

    // Firm silence is the track's own; provisional silence stands in for the stream's sound, which may yet come.
    enum class Padding { firm, provisional };

    // Silence up to `until` where the track stands before it.
    void pad_to(SourceSlot& slot, std::uint64_t until, Padding padding = Padding::firm) {
        if (slot.position() < until) {
            if (padding == Padding::provisional) {
                pad_silence(shared_, slot.source, until - slot.position());
                slot.placement.pad_provisionally(until);
            } else {
                push_silence(shared_, slot.source, until - slot.position());
                slot.placement.pad_to(until);
            }
        }
    }

    void log_lost(AudioSource source, const ErrorReport& error) {
        if (shared_.stop.load()) {
            return;  // a question the stop cut short
        }
        env_.log("galvony: " + std::string(audio_source_name(source)) + " audio lost, retrying: " + error.text());
    }

    void close(SourceSlot& slot) {
        place_behind(slot, std::nullopt);
        slot.stream.reset();
        slot.successor.reset();
        slot.held.clear();
        slot.replace = false;
    }

    // The source opened afresh beside its stream, which runs on until the two meet; a source that cannot be
    // opened now is closed and tried again each second.
    void open_successor(SourceSlot& slot, Duration now) {
        slot.successor.reset();
        slot.held.clear();
        slot.follows_default = false;
        if (auto successor = open_source(slot.source)) {
            slot.successor = std::move(*successor);
            slot.succeeded = now;
        } else {
            close(slot);
        }
    }

    // Places what the stream delivered while the successor was awaited, up to `until` when given: the rest the
    // successor holds. In a change of the voice-chat app, the sound was matched as it came, one packet after
    // the other from where the track stood, and it is laid so: walked toward its stamps meanwhile, it would
    // meet the new stream's a frame or two off.
    void place_behind(SourceSlot& slot, std::optional<std::uint64_t> until) {
        for (const auto& held : slot.behind) {
            SoundPacket packet = held.packet();
            if (until) {
                const std::uint64_t position = slot.position();
                if (position >= *until) {
                    break;
                }
                if (position + packet.frames > *until) {
                    packet.frames = *until - position;
                    packet.pcm = packet.pcm.first(packet.pcm.empty() ? 0 : packet.frames * k_frame_bytes);
                }
            }
            if (!slot.switching) {
                place(slot, packet);
            } else if (packet.frames > 0) {
                push_sound(shared_, slot.source, packet.pcm, packet.frames);
                slot.placement.pad_to(slot.position() + packet.frames);
            }
        }
        slot.behind.clear();
    }

    // Reads the successor, keeping its sound back, and once the track has reached where that sound begins
    // (or the old stream has run on long enough), lets it take over: what the two streams both hold is
    // taken from the old one, but for what the old one delivered after its device stopped being the default.
    void hand_over(SourceSlot& slot, Duration now) {
        if (!read_successor(slot, now)) {
            slot.replace = slot.stream != nullptr;
            return;
        }
        const auto first = std::find_if(slot.held.begin(), slot.held.end(),
                                        [](const HeldPacket& packet) { return packet.time.has_value(); });
        if (slot.stream) {
            if (first == slot.held.end()) {
                return;
            }
            const std::int64_t meet = std::max<std::int64_t>(clock_position(*first->time), 0);
            place_behind(slot, static_cast<std::uint64_t>(meet));
            const bool reached = static_cast<std::int64_t>(slot.position()) >= meet;
            if (!reached && now - slot.delivered < k_handover_wait) {
                return;
            }
        } else if (first != slot.held.end()) {
            place_behind(slot, static_cast<std::uint64_t>(std::max<std::int64_t>(clock_position(*first->time), 0)));
        }
        take_over(slot, now, 0);
    }

    // Keeps back what the successor delivers; false when it failed.
    bool read_successor(SourceSlot& slot, Duration now) {
        auto read = slot.successor->read([&](const SoundPacket& packet) {
            if (slot.held.empty()) {
                slot.delivered = now;
            }
            slot.held.push_back(HeldPacket::of(packet));
        });
        if (read) {
            return true;
        }
        log_lost(slot.source, read.error());
        slot.successor.reset();
        slot.held.clear();
        return false;
    }

    // The successor (none: the source closes) takes over where the track stands. Where the two streams meet,
    // the new one's sound goes where its stamps say, moved by `offset` frames: cut to the frame, it needs no
    // walk toward its stamps afterwards but the offset's. Its packets lie one after the other from the first
    // stamped one, as they were matched: each stamp of its own may stand a frame off.
    void take_over(SourceSlot& slot, Duration now, std::int64_t offset) {
        place_behind(slot, std::nullopt);
        // The old stream's silence stood in for its sound, not the new one's, which goes where the change says.
        slot.placement.pad_to(slot.position());
        slot.laid.clear();
        slot.stream = std::move(slot.successor);
        // What the new stream found while it was kept back lies where it is laid now.
        static_cast<void>(slot.stream ? slot.stream->moves() : std::vector<SoundMove>{});
        slot.heard = now;
        slot.shift = offset;
        bool met = false;
        std::optional<std::int64_t> laid;  // where the next packet lies
        for (const auto& held : slot.held) {
            const SoundPacket packet = held.packet();
            if (met || (!laid && !packet.time)) {
                place(slot, packet);
                continue;
            }
            const std::int64_t at = laid.value_or(clock_position(*packet.time) + offset);
            const auto position = static_cast<std::int64_t>(slot.position());
            const auto frames = static_cast<std::int64_t>(packet.frames);
            laid = at + frames;
            if (at + frames <= position) {
                continue;
            }
            if (at > position) {
                push_silence(shared_, slot.source, static_cast<std::uint64_t>(at - position));
            }
            const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(position - at, 0));
            push_sound(shared_, slot.source, packet.pcm.empty() ? packet.pcm : packet.pcm.subspan(skip * k_frame_bytes),
                       packet.frames - skip);
            slot.placement.pad_to(static_cast<std::uint64_t>(at + frames));
            slot.offset = offset;
            met = true;
        }
        slot.held.clear();
    }

    // The packet with its stamp moved by the slot's shift.
    static SoundPacket moved(const SourceSlot& slot, const SoundPacket& packet) {
        SoundPacket moved = packet;
        if (packet.time && slot.shift != 0) {
            // Rounded up, so that the moved stamp falls on the frame it is moved to.
            const auto magnitude = position_to_time(static_cast<std::uint64_t>(std::abs(slot.shift))) + Duration(1);
            moved.time = slot.shift > 0 ? *packet.time + magnitude : *packet.time - magnitude + Duration(2);
        }
        return moved;
    }

    void place(SourceSlot& slot, const SoundPacket& packet) {
        const SoundPacket moved = CaptureLoop::moved(slot, packet);
        if (!packet.begins && !slot.switching) {
            relay(slot, moved);
        }
        const std::uint64_t end = slot.position();
        // A stretch of the stream's sound since it stood still lies its pause after where it runs on from.
        std::optional<std::uint64_t> at;
        if (const auto& begins = packet.begins) {
            if (begins->first || slot.laid.empty()) {
                slot.laid.clear();
                slot.laid_from = packet.follows_on || !moved.time
                                     ? *slot.placement.sound_end()
                                     : static_cast<std::uint64_t>(
                                           std::max<std::int64_t>(clock_position(*moved.time) - begins->pause, 0));
            }
            if (slot.laid.size() == k_most_laid_stretches) {
                slot.laid_from += slot.laid.front().end - slot.laid.front().at;
                slot.laid.pop_front();
            }
            at = runs_on_at(slot, slot.laid.size()) +
                 static_cast<std::uint64_t>(std::max<std::int64_t>(begins->pause, 0));
        }
        // The slot's placement always knows where the track stands, so every packet is placed.
        const auto placed = slot.placement.place(moved, at);
        if (packet.time) {
            slot.offset = static_cast<std::int64_t>(placed->at) -
                          (clock_position(*packet.time) + static_cast<std::int64_t>(placed->skip));
        }
        if (placed->at > end) {
            push_silence(shared_, slot.source, placed->at - end);
        }
        if (packet.begins) {
            slot.laid.push_back(
                SourceSlot::Laid{packet.begins->name, packet.begins->pause, placed->at, placed->at + placed->frames});
        } else if (!slot.laid.empty()) {
            slot.laid.back().end = std::max(slot.laid.back().end, placed->at + placed->frames);
        }
        if (placed->frames == 0) {
            return;
        }
        lay_sound(shared_, slot.source, end, placed->at, StreamPlacement::sound(packet, *placed, stepped_),
                  placed->frames);
    }

    // The stream's sound laid before its clock knew its device's pace is laid again at that pace, from where it
    // began: each part of it then lies where it was heard, not more off the further it lay from the start.
    void relay(SourceSlot& slot, const SoundPacket& packet) {
        const auto relay = slot.placement.relay(packet);
        if (!relay) {
            return;
        }
        std::vector<std::uint8_t> laid(relay->frames * k_frame_bytes);
        auto replay = shared_.replay.lock();
        replay_read_audio(*replay, slot.source, relay->from, laid);
        resample_frames(laid, relay->to_frames, stepped_);
        replay_relay_audio(*replay, slot.source, relay->from, relay->frames, stepped_);
        const std::uint64_t from_end = relay->from + relay->frames;
        slot.placement.relaid(*relay);
        if (!slot.laid.empty() && slot.laid.back().end == from_end) {
            slot.laid.back().end = relay->from + relay->to_frames;
        }
    }

    const std::vector<std::string>& call_apps_;
    RecorderShared& shared_;
    const AudioCaptureEnv& env_;
    std::vector<SourceSlot> slots_;
    std::vector<std::uint8_t> stepped_;  // a packet stretched or shrunk by a frame
    bool watched_ = false;
    std::optional<std::uint32_t> call_process_;
    bool call_in_system_ = false;
    std::optional<AppSwitch> switch_;
};

}  // namespace

std::string_view audio_source_name(AudioSource source) {
    switch (source) {
        case AudioSource::System:
            return "System";
        case AudioSource::Microphone:
            return "Microphone";
        case AudioSource::Call:
            return "Call";
    }
    return "Unknown";
}

std::vector<ProcessInfo> exe_name_matches(const std::vector<ProcessInfo>& processes, std::string_view name) {
    std::vector<ProcessInfo> matches;
    for (const auto& process : processes) {
        if (process.image_name == name) {
            matches.push_back(process);
        }
    }
    return matches;
}

std::optional<std::uint32_t> find_process_by_exe(const std::vector<std::string>& call_apps,
                                                 const std::vector<ProcessInfo>& processes,
                                                 const std::vector<std::uint32_t>& on_server) {
    std::optional<std::uint32_t> first;
    for (const auto& name : call_apps) {
        const auto matches = exe_name_matches(processes, name);
        for (const auto& candidate : matches) {
            const bool parent_matches = std::any_of(matches.begin(), matches.end(), [&](const ProcessInfo& other) {
                return other.pid == candidate.parent;
            });
            if (parent_matches) {
                continue;
            }
            const auto tree = process_tree(processes, candidate.pid);
            if (std::any_of(tree.begin(), tree.end(), [&](std::uint32_t pid) {
                    return std::find(on_server.begin(), on_server.end(), pid) != on_server.end();
                })) {
                return candidate.pid;
            }
            first = first.value_or(candidate.pid);
        }
    }
    return first;
}

void audio_log_stderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

Result<void> audio_capture_loop(std::span<const AudioSource> sources, const std::vector<std::string>& call_apps,
                                RecorderShared& shared, const AudioCaptureEnv& env) {
    return CaptureLoop(call_apps, shared, env).run(sources);
}

}  // namespace galvony::core
