#include "sound_continuity.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/core/clock.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/testing/temp_dir.h"
#include "sound_runs.h"
#include "sound_world.h"

namespace galvony::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Pink noise (white noise through a filter falling 3 dB an octave), the same on both channels, from a fixed
// seed: sound like speech and game sound, most of it low, that lines up with itself at one lag only.
std::string pink_noise_pcm(std::chrono::milliseconds length, std::uint32_t seed) {
    const auto frames = static_cast<std::size_t>(length.count()) * 48;
    std::string pcm(frames * 4, '\0');
    std::uint32_t state = seed;
    double b[7] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2 - 1;
        b[0] = 0.99886 * b[0] + white * 0.0555179;
        b[1] = 0.99332 * b[1] + white * 0.0750759;
        b[2] = 0.96900 * b[2] + white * 0.1538520;
        b[3] = 0.86650 * b[3] + white * 0.3104856;
        b[4] = 0.55000 * b[4] + white * 0.5329522;
        b[5] = -0.7616 * b[5] - white * 0.0168980;
        const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
        b[6] = white * 0.115926;
        const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(pink * 0.06, -1.0, 1.0) * 32767.0));
        std::memcpy(pcm.data() + i * 4, &sample, 2);
        std::memcpy(pcm.data() + i * 4 + 2, &sample, 2);
    }
    return pcm;
}

std::size_t first_sound(const std::vector<std::int16_t>& samples) {
    const auto found = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; });
    return static_cast<std::size_t>(found - samples.begin());
}

// The normalised correlation of `ours` [at, at + n) with `theirs` [at + lag, ...); 0 outside it.
double correlation(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& theirs, std::size_t at,
                   std::size_t n, std::int64_t lag) {
    const std::int64_t start = static_cast<std::int64_t>(at) + lag;
    if (start < 0 || static_cast<std::size_t>(start) + n > theirs.size() || at + n > ours.size()) {
        return 0;
    }
    double sum = 0;
    double a2 = 0;
    double b2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = ours[at + i];
        const double b = theirs[static_cast<std::size_t>(start) + i];
        sum += a * b;
        a2 += a * a;
        b2 += b * b;
    }
    return a2 > 0 && b2 > 0 ? sum / std::sqrt(a2 * b2) : 0;
}

// The lag of `theirs` against `ours` [at, at + n) within [low, high], and its correlation.
std::pair<std::int64_t, double> best_lag(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& theirs,
                                         std::size_t at, std::size_t n, std::int64_t low, std::int64_t high) {
    std::pair<std::int64_t, double> best{low, -1};
    for (std::int64_t lag = low; lag <= high; ++lag) {
        const double c = correlation(ours, theirs, at, n, lag);
        if (c > best.second) {
            best = {lag, c};
        }
    }
    return best;
}

}  // namespace

LagSteps follow_lag(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& theirs, std::size_t from,
                    std::int64_t low, std::int64_t high, std::int64_t search) {
    LagSteps result;
    constexpr std::size_t k_stretch = 4800;
    // The first stretch is looked for widely on a short piece of it, then exactly.
    auto first_lag = [&](std::size_t at) {
        const auto rough = best_lag(ours, theirs, at, k_stretch / 5, low, high);
        return best_lag(ours, theirs, at, k_stretch, rough.first - 48, rough.first + 48);
    };
    std::optional<std::int64_t> lag;
    std::size_t lag_at = 0;  // the stretch it was found in
    for (std::size_t at = from; at + k_stretch <= ours.size(); at += k_stretch) {
        ++result.stretches;
        // A stretch the starved player left mostly silent matches nothing, in either recording.
        const auto sounding = std::count_if(ours.begin() + static_cast<std::ptrdiff_t>(at),
                                            ours.begin() + static_cast<std::ptrdiff_t>(at + k_stretch),
                                            [](std::int16_t s) { return s != 0; });
        if (sounding < static_cast<std::ptrdiff_t>(k_stretch * 9 / 10)) {
            continue;
        }
        ++result.sounding;
        const auto [found, c] =
            lag ? best_lag(ours, theirs, at, k_stretch, *lag - search, *lag + search) : first_lag(at);
        if (c < 0.5) {
            continue;
        }
        ++result.matched;
        result.lags.emplace_back(at, found);
        // Over stretches that matched nothing in between, the move counts per stretch.
        if (lag) {
            const double step =
                static_cast<double>(found - *lag) / 48.0 / static_cast<double>(result.stretches - lag_at);
            result.steps_ms.push_back(step);
            result.largest_step_ms = std::max(result.largest_step_ms, std::abs(step));
        } else {
            result.first_lag = found;
            result.first_at = at;
        }
        lag = found;
        lag_at = result.stretches;
    }
    if (lag) {
        result.last_lag = *lag;
        result.last_at = from + (lag_at - 1) * k_stretch;
    }
    return result;
}

