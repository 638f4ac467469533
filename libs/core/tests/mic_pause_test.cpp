// A microphone that stops delivering for a while, its stream open: the pause is silence at its own place, the
// sound after it lies where it was heard and is whole, and the track keeps pace with the clock meanwhile. A
// server that is only held up, its source capturing on, is no pause: nothing of its late sound is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "galvony/core/audio.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mic_pauses.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Stretches of sound in a track: runs of samples that are not silent, gaps under 10 ms joined (a tone passes
// through zero now and then).
struct Stretch {
    std::uint64_t from = 0;
    std::uint64_t frames = 0;
};
std::vector<Stretch> stretches_in(const std::vector<std::int16_t>& samples) {
    constexpr std::uint64_t k_join = 480;
    std::vector<Stretch> found;
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 1000) {
            continue;
        }
        if (!found.empty() && i - (found.back().from + found.back().frames) < k_join) {
            found.back().frames = i + 1 - found.back().from;
        } else {
            found.push_back({i, 1});
        }
    }
    return found;
}

std::string stretches_text(const std::vector<Stretch>& stretches) {
    std::string text;
    for (const auto& s : stretches) {
        text += " [" + std::to_string(static_cast<double>(s.from) / 48000).substr(0, 6) + " s, " +
                std::to_string(static_cast<double>(s.frames) / 48000).substr(0, 6) + " s]";
    }
    return text;
}

class MicPauses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!galvony::testing::have_env("GALVONY_TEST_WORLD")) {
            GTEST_SKIP() << "needs the private world of scripts/test-env";
        }
    }
};

// Each stretch of the tone the writer wrote (the pauses after which it went on with a new one) lies where it was
// heard, whole and unbroken.
void expect_stretches(const MicPauseRun& run, const std::vector<std::chrono::milliseconds>& lengths) {
    const auto found = stretches_in(run.track);
    const std::string figures = "stretches in the track:" + stretches_text(found);
    ASSERT_EQ(found.size(), run.starts.size()) << figures;
    ASSERT_EQ(found.size(), lengths.size()) << figures;
    constexpr std::int64_t k_within = 30 * 48;  // a packet or two
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(found[k].from), static_cast<double>(run.starts[k]), k_within)
            << "stretch " << k << " does not lie where it was heard; " << figures;
        EXPECT_NEAR(static_cast<double>(found[k].frames), static_cast<double>(lengths[k].count() * 48), k_within)
            << "stretch " << k << " is not whole; " << figures;
        const auto breaks = count_breaks(
            std::vector<std::int16_t>(run.track.begin() + static_cast<std::ptrdiff_t>(found[k].from),
                                      run.track.begin() + static_cast<std::ptrdiff_t>(found[k].from + found[k].frames)),
            k_tone_hz);
        std::string at;
        for (const std::size_t position : breaks.at) {
            at += " " + std::to_string(static_cast<double>(found[k].from + position) / 48000).substr(0, 6) + " s";
        }
        EXPECT_EQ(breaks.at.size(), 0u) << "stretch " << k << " breaks at" << at << "; " << figures;
    }
}

TEST_F(MicPauses, SoundAfterAPauseLiesWhereItWasHeardAndThePauseIsSilence) {
    // Each stretch of the tone is 1.5 s. The last pause is longer than the server keeps sound for a reader.
    constexpr auto k_stretch = 1500ms;
    const std::vector<WriterPause> pauses{
        {k_stretch, 5s, false}, {2 * k_stretch, 5s, true}, {3 * k_stretch, 23s, false}};
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 4 * k_stretch, pauses, false);
    ASSERT_EQ(run.error, "");
    expect_stretches(run, {k_stretch, k_stretch, k_stretch, k_stretch});
    // Meanwhile the track kept pace with the clock, as for any source that has gone quiet: a clip saved during
    // a pause has the microphone's silence up to its end. The pause is found once the source has stood still for
    // a second, as a delivery held up may come that late.
    for (std::size_t k = 0; k + 1 < run.starts.size(); ++k) {
        const std::uint64_t paused = run.starts[k] + 72000;
        for (const auto& [at, lag] : run.lags) {
            if (at > paused + 72000 && at + 24000 < run.starts[k + 1]) {
                EXPECT_LT(lag, 24000) << "pause " << k << ", " << static_cast<double>(at) / 48000 << " s";
            }
        }
    }
}

