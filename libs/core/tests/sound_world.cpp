#include "sound_world.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "galvony/testing/process.h"

extern char** environ;

namespace galvony::core::testing {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_strings(extra_env);
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        const bool overridden = std::any_of(extra_env.begin(), extra_env.end(),
                                            [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        if (!overridden) {
            env_strings.push_back(text);
        }
    }
    std::vector<char*> env;
    for (auto& text : env_strings) {
        env.push_back(text.data());
    }
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
        return -1;
    }
    return pid;
}

Child& Child::operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
}

void Child::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

TreeKiller::~TreeKiller() {
    for (auto pid : pids_) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

Child play_tone(double hz, const std::string& sink, const std::vector<std::string>& env) {
    return Child({GALVONY_TONE_PLAYER, std::to_string(hz), sink}, env);
}

std::optional<std::int64_t> heard_ns_from(const std::filesystem::path& report) {
    std::ifstream file(report);
    long long ns = 0;
    if (!(file >> ns)) {
        return std::nullopt;
    }
    return ns;
}

fs::path copy_player_as(const galvony::testing::TempDir& dir, const std::string& name) {
    const fs::path copy = dir / name;
    fs::copy_file(GALVONY_TONE_PLAYER, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

ThreeTones play_three_tones(const galvony::testing::TempDir& dir) {
    const auto discord = copy_player_as(dir, "Discord");
    // Players that keep their sound queued, as applications do: a loaded machine breaks none of it, so each
    // track is judged on a tone that played whole.
    auto buffered = [](const std::string& player, double hz, const std::string& sink) {
        return Child({player, "--buffered", std::to_string(hz), sink});
    };
    ThreeTones tones{buffered(GALVONY_TONE_PLAYER, k_game_hz, "galvony_out"),
                     buffered(GALVONY_TONE_PLAYER, k_mic_hz, "galvony_mic_in"),
                     buffered(discord.string(), k_call_hz, "galvony_out")};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return tones;
}

double tone_level(const std::vector<std::int16_t>& samples, double hz) {
    if (samples.empty()) {
        return 0;
    }
    std::complex<double> sum;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(samples.size()) / 32768.0;
}

double held_level(const std::vector<std::int16_t>& samples, double hz) {
    const std::size_t quarter = samples.size() / 4;
    double loudest = 0;
    for (std::size_t at = 0; quarter > 0 && at + quarter <= samples.size(); at += quarter) {
        const std::vector<std::int16_t> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                             samples.begin() + static_cast<std::ptrdiff_t>(at + quarter));
        loudest = std::max(loudest, tone_level(part, hz));
    }
    return loudest;
}

std::vector<std::int16_t> track_left(const AudioTrack& track, std::uint64_t from, std::uint64_t to) {
    return track_channel(track, from, to, 0);
}

std::vector<std::int16_t> track_channel(const AudioTrack& track, std::uint64_t from, std::uint64_t to, int channel) {
    std::vector<std::int16_t> out;
    for (std::uint64_t p = from; p < to && p < track.write_pos; ++p) {
        std::int16_t sample = 0;
        if (p >= track.base * k_chunk_frames) {
            if (const auto& chunk = track.chunks[p / k_chunk_frames - track.base]) {
                std::memcpy(&sample, chunk->bytes.data() + (p % k_chunk_frames) * 4 + channel * 2, 2);
            }
        }
        out.push_back(sample);
    }
    return out;
}

namespace {

// The tone's amplitude where it plays, measured over stretches short enough to hold one phase: over a whole
// recording the phase moves (a player's own gaps, a track walking onto its stamps) and the parts cancel,
// down to a measure far below the tone, against which the smallest rounding would count as a break.
double playing_amplitude(const std::vector<std::int16_t>& samples, double hz) {
    constexpr std::size_t k_stretch = 4800;
    std::vector<double> levels;
    for (std::size_t at = 0; at + k_stretch <= samples.size(); at += k_stretch) {
        const std::vector<std::int16_t> stretch(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                samples.begin() + static_cast<std::ptrdiff_t>(at + k_stretch));
        levels.push_back(tone_level(stretch, hz));
    }
    if (levels.empty()) {
        return tone_level(samples, hz) * 32768.0;
    }
    // Stretches with a gap or the tone's edges in them measure less: the median of those that hold the tone.
    const double loudest = *std::max_element(levels.begin(), levels.end());
    std::erase_if(levels, [&](double level) { return level < loudest / 2; });
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2] * 32768.0;
}

// Where a sound departs from what `predict` makes of the `order` samples before each one, by more than 5 % of
// `amplitude`, departures closer than 100 samples counting as one.
template <class Predict>
ToneBreaks departures(const std::vector<std::int16_t>& samples, double amplitude, std::size_t order, Predict predict) {
    const auto loud = [&](std::int16_t s) { return std::abs(s) > amplitude / 2; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    ToneBreaks found;
    if (amplitude <= 0 || first == samples.end()) {
        return found;
    }
    // The sound's own edges are no breaks: start and stop a little inside them.
    constexpr std::size_t k_edge = 100;
    found.from = static_cast<std::size_t>(first - samples.begin()) + k_edge;
    found.to = std::max(found.from, samples.size() - static_cast<std::size_t>(last - samples.rbegin()) - k_edge);
    std::optional<std::size_t> last_departure;
    for (std::size_t n = found.from + order; n < found.to; ++n) {
        if (std::abs(samples[n] - predict(n)) <= 0.05 * amplitude) {
            continue;
        }
        if (!last_departure || n - *last_departure >= 100) {
            found.at.push_back(n);
        }
        last_departure = n;
    }
    return found;
}

}  // namespace

ToneBreaks count_breaks(const std::vector<std::int16_t>& samples, double hz) {
    const double c = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
    return departures(samples, playing_amplitude(samples, hz), 2,
                      [&](std::size_t n) { return c * samples[n - 1] - samples[n - 2]; });
}

ToneBreaks count_two_tone_breaks(const std::vector<std::int16_t>& samples, double hz, double also_hz) {
    double peak = 0;
    for (const std::int16_t sample : samples) {
        peak = std::max(peak, std::abs(static_cast<double>(sample)));
    }
    // Two sines together follow s[n] = a s[n-1] - b s[n-2] + a s[n-3] - s[n-4].
    const double p = 2 * std::cos(2 * M_PI * hz / 48000);
    const double q = 2 * std::cos(2 * M_PI * also_hz / 48000);
    return departures(samples, peak, 4, [&](std::size_t n) {
        return (p + q) * samples[n - 1] - (2 + p * q) * samples[n - 2] + (p + q) * samples[n - 3] - samples[n - 4];
    });
}

std::size_t breaks_beyond(const ToneBreaks& ours, const ToneBreaks& reference) {
    if (reference.at.empty() || reference.to <= reference.from) {
        return ours.at.size();
    }
    // The two recordings hold the same sound from different starting points: the shift between them is the one
    // that lines up most of the breaks (and, of those, keeps most of ours where the reference recorded), and a
    // break of ours counts when none of the reference's lies near it. Ours may stand off the reference by the
    // track's slack and walk back, so "near" is 20 ms. What the reference did not record is nobody's to judge.
    constexpr std::int64_t k_near = 960;
    struct Lined {
        std::size_t matched = 0;
        std::size_t judged = 0;
    };
    auto line_up = [&](std::int64_t shift) {
        Lined lined;
        for (const std::size_t at : ours.at) {
            const std::int64_t there = static_cast<std::int64_t>(at) + shift;
            if (there < static_cast<std::int64_t>(reference.from) || there >= static_cast<std::int64_t>(reference.to)) {
                continue;
            }
            ++lined.judged;
            const auto near = std::lower_bound(reference.at.begin(), reference.at.end(),
                                               static_cast<std::size_t>(std::max<std::int64_t>(there - k_near, 0)));
            lined.matched += near != reference.at.end() && static_cast<std::int64_t>(*near) <= there + k_near ? 1 : 0;
        }
        return lined;
    };
    Lined best = line_up(0);
    std::set<std::int64_t> tried{0};  // in whole milliseconds
    for (const std::size_t at : ours.at) {
        for (const std::size_t theirs : reference.at) {
            const std::int64_t shift = static_cast<std::int64_t>(theirs) - static_cast<std::int64_t>(at);
            if (!tried.insert(shift / 48).second) {
                continue;
            }
            const Lined lined = line_up(shift);
            if (lined.matched > best.matched || (lined.matched == best.matched && lined.judged > best.judged)) {
                best = lined;
            }
        }
    }
    return best.judged - best.matched;
}

PrivateServer::PrivateServer(bool start_now) {
    ::chmod(dir_.path().c_str(), 0700);
    if (start_now) {
        start();
    }
}

bool PrivateServer::start() {
    // Its own bus name would collide with the test world's server; it needs no D-Bus.
    const pid_t daemon = spawn({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n", "--disallow-exit=no",
                                "--load=module-native-protocol-unix socket=" + (socket_dir_ / "native").string(),
                                "--load=module-null-sink sink_name=out", "--load=module-null-sink sink_name=mic_in",
                                "--load=module-remap-source master=mic_in.monitor source_name=mic"},
                               {"XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string(),
                                "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="});
    // It forks the server off and exits once the server runs.
    int status = 0;
    ::waitpid(daemon, &status, 0);
    ok_ = daemon > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
          wait_until([&] { return pactl({"info"}); }, std::chrono::seconds(60));
    return ok_;
}

bool PrivateServer::pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "-s", server()});
    return galvony::testing::run_process(args).exit_code == 0;
}