namespace {

using Instant = std::chrono::steady_clock::time_point;

// When the sinks behind some sources render. A null sink renders as far ahead as its players let it (two
// seconds for a player with the server's default buffering) and hands its monitor each render at once: a
// record stream that asks for no latency of its own sees each render as one burst, and leaves the sink's
// rhythm as it is.
class RenderWatch {
public:
    explicit RenderWatch(const std::vector<std::string>& sources)
        : bursts_(sources.size()), last_read_(sources.size()) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "galvony-test-render-watch");
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
            !turn_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, 10s)) {
            return;
        }
        static constexpr pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        for (std::size_t i = 0; i < sources.size(); ++i) {
            pa_stream* stream = pa_stream_new(context_, "render watch", &spec, nullptr);
            if (!stream) {
                return;
            }
            streams_.push_back(stream);
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.fragsize = 48000 / 100 * 4;
            pa_stream_set_read_callback(stream, &RenderWatch::on_read, &readers_.emplace_back(Reader{this, i}));
            if (pa_stream_connect_record(stream, sources[i].c_str(), &attributes, PA_STREAM_NOFLAGS) < 0) {
                return;
            }
        }
        ok_ = turn_until(
            [&] {
                return std::all_of(streams_.begin(), streams_.end(),
                                   [](pa_stream* s) { return pa_stream_get_state(s) == PA_STREAM_READY; });
            },
            10s);
    }
    ~RenderWatch() {
        for (pa_stream* stream : streams_) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) {
            pa_mainloop_free(loop_);
        }
    }
    RenderWatch(const RenderWatch&) = delete;
    RenderWatch& operator=(const RenderWatch&) = delete;

    bool ok() const { return ok_; }
    // Watches until every source has shown `count` more renders; false when they do not come in time.
    bool watch(std::size_t count, std::chrono::seconds timeout) {
        for (auto& bursts : bursts_) {
            bursts.clear();
        }
        return turn_until(
            [&] {
                return std::all_of(bursts_.begin(), bursts_.end(), [&](const auto& b) { return b.size() >= count; });
            },
            timeout);
    }
    // When each source's sink rendered while the last watch ran.
    const std::vector<Instant>& renders(std::size_t source) const { return bursts_[source]; }

private:
    struct Reader {
        RenderWatch* watch;
        std::size_t source;
    };

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        const auto* reader = static_cast<Reader*>(data);
        auto& bursts = reader->watch->bursts_[reader->source];
        const void* bytes = nullptr;
        std::size_t size = 0;
        while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
            pa_stream_drop(stream);
        }
        const auto now = std::chrono::steady_clock::now();
        auto& previous = reader->watch->last_read_[reader->source];
        if (bursts.empty() || now - previous > 100ms) {
            bursts.push_back(now);
        }
        previous = now;
    }

    template <class Done>
    bool turn_until(Done done, std::chrono::nanoseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pa_mainloop_iterate(loop_, 0, nullptr);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<pa_stream*> streams_;
    std::deque<Reader> readers_;
    std::vector<std::vector<Instant>> bursts_;
    std::vector<Instant> last_read_;
    bool ok_ = false;
};

// The next of a sink's renders, a `period` apart from `seen`, at or after `after`.
Instant next_render(Instant seen, std::chrono::nanoseconds period, Instant after) {
    if (seen >= after) {
        return seen;
    }
    const auto periods = (after - seen + period - 1ns) / period;
    return seen + periods * period;
}

}  // namespace