TEST_F(MicPauses, AServerHeldUpIsNoPauseAndItsLateSoundLands) {
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 12s, {}, true);
    ASSERT_EQ(run.error, "");
    const auto track = compare_tone("mic", SteadyPlayer::Paplay, run.track, run.parec, k_tone_hz);
    const std::string figures = std::to_string(track.ours) + " breaks in " + std::to_string(track.ours_seconds) +
                                " s, parec " + std::to_string(track.parec) + " in " +
                                std::to_string(track.parec_seconds) + " s; " + std::to_string(track.ours_holes) +
                                " holes (longest " + std::to_string(track.ours_longest_hole_ms) + " ms), parec " +
                                std::to_string(track.parec_holes) + " (longest " +
                                std::to_string(track.parec_longest_hole_ms) + " ms)";
    EXPECT_GT(track.ours_seconds, 11.5) << figures;
    EXPECT_LE(static_cast<double>(track.beyond), 1 + 2 * std::sqrt(static_cast<double>(track.parec))) << figures;
    EXPECT_LE(track.ours_holes, track.parec_holes) << figures;
    EXPECT_LE(track.ours_longest_hole_ms, track.parec_longest_hole_ms + 20) << figures;
    // The tone starts where it was written and runs on whole.
    const auto found = stretches_in(run.track);
    ASSERT_EQ(found.size(), 1u) << stretches_text(found);
    EXPECT_NEAR(static_cast<double>(found[0].from), static_cast<double>(run.starts[0]), 30 * 48);
}

// A device whose delivery a loaded machine held up for most of a second, which then came all at once, is no
// pause: its sound runs on unbroken where it was heard. A pause of about as long is still silence at its place.
TEST_F(MicPauses, ADeliveryHeldUpRunsOnAndAShortPauseIsSilence) {
    const std::vector<WriterPause> pauses{{1500ms, 800ms, false, true}, {3000ms, 900ms, false, false}};
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 5s, pauses, false);
    ASSERT_EQ(run.error, "");
    expect_stretches(run, {3000ms, 2000ms});
}

// A device whose delivery a loaded machine held up for longer than a pause is waited for, which then came all at
// once: the silence its track was padded with meanwhile gives way to that sound, which runs on unbroken where it
// was heard.
TEST_F(MicPauses, ADeliveryHeldUpPastThePauseWaitTakesThePaddingsPlace) {
    for (const auto held : {1500ms, 3000ms}) {
        SCOPED_TRACE(std::to_string(held.count()) + " ms held up");
        galvony::testing::TempDir dir;
        const auto run = run_mic_pauses(dir.path(), 5s, {{1500ms, held, false, true}}, false);
        ASSERT_EQ(run.error, "");
        expect_stretches(run, {5000ms});
    }
}

constexpr std::size_t k_laid_window = 240;  // 5 ms

