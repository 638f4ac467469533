#include "galvony/core/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "../src/audio_align.h"
#include "../src/audio_mix.h"
#include "../src/capture_pause.h"
#include "../src/stream_clock.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;

TEST(PlacePacket, FollowsTheTimestampOnlyBeyondTenMilliseconds) {
    struct Case {
        const char* name;
        std::uint64_t position;
        std::int64_t packet_position;
        std::uint64_t frames;
        PacketPlacement expected;
    };
    const Case cases[] = {
        {"20 ms after: silence first", 10000, 10960, 480, {960, 0, 11440}},
        {"5 ms after: taken directly", 10000, 10240, 480, {0, 0, 10480}},
        {"exactly 480 after: taken directly", 10000, 10480, 480, {0, 0, 10480}},
        {"481 after: silence first", 10000, 10481, 480, {481, 0, 10961}},
        {"480 before: taken directly", 10000, 9520, 480, {0, 0, 10480}},
        {"481 before: front dropped", 10000, 9519, 600, {0, 481, 10119}},
        {"30 ms before, longer packet", 10000, 8560, 2000, {0, 1440, 10560}},
        {"30 ms before, packet no longer than the overlap", 10000, 8560, 1440, {0, 1440, 10000}},
        {"30 ms before, shorter packet", 10000, 8560, 1000, {0, 1000, 10000}},
        {"negative stamp before the start", 0, -2000, 1000, {0, 1000, 0}},
    };
    for (const auto& c : cases) {
        const auto got = place_packet(c.position, c.packet_position, c.frames);
        EXPECT_EQ(got.silence_before, c.expected.silence_before) << c.name;
        EXPECT_EQ(got.skip, c.expected.skip) << c.name;
        EXPECT_EQ(got.next_position, c.expected.next_position) << c.name;
    }
}

TEST(FollowStep, TowardTheStampsAFrameForEverySixHundredFramesAndNeverPastThem) {
    struct Case {
        const char* name;
        std::int64_t offset;
        std::uint64_t frames;
        std::uint64_t since;
        int expected;
    };
    const Case cases[] = {
        {"on its stamps", 0, 480, 1000, 0},
        {"a stamp's rounding off", 24, 480, 1000, 0},
        {"behind its stamps: a frame more", 25, 480, 1000, 1},
        {"ahead of its stamps: a frame less", -25, 480, 1000, -1},
        {"too soon after the last step", 300, 200, 399, 0},
        {"the packet that reaches six hundred frames", 300, 200, 400, 1},
        {"a packet too short to stretch", -300, 31, 1000, 0},
        {"a long packet: a frame for every six hundred", 300, 1920, 0, 3},
        {"a long packet ahead of its stamps", -300, 4800, 0, -8},
        {"the frames due carry over", 300, 1920, 500, 4},
        {"a long packet near its stamps: no further than their rounding", 26, 4800, 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(follow_step(c.offset, c.frames, c.since), c.expected) << c.name;
    }
}

TEST(ResampleFrames, KeepsTheEndsAndInterpolatesBetween) {
    auto pcm_of = [](const std::vector<std::int16_t>& left) {
        std::vector<std::uint8_t> pcm(left.size() * 4);
        for (std::size_t i = 0; i < left.size(); ++i) {
            const std::int16_t right = static_cast<std::int16_t>(-left[i]);
            std::memcpy(pcm.data() + i * 4, &left[i], 2);
            std::memcpy(pcm.data() + i * 4 + 2, &right, 2);
        }
        return pcm;
    };
    struct Case {
        const char* name;
        std::vector<std::int16_t> in;
        std::uint64_t frames;
        std::vector<std::int16_t> expected;
    };
    const Case cases[] = {
        {"a frame more", {0, 10, 20, 30, 40}, 6, {0, 8, 16, 24, 32, 40}},
        {"a frame less", {0, 10, 20, 30, 40}, 4, {0, 13, 27, 40}},
        {"a full-scale swing", {-32767, 32767, -32767}, 4, {-32767, 10922, 10922, -32767}},
    };
    std::vector<std::uint8_t> out;
    for (const auto& c : cases) {
        resample_frames(pcm_of(c.in), c.frames, out);
        EXPECT_EQ(out, pcm_of(c.expected)) << c.name;
    }
}

TEST(ClockPosition, TruncatesTowardZero) {
    EXPECT_EQ(clock_position(0ns), 0);
    EXPECT_EQ(clock_position(20833ns), 0);
    EXPECT_EQ(clock_position(20834ns), 1);
    EXPECT_EQ(clock_position(1s), 48000);
    EXPECT_EQ(clock_position(-1s), -48000);
    EXPECT_EQ(clock_position(std::chrono::hours(24 * 365)), std::int64_t{48000} * 3600 * 24 * 365);
}

ProcessInfo process(std::uint32_t pid, std::uint32_t parent, std::string name) {
    return ProcessInfo{pid, parent, std::move(name), {}};
}

TEST(FindProcessByExe, PicksTheTopOfTheFirstMatchingTree) {
    const std::vector<std::string> apps{"Discord", "DiscordCanary", "DiscordPTB"};
    struct Case {
        const char* name;
        std::vector<ProcessInfo> processes;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"none running", {process(1, 0, "init"), process(50, 1, "bash")}, std::nullopt},
        {"parent before child", {process(1, 0, "init"), process(100, 1, "Discord"), process(120, 100, "Discord")}, 100},
        {"child listed first after pid wrap", {process(5, 900, "Discord"), process(900, 1, "Discord")}, 900},
        {"case differs", {process(100, 1, "discord"), process(101, 1, "DISCORD")}, std::nullopt},
        {"earlier name wins over snapshot order", {process(10, 1, "DiscordPTB"), process(20, 1, "Discord")}, 20},
        {"later name when the first is absent",
         {process(10, 1, "DiscordCanary"), process(11, 10, "DiscordCanary")},
         10},
        {"two separate trees: first in snapshot order", {process(30, 1, "Discord"), process(40, 1, "Discord")}, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_process_by_exe(apps, c.processes), c.expected) << c.name;
    }
    EXPECT_EQ(find_process_by_exe({}, {process(100, 1, "Discord")}), std::nullopt);
}

// Processes of the voice-chat app's name may run for other sessions, each on a sound server of its own: the app is
// the one connected to ours, through any process of its tree, whatever the order of the names and the snapshot.
// With none of them there, the first of all stands for it, so that an app that is yet to make a sound is followed.
TEST(FindProcessByExe, PicksTheTreeConnectedToOurServer) {
    const std::vector<std::string> apps{"Discord", "DiscordCanary", "DiscordPTB"};
    const std::vector<ProcessInfo> others{
        process(1, 0, "init"),      process(30, 1, "Discord"), process(31, 30, "Discord"),   process(40, 1, "Discord"),
        process(41, 40, "Discord"), process(42, 41, "player"), process(50, 1, "DiscordPTB"), process(60, 1, "pacat")};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> on_server;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"the second tree's top", {40}, 40},
        {"the second tree through a child", {41}, 40},
        {"the second tree through a child's child", {60, 42}, 40},
        {"a later name's tree", {50}, 50},
        {"the first of two connected", {50, 31}, 30},
        {"none of them connected", {60}, 30},
        {"the server cannot tell", {}, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_process_by_exe(apps, others, c.on_server), c.expected) << c.name;
    }
}