MicStart run_mic_start(const fs::path& dir, std::chrono::milliseconds length) {
    MicStart result;
    galvony::testing::write_file(dir / "game.raw", pink_noise_pcm(length + 20s, 1));
    galvony::testing::write_file(dir / "mic.raw", pink_noise_pcm(length + 20s, 2));
    // Players with the server's default buffering: each sink renders two seconds ahead, and hands a new
    // record stream its first sound only at its next render.
    auto pacat = [&](const char* sink, const char* file) {
        std::vector<std::string> args{"pacat", "--playback", std::string("--device=") + sink};
        args.insert(args.end(), k_raw_format.begin(), k_raw_format.end());
        args.push_back((dir / file).string());
        return Child(args);
    };
    Child mic_player = pacat("galvony_mic_in", "mic.raw");
    // The other program records the microphone from before the recorder starts.
    const auto parec_started = std::chrono::steady_clock::now();
    Child other = start_parec("galvony_mic", dir / "other.raw");
    if (mic_player.pid() <= 0 || other.pid() <= 0) {
        result.error = "cannot start pacat or parec";
        return result;
    }
    // The output renders a little after the microphone, as when the two players started about together,
    // and the sound thread starts a little before both: the microphone's first sound comes while the
    // output still waits for its own. A player's stream joining a sink makes it render at once, and from
    // then on in the same rhythm.
    constexpr auto k_lead = 450ms;
    Child game_player;
    Instant start_at;
    {
        RenderWatch watch({"galvony_mic", "galvony_out.monitor"});
        if (!watch.ok() || !watch.watch(2, 15s)) {
            result.error = "the sinks do not render";
            return result;
        }
        for (int attempt = 0;; ++attempt) {
            const auto& mic = watch.renders(0);
            const auto period = mic[1] - mic[0];
            const auto now = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(next_render(mic[1], period, now + 100ms) + 10ms);
            game_player = pacat("galvony_out", "game.raw");
            if (game_player.pid() <= 0 || !watch.watch(2, 15s)) {
                result.error = "the output does not render";
                return result;
            }
            const auto& out = watch.renders(1);
            auto apart = (out[1] - watch.renders(0)[1]) % period;
            if (apart < 0ns) {
                apart += period;
            }
            if (apart >= 10ms && apart <= 150ms) {
                start_at = next_render(out[1], period, std::chrono::steady_clock::now() + k_lead + 100ms) - k_lead;
                result.output_after_mic_ms = std::chrono::duration<double, std::milli>(apart).count();
                break;
            }
            if (attempt == 5) {
                result.error = "the output never rendered just after the microphone";
                return result;
            }
        }
    }
    std::this_thread::sleep_until(start_at);

    RecorderShared shared(60s);
    const auto recorder_started = std::chrono::steady_clock::now();
    const RecorderClock clock = RecorderClock::start(system_clock());
    const std::vector<AudioSource> ours{AudioSource::System, AudioSource::Microphone};
    SoundStart start(clock);
    std::thread sound([&] { (void)audio_thread_run(ours, {}, shared, start); });
    std::this_thread::sleep_for(length);
    shared.stop = true;
    sound.join();
    other.stop();
    game_player.stop();
    mic_player.stop();

    const auto game = whole_track(shared, AudioSource::System);
    const auto mic = whole_track(shared, AudioSource::Microphone);
    const auto theirs = left_of_file(dir / "other.raw");
    const std::size_t game_head = first_sound(game);
    const std::size_t mic_head = first_sound(mic);
    if (game_head >= game.size() || mic_head >= mic.size() || theirs.empty()) {
        result.error = "a track or the other recording held no sound";
        return result;
    }
    result.game_head_s = static_cast<double>(game_head) / 48000.0;
    result.mic_head_s = static_cast<double>(mic_head) / 48000.0;

    // The other recording began about this many frames before the recorder's clock; its first byte came when
    // the microphone's sink rendered next, up to its two seconds later.
    const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(recorder_started - parec_started);
    const std::int64_t expected = ahead.count() * 48 / 1000;
    result.lag = follow_lag(mic, theirs, mic_head + 480, expected - 3 * 48000, expected + 24000);
    return result;
}

