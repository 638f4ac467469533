#include "sound_continuity.h"

#include <atomic>
#include <cmath>
#include <cstring>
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

// One busy loop per core for as long as it lives.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            loops_.emplace_back([this] {
                std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    spin = spin * 6364136223846793005ull + 1;
                }
                sink_.fetch_add(spin, std::memory_order_relaxed);
            });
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

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> loops_;
};

}  // namespace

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
                             std::chrono::milliseconds length, bool busy) {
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

    std::optional<BusyCores> load;
    if (busy) {
        load.emplace();
    }
    RecorderShared shared(60s);
    const RecorderClock clock = RecorderClock::start(system_clock());
    std::vector<Child> parecs;
    for (const auto& source : sources) {
        parecs.push_back(start_parec(source.recorded, dir / (std::string(source.track) + ".raw")));
    }
    const std::vector<AudioSource> ours{AudioSource::System, AudioSource::Microphone};
    std::thread sound([&] { (void)audio_thread_run(ours, {}, shared, clock); });
    std::this_thread::sleep_for(length);
    shared.stop = true;
    sound.join();
    parecs.clear();
    load.reset();
    players.clear();

    for (const auto& source : sources) {
        std::vector<std::int16_t> track;
        {
            auto store = shared.replay.lock();
            const auto& written = store->tracks[static_cast<int>(source.ours)];
            track = track_left(written, 0, written.write_pos);
        }
        const auto our_breaks = count_breaks(track, k_tone_hz);
        const auto parec_breaks = count_breaks(left_of_file(dir / (std::string(source.track) + ".raw")), k_tone_hz);
        run.tracks.push_back(TrackBreaks{source.track, source.player, our_breaks.at.size(), parec_breaks.at.size(),
                                         breaks_beyond(our_breaks, parec_breaks),
                                         static_cast<double>(our_breaks.to - our_breaks.from) / 48000.0,
                                         static_cast<double>(parec_breaks.to - parec_breaks.from) / 48000.0});
    }
    return run;
}

}  // namespace galvony::core::testing