std::vector<std::uint8_t> pcm_of(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST(StreamMix, SumsMembersByPositionAndSaturates) {
    StreamMix mix(100);
    const auto a = pcm_of({1000, -1000, 30000, -30000, 5000, -5000});
    const auto b = pcm_of({10, 20, 30000, -30000});
    mix.add(100, a);
    mix.add(101, b);
    const auto taken = mix.take(104);
    EXPECT_EQ(taken.start, 100u);
    EXPECT_EQ(taken.frames, 4u);
    EXPECT_EQ(samples_of(taken.pcm), (std::vector<std::int16_t>{1000, -1000, 30010, -29980, 32767, -32768, 0, 0}));
    EXPECT_EQ(mix.start(), 104u);
}

// Two streams of the same sound are lined up by it: a sound that never repeats, at any lag within reach; a steady
// tone, which matches itself every period, a period away at most from where the stamps put it; silence not at all.
TEST(BestLag, LinesUpTheSameSound) {
    constexpr std::int64_t k_reach = 240;
    constexpr std::int64_t k_frames = 2400;
    struct Case {
        const char* name;
        std::function<std::int32_t(std::int64_t)> sound;  // a frame's sample, by its place in the sound
        std::int64_t lag;
        std::optional<std::int64_t> found;
    };
    auto noise = [](std::int64_t frame) {
        std::uint64_t x = static_cast<std::uint64_t>(frame + 1000) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        return static_cast<std::int32_t>(x % 20001) - 10000;
    };
    auto tone = [](std::int64_t frame) {
        return static_cast<std::int32_t>(
            std::lround(9000 * std::sin(2 * M_PI * 1000 * static_cast<double>(frame) / 48000)));
    };
    const Case cases[] = {
        {"noise, no lag", noise, 0, 0},
        {"noise, later", noise, 137, 137},
        {"noise, earlier", noise, -240, -240},
        {"tone a period and a frame off", tone, 49, 1},
        {"silence", [](std::int64_t) { return 0; }, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> reference;
        for (std::int64_t k = 0; k < k_frames; ++k) {
            reference.push_back(c.sound(k));
            reference.push_back(c.sound(k) / 2);
        }
        // The candidate holds the reference's frame k at k + reach - lag.
        std::vector<std::int32_t> candidate;
        for (std::int64_t k = -k_reach; k < k_frames + k_reach; ++k) {
            candidate.push_back(c.sound(k + c.lag));
            candidate.push_back(c.sound(k + c.lag) / 2);
        }
        EXPECT_EQ(best_lag(reference, candidate, k_reach), c.found) << c.name;
    }
}

// A new mix starts where its first sound begins, not with silence before it; once it has started, a gap is
// silence.
TEST(StreamMix, StartsAtItsFirstSound) {
    StreamMix mix(1000);
    mix.start_at_first_sound();
    EXPECT_EQ(mix.start(), 1000u);
    mix.add(1300, pcm_of({5, 5, 6, 6}));
    mix.add(1200, pcm_of({1, 1}));
    mix.start_at_first_sound();
    EXPECT_EQ(mix.start(), 1200u);
    const auto taken = mix.take(1302);
    EXPECT_EQ(taken.start, 1200u);
    const auto samples = samples_of(taken.pcm);
    ASSERT_EQ(samples.size(), 204u);
    EXPECT_EQ(samples[0], 1);
    EXPECT_EQ(samples[2], 0);
    EXPECT_EQ(samples[200], 5);
    EXPECT_EQ(samples[202], 6);
}

TEST(StreamMix, DropsLateFramesAndReportsSilence) {
    StreamMix mix(1000);
    EXPECT_EQ(mix.take(1000).frames, 0u);
    auto silent = mix.take(1480);
    EXPECT_EQ(silent.frames, 480u);
    EXPECT_TRUE(silent.pcm.empty());
    // Two frames straddle the start: only the one at 1480 counts.
    mix.add(1479, pcm_of({7, 7, 9, 9}));
    const auto taken = mix.take(1482);
    EXPECT_EQ(samples_of(taken.pcm), (std::vector<std::int16_t>{9, 9, 0, 0}));
    // Beyond its reach is dropped rather than grown into.
    mix.add(1482 + k_mix_reach_frames, pcm_of({1, 1}));
    EXPECT_TRUE(mix.take(1500).pcm.empty());
}

// Packets go by their stamps within the slack, walking toward them a frame at a time: a stream's first goes
// where it was heard, a fresh start leaves a gap, and sound that lies behind the track is dropped rather than
// placed over what is there. A packet that follows on from the stream's last goes right after it, wherever
// the stream's clock moved its stamp, unless the track was padded meanwhile. Padding that stood in for the stream
// while it stood still gives way to the stream's sound for that time.
TEST(StreamPlacement, PlacesByStampsAndAStreamThatRunsOnBackToBack) {
    struct Step {
        const char* name;
        std::optional<std::uint64_t> stamp;  // the packet's stamp as a position
        bool follows_on = false;
        std::optional<std::uint64_t> padded_to;  // the track padded before the packet
        std::optional<StreamPlacement::Placed> expected;
        std::uint64_t frames = 480;
        bool provisional = false;  // the padding stood in for the stream's sound while it stood still
    };
    const Step steps[] = {
        {"no stamp before the first: not placed", std::nullopt, false, std::nullopt, std::nullopt},
        {"the first: where it was heard", 48000, false, std::nullopt, StreamPlacement::Placed{0, 48000, 0, 480}},
        {"3 ms late: right after, a frame longer toward its stamp", 48480 + 144, false, std::nullopt,
         StreamPlacement::Placed{0, 48480, 0, 481}},
        {"no stamp: right after", std::nullopt, false, std::nullopt, StreamPlacement::Placed{0, 48961, 0, 480}},
        {"a fresh start 50 ms after: a gap", 49441 + 2399, false, std::nullopt,
         StreamPlacement::Placed{2399, 51840, 0, 480}},
        {"following on, its clock 12 ms later: right after", 52320 + 576, true, std::nullopt,
         StreamPlacement::Placed{0, 52320, 0, 481}},
        {"following on, its clock 30 ms earlier: right after", 52896 + 480 - 1440, true, std::nullopt,
         StreamPlacement::Placed{0, 52801, 0, 479}},
        {"following on after padding: by its stamp, here wholly behind", 53000, true, 54000,
         StreamPlacement::Placed{0, 54000, 480, 0}},
        {"following on from a packet wholly behind: by its stamp too", 53480, true, std::nullopt,
         StreamPlacement::Placed{0, 54000, 480, 0}},
        {"following on within the slack: right after, a frame shorter toward its stamp", 53960, true, std::nullopt,
         StreamPlacement::Placed{0, 54000, 0, 479}},
        {"a fresh start 30 ms before: its front dropped", 54479 - 1440, false, std::nullopt,
         StreamPlacement::Placed{0, 54479, 1440, 160}, 1600},
        {"a fresh start 12 ms before: behind the track, dropped", 54639 - 576, false, std::nullopt,
         StreamPlacement::Placed{0, 54639, 480, 0}},
        {"its late sound after standing still: over the padding, from where its sound stood", 54639, true, 60000,
         StreamPlacement::Placed{0, 54639, 0, 480}, 480, true},
        {"following on over the padding: right after", 55119, true, std::nullopt,
         StreamPlacement::Placed{0, 55119, 0, 480}},
        {"following on past the padding: right after, the rest beyond it", 55599, true, std::nullopt,
         StreamPlacement::Placed{0, 55599, 0, 5000}, 5000},
        {"a fresh start after a pause, before the padding's end: where it was heard", 65000, false, 70000,
         StreamPlacement::Placed{4401, 65000, 0, 480}, 480, true},
        {"padded for good: what lies behind is dropped", 75000, true, 80000, StreamPlacement::Placed{0, 80000, 480, 0}},
        {"a fresh start before where its sound stood, padded meanwhile: its front dropped", 79000, false, 90000,
         StreamPlacement::Placed{0, 80000, 1000, 600}, 1600, true},
        {"following on after padding that stood in for it, its clock 100 ms later: right after, over the padding",
         80600 + 4800, true, 95000, StreamPlacement::Placed{0, 80600, 0, 481}, 480, true},
    };
    StreamPlacement placement;
    for (const auto& step : steps) {
        if (step.padded_to && step.provisional) {
            placement.pad_provisionally(*step.padded_to);
        } else if (step.padded_to) {
            placement.pad_to(*step.padded_to);
        }
        SoundPacket packet;
        packet.frames = step.frames;
        packet.follows_on = step.follows_on;
        if (step.stamp) {
            packet.time = position_to_time(*step.stamp) + 1ns;
        }
        const auto placed = placement.place(packet);
        ASSERT_EQ(placed.has_value(), step.expected.has_value()) << step.name;
        if (placed) {
            EXPECT_EQ(placed->silence_before, step.expected->silence_before) << step.name;
            EXPECT_EQ(placed->at, step.expected->at) << step.name;
            EXPECT_EQ(placed->skip, step.expected->skip) << step.name;
            EXPECT_EQ(placed->frames, step.expected->frames) << step.name;
        }
    }
}

// A member's stream runs on while its clock moves at once (a drift that late references hid until it grew):
// its sound still lands back to back in the mix, none of it summed twice or left out, and the member walks
// back onto its stamps, in the packets of a quiet machine and in the longer ones a busy machine is handed.
// A stream whose clock took up its device's pace only after a second: what it laid before at the old pace is laid
// again at the new one from where its unbroken run began, shorter for a fast device and longer for a slow one, so
// that its sound lies where it was heard from the first. A run broken by padding is laid again from where it began
// anew; one laid at a pace the clock had confirmed, and one too long to lay again, are left as they lie.
TEST(StreamPlacement, SoundLaidBeforeTheDevicesPaceWasKnownIsLaidAgainAtIt) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds pace;
        std::uint64_t packets;  // of 480 frames before the one that brings the pace
        bool padded = false;    // the track padded for good after the first packet
        bool paced_back = true;
        std::optional<StreamPlacement::Relay> expected;
    };
    const Case cases[] = {
        {"1 % fast", 990ms, 100, false, true, StreamPlacement::Relay{4800, 48000, 47520}},
        {"0.5 % slow", 1005ms, 100, false, true, StreamPlacement::Relay{4800, 48000, 48240}},
        {"its run broken by padding", 990ms, 100, true, true, StreamPlacement::Relay{5400, 47440, 47044}},
        {"a pace taken up after one the clock confirmed", 990ms, 100, false, false, std::nullopt},
        {"longer than is laid again", 990ms, 1100, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        StreamPlacement placement;
        std::vector<std::uint8_t> pcm(480 * k_frame_bytes);
        SoundPacket packet;
        packet.pcm = pcm;
        packet.frames = 480;
        packet.time = 100ms;
        for (std::uint64_t k = 0; k < c.packets; ++k) {
            ASSERT_TRUE(placement.place(packet)) << c.name;
            if (k == 0 && c.padded) {
                placement.pad_to(5400);
            }
            packet.time = *packet.time + 10ms;
            packet.follows_on = true;
        }
        packet.pace = c.pace;
        packet.moved_surely = c.paced_back;
        packet.paced_back = c.paced_back;
        const auto relay = placement.relay(packet);
        ASSERT_EQ(relay.has_value(), c.expected.has_value()) << c.name;
        if (!relay) {
            continue;
        }
        EXPECT_EQ(relay->from, c.expected->from) << c.name;
        EXPECT_EQ(relay->frames, c.expected->frames) << c.name;
        EXPECT_EQ(relay->to_frames, c.expected->to_frames) << c.name;
        // The next packet follows on from where the run now ends.
        placement.relaid(*relay);
        const auto placed = placement.place(packet);
        ASSERT_TRUE(placed) << c.name;
        EXPECT_EQ(placed->at, relay->from + relay->to_frames) << c.name;
    }
}

TEST(StreamPlacement, AMemberWalksThroughItsClockMovingAtOnceWithoutABreak) {
    constexpr std::uint64_t k_start = 48000;
    constexpr std::uint64_t k_frames = 48000 * 20;  // long enough to walk back 30 ms
    // Each frame holds its number over 32 in both channels: a run summed twice or left out shows as a step
    // back or forward, silence as a drop to zero, while a frame stretched or shrunk rounds to its neighbour.
    std::vector<std::uint8_t> sound(k_frames * k_frame_bytes);
    for (std::uint64_t frame = 0; frame < k_frames; ++frame) {
        const auto value = static_cast<std::int16_t>(frame / 32);
        std::memcpy(sound.data() + frame * k_frame_bytes, &value, 2);
        std::memcpy(sound.data() + frame * k_frame_bytes + 2, &value, 2);
    }
    for (const auto& [k_packet, move] : {std::pair{480ull, Duration(12ms)},
                                         {480ull, Duration(30ms)},
                                         {480ull, Duration(-12ms)},
                                         {480ull, Duration(-30ms)},
                                         {960ull, Duration(30ms)},
                                         {960ull, Duration(-30ms)},
                                         {4800ull, Duration(30ms)},
                                         {4800ull, Duration(-30ms)}}) {
        const std::uint64_t k_packets = k_frames / k_packet;
        const std::uint64_t k_moved_at = 48000 / k_packet;
        const auto name = std::to_string(move.count() / 1000000) + " ms in packets of " + std::to_string(k_packet);
        StreamPlacement member;
        StreamMix mix(k_start);
        std::vector<std::uint8_t> stepped;
        std::vector<std::int16_t> mixed;
        for (std::uint64_t k = 0; k < k_packets; ++k) {
            SoundPacket packet;
            packet.frames = k_packet;
            packet.pcm = std::span(sound).subspan(k * k_packet * k_frame_bytes, k_packet * k_frame_bytes);
            packet.time = position_to_time(k_start + k * k_packet) + 1ns + (k >= k_moved_at ? move : Duration{});
            packet.follows_on = k > 0;
            const auto placed = member.place(packet);
            ASSERT_TRUE(placed) << name;
            mix.add(static_cast<std::int64_t>(placed->at), StreamPlacement::sound(packet, *placed, stepped));
            const auto taken = mix.take(*member.position());
            const auto samples = samples_of(taken.pcm);
            mixed.insert(mixed.end(), samples.begin(), samples.end());
            mixed.resize(mixed.size() + taken.frames * 2 - samples.size(), 0);
        }
        ASSERT_FALSE(mixed.empty()) << name;
        EXPECT_EQ(mixed.front(), 0) << name;
        EXPECT_EQ(mixed.back(), static_cast<std::int16_t>((k_frames - 1) / 32)) << name;
        std::vector<std::size_t> breaks;
        for (std::size_t i = 2; i < mixed.size(); ++i) {
            const int step = mixed[i] - mixed[i - 2];
            if (step != 0 && step != 1) {
                breaks.push_back(i / 2);
            }
        }
        EXPECT_EQ(breaks, std::vector<std::size_t>{}) << name;
        const std::int64_t offset = clock_position(position_to_time(k_start + k_frames) + 1ns + move) -
                                    static_cast<std::int64_t>(*member.position());
        EXPECT_LE(std::abs(offset), k_follow_deadband_frames) << name;
    }
}

const char* verdict_name(PauseWatch::Verdict verdict) {
    switch (verdict) {
        case PauseWatch::Verdict::Running:
            return "running";
        case PauseWatch::Verdict::Doubted:
            return "doubted";
        case PauseWatch::Verdict::Paused:
            return "paused";
        case PauseWatch::Verdict::Resumed:
            return "resumed";
    }
    return "?";
}

// The server's answers to a capturing source's timing requests, each the newest byte counted and when it was
// captured, with what each should show: a source that captured nothing is told from a server that was held up, or
// answered a few requests at once, and from a delivery held up that then came at once, by its count of frames
// against the time. Only a stand-still long enough to be a pause pads its track; a delivery that came late runs on
// where it belongs, over any padding, as soon as an answer finds the count caught up, and the sound after a pause
// lies after it once the count keeps the time's pace, until the answers settle.
TEST(PauseWatch, TellsASourceThatCapturedNothingFromOneThatIsLate) {
    using enum PauseWatch::Verdict;
    struct Answer {
        std::int64_t byte;
        Duration captured;
        PauseWatch::Verdict verdict;
        std::optional<Duration> answered{};  // when the server gave the answer, where it is not `captured`
    };
    struct Case {
        const char* name;
        std::vector<Answer> answers;
    };
    constexpr std::int64_t k_byte = 2222796;
    constexpr std::int64_t k_tenth = 19200;  // bytes of a tenth of a second
    const Case cases[] = {
        {"a source capturing on, answered every tenth of a second",
         {{k_byte, 12900ms, Running},
          {k_byte + k_tenth, 13000ms, Running},
          {k_byte + 2 * k_tenth, 13100ms, Running},
          {k_byte + 3 * k_tenth, 13200ms, Running}}},
        // The server's main thread held for a second and more: the two answers it owed came at once after it,
        // before the source's backlog was counted in, and the next one counted it.
        {"a server held up, its owed answers at once",
         {{k_byte, 12904ms, Running},
          {k_byte, 13734ms, Running},
          {k_byte, 13734ms, Running},
          {k_byte + 81204, 14161ms, Running}}},
        {"a server held up, its owed answers a few milliseconds apart",
         {{k_byte, 12904ms, Running},
          {k_byte, 13734ms, Running},
          {k_byte, 13736ms, Running},
          {k_byte, 13741ms, Running},
          {k_byte + 81204, 14161ms, Running}}},
        // A busy machine kept the server's reader of the device from running, while its main thread answered;
        // then the reader took in all the device had captured.
        {"a source whose reader was held up for a third of a second",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13100ms, Running},
          {k_byte, 13200ms, Running},
          {k_byte, 13300ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte + 86400, 13500ms, Running}}},
        {"a source whose reader was held up for 0.6 s",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13100ms, Running},
          {k_byte, 13200ms, Running},
          {k_byte, 13300ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte + 7 * k_tenth, 13600ms, Running},
          {k_byte + 8 * k_tenth, 13700ms, Running}}},
        {"a source whose delivery was held up for 0.9 s, counted in two answers",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13100ms, Running},
          {k_byte, 13200ms, Running},
          {k_byte, 13300ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 13600ms, Doubted},
          {k_byte, 13700ms, Doubted},
          {k_byte, 13800ms, Doubted},
          {k_byte + 6 * k_tenth, 13900ms, Doubted},
          {k_byte + 11 * k_tenth, 14000ms, Running}}},
        // Held up for longer than a pause is waited for, its delivery then came all at once. While the server
        // counted the backlog in, it told of the source holding more or less of it, and the bytes it counted then
        // lay off their time: only an answer given once all of it was in ties them to it.
        {"a source whose delivery was held up for 1.5 s, its backlog counted in over a few answers",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 14000ms, Paused},
          {k_byte, 14400ms, Paused},
          {k_byte + 65536, 14415ms, Paused},
          {k_byte + 131072, 13736ms, Paused, 14419ms},
          {k_byte + 296316, 14452ms, Running},
          {k_byte + 316068, 14554ms, Running}}},
        {"a source whose delivery was held up for 3 s, its backlog counted in over a few answers",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 14000ms, Paused},
          {k_byte, 15900ms, Paused},
          {k_byte + 65536, 15569ms, Paused, 15911ms},
          {k_byte + 92928, 15713ms, Paused, 15912ms},
          {k_byte + 585600, 15950ms, Running},
          {k_byte + 605568, 16051ms, Running}}},
        // The machine held up the device and the server again while the backlog came in, for most of a second.
        {"a source whose delivery was held up for 1.5 s, its backlog held up again as it was counted in",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 14000ms, Paused},
          {k_byte, 14400ms, Paused},
          {k_byte + 65536, 14429ms, Paused},
          {k_byte + 131072, 14437ms, Paused},
          {k_byte + 196608, 14440ms, Paused},
          {k_byte + 262144, 14773ms, Paused, 15273ms},
          {k_byte + 325632, 14629ms, Paused, 15313ms},
          {k_byte + 495648, 15345ms, Running}}},
        {"a source that stopped capturing for a while, answered every tenth of a second",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13100ms, Running},
          {k_byte, 13200ms, Running},
          {k_byte, 13300ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 13600ms, Doubted},
          {k_byte, 13700ms, Doubted},
          {k_byte, 13800ms, Doubted},
          {k_byte, 13900ms, Doubted},
          {k_byte, 14000ms, Paused},
          {k_byte, 14100ms, Paused},
          {k_byte + 3840, 17900ms, Paused},
          {k_byte + 3840 + k_tenth, 18000ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 18100ms, Paused},
          {k_byte + 3840 + 3 * k_tenth, 18200ms, Paused},
          {k_byte + 3840 + 4 * k_tenth, 18300ms, Resumed},
          {k_byte + 3840 + 5 * k_tenth, 18400ms, Resumed}}},
        // Just begun again, the source told of holding 0.7 s of sound, as if its count had caught up.
        {"a source that stopped capturing for 0.9 s, then told of holding more than it did",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 13700ms, Doubted},
          {k_byte + 3840, 13800ms, Doubted},
          {k_byte + 3840 + k_tenth, 13200ms, Doubted, 13900ms},
          {k_byte + 3840 + 2 * k_tenth, 14000ms, Doubted},
          {k_byte + 3840 + 3 * k_tenth, 14100ms, Doubted},
          {k_byte + 3840 + 4 * k_tenth, 14200ms, Resumed},
          {k_byte + 3840 + 5 * k_tenth, 14300ms, Resumed}}},
        {"a source that stopped capturing while the server was held up",
         {{k_byte, 12904ms, Running},
          {k_byte, 13734ms, Running},
          {k_byte, 13834ms, Running},
          {k_byte, 13934ms, Running},
          {k_byte, 14034ms, Running},
          {k_byte, 14134ms, Running},
          {k_byte, 14234ms, Doubted},
          {k_byte, 14334ms, Doubted},
          {k_byte, 14734ms, Paused}}},
        {"a source that stopped capturing for 0.8 s",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13100ms, Running},
          {k_byte, 13200ms, Running},
          {k_byte, 13300ms, Running},
          {k_byte, 13400ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 13600ms, Doubted},
          {k_byte, 13700ms, Doubted},
          {k_byte + 3840, 13800ms, Doubted},
          {k_byte + 3840 + k_tenth, 13900ms, Doubted},
          {k_byte + 3840 + 2 * k_tenth, 14000ms, Doubted},
          {k_byte + 3840 + 3 * k_tenth, 14100ms, Doubted},
          {k_byte + 3840 + 4 * k_tenth, 14200ms, Resumed},
          {k_byte + 3840 + 5 * k_tenth, 14300ms, Resumed}}},
        // It captured again for a fifth of a second before the answers could tell, and stopped again: what it
        // captured lies after the first pause, and the second is a stand-still of its own.
        {"a source that stopped capturing for 2 s, captured for 0.2 s and stopped again",
         {{k_byte, 12900ms, Running},
          {k_byte, 13000ms, Running},
          {k_byte, 13500ms, Doubted},
          {k_byte, 14000ms, Paused},
          {k_byte, 14800ms, Paused},
          {k_byte + 3840, 14900ms, Paused},
          {k_byte + 3840 + k_tenth, 15000ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 15100ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 15200ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 15400ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 15600ms, Paused},
          {k_byte + 3840 + 2 * k_tenth, 15700ms, Doubted},
          {k_byte + 3840 + 2 * k_tenth, 15800ms, Doubted},
          {k_byte + 3840 + 2 * k_tenth, 16200ms, Paused},
          {k_byte + 3840 * 2 + 2 * k_tenth, 17000ms, Paused},
          {k_byte + 3840 * 2 + 3 * k_tenth, 17100ms, Paused},
          {k_byte + 3840 * 2 + 4 * k_tenth, 17200ms, Paused},
          {k_byte + 3840 * 2 + 5 * k_tenth, 17300ms, Paused},
          {k_byte + 3840 * 2 + 6 * k_tenth, 17400ms, Resumed},
          {k_byte + 3840 * 2 + 7 * k_tenth, 17500ms, Resumed}}},
    };
    for (const auto& c : cases) {
        PauseWatch watch;
        for (std::size_t k = 0; k < c.answers.size(); ++k) {
            const Answer& answer = c.answers[k];
            EXPECT_STREQ(
                verdict_name(watch.weigh(answer.byte, answer.captured, answer.answered.value_or(answer.captured))),
                verdict_name(c.answers[k].verdict))
                << c.name << ", answer " << k;
        }
    }
}

