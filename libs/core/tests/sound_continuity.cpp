#include "sound_continuity.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "galvony/core/audio.h"
#include "galvony/core/clock.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/testing/temp_dir.h"
#include "sound_world.h"

namespace galvony::core::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double k_tone_hz = 440;

// Interleaved stereo 16-bit PCM of the tone, long enough for the whole run.
std::string tone_pcm(std::chrono::milliseconds length) {
    const auto frames = static_cast<std::size_t>(length.count()) * 48;
    std::string pcm(frames * 4, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        const double value = 0.3 * std::sin(2.0 * M_PI * k_tone_hz * static_cast<double>(i) / 48000.0);
        const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
        std::memcpy(pcm.data() + i * 4, &sample, 2);
        std::memcpy(pcm.data() + i * 4 + 2, &sample, 2);
    }
    return pcm;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

std::string wav_of(const std::string& pcm) {
    std::string wav = "RIFF";
    put_le(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);  // PCM
    put_le(wav, 2, 2);
    put_le(wav, 48000, 4);
    put_le(wav, 48000 * 4, 4);
    put_le(wav, 4, 2);
    put_le(wav, 16, 2);
    wav += "data";
    put_le(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    return wav + pcm;
}

const std::vector<std::string> k_raw_format{"--raw", "--rate=48000", "--format=s16le", "--channels=2"};

Child start_player(SteadyPlayer player, const fs::path& tone_player, const fs::path& dir, const std::string& sink) {
    switch (player) {
        case SteadyPlayer::Paplay:
            return Child({"paplay", "--device=" + sink, (dir / "tone.wav").string()});
        case SteadyPlayer::Game5ms:
            return Child({tone_player.string(), "--game-tone", "5", std::to_string(k_tone_hz), sink});
        case SteadyPlayer::Pacat200ms: {
            std::vector<std::string> args{"pacat", "--playback", "--latency-msec=200", "--device=" + sink};
            args.insert(args.end(), k_raw_format.begin(), k_raw_format.end());
            args.push_back((dir / "tone.raw").string());
            return Child(args);
        }
    }
    return Child();
}

Child start_parec(const std::string& source, const fs::path& file) {
    std::vector<std::string> args{"parec", "--device=" + source};
    args.insert(args.end(), k_raw_format.begin(), k_raw_format.end());
    args.push_back(file.string());
    return Child(args);
}

std::vector<std::int16_t> left_of_file(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) {
        return {};
    }
    const std::string pcm = galvony::testing::read_file(file);
    std::vector<std::int16_t> left(pcm.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::memcpy(&left[i], pcm.data() + i * 4, 2);
    }
    return left;
}

// Busy loops for as long as they live: `per_core` on each of `cores` (every core when empty).
class BusyCores {
public:
    explicit BusyCores(const std::vector<int>& cores = {}, unsigned per_core = 1) {
        std::vector<int> where = cores;
        if (where.empty()) {
            where.assign(std::max(1u, std::thread::hardware_concurrency()), -1);
        }
        for (int core : where) {
            for (unsigned i = 0; i < per_core; ++i) {
                loops_.emplace_back([this, core] {
                    if (core >= 0) {
                        pin_to({core});
                    }
                    std::uint64_t spin = 0;
                    while (!stop_.load(std::memory_order_relaxed)) {
                        spin = spin * 6364136223846793005ull + 1;
                    }
                    sink_.fetch_add(spin, std::memory_order_relaxed);
                });
            }
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& loop : loops_) {
            loop.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // Keeps the calling thread on these cores.
    static void pin_to(const std::vector<int>& cores) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int core : cores) {
            CPU_SET(core, &set);
        }
        static_cast<void>(sched_setaffinity(0, sizeof set, &set));
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> loops_;
};

// The first two cores this process may run on.
std::vector<int> two_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int core = 0; core < CPU_SETSIZE && cores.size() < 2; ++core) {
            if (CPU_ISSET(core, &set)) {
                cores.push_back(core);
            }
        }
    }
    return cores;
}