bool PrivateServer::add_pipe_microphone(const fs::path& fifo) const {
    // A module's argument in double quotes, whatever the path holds.
    std::string file = "file=\"";
    for (const char c : fifo.string()) {
        if (c == '"' || c == '\\') file += '\\';
        file += c;
    }
    file += '"';
    return pactl({"load-module", "module-pipe-source", "source_name=device", file, "format=s16le", "rate=48000",
                  "channels=2"}) &&
           pactl({"set-default-source", "device"});
}

pid_t PrivateServer::pid() const {
    std::ifstream in(dir_ / "pulse" / "pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

void PrivateServer::kill() {
    if (const pid_t pid = this->pid(); pid > 0) {
        ::kill(pid, SIGKILL);
        wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2));
    }
}

bool have_test_server() {
    if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
        return false;
    }
    // The test world has a server: on a busy machine it may answer late, and a test before may have
    // stopped it for a while. A skip here would pass the test unseen.
    return wait_until(
        [] {
            return galvony::testing::run_process({"pactl", "info"}).exit_code == 0;
        },
        std::chrono::seconds(20));
}

std::optional<std::uint32_t> sink_input_of(pid_t pid, const std::optional<std::string>& server) {
    std::vector<std::string> argv{"pactl"};
    if (server) argv.insert(argv.end(), {"-s", *server});
    argv.insert(argv.end(), {"list", "sink-inputs"});
    const auto listed = galvony::testing::run_process(argv);
    const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::istringstream in(listed.out);
    std::string line;
    std::optional<std::uint32_t> current;
    while (std::getline(in, line)) {
        if (line.rfind("Sink Input #", 0) == 0) {
            current = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
        } else if (current && line.find(wanted) != std::string::npos) {
            return current;
        }
    }
    return std::nullopt;
}

}  // namespace galvony::core::testing