// A device as the pipe-source tests' writer is one, to the millisecond: its sound written in real time, stopping after
// so much of it, either capturing nothing meanwhile or only held up, after which it pays back what it owes at some
// pace above real time until it has caught up.
struct Hold {
    Duration after;   // of its sound before the stop
    Duration length;  // how long it stops
    bool late;        // held up only: it captures on meanwhile
    double pace = 0;  // how many times real time a late one pays back at; 0: at once
};

struct SimulatedDevice {
    std::int64_t start_ms = 0;
    std::vector<std::int64_t> written;                             // frames written by each millisecond
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;  // first frame of each, and when it was heard (ms)
    std::int64_t caught_up_ms = 0;                                 // when it last had nothing left to pay back

    std::int64_t frames_at(Duration t) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count() - start_ms;
        return ms < 0 ? 0 : written[std::min<std::size_t>(static_cast<std::size_t>(ms), written.size() - 1)];
    }
    Duration heard(std::int64_t frame) const {
        auto stretch = stretches.front();
        for (const auto& each : stretches) {
            if (each.first <= frame) {
                stretch = each;
            }
        }
        return std::chrono::milliseconds(stretch.second) +
               position_to_time(static_cast<std::uint64_t>(frame - stretch.first));
    }
};

SimulatedDevice simulate_device(std::int64_t start_ms, std::int64_t end_ms, const std::vector<Hold>& holds) {
    SimulatedDevice device;
    device.start_ms = start_ms;
    device.stretches.emplace_back(0, start_ms);
    std::int64_t written = 0;
    std::size_t next = 0;
    std::int64_t stretch_from = 0;
    std::int64_t stretch_start = start_ms;
    std::int64_t owed_from = 0;
    std::int64_t owed_since = 0;
    double pace = 0;
    bool paying = false;
    constexpr std::int64_t k_writing = -1;
    std::int64_t resume = k_writing;  // when a stop ends
    for (std::int64_t t = start_ms; t <= end_ms; ++t) {
        if (resume != k_writing && t >= resume) {
            const Hold& hold = holds[next - 1];
            if (hold.late) {
                owed_from = written;
                owed_since = t;
                pace = hold.pace;
                paying = true;
            } else {
                stretch_from = written;
                stretch_start = t;
                device.stretches.emplace_back(written, t);
                device.caught_up_ms = t;
                pace = 0;
                paying = false;
            }
            resume = k_writing;
        }
        if (resume == k_writing) {
            const std::int64_t limit =
                next < holds.size()
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(holds[next].after).count() * 48
                    : std::numeric_limits<std::int64_t>::max();
            const std::int64_t in_time = stretch_from + (t - stretch_start) * 48;
            const std::int64_t due = std::min(limit, in_time);
            std::int64_t paid = due;
            if (pace > 0) {
                const auto paying_ms = static_cast<double>(t - owed_since);
                paid = std::min(due, owed_from + static_cast<std::int64_t>(paying_ms * 48 * pace));
            }
            if (paying &&
                (pace == 0 ||
                 owed_from + static_cast<std::int64_t>(static_cast<double>(t - owed_since) * 48 * pace) >= in_time)) {
                device.caught_up_ms = t;
                paying = false;
            }
            written = std::max(written, paid);
            if (written >= limit && next < holds.size()) {
                resume = t + std::chrono::duration_cast<std::chrono::milliseconds>(holds[next].length).count();
                ++next;
            }
        }
        device.written.push_back(written);
    }
    return device;
}