// Where the track lays the frames the writer numbered, against where the writer's own clock puts them, in windows
// of 5 ms that hold its sound: when each window begins, and by how many frames the track lays it after the writer's
// time (the median over the window, so that a frame a step of the track's walk stretched counts as its neighbours).
std::vector<std::pair<std::uint64_t, std::int64_t>> laid_against_writer(const MicPauseRun& run,
                                                                        const std::vector<std::int16_t>& track,
                                                                        const std::vector<std::int16_t>& numbers,
                                                                        const std::vector<WriterPause>& pauses) {
    // Where each stretch of the sound begins in the writer's numbering: a pause it was only held up for goes on
    // with the stretch.
    std::vector<std::int64_t> first_numbers{0};
    for (const auto& pause : pauses) {
        if (!pause.late) {
            first_numbers.push_back(pause.after.count() * 48);
        }
    }
    std::vector<std::pair<std::uint64_t, std::int64_t>> laid;
    // Each quarter of a window spans more than half the tone's period, and so holds one of its peaks.
    auto sounding = [&](std::size_t from) {
        for (std::size_t quarter = from; quarter < from + k_laid_window; quarter += k_laid_window / 4) {
            const auto loudest =
                std::max_element(track.begin() + static_cast<std::ptrdiff_t>(quarter),
                                 track.begin() + static_cast<std::ptrdiff_t>(quarter + k_laid_window / 4),
                                 [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
            if (std::abs(*loudest) < 5000) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t from = 0; from + k_laid_window <= track.size(); from += k_laid_window) {
        if (!sounding(from)) {
            continue;
        }
        // The stretch the window lies in, by where each began to be written.
        std::size_t k = 0;
        while (k + 1 < run.starts.size() && run.starts[k + 1] <= from + k_laid_window / 2) {
            ++k;
        }
        std::vector<std::int64_t> offsets;
        for (std::size_t at = from; at < from + k_laid_window; ++at) {
            const auto low = static_cast<std::int64_t>(static_cast<std::uint16_t>(numbers[at]));
            // The frame number whose low bits these are, nearest to where the writer's clock puts this position.
            const std::int64_t near = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(run.starts[k]) +
                                      first_numbers[std::min(k, first_numbers.size() - 1)];
            const std::int64_t number = low + (near - low + 32768) / 65536 * 65536;
            offsets.push_back(near - number);
        }
        std::nth_element(offsets.begin(), offsets.begin() + k_laid_window / 2, offsets.end());
        laid.emplace_back(from, offsets[k_laid_window / 2]);
    }
    return laid;
}

// Where the windows of a track lay the writer's frames: every one as the first did, give or take the millisecond by
// which a track walks toward its stamps, with no jump between windows next to each other; empty when they do.
std::string laid_off(const std::vector<std::pair<std::uint64_t, std::int64_t>>& laid) {
    if (laid.empty()) {
        return "no window holds the writer's sound";
    }
    auto at = [](std::uint64_t position) { return std::to_string(static_cast<double>(position) / 48000).substr(0, 6); };
    const std::int64_t before = laid.front().second;
    std::string off;
    std::pair<std::uint64_t, std::int64_t> farthest{0, 0};
    for (std::size_t k = 1; k < laid.size(); ++k) {
        // Windows next to each other, that is: across a pause, only where each lies counts.
        const bool next = laid[k].first == laid[k - 1].first + k_laid_window;
        if (next && std::abs(laid[k].second - laid[k - 1].second) > 2 && off.size() < 400) {
            off += " " + at(laid[k].first) + " s: " + std::to_string(laid[k - 1].second) + " -> " +
                   std::to_string(laid[k].second) + " frames;";
        }
        if (std::abs(laid[k].second - before) > std::abs(farthest.second)) {
            farthest = {laid[k].first, laid[k].second - before};
        }
    }
    if (std::abs(farthest.second) > 48) {
        off += " at " + at(farthest.first) + " s, " + std::to_string(farthest.second) +
               " frames off where the first window lay;";
    }
    return off;
}

// A device whose delivery a loaded machine held up, which then pays back what it owes faster than real time until it
// has caught up, however slowly: every frame lies where the writer's clock puts it, as the frames before did, with no
// silence and no jump where the delivery stood still or after, and so it does a second after it caught up. One that
// paused before it was held up is silent for the pause alone.
TEST_F(MicPauses, ABacklogPaidBackFasterThanRealTimeLiesWhereItWasHeard) {
    struct Case {
        const char* name;
        std::vector<WriterPause> pauses;
        std::vector<std::chrono::milliseconds> stretches;
    };
    const Case cases[] = {
        {"held up 1.5 s, paid back at twice real time", {{1500ms, 1500ms, false, true, 2}}, {10000ms}},
        {"held up 3 s, paid back at twice real time", {{1500ms, 3000ms, false, true, 2}}, {10000ms}},
        {"paused 1 s, then held up 0.5 s and paid back at once",
         {{1500ms, 1000ms, false, false}, {1500ms, 500ms, false, true}},
         {1500ms, 8500ms}},
        {"held up 0.4 s, paid back at 1.05 times real time", {{1500ms, 400ms, false, true, 1.05}}, {11000ms}},
        {"paused 0.8 s, then held up 0.4 s and paid back at 1.05 times real time",
         {{1500ms, 800ms, false, false}, {1500ms, 400ms, false, true, 1.05}},
         {1500ms, 9500ms}},
        {"held up 1 s, held up again for 0.6 s as it paid back at 1.25 times real time",
         {{1500ms, 1000ms, false, true, 1.25}, {2500ms, 600ms, false, true, 1.25}},
         {10000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::milliseconds tone{0};
        for (const auto stretch : c.stretches) {
            tone += stretch;
        }
        galvony::testing::TempDir dir;
        const auto run = run_mic_pauses(dir.path(), tone, c.pauses, false, {}, true);
        ASSERT_EQ(run.error, "");
        expect_stretches(run, c.stretches);
        // Before the delivery stood still, the track lays the sound as the source's latency says; after it, the same.
        const auto laid = laid_against_writer(run, run.track, run.numbers, c.pauses);
        EXPECT_EQ(laid_off(laid), "") << laid.size() << " windows";
        // So it did a second after the writer had paid back what it owed.
        ASSERT_FALSE(run.peeks.empty());
        for (const auto& peek : run.peeks) {
            EXPECT_EQ(laid_off(laid_against_writer(run, peek.track, peek.numbers, c.pauses)), "")
                << "a second after it caught up, " << static_cast<double>(peek.track.size()) / 48000 << " s in";
        }
    }
}

// A device that captured nothing for a while, its stream open: the sound after the pause lies where the device's clock
// put it, to the millisecond, as the sound before it did, however long the pause; and the pause is silence.
TEST_F(MicPauses, SoundAfterAPauseLiesWhereItWasHeardToTheMillisecond) {
    for (const auto pause : {1000ms, 1500ms, 5000ms}) {
        SCOPED_TRACE("paused " + std::to_string(pause.count()) + " ms");
        const std::vector<WriterPause> pauses{{1500ms, pause, false, false}};
        galvony::testing::TempDir dir;
        const auto run = run_mic_pauses(dir.path(), 6s, pauses, false, {}, true);
        ASSERT_EQ(run.error, "");
        expect_stretches(run, {1500ms, 4500ms});
        const auto laid = laid_against_writer(run, run.track, run.numbers, pauses);
        EXPECT_EQ(laid_off(laid), "") << laid.size() << " windows";
    }
}

// A save made early in a pause of the microphone, before the pause is told from a delivery held up, ends where
// the user pressed as one made while the microphone runs does: the picture and every track reach the moment the save
// was asked for, the game, the call and their mix hold what the recorder had of them up to there, and only the
// microphone's own track is silent from where it paused.
TEST_F(MicPauses, ASaveEarlyInAPauseEndsWhereTheUserPressed) {
    const std::vector<WriterPause> pauses{{3s, 3s}, {6s, 3s}, {9s, 3s}, {12s, 3s}, {15s, 3s}};
    const std::chrono::milliseconds into[] = {500ms, 1000ms, 1200ms, 200ms, 300ms};
    std::vector<PauseSave> saves;
    for (std::size_t k = 0; k < pauses.size(); ++k) {
        saves.push_back({k, 1000ms, true});  // a control, while the microphone runs
        saves.push_back({k, into[k], false});
    }
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 18s, pauses, false, saves);
    ASSERT_EQ(run.error, "");
    std::string figures = "clips end before the press by (ms):";
    for (const auto& clip : run.clips) {
        ASSERT_EQ(clip.error, "");
        ASSERT_EQ(clip.tracks.size(), 4u);
        const double ms = (static_cast<double>(clip.pressed) - static_cast<double>(clip.start) -
                           static_cast<double>(clip.tracks[0].size())) /
                          48;
        figures += " " + std::to_string(ms).substr(0, 6) + (clip.save.before ? " (control)" : "");
    }
    RecordProperty("clips", figures);
    constexpr std::size_t k_last = 4800;  // the last tenth of a second
    for (const auto& clip : run.clips) {
        const std::string name = std::string(clip.save.before ? "control " : "") + "save " +
                                 std::to_string(clip.save.into.count()) + " ms " +
                                 (clip.save.before ? "before" : "into") + " pause " + std::to_string(clip.save.pause) +
                                 "; " + figures;
        const auto& [mix, game, mic, call] = std::tie(clip.tracks[0], clip.tracks[1], clip.tracks[2], clip.tracks[3]);
        // Every track reaches the clip's end, which lies where the save was asked for, give or take the rounding to
        // whole blocks and the frame a save may run past the newest picture, whatever the microphone does then; a
        // busy machine may hold up the saving thread a little after it read the clock.
        for (const auto* track : {&game, &mic, &call}) {
            EXPECT_NEAR(static_cast<double>(track->size()), static_cast<double>(mix.size()), 1024) << name;
        }
        const std::uint64_t end = clip.start + mix.size();
        EXPECT_GE(end + 512, clip.pressed) << name;
        EXPECT_LE(end, clip.pressed + 250 * 48) << name;
        const std::uint64_t game_and_call = std::min(clip.ends[0], clip.ends[2]);
        EXPECT_GE(end + 512, std::max(game_and_call, clip.ends[1])) << name;
        ASSERT_GE(end, k_last + clip.start) << name;
        // The game, the call and their mix hold up to there what the recorder had of them.
        auto last = [&](const std::vector<std::int16_t>& track) {
            return std::vector<std::int16_t>(track.end() - k_last, track.end());
        };
        auto held = [&](const std::vector<std::int16_t>& track) {
            const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end, track.size()));
            return std::vector<std::int16_t>(track.begin() + std::max<std::ptrdiff_t>(to - k_last, 0),
                                             track.begin() + to);
        };
        EXPECT_GT(held_level(last(game), k_game_hz), held_level(held(run.game), k_game_hz) - 0.1) << name;
        EXPECT_GT(held_level(last(mix), k_game_hz), held_level(held(run.game), k_game_hz) - 0.1) << name;
        EXPECT_GT(held_level(last(call), k_call_hz), held_level(held(run.call), k_call_hz) - 0.1) << name;
        // Right up to the end, but for the encoder's last block.
        constexpr std::ptrdiff_t k_final = 2400;
        constexpr std::ptrdiff_t k_edge = 480;
        auto final_part = [&](const std::vector<std::int16_t>& track, std::uint64_t from) {
            const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end - from, track.size())) - k_edge;
            return std::vector<std::int16_t>(track.begin() + std::max<std::ptrdiff_t>(to - k_final, 0),
                                             track.begin() + std::max<std::ptrdiff_t>(to, 0));
        };
        EXPECT_GT(tone_level(final_part(game, clip.start), k_game_hz),
                  tone_level(final_part(run.game, 0), k_game_hz) - 0.1)
            << name;
        EXPECT_GT(tone_level(final_part(call, clip.start), k_call_hz),
                  tone_level(final_part(run.call, 0), k_call_hz) - 0.1)
            << name;
        // The microphone is silent from where it paused.
        if (!clip.save.before) {
            ASSERT_LT(clip.paused + 2400, end) << name;
            const auto from = static_cast<std::ptrdiff_t>(clip.paused + 2400 - clip.start);
            const auto loudest = std::max_element(mic.begin() + from, mic.end(), [](std::int16_t a, std::int16_t b) {
                return std::abs(a) < std::abs(b);
            });
            EXPECT_LT(std::abs(*loudest), 300) << name;
        }
    }
}