DriftRun run_drift(const fs::path& dir, const DevicePace& pace, std::chrono::milliseconds length, bool busy) {
    DriftRun result;
    PrivateServer server;
    const fs::path fifo = dir / "device";
    if (!server.ok() || !server.add_pipe_microphone(fifo)) {
        result.error = "cannot start a server with a pipe source";
        return result;
    }
    RecorderShared shared(length + 10s);
    const RecorderClock clock = RecorderClock::start(system_clock());
    std::optional<BusyCores> loops;
    if (busy) {
        loops.emplace();
    }
    std::optional<PacedWriter> writer;
    writer.emplace(fifo, pink_noise_pcm(length + 10s, 3), pace, std::vector<WriterPause>{},
                   [&clock] { return clock.now(); });
    Child parec = start_parec("device", dir / "parec.raw", {server.env()});

    const std::vector<AudioSource> ours{AudioSource::Microphone};
    SoundStart start(clock);
    std::thread sound([&] { (void)audio_thread_run_on(server.server(), ours, {}, shared, start); });
    std::this_thread::sleep_for(length);
    shared.stop = true;
    sound.join();
    parec.stop();
    const auto starts = writer->stretch_starts();
    writer.reset();
    loops.reset();
    if (starts.empty()) {
        result.error = "the device never began";
        return result;
    }
    result.began = clock_position(starts.front());

    const auto mic = whole_track(shared, AudioSource::Microphone);
    const auto theirs = left_of_file(dir / "parec.raw");
    const std::size_t head = first_sound(mic);
    if (head + 48000 >= mic.size() || theirs.empty()) {
        result.error = "the track or parec's recording held no sound";
        return result;
    }
    result.head = head;
    // A device's pace moves the lag by a millisecond a tenth of a second at most, a jump by more than ten.
    result.lag = follow_lag(mic, theirs, head + 480, -3 * 48000, 3 * 48000, 480);
    return result;
}

const char* continuity_load_name(ContinuityLoad load) {
    switch (load) {
        case ContinuityLoad::Quiet:
            return "quiet";
        case ContinuityLoad::BusyCores:
            return "busy";
        case ContinuityLoad::ServerStalls:
            return "stalls";
        case ContinuityLoad::ServerHeldUp:
            return "held up";
        case ContinuityLoad::TwoBusyCores:
            return "2 cores";
    }
    return "?";
}

const char* steady_player_name(SteadyPlayer player) {
    switch (player) {
        case SteadyPlayer::Paplay:
            return "paplay";
        case SteadyPlayer::Game5ms:
            return "game 5 ms";
        case SteadyPlayer::Pacat200ms:
            return "pacat 200 ms";
        case SteadyPlayer::Buffered:
            return "buffered";
    }
    return "?";
}

std::vector<std::pair<SteadyPlayer, SteadyPlayer>> continuity_rotation() {
    return {{SteadyPlayer::Paplay, SteadyPlayer::Game5ms},
            {SteadyPlayer::Game5ms, SteadyPlayer::Pacat200ms},
            {SteadyPlayer::Pacat200ms, SteadyPlayer::Paplay}};
}