// A device's delivery that stands still, whether it captured nothing or was only held up, and then pays back what
// it owes at any pace above real time, answered every tenth of a second: the sound since lies by the count from
// where it stood still, after what the source did not capture. Until the count has caught up with its source, no
// sound lies before it was heard; within a second of that, every stretch lies where it was heard, to the
// millisecond or two the answers' own rounding allows, and a while later the answers tie the count to the time again.
TEST(PauseWatch, LaysWhatTheCountStillOwesWhereItWasHeardAtAnyPace) {
    using enum PauseWatch::Verdict;
    struct Case {
        std::string name;
        std::vector<Hold> holds;
        bool paused;      // the device captured nothing for a while
        Duration late{};  // answers count the bytes up to this much before they are given
    };
    std::vector<Case> cases;
    for (const Duration held : {400ms, 1500ms, 6000ms}) {
        for (const double pace : {0.0, 2.0, 1.25, 1.05, 1.02}) {
            cases.push_back(
                {"held up " + std::to_string(held.count() / 1000000) + " ms, paid back " +
                     (pace == 0 ? "at once" : "at " + std::to_string(pace).substr(0, 4) + " times real time"),
                 {{3s, held, true, pace}},
                 false});
        }
    }
    cases.push_back({"held up 1.5 s, paid back at twice real time, answered up to 30 ms late",
                     {{3s, 1500ms, true, 2}},
                     false,
                     30ms});
    cases.push_back(
        {"paused 1.2 s, then held up 0.8 s and paid back at once", {{3s, 1200ms, false}, {3s, 800ms, true}}, true});
    cases.push_back({"paused 1 s, then held up 1.5 s and paid back at 1.05 times real time",
                     {{3s, 1s, false}, {3s, 1500ms, true, 1.05}},
                     true});
    cases.push_back({"paused 0.7 s, then held up 2 s and paid back at 1.25 times real time, answered up to 30 ms late",
                     {{3s, 700ms, false}, {3s, 2s, true, 1.25}},
                     true,
                     30ms});
    cases.push_back({"held up 1.5 s, held up again for 1 s as it paid back at 1.25 times real time",
                     {{3s, 1500ms, true, 1.25}, {4s, 1s, true, 1.25}},
                     false});
    cases.push_back({"held up 2 s, held up again for 0.6 s twice as it paid back at 1.05 times real time",
                     {{3s, 2s, true, 1.05}, {4s, 600ms, true, 1.05}, {5s, 600ms, true, 1.05}},
                     false});
    constexpr std::int64_t k_start_ms = 8000;  // when the device starts; the first answer comes at 10 s
    using Ms = std::chrono::duration<double, std::milli>;
    for (const auto& c : cases) {
        // Long enough for the slowest payback, and for the answers to settle after it.
        std::int64_t end_ms = k_start_ms + 5000;
        for (const Hold& hold : c.holds) {
            const double pace = hold.late && hold.pace > 0 ? hold.pace : 2;
            end_ms += static_cast<std::int64_t>(Ms(hold.length).count() * (1 + 1 / (pace - 1)));
        }
        end_ms += std::chrono::duration_cast<std::chrono::milliseconds>(k_settled_after).count() + 3000;
        const SimulatedDevice device = simulate_device(k_start_ms, end_ms, c.holds);
        const Duration caught = std::chrono::milliseconds(device.caught_up_ms);
        PauseWatch watch;
        std::optional<Duration> settled_at;
        std::string failures;
        auto fail = [&](Duration at, const std::string& what) {
            if (failures.size() < 600) {
                failures += " [" + std::to_string(at.count() / 1000000) + " ms: " + what + "]";
            }
        };
        // Where the watch lays a frame of its stretch, against where the device heard it.
        auto off = [&](const PauseWatch::Stretch& stretch, std::int64_t frame) {
            const auto stood = watch.stood();
            const Duration laid =
                stood.captured + *stretch.pause + position_to_time(static_cast<std::uint64_t>(frame - stood.byte / 4));
            return Ms(laid - device.heard(frame)).count();
        };
        for (int k = 0;; ++k) {
            // Answers a tenth of a second apart, give or take a few milliseconds, each late by its own amount.
            const Duration answered = 10s + k * 100ms + std::chrono::milliseconds(k * 37 % 11);
            if (answered > std::chrono::milliseconds(end_ms)) {
                break;
            }
            const Duration captured = answered - c.late * (k * 7919 % 101) / 100;
            const std::int64_t frames = device.frames_at(captured);
            const auto verdict = watch.weigh(frames * 4, captured, answered);
            if (!watch.open() && !settled_at && answered > caught && !watch.stretches().empty()) {
                settled_at = answered;
            }
            if (watch.stretches().empty() || !watch.stretches().back().pause) {
                continue;
            }
            const auto& stretches = watch.stretches();
            // No sound lies before it was heard: the newest the answer counted, by its stretch.
            if (watch.open() && frames > stretches.back().byte / 4) {
                const double early = -off(stretches.back(), frames - 1);
                if (early > 2) {
                    fail(answered, "the newest frame lies " + std::to_string(early) + " ms before it was heard");
                }
            }
            if (answered < caught + 1s) {
                continue;
            }
            // Within a second of the count catching up, every stretch lies where it was heard.
            for (std::size_t i = 0; i < stretches.size(); ++i) {
                const double error = off(stretches[i], stretches[i].byte / 4);
                if (std::abs(error) > 2) {
                    fail(answered, "stretch " + std::to_string(i) + " lies " + std::to_string(error) + " ms off");
                }
            }
            if (watch.open() && std::abs(off(stretches.back(), frames - 1)) > 2) {
                fail(answered,
                     "the newest frame lies " + std::to_string(off(stretches.back(), frames - 1)) + " ms off");
            }
            if (watch.open() && verdict != (c.paused ? Resumed : Running)) {
                fail(answered, std::string("verdict ") + verdict_name(verdict));
            }
        }
        EXPECT_EQ(failures, "") << c.name << " (caught up at " << caught.count() / 1000000 << " ms)";
        ASSERT_FALSE(watch.stretches().empty()) << c.name << ": the count never stood still";
        // The answers tie the count to the time again once it has kept the time's pace for a while.
        ASSERT_TRUE(settled_at) << c.name;
        EXPECT_LE(*settled_at, caught + k_settled_after + 1s) << c.name;
        EXPECT_EQ(watch.weigh(device.frames_at(std::chrono::milliseconds(end_ms)) * 4,
                              std::chrono::milliseconds(end_ms), std::chrono::milliseconds(end_ms)),
                  Running)
            << c.name;
    }
}

// Whether a capturing source's sound, as its track lays it, falls behind the time, so that a save takes what has come
// rather than wait for more: once its count has stood still long enough that the source may have paused, and while a
// delivery taken for held up pays back what it owes. Sound laid as late as it may lies up to the time, and a count
// held up for a moment, or answers a held-up server owed coming at once, are not behind.
TEST(PauseWatch, TellsWhenASourcesSoundFallsBehindTheTime) {
    constexpr std::int64_t k_byte = 2222796;
    constexpr std::int64_t k_tenth = 19200;
    struct Answer {
        std::int64_t byte;
        Duration captured;
        bool behind;
    };
    const std::vector<std::pair<const char*, std::vector<Answer>>> cases = {
        {"a source that stopped capturing for 3.8 s",
         {{k_byte, 12900ms, false},
          {k_byte, 13000ms, false},
          {k_byte, 13300ms, false},
          {k_byte, 13500ms, true},
          {k_byte, 14000ms, true},
          {k_byte + 3840, 17900ms, false},
          {k_byte + 3840 + k_tenth, 18000ms, false}}},
        {"a source held up for 0.3 s",
         {{k_byte, 12900ms, false},
          {k_byte, 13000ms, false},
          {k_byte, 13100ms, false},
          {k_byte, 13300ms, false},
          {k_byte + 4 * k_tenth, 13400ms, false},
          {k_byte + 5 * k_tenth, 13500ms, false}}},
        {"a source held up for 1.5 s, paying back at twice real time",
         {{k_byte, 12900ms, false},
          {k_byte, 13000ms, false},
          {k_byte, 13500ms, true},
          {k_byte, 14400ms, true},
          {k_byte + 2 * k_tenth, 14500ms, false},
          {k_byte + 4 * k_tenth, 14600ms, false},
          {k_byte + 30 * k_tenth, 15900ms, false}}},
        {"a source held up for 0.4 s, paying back at 1.25 times real time",
         {{k_byte, 12900ms, false},
          {k_byte, 13000ms, false},
          {k_byte, 13300ms, false},
          {k_byte, 13400ms, false},
          {k_byte + 24000, 13500ms, true},
          {k_byte + 144000, 14000ms, true},
          {k_byte + 408000, 15100ms, false}}},
        {"a server held up, its owed answers at once",
         {{k_byte, 12904ms, false},
          {k_byte, 13734ms, false},
          {k_byte, 13734ms, false},
          {k_byte + 81204, 14161ms, false}}},
    };
    for (const auto& [name, answers] : cases) {
        PauseWatch watch;
        for (std::size_t k = 0; k < answers.size(); ++k) {
            watch.weigh(answers[k].byte, answers[k].captured, answers[k].captured);
            EXPECT_EQ(watch.behind(), answers[k].behind) << name << ", answer " << k;
        }
    }
}

// A stream of 20 ms packets whose references jitter as timing snapshots and wake-ups do: the stamps
// still follow each other exactly, and stay within a few milliseconds of when the sound was heard.
TEST(StreamClock, KeepsPacketsBackToBackThroughJitter) {
    constexpr std::uint64_t k_packet = 960;
    const Duration heard = 2s;  // when the stream's first frame was heard
    struct Case {
        const char* name;
        std::function<Duration(std::uint64_t)> jitter;  // by packet number
    };
    const Case cases[] = {
        {"snapshots, now and then one 10 ms late", [](std::uint64_t k) { return k % 7 == 3 ? 10ms : Duration{}; }},
        {"snapshots alternating 3 ms either way", [](std::uint64_t k) { return k % 2 ? 3ms : -3ms; }},
        {"arrivals up to 30 ms late, a few on time",
         [](std::uint64_t k) { return k % 5 == 0 ? Duration{} : Duration(std::chrono::milliseconds(k * 7919 % 31)); }},
        // A loaded server: for a while every snapshot was taken late.
        {"snapshots 8 ms late for half a second", [](std::uint64_t k) { return k >= 40 && k < 65 ? 8ms : Duration{}; }},
    };
    for (const auto& c : cases) {
        StreamClock clock;
        const auto first = clock.stamp(0, heard + c.jitter(0));
        ASSERT_TRUE(first) << c.name;
        for (std::uint64_t k = 1; k < 500; ++k) {
            const auto frame = k * k_packet;
            const auto stamp = clock.stamp(frame, heard + position_to_time(frame) + c.jitter(k));
            ASSERT_TRUE(stamp) << c.name;
            EXPECT_EQ(*stamp - *first, position_to_time(frame)) << c.name << ", packet " << k;
        }
        EXPECT_LE(*first - heard, 10ms) << c.name;
    }
}

// A device stream of 20 ms packets, none lost, whose references a loaded machine makes late for a while:
// a server that ran behind took its snapshots late, or our thread woke late and had only the deliveries'
// arrival to go by. Every packet follows on from the one before and lands right after it on the track:
// no silence, nothing dropped, the stamps within a few milliseconds of where the sound was heard.
TEST(StreamClock, ReferencesLateForAWhileLeaveTheSoundBackToBack) {
    constexpr std::uint64_t k_packet = 960;
    const Duration heard = 2s;  // when the stream's first frame was heard
    struct Case {
        const char* name;
        std::function<std::optional<Duration>(std::uint64_t)> late;  // by packet number; absent: no reference
    };
    const Case cases[] = {
        {"300 ms late for a second", [](std::uint64_t k) { return k >= 100 && k < 150 ? 300ms : 0ms; }},
        {"300 ms late for two and a half seconds", [](std::uint64_t k) { return k >= 100 && k < 225 ? 300ms : 0ms; }},
        // A snapshot taken while the server caught up on a stall, until the next one 100 ms later.
        {"one snapshot 281 ms late", [](std::uint64_t k) { return k >= 100 && k < 105 ? 281ms : 0ms; }},
        {"no reference for a second, then 300 ms late for half a second",
         [](std::uint64_t k) -> std::optional<Duration> {
             if (k >= 100 && k < 150) {
                 return std::nullopt;
             }
             return k >= 150 && k < 175 ? 300ms : 0ms;
         }},
        {"late by 20 to 80 ms for two seconds",
         [](std::uint64_t k) { return k >= 100 && k < 200 ? Duration(20ms + (k * 7919 % 61) * 1ms) : 0ms; }},
    };
    for (const auto& c : cases) {
        StreamClock clock;
        StreamPlacement placement;
        std::uint64_t silence = 0;
        std::uint64_t dropped = 0;
        std::uint64_t end = 0;
        for (std::uint64_t k = 0; k < 400; ++k) {
            const std::uint64_t frame = k * k_packet;
            const auto late = c.late(k);
            SoundPacket packet;
            packet.frames = k_packet;
            packet.time =
                clock.stamp(frame, late ? std::optional(heard + position_to_time(frame) + *late) : std::nullopt);
            packet.follows_on = clock.follows_on();
            ASSERT_TRUE(packet.time) << c.name << ", packet " << k;
            EXPECT_TRUE(packet.follows_on || k == 0) << c.name << ", packet " << k;
            EXPECT_LE(std::chrono::abs(*packet.time - (heard + position_to_time(frame))), 5ms)
                << c.name << ", packet " << k;
            const auto placed = placement.place(packet);
            ASSERT_TRUE(placed) << c.name;
            silence += placed->silence_before;
            dropped += placed->skip;
            end = placed->at + placed->frames;
        }
        EXPECT_EQ(silence, 0u) << c.name;
        EXPECT_EQ(dropped, 0u) << c.name;
        const std::int64_t heard_end = clock_position(heard) + static_cast<std::int64_t>(400 * k_packet);
        EXPECT_LE(std::abs(static_cast<std::int64_t>(end) - heard_end), 5 * 48) << c.name;
    }
}