// A save holds what had come by the moment it was asked for, at its place, whatever is yet to be told of it: a save
// while the microphone's delivery is held up for a moment, its sound 150 ms behind at the press, waits for that
// sound; one during a backlog paid back at twice real time holds the 3 s of it that had come in the first 1.5 s,
// though where it lies is told only once all of it is in (the store has it there in the end). Every track still ends
// where the user pressed.
TEST_F(MicPauses, ASaveHoldsWhatHadComeByThePress) {
    const std::vector<WriterPause> pauses{{3s, 400ms, false, true}, {6s, 3s, false, true, 2}};
    const std::vector<PauseSave> saves{{0, 150ms}, {1, 4500ms}};
    galvony::testing::TempDir dir;
    const auto run = run_mic_pauses(dir.path(), 12s, pauses, false, saves);
    ASSERT_EQ(run.error, "");
    expect_stretches(run, {12000ms});
    constexpr std::size_t k_window = 4800;
    const auto sounding = stretches_in(run.track);
    ASSERT_FALSE(sounding.empty());
    const auto middle = static_cast<std::ptrdiff_t>(sounding.front().from + sounding.front().frames / 2);
    const double tone = tone_level(
        std::vector<std::int16_t>(run.track.begin() + middle, run.track.begin() + middle + k_window), k_tone_hz);
    // What had come by the press of each save: the last 0.1 s, and in the backlog the last 2.5 s.
    const std::chrono::milliseconds held[] = {100ms, 2500ms};
    for (std::size_t k = 0; k < run.clips.size(); ++k) {
        const PauseClip& clip = run.clips[k];
        const std::string name = std::to_string(clip.save.into.count()) + " ms into hold " + std::to_string(k);
        ASSERT_EQ(clip.error, "") << name;
        ASSERT_EQ(clip.tracks.size(), 4u) << name;
        const auto& [mix, mic] = std::tie(clip.tracks[0], clip.tracks[2]);
        for (std::size_t track = 1; track < 4; ++track) {
            EXPECT_NEAR(static_cast<double>(clip.tracks[track].size()), static_cast<double>(mix.size()), 1024) << name;
        }
        const std::uint64_t end = clip.start + mix.size();
        EXPECT_GE(end + 512, clip.pressed) << name;
        EXPECT_LE(end, clip.pressed + 250 * 48) << name;
        // The microphone holds its tone right up to the end, but for the encoder's last block.
        constexpr std::size_t k_edge = 480;
        const std::size_t to = mic.size() - k_edge;
        const std::size_t from = to - static_cast<std::size_t>(held[k].count()) * 48;
        ASSERT_LT(k_window, from) << name;
        std::string faint;
        for (std::size_t at = from; at + k_window <= to; at += k_window) {
            const double level =
                tone_level(std::vector<std::int16_t>(mic.begin() + static_cast<std::ptrdiff_t>(at),
                                                     mic.begin() + static_cast<std::ptrdiff_t>(at + k_window)),
                           k_tone_hz);
            if (level < tone - 0.1) {
                faint += " " + std::to_string(static_cast<double>(to - at) / 48000).substr(0, 5) +
                         " s before the end: " + std::to_string(level).substr(0, 5) + ";";
            }
        }
        EXPECT_EQ(faint, "") << name << " (the tone's level is " << tone << ")";
    }
}

}  // namespace
}  // namespace galvony::core