// The test world's sound server, stopped for 250 ms every few seconds while it lives: a busy machine
// starves the server now and then while our sound thread, at a raised priority, keeps running.
class ServerStalls {
public:
    explicit ServerStalls(pid_t server) : server_(server) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, 3s, [this] { return stop_; })) {
                ::kill(server_, SIGSTOP);
                wake_.wait_for(lock, 250ms, [this] { return stop_; });
                ::kill(server_, SIGCONT);
            }
        });
    }
    ~ServerStalls() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ::kill(server_, SIGCONT);
    }
    ServerStalls(const ServerStalls&) = delete;
    ServerStalls& operator=(const ServerStalls&) = delete;

private:
    pid_t server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The process id of scripts/test-env's PulseAudio, from its pid file.
pid_t test_server_pid() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) {
        return -1;
    }
    std::ifstream in(fs::path(runtime) / "pulse" / "pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

// Runs of digital silence (every left sample zero) of at least 20 ms between `from` and `to`, in samples.
std::vector<std::size_t> holes_in(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    constexpr std::size_t k_hole = 48000 / 50;
    std::vector<std::size_t> holes;
    std::size_t run = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        if (samples[i] == 0) {
            ++run;
            continue;
        }
        if (run >= k_hole) {
            holes.push_back(run);
        }
        run = 0;
    }
    if (run >= k_hole) {
        holes.push_back(run);
    }
    return holes;
}

double longest_ms(const std::vector<std::size_t>& holes) {
    const auto longest = std::max_element(holes.begin(), holes.end());
    return longest == holes.end() ? 0 : static_cast<double>(*longest) / 48.0;
}

}  // namespace

namespace {

// White noise of a third of full scale, the same on both channels, from a fixed seed.
std::string noise_pcm(std::chrono::milliseconds length, std::uint32_t seed) {
    const auto frames = static_cast<std::size_t>(length.count()) * 48;
    std::string pcm(frames * 4, '\0');
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) / 3 - 10922);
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