// Two minutes of 20 ms packets whose references a machine kept busy makes late, by tens of milliseconds
// and for seconds at a time, with some on time in between: the stamps stay near where the sound was heard
// however many runs of late ones there were, as lateness never makes a reference early. A device whose
// clock runs fast or slow, or that lost frames, still moves the stamps where its sound was heard.
TEST(StreamClock, RunsOfLateReferencesDoNotWalkTheStampsLater) {
    constexpr std::uint64_t k_packet = 960;  // 20 ms, 15 to a window of the clock
    constexpr std::uint64_t k_packets = 6000;
    const Duration heard = 2s;  // when the stream's first frame was heard, had its clock kept time
    // A number in [0, n) that changes with `k` as the load does.
    const auto scatter = [](std::uint64_t k, std::uint64_t n) { return (k * 7919 + 13) % 104729 % n; };
    const auto window = [](std::uint64_t k) { return k / 15; };
    const auto always = [](std::uint64_t) { return true; };
    struct Case {
        const char* name;
        std::function<Duration(std::uint64_t)> late;   // what the load adds to a packet's reference
        std::function<Duration(std::uint64_t)> shift;  // where the device's sound really was, against its frames
        std::function<bool(std::uint64_t)> judged;     // the packets whose stamps must lie near their sound
        int restarts;                                  // packets after the first that do not follow on
    };
    const auto none = [](std::uint64_t) { return Duration{}; };
    const Case cases[] = {
        {"a window on time, then three 25 ms late", [&](std::uint64_t k) { return window(k) % 4 ? 25ms : 0ms; }, none,
         always, 0},
        {"a window with every third on time, then five 30 ms late",
         [&](std::uint64_t k) { return window(k) % 6 || k % 3 ? 30ms : 0ms; }, none, always, 0},
        {"a window on time, then nine 20 ms late", [&](std::uint64_t k) { return window(k) % 10 ? 20ms : 0ms; }, none,
         always, 0},
        // Long enough to be taken for lost frames: the stamps follow the late ones until the next on time.
        {"two windows on time, then twelve 25 ms late",
         [&](std::uint64_t k) { return window(k) % 14 > 1 ? 25ms : 0ms; }, none,
         [&](std::uint64_t k) { return window(k) % 14 == 1; }, 0},
        {"runs of three to eight windows late by 20 to 60 ms, between them three in four on time within 3 ms",
         [&](std::uint64_t k) {
             const bool run = window(k) % 10 > 6 - scatter(window(k) / 10, 6);
             return run || k % 4 == 1 ? Duration(20ms + scatter(k, 41) * 1ms)
                                      : (static_cast<int>(scatter(k, 7)) - 3) * 1ms;
         },
         none, always, 0},
        // Real moves of the sound against the frames, references on time but for a snapshot's jitter.
        {"a device 0.12% slow", [&](std::uint64_t k) { return (static_cast<int>(scatter(k, 5)) - 2) * 1ms; },
         [](std::uint64_t k) { return Duration(static_cast<std::int64_t>(k) * 24000); }, always, 0},
        {"a device 0.12% fast", [&](std::uint64_t k) { return (static_cast<int>(scatter(k, 5)) - 2) * 1ms; },
         [](std::uint64_t k) { return Duration(static_cast<std::int64_t>(k) * -24000); }, always, 0},
        {"a device 0.12% slow, a window on time, then five 30 ms late",
         [&](std::uint64_t k) { return window(k) % 6 ? 30ms : 0ms; },
         [](std::uint64_t k) { return Duration(static_cast<std::int64_t>(k) * 24000); }, always, 0},
        // Frames the server dropped: once many windows agree, the stamps move after them.
        {"30 ms of frames lost", none, [](std::uint64_t k) { return k >= 1000 ? 30ms : 0ms; },
         [](std::uint64_t k) { return k < 1000 || k >= 1000 + 11 * 15; }, 0},
        {"400 ms of frames lost", none, [](std::uint64_t k) { return k >= 1000 ? 400ms : 0ms; },
         [](std::uint64_t k) { return k < 1000 || k >= 1000 + 11 * 15; }, 1},
    };
    for (const auto& c : cases) {
        StreamClock clock;
        Duration worst{};
        int restarts = 0;
        for (std::uint64_t k = 0; k < k_packets; ++k) {
            const std::uint64_t frame = k * k_packet;
            const Duration sound = heard + position_to_time(frame) + c.shift(k);
            const auto stamp = clock.stamp(frame, sound + c.late(k));
            ASSERT_TRUE(stamp) << c.name;
            restarts += k > 0 && !clock.follows_on();
            if (c.judged(k)) {
                worst = std::max(worst, std::chrono::abs(*stamp - sound));
            }
        }
        EXPECT_LE(worst, 8ms) << c.name;
        EXPECT_EQ(restarts, c.restarts) << c.name;
    }
}

// The sound after a source's stand-still lies by its count, later by what the source may not have captured, and moves
// as the answers tell that better: the stamps move with it, its sound still follows on, and references that agree
// with the moved stamps leave them be. A clock that never started waits for a reference whatever it was shifted by.
TEST(StreamClock, ShiftsItsStampsAsTheSoundMoves) {
    constexpr std::uint64_t k_packet = 960;  // 20 ms
    StreamClock never_started;
    never_started.shift(5s);
    EXPECT_EQ(never_started.stamp(0, std::nullopt), std::nullopt);
    EXPECT_EQ(never_started.stamp(0, 2s), 2s);

    StreamClock clock;
    ASSERT_EQ(clock.stamp(0, 1s), 1s);
    clock.shift(1200ms);
    EXPECT_EQ(clock.stamp(k_packet, std::nullopt), 1s + 20ms + 1200ms);
    EXPECT_TRUE(clock.follows_on());
    clock.shift(-700ms);
    EXPECT_EQ(clock.stamp(2 * k_packet, std::nullopt), 1s + 40ms + 500ms);
    EXPECT_TRUE(clock.follows_on());
    for (std::uint64_t k = 3; k < 60; ++k) {
        const Duration at = 1s + static_cast<std::int64_t>(k) * 20ms + 500ms;
        EXPECT_EQ(clock.stamp(k * k_packet, at + std::chrono::milliseconds(k % 3)), at) << k;
        EXPECT_TRUE(clock.follows_on()) << k;
    }
}

TEST(StreamClock, FollowsARealShiftOnceTheReferencesAgreeAndARewindAtOnce) {
    constexpr std::uint64_t k_packet = 960;  // 20 ms
    StreamClock clock;
    EXPECT_EQ(clock.stamp(0, std::nullopt), std::nullopt);
    ASSERT_EQ(clock.stamp(k_packet, 1s), 1s);
    EXPECT_FALSE(clock.follows_on());
    auto reference = [](std::uint64_t k, Duration offset) { return 1s + (k - 1) * 20ms + offset; };
    // From packet 10 on, every reference says 6 ms later (a source that slipped): the stamps creep after
    // them by half a millisecond a window at most, until they are within the references' own jitter.
    Duration crept{};
    for (std::uint64_t k = 2; k < 250; ++k) {
        const auto offset = k >= 10 ? 6ms : Duration{};
        const auto stamp = clock.stamp(k * k_packet, reference(k, offset));
        ASSERT_TRUE(stamp);
        const Duration moved = *stamp - reference(k, Duration{});
        EXPECT_GE(moved, crept) << k;
        EXPECT_LE(moved, crept + 500us) << k;
        crept = moved;
        // Its sound runs on, however the clock moved.
        EXPECT_TRUE(clock.follows_on()) << k;
    }
    EXPECT_GE(crept, 2ms);
    EXPECT_LE(crept, 6ms);
    // The frame count runs 60 ms ahead of the sound (an output rewound over what it had sent): followed
    // at the first reference that says so.
    EXPECT_EQ(clock.stamp(250 * k_packet, reference(250, 6ms - 60ms)), reference(250, 6ms - 60ms));
    EXPECT_FALSE(clock.follows_on());
    EXPECT_EQ(clock.stamp(251 * k_packet, std::nullopt), reference(251, 6ms - 60ms));
    EXPECT_TRUE(clock.follows_on());
    // Frames went missing (data the server dropped): every reference from then on says 400 ms later. Once
    // they have agreed for long enough, the clock starts afresh there: what follows goes where it was heard.
    std::optional<std::uint64_t> lost_at;
    for (std::uint64_t k = 252; k < 500 && !lost_at; ++k) {
        const auto stamp = clock.stamp(k * k_packet, reference(k, 6ms - 60ms + 400ms));
        if (*stamp == reference(k, 6ms - 60ms + 400ms)) {
            EXPECT_FALSE(clock.follows_on()) << k;
            lost_at = k;
        } else {
            // Meanwhile it creeps as for a drift, a few milliseconds in all.
            EXPECT_GE(*stamp, reference(k, 6ms - 60ms)) << k;
            EXPECT_LE(*stamp, reference(k, 6ms - 60ms + 5ms)) << k;
            EXPECT_TRUE(clock.follows_on()) << k;
        }
    }
    ASSERT_TRUE(lost_at);
    EXPECT_GE(*lost_at, 252u + 9 * 300 / 20);
    EXPECT_LE(*lost_at, 252u + 11 * 300 / 20 + 1);
    // A suspended source: the next reference starts the clock, however close it is.
    const Duration now = 6ms - 60ms + 400ms;
    clock.restart();
    EXPECT_EQ(clock.stamp(600 * k_packet, reference(600, now + 2ms)), reference(600, now + 2ms));
    EXPECT_FALSE(clock.follows_on());
    EXPECT_EQ(clock.stamp(601 * k_packet, reference(601, now + 5ms)), reference(601, now + 2ms));
    EXPECT_TRUE(clock.follows_on());
    // A disagreement that is not far early waits for its windows.
    EXPECT_EQ(clock.stamp(602 * k_packet, reference(602, now + 32ms)), reference(602, now + 2ms));
    EXPECT_EQ(clock.stamp(603 * k_packet, reference(603, now - 28ms)), reference(603, now + 2ms));
    // References that are all early show the clock itself is late: one window is enough.
    clock.restart();
    ASSERT_EQ(clock.stamp(700 * k_packet, reference(700, 0ms)), reference(700, 0ms));
    std::optional<std::uint64_t> early_at;
    for (std::uint64_t k = 701; k < 740 && !early_at; ++k) {
        if (clock.stamp(k * k_packet, reference(k, -6ms)) == reference(k, -6ms)) {
            early_at = k;
        }
    }
    ASSERT_TRUE(early_at);
    EXPECT_LE(*early_at, 700u + 300 / 20 + 1);
    // Lateness never makes a reference early: the sound surely lies there, and the track follows promptly.
    EXPECT_TRUE(clock.moved_surely());
}

