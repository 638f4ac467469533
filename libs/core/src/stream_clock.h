#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "galvony/core/duration.h"

namespace galvony::core {

// The stamps of one record stream, as steady as a device's: packets of an unbroken stream follow each other exactly,
// by their frame count at the pace its device keeps. Each packet may bring a reference (what the server's timing or
// its arrival says about when it was heard); the clock starts at the first one and follows them only when they all
// disagree with it to the same side for a while, or when one is far early; what late ones alone moved it, an early one
// takes back. Late snapshots or late wake-ups of our thread move the stamps by a few milliseconds at most, however
// late, however long and however often the machine holds them up, short of seconds without a reference on time.
// A device whose clock runs fast or slow against the machine's makes the earliest references of each while lie on a
// line of its own pace, from where the stamps stood: the stamps take that pace once the references agree on it.
class StreamClock {
public:
    // The stamp of the packet whose first frame is `frame` (counted from the stream's start); absent
    // while neither the clock nor a reference knows.
    std::optional<Duration> stamp(std::uint64_t frame, std::optional<Duration> reference);
    // Whether the last stamp read the clock as it ran on from the stamp before, rather than starting it: its
    // packet's sound then follows on from the packet before, whatever the clock's own moves made of the stamps.
    bool follows_on() const { return follows_on_; }
    // How long a second's worth of the stream's frames (48000) takes on the machine's clock: the pace its device
    // keeps, as the stamps run.
    Duration pace() const { return pace_; }
    // Whether the last stamp came right after the clock took up a device's pace that the references showed, and
    // moved to where they put the sound, or moved back to where references all early put it. A clock that crept
    // after late ones moved on what may be a load.
    bool moved_surely() const { return moved_surely_; }
    // Whether that pace is the first the clock took up since it started, the references having confirmed none
    // before: the stamps since the start ran at a pace the device does not keep, and the one taken up holds for
    // them too.
    bool paced_back() const { return paced_back_; }
    // The source was suspended or resumed: its frames no longer run with time, and the next reference
    // starts the clock afresh.
    void restart() { running_ = false; }
    bool running() const { return running_; }
    // The stream's sound lies `by` later from here on (earlier when negative), as its frames ran on all along.
    void shift(Duration by) {
        time_ += by;
        window_end_ += by;
        heard_.clear();
    }

private:
    // A reference, the frame it came with, where the stamps stood for that frame then, and the window it came in.
    struct Heard {
        std::uint64_t frame = 0;
        Duration reference{};
        Duration stood{};
        std::uint64_t window = 0;
    };
    // The references' own pace, and where it puts `frame`.
    struct Line {
        Duration pace{};
        Duration at{};
    };

    Duration at(std::uint64_t frame) const;
    void start(std::uint64_t frame, Duration time);
    // The stamps run on from `frame` as `at` at `pace`.
    void run_from(std::uint64_t frame, Duration at, Duration pace);
    std::optional<Line> references_line(std::uint64_t frame);

    bool running_ = false;
    bool follows_on_ = false;
    bool moved_surely_ = false;
    bool paced_back_ = false;
    bool paced_ = false;       // a pace was taken up since the start
    std::uint64_t frame_ = 0;  // a frame and its stamp
    Duration time_{};
    Duration pace_ = std::chrono::seconds(1);
    Duration window_end_{};  // where the references' disagreement over the current window is weighed
    Duration low_ = Duration::max();
    Duration high_ = Duration::min();
    std::uint64_t window_ = 0;  // counts the windows
    // The smallest disagreement of the windows before, in a row, in which every reference was late.
    Duration late_low_ = Duration::max();
    int late_windows_ = 0;
    // How far late references alone have moved the clock since it last stood where one on time put it.
    Duration moved_late_{};
    std::deque<Heard> heard_;      // the latest windows' references, since the stamps last ran on unbroken
    bool pace_confirmed_ = false;  // the references agreed with the stamps' pace over all the windows kept
};

}  // namespace galvony::core
