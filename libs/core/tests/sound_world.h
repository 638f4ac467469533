#pragma once

// Helpers of the tests that run against a real PulseAudio: processes of their own (tone players, a
// private server), and reading tones back.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/core/replay.h"
#include "galvony/testing/eventually.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::core::testing {

inline constexpr double k_game_hz = 500;
inline constexpr double k_mic_hz = 1250;
inline constexpr double k_call_hz = 2100;
inline const std::vector<std::string> k_call_apps{"Discord", "DiscordCanary", "DiscordPTB"};

// Starts a program with the environment plus `extra_env` ("NAME=value", replacing NAME); -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// A process this test started; killed and reaped when it goes.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
        : pid_(spawn(argv, env)) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept;
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
};

// Kills processes a test started indirectly (children of its children), whatever happens to the test.
class TreeKiller {
public:
    explicit TreeKiller(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {}
    ~TreeKiller();
    TreeKiller(const TreeKiller&) = delete;
    TreeKiller& operator=(const TreeKiller&) = delete;

private:
    std::vector<std::uint32_t> pids_;
};

// A tone player: `hz` on `sink`; `env` may name another server.
Child play_tone(double hz, const std::string& sink, const std::vector<std::string>& env = {});

// What a beep player wrote into its report file: the CLOCK_MONOTONIC nanosecond its beep was heard.
std::optional<std::int64_t> heard_ns_from(const std::filesystem::path& report);

// A copy of the tone player under another executable name, in `dir`.
std::filesystem::path copy_player_as(const galvony::testing::TempDir& dir, const std::string& name);

// The three sources playing their tones: the game and the call app ("Discord", copied into `dir`) on the
// output, the microphone on its input; started a moment ago.
struct ThreeTones {
    Child game;
    Child mic;
    Child call;
};
ThreeTones play_three_tones(const galvony::testing::TempDir& dir);

// The level (peak amplitude as a fraction of full scale) of one frequency in a mono or left-channel signal.
double tone_level(const std::vector<std::int16_t>& samples, double hz);

// The level of `hz` in the loudest quarter of `samples`. A player starved by a busy machine leaves gaps,
// and the tone on either side of a gap no longer shares a phase: over the whole, the two halves cancel.
double held_level(const std::vector<std::int16_t>& samples, double hz);

// The left channel of a store's track from `from` to `to` (absolute positions, up to what was written);
// silence, and what the store has already let go, read as zeros.
std::vector<std::int16_t> track_left(const AudioTrack& track, std::uint64_t from, std::uint64_t to);
// The same of one channel: 0 left, 1 right.
std::vector<std::int16_t> track_channel(const AudioTrack& track, std::uint64_t from, std::uint64_t to, int channel);

// Breaks in a steady tone of `hz`: samples that depart from the sine the two before them predict
// (s[n] ~ 2 cos(w) s[n-1] - s[n-2]) by more than 5 % of the tone's amplitude, departures closer than
// 100 samples counting as one. Silence before the tone's first loud sample and after its last is left out.
struct ToneBreaks {
    std::vector<std::size_t> at;  // where each break starts
    std::size_t from = 0;         // the part between the tone's first and last loud sample
    std::size_t to = 0;
};
ToneBreaks count_breaks(const std::vector<std::int16_t>& samples, double hz);
// The same in a sound of two steady tones of the same strength, against the sound's peak.
ToneBreaks count_two_tone_breaks(const std::vector<std::int16_t>& samples, double hz, double also_hz);

// How many breaks `ours` has that `reference`, a recording of the same sound, does not have at the same
// place in the sound: a player that the machine starves breaks its own sound, and both hear those breaks.
std::size_t breaks_beyond(const ToneBreaks& ours, const ToneBreaks& reference);

// A PulseAudio server of the test's own (sinks out and mic_in, source mic), which the test may kill, or
// start only later.
class PrivateServer {
public:
    explicit PrivateServer(bool start_now = true);
    ~PrivateServer() { kill(); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // True once the server answers.
    bool start();
    bool ok() const { return ok_; }
    std::string server() const { return "unix:" + (socket_dir_ / "native").string(); }
    std::string env() const { return "PULSE_SERVER=" + server(); }
    bool pactl(std::vector<std::string> args) const;
    // A pipe source "device" read from `fifo`, 48 kHz s16le stereo, made the default microphone: a device
    // whose writer the test is.
    bool add_pipe_microphone(const std::filesystem::path& fifo) const;
    // The server's process, from its pid file; -1 when there is none.
    pid_t pid() const;
    void kill();

private:
    galvony::testing::TempDir dir_;
    // A server address is a list split at white space, with no way to quote one: the socket lies in a
    // folder of /tmp (the test world's own), whose name holds none, whatever the scratch folder's holds.
    galvony::testing::TempDir socket_dir_{"/tmp"};
    bool ok_ = false;
};

// The sink input through which process `pid` plays on `server` (the default one when none), once it
// plays.
std::optional<std::uint32_t> sink_input_of(pid_t pid, const std::optional<std::string>& server = std::nullopt);

// True under scripts/test-env with its PulseAudio answering.
bool have_test_server();

template <class Done>
bool wait_until(Done done, std::chrono::nanoseconds timeout) {
    return galvony::testing::eventually(done, timeout, std::chrono::milliseconds(50));
}

}  // namespace galvony::core::testing