// A device off its nominal rate, its references as a server's snapshots give them: one every 100 to 150 ms ties a byte
// to when it was heard, up to 1.5 ms late and now and then 10 ms, and the bytes after it count at the nominal rate.
// Past its first seconds the clock keeps the device's own pace, finer than the first windows told it, and its stamps
// keep near where the sound was heard for a minute.
TEST(StreamClock, KeepsTheDevicesOwnPaceFromJitteringSnapshots) {
    constexpr std::uint64_t k_packet = 960;  // 20 ms
    const auto scatter = [](std::uint64_t k, std::uint64_t n) { return (k * 7919 + 13) % 104729 % n; };
    for (const double speed : {1.01, 0.995}) {
        const std::string name = "speed " + std::to_string(speed);
        const Duration heard = 2s;
        const auto sound_of = [&](double frame) { return heard + Duration(std::llround(frame / 48000 / speed * 1e9)); };
        StreamClock clock;
        double anchor_frame = 0;
        Duration anchor_time = heard;
        std::uint64_t snapshots = 0;
        double next_snapshot = 0;  // frames
        Duration worst{};
        for (std::uint64_t k = 0; k < 3000; ++k) {
            const std::uint64_t frame = k * k_packet;
            while (next_snapshot <= static_cast<double>(frame)) {
                const std::uint64_t n = snapshots++;
                const Duration late =
                    std::chrono::microseconds(scatter(n, 1500)) + (scatter(n, 20) == 7 ? Duration(10ms) : Duration{});
                anchor_frame = next_snapshot;
                anchor_time = sound_of(next_snapshot) + late;
                next_snapshot += (0.1 + static_cast<double>(scatter(n + 1, 50)) / 1000) * 48000 * speed;
            }
            const Duration reference =
                anchor_time + Duration(std::llround((static_cast<double>(frame) - anchor_frame) / 48000 * 1e9));
            const auto stamp = clock.stamp(frame, reference);
            ASSERT_TRUE(stamp) << name;
            EXPECT_TRUE(clock.follows_on() || k == 0) << name << ", packet " << k;
            if (k >= 250) {
                worst = std::max(worst, std::chrono::abs(*stamp - sound_of(static_cast<double>(frame))));
            }
        }
        EXPECT_NEAR(static_cast<double>(clock.pace().count()), 1e9 / speed, 2e5) << name;
        EXPECT_LE(worst, 4ms) << name;
    }
}

// A recorder clock that the fake backend moves on by each wait.
struct FakeWorld {
    Duration now{};
    std::vector<std::string> opened;
    std::vector<std::string> lines;
    std::vector<ProcessInfo> processes{process(1, 0, "init")};
    std::map<std::string, ErrorReport> failing;  // what opening fails, by kind
    // Packets waiting per kind of stream; an ErrorReport entry fails the read.
    std::map<std::string, std::deque<std::variant<SoundPacket, ErrorReport>>> queued;
    std::function<void()> on_wait;
    std::vector<std::uint8_t> tone = std::vector<std::uint8_t>(480 * 4, 0x11);
    std::set<std::string> idle;     // kinds whose device is suspended
    std::set<std::string> doubted;  // kinds whose source may have paused
    // How long each kind keeps what a late reader has not read, where it keeps more than the default.
    std::map<std::string, Duration> keeps;
    std::map<std::string, std::vector<SoundMove>> moves;  // what each kind found to lie elsewhere since asked last
    std::vector<std::uint32_t> on_server;                 // the processes the server has a connection of
};

class FakeStream final : public SoundStream {
public:
    FakeStream(FakeWorld& world, std::string kind) : world_(world), kind_(std::move(kind)) {}
    Result<void> read(const std::function<void(const SoundPacket&)>& take) override {
        auto& queue = world_.queued[kind_];
        while (!queue.empty()) {
            auto item = std::move(queue.front());
            queue.pop_front();
            if (auto* error = std::get_if<ErrorReport>(&item)) {
                return *error;
            }
            take(std::get<SoundPacket>(item));
        }
        return {};
    }
    bool idle() const override { return world_.idle.contains(kind_); }
    bool in_doubt() const override { return world_.doubted.contains(kind_); }
    std::vector<SoundMove> moves() override { return std::exchange(world_.moves[kind_], {}); }
    Duration keeps_sound_for() const override {
        const auto keeps = world_.keeps.find(kind_);
        return keeps == world_.keeps.end() ? SoundStream::keeps_sound_for() : keeps->second;
    }

private:
    FakeWorld& world_;
    std::string kind_;
};

class FakeBackend final : public SoundBackend {
public:
    explicit FakeBackend(FakeWorld& world) : world_(world) {}
    Result<std::unique_ptr<SoundStream>> open_output() override { return open("output"); }
    Result<std::unique_ptr<SoundStream>> open_output_excluding(std::uint32_t root) override {
        return open("excluding " + std::to_string(root));
    }
    Result<std::unique_ptr<SoundStream>> open_process_tree(std::uint32_t root) override {
        return open("tree " + std::to_string(root));
    }
    Result<std::unique_ptr<SoundStream>> open_microphone() override { return open("microphone"); }
    std::vector<std::uint32_t> processes_on_server() override { return world_.on_server; }
    void wait(Duration timeout) override {
        world_.now += timeout;
        if (world_.on_wait) {
            world_.on_wait();
        }
    }

private:
    Result<std::unique_ptr<SoundStream>> open(const std::string& kind) {
        world_.opened.push_back(kind);
        if (auto failing = world_.failing.find(kind); failing != world_.failing.end()) {
            return failing->second;
        }
        return std::unique_ptr<SoundStream>(std::make_unique<FakeStream>(world_, kind));
    }
    FakeWorld& world_;
};

class AudioLoopTest : public ::testing::Test {
protected:
    const std::vector<std::string> apps{"Discord", "DiscordCanary", "DiscordPTB"};
    const std::vector<AudioSource> all{AudioSource::System, AudioSource::Microphone, AudioSource::Call};
    FakeWorld world;
    FakeBackend backend{world};
    RecorderShared shared{std::chrono::seconds(30)};

    // Runs the loop until the fake clock reaches `until`.
    Result<void> run(Duration until, std::span<const AudioSource> sources) {
        auto user_wait = world.on_wait;
        world.on_wait = [&, user_wait] {
            if (user_wait) {
                user_wait();
            }
            if (world.now >= until) {
                shared.stop = true;
            }
        };
        AudioCaptureEnv env;
        env.backend = &backend;
        env.clock = [&] { return world.now; };
        env.processes = [&] { return world.processes; };
        env.log = [&](std::string_view line) { world.lines.emplace_back(line); };
        return audio_capture_loop(sources, apps, shared, env);
    }

    const AudioTrack& track(AudioSource source) { return shared.replay.lock()->tracks[static_cast<int>(source)]; }

    // The frame of a track at an absolute position, as left and right samples.
    std::pair<std::int16_t, std::int16_t> frame_at(AudioSource source, std::uint64_t position) {
        const auto& t = track(source);
        EXPECT_LT(position, t.write_pos);
        const auto& chunk = t.chunks[position / k_chunk_frames - t.base];
        if (!chunk) {
            return {0, 0};
        }
        std::int16_t samples[2];
        std::memcpy(samples, chunk->bytes.data() + (position % k_chunk_frames) * 4, 4);
        return {samples[0], samples[1]};
    }

    // Where each run of one kind of frame starts in a track, by its left sample. Where a track changes streams,
    // one gives way to the other over a few frames, whose values between the two belong to no run.
    std::vector<std::pair<std::uint64_t, std::int16_t>> runs(AudioSource source) {
        std::vector<std::pair<std::uint64_t, std::int16_t>> runs;
        const std::uint64_t end = track(source).write_pos;
        for (std::uint64_t p = 0; p < end; ++p) {
            const std::int16_t left = frame_at(source, p).first;
            if (!runs.empty() && runs.back().second == left) {
                continue;
            }
            if (runs.size() > 1 && p - runs.back().first <= static_cast<std::uint64_t>(k_fade_frames)) {
                const auto before = runs[runs.size() - 2].second;
                const auto between = runs.back().second;
                if (std::min(before, left) < between && between < std::max(before, left)) {
                    runs.pop_back();
                }
            }
            if (runs.empty() || runs.back().second != left) {
                runs.emplace_back(p, left);
            }
        }
        return runs;
    }

    // Queues 10 ms packets of `tone` for a kind of stream, each heard 10 ms before the pass reads it, from where
    // `sent` says the kind stands, or else from where the clock stands at its first call.
    void deliver(const std::string& kind, std::span<const std::uint8_t> tone) {
        auto& at = sent.try_emplace(kind, static_cast<std::uint64_t>(clock_position(world.now - 10ms)) / 480 * 480)
                       .first->second;
        while (static_cast<std::int64_t>(at + 480) <= clock_position(world.now - 10ms)) {
            SoundPacket p;
            p.frames = 480;
            p.time = position_to_time(at) + 1ns;
            p.follows_on = at > 0;
            p.pcm = tone;
            world.queued[kind].push_back(p);
            at += 480;
        }
    }
    std::map<std::string, std::uint64_t> sent;  // frames each kind has delivered so far, from its start
};

// A stream's sound since it stood still lies in stretches, each its pause after where the stream's sound runs on
// from: the first from where its sound stood, over the silence padded meanwhile, the next after the sound of those
// before it. A stretch found to lie elsewhere moves there whole, silence where it no longer lies, and what follows
// runs on from where it then ends; the stretches after it keep to their own pauses.
TEST_F(AudioLoopTest, StretchesOfSoundLieByTheirPausesAndMoveAsTold) {
    auto filled = [](std::int16_t value) {
        std::vector<std::uint8_t> pcm(480 * 4);
        for (std::size_t i = 0; i < pcm.size(); i += 2) {
            pcm[i] = static_cast<std::uint8_t>(value & 0xFF);
            pcm[i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
        return pcm;
    };
    const auto a = filled(100);
    const auto b = filled(200);
    const auto c = filled(300);
    std::uint64_t frames = 0;  // handed over by the stream
    std::uint64_t pause = 0;   // that its stamps carry, as the newest stretch's
    auto hand = [&](const std::vector<std::uint8_t>& pcm, std::optional<SoundPacket::Stretch> begins = {}) {
        if (begins) {
            pause = static_cast<std::uint64_t>(begins->pause);
        }
        for (int k = 0; k < 5; ++k) {
            SoundPacket packet;
            packet.frames = 480;
            packet.pcm = pcm;
            packet.time = position_to_time(frames + pause) + 1ns;
            packet.follows_on = frames > 0;
            packet.begins = k == 0 ? begins : std::nullopt;
            world.queued["microphone"].push_back(packet);
            frames += 480;
        }
    };
    world.on_wait = [&] {
        const Duration now = world.now;
        if (now <= 500ms) {
            hand(a);
        } else if (now == 1550ms) {
            hand(b, SoundPacket::Stretch{1, 48000, true});  // a second later than its sound runs on
        } else if (now == 1600ms) {
            world.moves["microphone"] = {{1, 0}};  // it only came late
            pause = 0;
            hand(b);
        } else if (now == 1650ms) {
            hand(c, SoundPacket::Stretch{2, 4800, false});
        } else if (now == 1700ms) {
            world.moves["microphone"] = {{1, 2400}};
        }
    };
    ASSERT_TRUE(run(2s, std::vector<AudioSource>{AudioSource::Microphone}));
    const auto found = runs(AudioSource::Microphone);
    const std::vector<std::pair<std::uint64_t, std::int16_t>> expected{{0, 100},   {24000, 0},   {26400, 200},
                                                                       {31200, 0}, {33600, 300}, {36000, 0}};
    EXPECT_EQ(found, expected);
}

TEST_F(AudioLoopTest, IdleSourcesArePaddedToATenthOfASecondBehindTheClock) {
    ASSERT_TRUE(run(10s, all));
    const std::uint64_t expected = 10 * 48000 - 4800;
    for (AudioSource source : all) {
        EXPECT_EQ(track(source).write_pos, expected) << audio_source_name(source);
        // Silence takes no memory.
        for (const auto& chunk : track(source).chunks) {
            EXPECT_EQ(chunk, nullptr);
        }
    }
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "microphone"}));
    EXPECT_TRUE(world.lines.empty());
}