MicStart run_mic_start(const fs::path& dir, std::chrono::milliseconds length) {
    MicStart result;
    galvony::testing::write_file(dir / "game.raw", noise_pcm(length + 10s, 1));
    galvony::testing::write_file(dir / "mic.raw", noise_pcm(length + 10s, 2));
    auto pacat = [&](const char* sink, const char* file) {
        std::vector<std::string> args{"pacat", "--playback", "--latency-msec=50", std::string("--device=") + sink};
        args.insert(args.end(), k_raw_format.begin(), k_raw_format.end());
        args.push_back((dir / file).string());
        return Child(args);
    };
    std::vector<Child> players;
    players.push_back(pacat("galvony_out", "game.raw"));
    players.push_back(pacat("galvony_mic_in", "mic.raw"));
    for (const auto& player : players) {
        if (player.pid() <= 0) {
            result.error = "cannot start pacat";
            return result;
        }
    }
    // The other program records the microphone from before the recorder starts.
    const auto parec_started = std::chrono::steady_clock::now();
    Child other = start_parec("galvony_mic", dir / "other.raw");
    std::this_thread::sleep_for(1500ms);

    RecorderShared shared(60s);
    const auto recorder_started = std::chrono::steady_clock::now();
    const RecorderClock clock = RecorderClock::start(system_clock());
    const std::vector<AudioSource> ours{AudioSource::System, AudioSource::Microphone};
    std::thread sound([&] { (void)audio_thread_run(ours, {}, shared, clock); });
    std::this_thread::sleep_for(length);
    shared.stop = true;
    sound.join();
    other.stop();
    players.clear();

    std::vector<std::int16_t> game;
    std::vector<std::int16_t> mic;
    {
        auto store = shared.replay.lock();
        const auto& game_track = store->tracks[static_cast<int>(AudioSource::System)];
        const auto& mic_track = store->tracks[static_cast<int>(AudioSource::Microphone)];
        game = track_left(game_track, 0, game_track.write_pos);
        mic = track_left(mic_track, 0, mic_track.write_pos);
    }
    const auto theirs = left_of_file(dir / "other.raw");
    const std::size_t game_head = first_sound(game);
    const std::size_t mic_head = first_sound(mic);
    if (game_head >= game.size() || mic_head >= mic.size() || theirs.empty()) {
        result.error = "a track or the other recording held no sound";
        return result;
    }
    result.game_head_s = static_cast<double>(game_head) / 48000.0;
    result.mic_head_s = static_cast<double>(mic_head) / 48000.0;

    // The other recording began about this many frames before the recorder's clock; its first byte came a
    // little after it asked.
    const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(recorder_started - parec_started);
    const std::int64_t expected = ahead.count() * 48 / 1000;
    constexpr std::size_t k_stretch = 4800;
    constexpr std::int64_t k_search = 2400;  // 50 ms either way of the last lag
    std::optional<std::int64_t> lag;
    for (std::size_t at = mic_head + 480; at + k_stretch <= mic.size(); at += k_stretch) {
        // A stretch the starved player left mostly silent matches nothing, in either recording.
        const auto sounding = std::count_if(mic.begin() + static_cast<std::ptrdiff_t>(at),
                                            mic.begin() + static_cast<std::ptrdiff_t>(at + k_stretch),
                                            [](std::int16_t s) { return s != 0; });
        if (sounding < static_cast<std::ptrdiff_t>(k_stretch * 9 / 10)) {
            continue;
        }
        ++result.stretches;
        const auto [found, c] = lag ? best_lag(mic, theirs, at, k_stretch, *lag - k_search, *lag + k_search)
                                    : best_lag(mic, theirs, at, k_stretch, expected - 48000, expected + 24000);
        if (c < 0.5) {
            continue;
        }
        ++result.matched;
        if (lag) {
            const double step = static_cast<double>(found - *lag) / 48.0;
            result.lag_steps_ms.push_back(step);
            result.largest_step_ms = std::max(result.largest_step_ms, std::abs(step));
        }
        lag = found;
    }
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
    std::optional<BusyCores> busy;
    if (load == ContinuityLoad::BusyCores) {
        busy.emplace();
    } else if (load == ContinuityLoad::TwoBusyCores) {
        busy.emplace(cores, 2);
    }
    pid_t server = -1;
    if (load == ContinuityLoad::ServerStalls) {
        server = test_server_pid();
        if (server <= 0) {
            run.error = "no sound server process to stop";
            return run;
        }
    }
    // The store keeps the whole run.
    RecorderShared shared(length + 10s);
    const RecorderClock clock = RecorderClock::start(system_clock());
    std::vector<Child> parecs;
    for (const auto& source : sources) {
        parecs.push_back(start_parec(source.recorded, dir / (std::string(source.track) + ".raw")));
    }
    const std::vector<AudioSource> ours{AudioSource::System, AudioSource::Microphone};
    std::thread sound([&] {
        if (!cores.empty()) {
            BusyCores::pin_to(cores);
        }
        (void)audio_thread_run(ours, {}, shared, clock);
    });
    {
        std::optional<ServerStalls> stalls;
        if (server > 0) {
            stalls.emplace(server);
        }
        std::this_thread::sleep_for(length);
    }
    shared.stop = true;
    sound.join();
    parecs.clear();
    busy.reset();
    players.clear();

    for (const auto& source : sources) {
        std::vector<std::int16_t> track;
        {
            auto store = shared.replay.lock();
            const auto& written = store->tracks[static_cast<int>(source.ours)];
            track = track_left(written, 0, written.write_pos);
        }
        const auto recorded = left_of_file(dir / (std::string(source.track) + ".raw"));
        const auto our_breaks = count_breaks(track, k_tone_hz);
        const auto parec_breaks = count_breaks(recorded, k_tone_hz);
        const auto our_holes = holes_in(track, our_breaks.from, our_breaks.to);
        const auto parec_holes = holes_in(recorded, parec_breaks.from, parec_breaks.to);
        TrackBreaks breaks{source.track,
                           source.player,
                           our_breaks.at.size(),
                           parec_breaks.at.size(),
                           breaks_beyond(our_breaks, parec_breaks),
                           static_cast<double>(our_breaks.to - our_breaks.from) / 48000.0,
                           static_cast<double>(parec_breaks.to - parec_breaks.from) / 48000.0};
        breaks.ours_holes = our_holes.size();
        breaks.parec_holes = parec_holes.size();
        breaks.ours_longest_hole_ms = longest_ms(our_holes);
        breaks.parec_longest_hole_ms = longest_ms(parec_holes);
        run.tracks.push_back(breaks);
    }
    return run;
}

}  // namespace galvony::core::testing