ContinuityRun run_continuity(const fs::path& tone_player, const fs::path& dir, SteadyPlayer game, SteadyPlayer mic,
                             std::chrono::milliseconds length, ContinuityLoad load) {
    ContinuityRun run;
    const std::string pcm = tone_pcm(length + 10s);
    galvony::testing::write_file(dir / "tone.raw", pcm);
    galvony::testing::write_file(dir / "tone.wav", wav_of(pcm));

    struct Source {
        const char* track;
        SteadyPlayer player;
        const char* sink;
        const char* recorded;  // what parec records: the same source our track takes
        AudioSource ours;
    };
    const Source sources[] = {{"game", game, "galvony_out", "galvony_out.monitor", AudioSource::System},
                              {"mic", mic, "galvony_mic_in", "galvony_mic", AudioSource::Microphone}};
    // parec records from before the players start and the load comes, so that its recording spans the run's and
    // the sinks render in the players' rhythm as they would without it.
    std::vector<Child> parecs;
    std::vector<std::unique_ptr<RecordingTimeline>> timelines;
    for (const auto& source : sources) {
        const fs::path file = dir / (std::string(source.track) + ".raw");
        timelines.push_back(std::make_unique<RecordingTimeline>(file));
        parecs.push_back(start_parec(source.recorded, file));
        if (!timelines.back()->wait_for_sound(30s)) {
            run.error = "parec records nothing";
            return run;
        }
    }
    std::vector<Child> players;
    for (const auto& source : sources) {
        players.push_back(start_player(source.player, tone_player, dir, source.sink));
        if (players.back().pid() <= 0) {
            run.error = std::string("cannot start ") + steady_player_name(source.player);
            return run;
        }
    }
    // The outputs settle to their players' latency first.
    std::this_thread::sleep_for(1500ms);

    const std::vector<int> cores = load == ContinuityLoad::TwoBusyCores ? two_cores() : std::vector<int>{};
    pid_t server = -1;
    if (load == ContinuityLoad::ServerStalls || load == ContinuityLoad::ServerHeldUp) {
        server = test_server_pid();
        if (server <= 0) {
            run.error = "no sound server process to stop";
            return run;
        }
    }
    // The store keeps the whole run. The sound thread has its sources open before the load comes, as parec has: a
    // recorder runs from before the game, and both recordings then get what the server delivers, however starved.
    RecorderShared shared(length + 10s);
    const auto began = std::chrono::steady_clock::now();
    const RecorderClock clock = RecorderClock::start(system_clock());
    const std::vector<AudioSource> ours{AudioSource::System, AudioSource::Microphone};
    SoundStart start(clock);
    std::thread sound([&] {
        if (!cores.empty()) {
            BusyCores::pin_to(cores);
        }
        (void)audio_thread_run(ours, {}, shared, start);
    });
    std::this_thread::sleep_for(500ms);
    std::optional<BusyCores> busy;
    if (load == ContinuityLoad::BusyCores) {
        busy.emplace();
    } else if (load == ContinuityLoad::TwoBusyCores) {
        busy.emplace(cores, 2);
    }
    {
        std::optional<ServerStalls> stalls;
        if (load == ContinuityLoad::ServerStalls) {
            stalls.emplace(server, false, 250ms, 3s);
        } else if (load == ContinuityLoad::ServerHeldUp) {
            stalls.emplace(server, true, 1200ms, 4s);
        }
        std::this_thread::sleep_for(length);
        if (stalls && !stalls->held()) {
            run.error = "cannot hold the sound server's main thread";
        }
    }
    const std::int64_t stopped_at = clock_position(clock.now());
    shared.stop = true;
    sound.join();
    busy.reset();
    const auto stopped = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < parecs.size(); ++k) {
        timelines[k]->wait_for_captured(stopped, 30s);
    }
    parecs.clear();
    players.clear();

    for (std::size_t k = 0; k < std::size(sources); ++k) {
        const auto& source = sources[k];
        const auto ours = whole_track(shared, source.ours);
        const auto theirs = left_of_file(dir / (std::string(source.track) + ".raw"));
        run.tracks.push_back(compare_tone(source.track, source.player, ours, theirs, k_tone_hz));
        // What the server delivered while ours recorded, from parec's recording laid by when the server captured it.
        // Our first sound is what the output rendered once our stream was there, heard as much later as it renders
        // ahead (two seconds at most); and when we stopped, the server may not yet have delivered the last of it,
        // which a held-up server hands over up to a second late. Anything more our track lacks is ours.
        const auto sounding = [](std::int16_t sample) { return sample != 0; };
        const std::int64_t first = std::find_if(ours.begin(), ours.end(), sounding) - ours.begin();
        const std::int64_t last = ours.rend() - std::find_if(ours.rbegin(), ours.rend(), sounding);
        const std::int64_t from = std::min<std::int64_t>(first, 48000 * 5 / 2);
        const std::int64_t to = stopped_at - std::clamp<std::int64_t>(stopped_at - last, 0, 48000 * 3 / 2);
        const auto at = [&](std::int64_t position) {
            return timelines[k]->frame_at(began + std::chrono::microseconds(position * 1000 / 48));
        };
        run.tracks.back().delivered_seconds = tone_seconds(theirs, k_tone_hz, at(from), at(to));
        run.tracks.back().parec_behind_ms =
            std::chrono::duration<double, std::milli>(timelines[k]->most_behind()).count();
    }
    return run;
}

}  // namespace galvony::core::testing