TEST_F(AudioLoopTest, PacketsArePlacedByTheirTimestamps) {
    auto packet = [&](std::uint64_t position, std::uint64_t frames, bool silent = false) {
        SoundPacket p;
        p.frames = frames;
        p.time = position_to_time(position) + 1ns;
        if (!silent) {
            p.pcm = std::span(world.tone).first(frames * 4);
        }
        return p;
    };
    SoundPacket unstamped = packet(0, 100);
    unstamped.time.reset();
    world.on_wait = [&] {
        if (world.now == 50ms) {
            auto& q = world.queued["output"];
            q.push_back(packet(0, 480));            // at the start
            q.push_back(packet(480 + 960, 480));    // 20 ms late: a gap of silence
            q.push_back(packet(1920 - 1440, 480));  // 30 ms early: dropped whole
            q.push_back(packet(1920, 480, true));   // marked silent
            q.push_back(unstamped);                 // no timestamp: taken where the track stands
        }
    };
    ASSERT_TRUE(run(100ms, std::vector<AudioSource>{AudioSource::System}));
    EXPECT_EQ(frame_at(AudioSource::System, 0).first, 0x1111);
    EXPECT_EQ(frame_at(AudioSource::System, 479).first, 0x1111);
    EXPECT_EQ(frame_at(AudioSource::System, 480).first, 0);
    EXPECT_EQ(frame_at(AudioSource::System, 1439).first, 0);
    EXPECT_EQ(frame_at(AudioSource::System, 1440).first, 0x1111);
    EXPECT_EQ(frame_at(AudioSource::System, 1919).first, 0x1111);
    EXPECT_EQ(frame_at(AudioSource::System, 1920).first, 0);
    EXPECT_EQ(frame_at(AudioSource::System, 2400).first, 0x1111);
    EXPECT_EQ(frame_at(AudioSource::System, 2499).first, 0x1111);
    EXPECT_EQ(track(AudioSource::System).write_pos, 2500u);
}

// The output delivers its sound in 10 ms packets each pass (a 50 ms wait) for 2 s or until half a second after
// the case's pause from 300 ms on, each heard 10 ms before the pass reads it; the track's silence says what was
// lost. Silence padded for a source that stood still gives way to the sound that comes for that time.
TEST_F(AudioLoopTest, ALateDeliveryLandsAtItsPlaceAndOnlyAQuietSourceIsPadded) {
    struct Case {
        const char* name;
        Duration pause_to;              // the pause runs from 300 ms to here
        bool suspended;                 // the device says it can deliver nothing during the pause
        bool delivered_after;           // the pause's sound comes when it ends (a stalled server), or never
        std::optional<Duration> keeps;  // what the source keeps for a late reader, beyond the default
        std::uint64_t silent_frames;
        std::uint64_t write_pos_at_1s;
    };
    constexpr std::uint64_t ms = 48;
    const Case cases[] = {
        // The server stopped for 300 ms: nothing arrives, then all of it at once, and it all lands.
        {"stalled 300 ms", 600ms, false, true, std::nullopt, 0, 940 * ms},
        // A server that keeps what we have not read, held up for 1.2 s: the track waits for the sound,
        // and all of it lands where it was heard.
        {"stalled 1.2 s", 1500ms, false, true, 20s, 0, 290 * ms},
        // A device that stops delivering is padded once it has been quiet for longer than it keeps
        // sound...
        {"quiet for 1.2 s", 1500ms, false, false, std::nullopt, 1210 * ms, 290 * ms},
        // ...and until then, the silence is the gap before its next packet.
        {"quiet for 1.2 s, keeping sound for longer", 1500ms, false, false, 20s, 1210 * ms, 290 * ms},
        // A suspended one is padded at once.
        {"suspended for 1.2 s", 1500ms, true, false, 20s, 1210 * ms, 850 * ms},
        // One whose count stood still so long that it was taken for paused, its delivery only held up: the
        // padding gives way to the sound that then comes all at once.
        {"taken for paused 1.5 s, then all of it at once", 1800ms, true, true, 20s, 0, 850 * ms},
        {"taken for paused 3 s, then all of it at once", 3300ms, true, true, 20s, 0, 850 * ms},
        {"quiet for 1.5 s past what it keeps, then all of it at once", 1800ms, false, true, std::nullopt, 0, 290 * ms},
    };
    for (const auto& c : cases) {
        FakeWorld local;
        if (c.keeps) {
            local.keeps["output"] = *c.keeps;
        }
        FakeBackend local_backend(local);
        RecorderShared local_shared(std::chrono::seconds(30));
        std::uint64_t sent = 0;  // frames delivered so far, from position 0
        bool lost = false;       // frames went missing before the next packet: it does not follow on
        std::uint64_t at_1s = 0;
        local.on_wait = [&] {
            const Duration now = local.now;
            const bool paused = now > 300ms && now < c.pause_to;
            if (now == 1s) {
                at_1s = local_shared.replay.lock()->tracks[0].write_pos;
            }
            if (paused && c.suspended) {
                local.idle.insert("output");
            } else {
                local.idle.erase("output");
            }
            if (paused) {
                return;
            }
            if (!c.delivered_after && now >= c.pause_to &&
                sent < static_cast<std::uint64_t>(clock_position(c.pause_to))) {
                sent = static_cast<std::uint64_t>(clock_position(c.pause_to));
                lost = true;
            }
            while (static_cast<std::int64_t>(sent + 480) <= clock_position(now - 10ms)) {
                SoundPacket p;
                p.frames = 480;
                p.time = position_to_time(sent) + 1ns;
                p.follows_on = sent > 0 && !lost;
                lost = false;
                p.pcm = std::span(local.tone);
                local.queued["output"].push_back(p);
                sent += 480;
            }
            if (now >= std::max<Duration>(2s, c.pause_to + 500ms)) {
                local_shared.stop = true;
            }
        };
        AudioCaptureEnv env;
        env.backend = &local_backend;
        env.clock = [&] { return local.now; };
        env.processes = [&] { return local.processes; };
        env.log = [&](std::string_view line) { local.lines.emplace_back(line); };
        ASSERT_TRUE(audio_capture_loop(std::vector<AudioSource>{AudioSource::System}, apps, local_shared, env))
            << c.name;
        const auto store = local_shared.replay.lock();
        const AudioTrack& t = store->tracks[0];
        EXPECT_EQ(t.write_pos, sent) << c.name;
        // The silence is one run, from where the sound paused.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // start and length
        for (std::uint64_t p = 0; p < t.write_pos; ++p) {
            const auto& chunk = t.chunks[p / k_chunk_frames - t.base];
            if (chunk && chunk->bytes[(p % k_chunk_frames) * 4] != 0) {
                continue;
            }
            if (!runs.empty() && runs.back().first + runs.back().second == p) {
                ++runs.back().second;
            } else {
                runs.emplace_back(p, 1);
            }
        }
        using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        const Runs expected = c.silent_frames > 0 ? Runs{{290 * ms, c.silent_frames}} : Runs{};
        EXPECT_EQ(runs, expected) << c.name;
        EXPECT_EQ(at_1s, c.write_pos_at_1s) << c.name;
    }
}

// Where a track stands says where a save may end only while its source's sound is on its way: not while the source
// may have paused, nor for a suspended or closed one, whose track the sound thread only pads.
TEST_F(AudioLoopTest, ATrackIsInDoubtWhileItsSourceMayHavePausedIsIdleOrClosed) {
    using Doubts = std::array<bool, k_track_count>;
    std::map<Duration, Doubts> seen;
    world.on_wait = [&] {
        const Duration now = world.now;
        deliver("output", world.tone);
        const bool doubted = now > 1s && now <= 2s;
        const bool idle = now > 2s && now <= 3s;
        if (doubted) {
            world.doubted.insert("microphone");
        } else {
            world.doubted.erase("microphone");
        }
        if (idle) {
            world.idle.insert("microphone");
        } else {
            world.idle.erase("microphone");
            deliver("microphone", world.tone);
        }
        // What the pass before told the store.
        if (now == 900ms || now == 1900ms || now == 2900ms || now == 3900ms) {
            const auto store = shared.replay.lock();
            seen[now] = {store->tracks[0].in_doubt, store->tracks[1].in_doubt, store->tracks[2].in_doubt};
        }
    };
    ASSERT_TRUE(run(4s, all));
    // The call app does not run: its slot is closed.
    EXPECT_EQ(seen[900ms], (Doubts{false, false, true}));
    EXPECT_EQ(seen[1900ms], (Doubts{false, true, true}));
    EXPECT_EQ(seen[2900ms], (Doubts{false, true, true}));
    EXPECT_EQ(seen[3900ms], (Doubts{false, false, true}));
}

TEST_F(AudioLoopTest, SourcesThatCannotOpenAtStartAreLeftOut) {
    world.failing["output"] = ErrorReport("no default output");
    world.failing["microphone"] = ErrorReport("no microphone");
    ASSERT_TRUE(run(3s, all));
    EXPECT_EQ(world.lines, (std::vector<std::string>{"galvony: System audio not captured: no default output",
                                                     "galvony: Microphone audio not captured: no microphone"}));
    // Never retried; the call slot, closed for want of the app, is padded like the others.
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "microphone"}));
    EXPECT_EQ(track(AudioSource::System).write_pos, 0u);
    EXPECT_EQ(track(AudioSource::Microphone).write_pos, 0u);
    EXPECT_EQ(track(AudioSource::Call).write_pos, 3u * 48000 - 4800);
}

TEST_F(AudioLoopTest, NoOpenSourceEndsAtOnce) {
    world.failing["output"] = ErrorReport("gone");
    const std::vector<AudioSource> system{AudioSource::System};
    ASSERT_TRUE(run(10s, system));
    EXPECT_EQ(world.now, 0s);
}

TEST_F(AudioLoopTest, ALostSourceIsReopenedAtTheNextTickAndPaddedMeanwhile) {
    world.on_wait = [&] {
        if (world.now == 200ms) {
            world.queued["microphone"].push_back(ErrorReport("Connection terminated (0x0000000B)"));
        }
    };
    ASSERT_TRUE(run(3s, all));
    EXPECT_EQ(
        world.lines,
        (std::vector<std::string>{"galvony: Microphone audio lost, retrying: Connection terminated (0x0000000B)"}));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "microphone", "microphone"}));
    EXPECT_EQ(track(AudioSource::Microphone).write_pos, 3u * 48000 - 4800);
}

TEST_F(AudioLoopTest, TheCallMovesOutOfTheSystemSoundWhenTheAppStartsAndBackWhenItQuits) {
    world.on_wait = [&] {
        if (world.now == 2s) {
            world.processes.push_back(process(4242, 1, "Discord"));
        }
        if (world.now == 7s) {
            world.processes.pop_back();
        }
    };
    ASSERT_TRUE(run(12s, all));
    // Found at the fifth tick (5 s); gone again by the tenth (10 s).
    EXPECT_EQ(world.opened,
              (std::vector<std::string>{"output", "microphone", "excluding 4242", "tree 4242", "output"}));
    EXPECT_TRUE(world.lines.empty());
    for (AudioSource source : all) {
        EXPECT_EQ(track(source).write_pos, 12u * 48000 - 4800) << audio_source_name(source);
    }
}

// The voice-chat app starts: the system sound switches from the whole output to the output without the app,
// whose reader delivers its first sound 600 ms after it opened, from then on. The whole output's reader runs
// on until then, and the track holds sound throughout, from one reader and then the other.
TEST_F(AudioLoopTest, TheSwitchOfTheSystemSoundCostsNoSilence) {
    const std::vector<std::uint8_t> without_app(480 * 4, 0x22);
    sent["output"] = 0;
    world.on_wait = [&] {
        if (world.now == 2s) {
            world.processes.push_back(process(4242, 1, "Discord"));
        }
        deliver("output", world.tone);
        if (world.now >= 5600ms) {
            deliver("excluding 4242", without_app);
        }
    };
    ASSERT_TRUE(run(8s, std::vector<AudioSource>{AudioSource::System, AudioSource::Call}));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "excluding 4242", "tree 4242"}));
    const std::uint64_t end = track(AudioSource::System).write_pos;
    ASSERT_GT(end, 7u * 48000);
    const auto runs = this->runs(AudioSource::System);
    ASSERT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
    EXPECT_EQ(runs[0], (std::pair<std::uint64_t, std::int16_t>{0, 0x1111}));
    EXPECT_EQ(runs[1].second, 0x2222);
    EXPECT_GE(runs[1].first, static_cast<std::uint64_t>(clock_position(5600ms - 10ms)) / 480 * 480);
}

// Which of the new streams deliver when the voice-chat app is found.
struct FindCase {
    const char* name;
    bool without_app;  // the output without the app
    bool app;          // the app's own stream
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

class AudioFindTest : public AudioLoopTest, public ::testing::WithParamInterface<FindCase> {};

// The voice-chat app is found while the game plays: the whole output delivers throughout, and of the new streams
// the output without the app and the app's own deliver from when they open, or hand over nothing at all. One that
// hands over nothing is quiet once it has for longer than it keeps sound, as any other source: the change waits
// no longer for it, the game track keeps the sound that is there, and the call leaves the game track where it
// enters the call track.
TEST_P(AudioFindTest, ANewStreamThatHandsOverNothingHoldsTheChangeNoLongerThanAQuietSource) {
    const FindCase& c = GetParam();
    const std::vector<std::uint8_t> without_app(480 * 4, 0x22);
    const std::vector<std::uint8_t> app(480 * 4, 0x33);
    const auto found = static_cast<std::uint64_t>(clock_position(5s));  // the new streams open then
    sent["output"] = 0;
    sent["excluding 4242"] = found;
    sent["tree 4242"] = found;
    world.on_wait = [&] {
        if (world.now == 2s) {
            world.processes.push_back(process(4242, 1, "Discord"));
        }
        deliver("output", world.tone);
        if (world.now > 5s && c.without_app) {
            deliver("excluding 4242", without_app);
        }
        if (world.now > 5s && c.app) {
            deliver("tree 4242", app);
        }
    };
    ASSERT_TRUE(run(8s, std::vector<AudioSource>{AudioSource::System, AudioSource::Call}));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "excluding 4242", "tree 4242"}));
    EXPECT_GT(track(AudioSource::System).write_pos, 7u * 48000);
    EXPECT_GT(track(AudioSource::Call).write_pos, 7u * 48000);
    using Runs = std::vector<std::pair<std::uint64_t, std::int16_t>>;
    const Runs system = runs(AudioSource::System);
    ASSERT_EQ(system.size(), 2u) << ::testing::PrintToString(system);
    const std::uint64_t cut = system[1].first;
    EXPECT_EQ(system[0], (Runs::value_type{0, 0x1111}));
    EXPECT_EQ(system[1].second, c.without_app ? 0x2222 : 0);
    const Runs call = c.app ? Runs{{0, 0}, {cut, 0x3333}} : Runs{{0, 0}};
    EXPECT_EQ(runs(AudioSource::Call), call);
    // A stream that keeps nothing for a late reader is given up on as any quiet source is, and the tracks are held
    // no longer than that and a pass.
    const auto given_up = static_cast<std::uint64_t>(clock_position(5s + k_quiet_after));
    EXPECT_LE(cut, given_up + 2400);
    if (!c.without_app) {
        // The game's sound runs on until the change gives up on the stream that was to take it over.
        EXPECT_GE(cut, given_up - 480);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioFindTest,
                         ::testing::Values(FindCase{"AppStreamQuiet", true, false},
                                           FindCase{"OutputWithoutTheAppQuiet", false, true},
                                           FindCase{"BothQuiet", false, false}),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// The voice-chat app starts while the game plays a sound that never repeats. The stream without the app
// delivers a few frames first and then short packets, stamped 37 frames late and a frame either way from packet
// to packet; the whole output's stamps move on by 40 frames as the change begins. The game track still holds
// every frame of the sound once, in order, through the change.
TEST_F(AudioLoopTest, TheGameSoundRunsOnFrameForFrameThroughTheSwitch) {
    auto sound = [](std::uint64_t frame) {
        std::uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        return static_cast<std::int16_t>(static_cast<std::int64_t>(x % 20001) - 10000);
    };
    struct Sent {
        std::uint64_t at = 0;  // the next frame
        std::uint64_t packets = 0;
    };
    std::map<std::string, Sent> sent;
    std::deque<std::vector<std::uint8_t>> keep;  // the packets' bytes
    // Packets of `frames` (by their number) each heard 10 ms before the pass reads it, stamped `late` frames late.
    auto deliver = [&](const std::string& kind, auto frames, auto late) {
        auto& next =
            sent.try_emplace(kind, Sent{static_cast<std::uint64_t>(clock_position(world.now - 10ms))}).first->second;
        while (static_cast<std::int64_t>(next.at + frames(next.packets)) <= clock_position(world.now - 10ms)) {
            const std::uint64_t count = frames(next.packets);
            std::vector<std::uint8_t> pcm(count * 4);
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::int16_t sample = sound(next.at + k);
                std::memcpy(pcm.data() + k * 4, &sample, 2);
                std::memcpy(pcm.data() + k * 4 + 2, &sample, 2);
            }
            keep.push_back(std::move(pcm));
            SoundPacket p;
            p.frames = count;
            p.time = position_to_time(next.at + late(next.packets)) + 1ns;
            p.follows_on = next.packets > 0;
            p.pcm = keep.back();
            world.queued[kind].push_back(p);
            next.at += count;
            ++next.packets;
        }
    };
    sent["output"] = Sent{};
    world.idle.insert("tree 4242");         // the app plays nothing
    std::optional<std::uint64_t> switched;  // the output's packets from then on
    world.on_wait = [&] {
        if (world.now == 2s) {
            world.processes.push_back(process(4242, 1, "Discord"));
        }
        const bool opened = std::find(world.opened.begin(), world.opened.end(), "excluding 4242") != world.opened.end();
        if (opened && !switched) {
            switched = sent["output"].packets;
        }
        deliver(
            "output", [](std::uint64_t) { return 480; },
            [&](std::uint64_t packet) { return switched && packet >= *switched ? 40 : 0; });
        if (opened) {
            deliver(
                "excluding 4242", [](std::uint64_t packet) { return packet == 0 ? 4 : 160; },
                [](std::uint64_t packet) { return 36 + packet % 3; });
        }
    };
    ASSERT_TRUE(run(8s, std::vector<AudioSource>{AudioSource::System, AudioSource::Call}));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "excluding 4242", "tree 4242"}));
    const std::uint64_t end = track(AudioSource::System).write_pos;
    ASSERT_GT(end, 7u * 48000);
    std::vector<std::uint64_t> wrong;
    for (std::uint64_t p = 0; p < end && wrong.size() < 10; ++p) {
        if (frame_at(AudioSource::System, p).first != sound(p)) {
            wrong.push_back(p);
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Two streams of one sound may stand a fraction of a frame apart where either was walked toward its stamps:
// here the output without the app delivers the game's tone half a frame ahead of the whole output's. The game
// track holds the tone through the change without a step.
TEST_F(AudioLoopTest, TheGameToneRunsOnWhereTheStreamsStandAFractionOfAFrameApart) {
    constexpr double k_amplitude = 10000;
    const double step = 2 * M_PI * 2000 / 48000;
    std::deque<std::vector<std::uint8_t>> keep;  // the packets' bytes
    std::map<std::string, std::uint64_t> next;   // the next frame of each kind of stream
    auto deliver = [&](const std::string& kind, std::uint64_t frames, double ahead) {
        auto& at = next.try_emplace(kind, static_cast<std::uint64_t>(clock_position(world.now - 10ms))).first->second;
        for (; static_cast<std::int64_t>(at + frames) <= clock_position(world.now - 10ms); at += frames) {
            std::vector<std::uint8_t> pcm(frames * 4);
            for (std::uint64_t k = 0; k < frames; ++k) {
                const auto sample =
                    static_cast<std::int16_t>(std::lround(k_amplitude * std::sin(step * (at + k + ahead))));
                std::memcpy(pcm.data() + k * 4, &sample, 2);
                std::memcpy(pcm.data() + k * 4 + 2, &sample, 2);
            }
            keep.push_back(std::move(pcm));
            SoundPacket p;
            p.frames = frames;
            p.time = position_to_time(at) + 1ns;
            p.follows_on = true;
            p.pcm = keep.back();
            world.queued[kind].push_back(p);
        }
    };
    next["output"] = 0;
    world.idle.insert("tree 4242");  // the app plays nothing
    world.on_wait = [&] {
        if (world.now == 2s) {
            world.processes.push_back(process(4242, 1, "Discord"));
        }
        deliver("output", 480, 0);
        if (std::find(world.opened.begin(), world.opened.end(), "excluding 4242") != world.opened.end()) {
            deliver("excluding 4242", 160, 0.5);
        }
    };
    ASSERT_TRUE(run(8s, std::vector<AudioSource>{AudioSource::System, AudioSource::Call}));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"output", "excluding 4242", "tree 4242"}));
    const std::uint64_t end = track(AudioSource::System).write_pos;
    ASSERT_GT(end, 7u * 48000);
    // A tone follows s[n] = 2 cos(step) s[n-1] - s[n-2]; a step of half a frame departs from it by up to an eighth
    // of its amplitude.
    std::vector<std::uint64_t> steps;
    for (std::uint64_t p = 2; p < end && steps.size() < 10; ++p) {
        const double predicted = 2 * std::cos(step) * frame_at(AudioSource::System, p - 1).first -
                                 frame_at(AudioSource::System, p - 2).first;
        if (std::abs(frame_at(AudioSource::System, p).first - predicted) > 0.02 * k_amplitude) {
            steps.push_back(p);
        }
    }
    EXPECT_TRUE(steps.empty()) << ::testing::PrintToString(steps);
}

TEST_F(AudioLoopTest, AppRunningAtStartIsSplitAtOnce) {
    world.processes.push_back(process(77, 1, "DiscordPTB"));
    world.processes.push_back(process(78, 77, "DiscordPTB"));
    ASSERT_TRUE(run(1s, all));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"excluding 77", "microphone", "tree 77"}));
}

// Another session's voice-chat app runs beside ours, started first: ours is the one with a connection to our
// server, at the start and once it makes one.
TEST_F(AudioLoopTest, TheAppOnOurServerIsTheOneFollowed) {
    world.processes.push_back(process(70, 1, "Discord"));
    world.processes.push_back(process(77, 1, "Discord"));
    world.processes.push_back(process(78, 77, "Discord"));
    world.on_server = {78};
    ASSERT_TRUE(run(6s, all));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"excluding 77", "microphone", "tree 77"}));
}

// Neither is connected yet: the first stands for the app (whose sound, should it make one, is then not ours) until
// ours connects.
TEST_F(AudioLoopTest, TheFirstAppStandsForOursUntilOursConnects) {
    world.processes.push_back(process(70, 1, "Discord"));
    world.processes.push_back(process(77, 1, "Discord"));
    world.on_wait = [&] {
        if (world.now == 2000ms) {
            world.on_server = {77};
        }
    };
    ASSERT_TRUE(run(6s, all));
    EXPECT_EQ(world.opened,
              (std::vector<std::string>{"excluding 70", "microphone", "tree 70", "excluding 77", "tree 77"}));
}

TEST_F(AudioLoopTest, WithoutExclusionTheCallStaysInTheSystemSoundUntilTheAppChanges) {
    world.processes.push_back(process(77, 1, "Discord"));
    world.failing["excluding 77"] = ErrorReport("process audio did not start");
    world.on_wait = [&] {
        // A lost System is reopened every tick: the fallback line is not written again.
        if (world.now == 1500ms || world.now == 2500ms) {
            world.queued["output"].push_back(ErrorReport("gone"));
        }
        if (world.now == 3050ms) {
            world.processes.back().pid = 88;
            world.failing.clear();
        }
    };
    ASSERT_TRUE(run(6s, all));
    EXPECT_EQ(world.lines, (std::vector<std::string>{
                               "galvony: call audio stays in the system audio: process audio did not start",
                               "galvony: System audio lost, retrying: gone",
                               "galvony: System audio lost, retrying: gone",
                           }));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"excluding 77", "output", "microphone", "excluding 77", "output",
                                                      "excluding 77", "output", "excluding 88", "tree 88"}));
}

TEST_F(AudioLoopTest, StopEndsTheLoopWithinOnePass) {
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        shared.stop = true;
    });
    AudioCaptureEnv env;
    env.backend = &backend;
    env.clock = [&] { return world.now; };
    env.processes = [&] { return world.processes; };
    env.log = [&](std::string_view line) { world.lines.emplace_back(line); };
    world.on_wait = [] { std::this_thread::sleep_for(5ms); };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(audio_capture_loop(all, apps, shared, env));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace galvony::core
