#include "stream_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace galvony::core {

namespace {

using namespace std::chrono_literals;

// Snapshots come late by up to ten milliseconds now and then, and our thread wakes late by more when the
// machine is busy; a real drift or jump stays for a whole window.
constexpr Duration k_tolerance = 4ms;
constexpr Duration k_window = 300ms;
// A reference this far before the clock means the frame count ran ahead of the sound (an output rewound
// over what it had sent): lateness never makes a reference early, so the clock follows at once.
constexpr Duration k_rewound = 40ms;
// A loaded machine makes references late, by any amount and for as long as a server or our thread is held up, but
// never for long without one on time in between: a clock that every reference found late for this many windows in a
// row is early itself (frames the server dropped, or a device that runs slow in a way no steady pace explains).
constexpr int k_late_windows = 10;
// Until then, a clock found late window after window creeps after the references by at most this much a
// window: so little that a while of late references moves no sound by more than a few milliseconds.
constexpr Duration k_drift_step = 500us;
// Found late by this much, the clock has lost frames rather than drifted: its sound after them goes where
// they would have been, and the silence stands for what was lost.
constexpr Duration k_lost = 250ms;

// A device's pace shows in the references of the latest windows: a load makes them late by fits and starts, a jump
// at once and as much for a while, where a device's clock departs from the machine's by the same little more each
// window, from where the stamps stood. The line under all of them is the pace; it is taken only where the earliest
// reference of every window but a few lies within a snapshot's jitter of it, over at least so many windows (fewer
// cannot tell a ramp from a jump), and where it departs from the stamps' pace by more than that jitter.
constexpr std::uint64_t k_pace_windows = 10;
constexpr std::uint64_t k_pace_least_windows = 4;
// Until the references confirmed the stamps' pace over all those windows, fewer do: a stream's first second is when a
// device off its rate runs away from stamps that know nothing of its pace yet.
constexpr std::uint64_t k_pace_first_windows = 3;
constexpr Duration k_pace_jitter = 3ms;
// What no device is off its rate by: a line that steep is references late by more each time, not a pace.
constexpr Duration k_pace_most_off = 30ms;
// A pace that differs from the stamps' by less than this (per second) is the stamps' own, as the references'
// rounding goes.
constexpr Duration k_pace_least_change = 200us;
// A pace taken from a few windows is off by about the references' jitter over them, a tenth of a percent and more, and
// the stamps would run off at that until the references left their line again. Once all the windows kept lie on the
// stamps' line, the line under them tells the pace finer: it is taken where it differs by this much.
constexpr Duration k_pace_refined = 100us;

Duration scaled(std::int64_t frames, Duration pace) {
    return Duration(static_cast<std::int64_t>(static_cast<__int128>(frames) * pace.count() / 48000));
}

}  // namespace

Duration StreamClock::at(std::uint64_t frame) const {
    return time_ + scaled(static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(frame_), pace_);
}

void StreamClock::start(std::uint64_t frame, Duration time) {
    running_ = true;
    frame_ = frame;
    time_ = time;
    window_end_ = time + k_window;
    low_ = Duration::max();
    high_ = Duration::min();
    late_low_ = Duration::max();
    late_windows_ = 0;
    moved_late_ = Duration{};
    heard_.clear();
    pace_confirmed_ = false;
    paced_ = false;
}

void StreamClock::run_from(std::uint64_t frame, Duration at, Duration pace) {
    frame_ = frame;
    time_ = at;
    pace_ = pace;
}

namespace {

struct Point {
    double x = 0;  // frames
    double y = 0;  // nanoseconds
    std::uint64_t window = 0;
};

// The slope of the line under every point that lies closest to them all: the edge of their lower hull over their
// middle. Lateness only ever lifts a point off the line, so the points a load left alone lie on it.
std::optional<double> slope_under(const std::vector<Point>& points) {
    std::vector<Point> hull;
    for (const Point& p : points) {
        while (hull.size() >= 2) {
            const Point& o = hull[hull.size() - 2];
            const Point& a = hull.back();
            if ((a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x) > 0) {
                break;
            }
            hull.pop_back();
        }
        hull.push_back(p);
    }
    if (hull.size() < 2) {
        return std::nullopt;
    }
    double middle = 0;
    for (const Point& p : points) {
        middle += p.x / static_cast<double>(points.size());
    }
    std::size_t edge = 0;
    while (edge + 2 < hull.size() && hull[edge + 1].x <= middle) {
        ++edge;
    }
    return (hull[edge + 1].y - hull[edge].y) / (hull[edge + 1].x - hull[edge].x);
}

// Where the line under all points at `slope` lies at x = 0, if the earliest point of every window but a few lies
// within a snapshot's jitter over it, some near either end right on it: references a load made late jump away from
// the line for a while, where a device's pace keeps to it all along.
std::optional<double> line_on(const std::vector<Point>& points, double slope) {
    double intercept = std::numeric_limits<double>::max();
    for (const Point& p : points) {
        intercept = std::min(intercept, p.y - slope * p.x);
    }
    // Each window's earliest point, as far above the line as it lies.
    std::vector<std::pair<double, double>> earliest;  // x, height
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double above = points[i].y - (intercept + slope * points[i].x);
        if (i == 0 || points[i].window != points[i - 1].window) {
            earliest.emplace_back(points[i].x, above);
        } else if (above < earliest.back().second) {
            earliest.back() = {points[i].x, above};
        }
    }
    const auto jitter = static_cast<double>(k_pace_jitter.count());
    const double span = points.back().x - points.front().x;
    std::size_t off = 0;
    bool first = false;
    bool last = false;
    for (const auto& [x, above] : earliest) {
        off += above > jitter;
        if (above <= jitter / 2) {
            first = first || x - points.front().x <= span / 3;
            last = last || points.back().x - x <= span / 3;
        }
    }
    if (off > earliest.size() / 8 || !first || !last) {
        return std::nullopt;
    }
    return intercept;
}

// Whether the earliest point of each window departs from the line at `slope` by about as much more as the one before,
// as a device's pace departs; a jump departs by all of it at once. Over so few windows nothing else tells the two
// apart.
bool departs_evenly(const std::vector<Point>& points, double slope) {
    std::vector<double> earliest;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double off = points[i].y - slope * points[i].x;
        if (i == 0 || points[i].window != points[i - 1].window) {
            earliest.push_back(off);
        } else {
            earliest.back() = std::min(earliest.back(), off);
        }
    }
    const double mean = (earliest.back() - earliest.front()) / static_cast<double>(earliest.size() - 1);
    for (std::size_t i = 1; i < earliest.size(); ++i) {
        if ((earliest[i] - earliest[i - 1]) / mean < 0.25) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<StreamClock::Line> StreamClock::references_line(std::uint64_t frame) {
    const double stamps_slope = static_cast<double>(pace_.count()) / 48000;
    const auto jitter = static_cast<double>(k_pace_jitter.count());
    // The longest run of the latest windows whose references lie on a line, but for a few late ones.
    const std::uint64_t least = pace_confirmed_ ? k_pace_least_windows : k_pace_first_windows;
    for (std::uint64_t count = std::min(window_, k_pace_windows); count >= least; --count) {
        const auto first =
            std::find_if(heard_.begin(), heard_.end(), [&](const Heard& h) { return h.window + count >= window_; });
        if (first == heard_.end() || first->window + count != window_) {
            break;  // the references do not reach back that far
        }
        const Heard& origin = *first;
        std::vector<Point> points;
        for (auto p = first; p != heard_.end(); ++p) {
            points.push_back(Point{static_cast<double>(p->frame - origin.frame),
                                   static_cast<double>((p->reference - origin.reference).count()), p->window});
        }
        // References that the stamps' own pace explains leave them where they stand, at the pace they show.
        if (line_on(points, stamps_slope)) {
            pace_confirmed_ = pace_confirmed_ || count == k_pace_windows;
            const auto finer = count == k_pace_windows ? slope_under(points) : std::nullopt;
            if (!finer || !line_on(points, *finer)) {
                return std::nullopt;
            }
            // The stamps run on from where they stand, only at the finer pace.
            const Duration pace(std::llround(*finer * 48000));
            if (std::chrono::abs(pace - pace_) < k_pace_refined || std::chrono::abs(pace - 1s) > k_pace_most_off) {
                return std::nullopt;
            }
            return Line{pace, at(frame)};
        }
        const auto slope = slope_under(points);
        if (!slope || (count < k_pace_least_windows && !departs_evenly(points, stamps_slope))) {
            continue;
        }
        const auto intercept = line_on(points, *slope);
        const Duration pace(std::llround(*slope * 48000));
        // Over the windows, the new pace must depart from the stamps' by more than the references jump about.
        const double departs = std::abs(*slope - stamps_slope) * (points.back().x - points.front().x);
        if (!intercept || departs < jitter || std::chrono::abs(pace - 1s) > k_pace_most_off ||
            std::chrono::abs(pace - pace_) < k_pace_least_change) {
            continue;
        }
        const auto line_at = [&](std::uint64_t f) {
            const auto dx = static_cast<double>(static_cast<std::int64_t>(f) - static_cast<std::int64_t>(origin.frame));
            return origin.reference + Duration(std::llround(*intercept + *slope * dx));
        };
        // A device that departs from the stamps does so from where they stood when its first window came; references
        // a load made late jump away from there, and may then come back at any pace.
        Duration stood_above = Duration::max();
        for (auto p = first; p != heard_.end() && p->window == origin.window; ++p) {
            stood_above = std::min(stood_above, line_at(p->frame) - p->stood);
        }
        if (stood_above > k_tolerance) {
            continue;
        }
        return Line{pace, line_at(frame)};
    }
    return std::nullopt;
}

std::optional<Duration> StreamClock::stamp(std::uint64_t frame, std::optional<Duration> reference) {
    follows_on_ = false;
    moved_surely_ = false;
    paced_back_ = false;
    if (!running_) {
        if (reference) {
            start(frame, *reference);
        }
        return reference;
    }
    if (reference) {
        const Duration stood = at(frame);
        const Duration error = *reference - stood;
        if (error < -k_rewound) {
            start(frame, *reference);
            return reference;
        }
        heard_.push_back(Heard{frame, *reference, stood, window_});
        low_ = std::min(low_, error);
        high_ = std::max(high_, error);
    }
    follows_on_ = true;
    // At the end of a window the clock moves only when every reference in it was off to the same side, or when the
    // windows' earliest references show the device's own pace. References that are all early show that the clock is
    // late, as lateness never makes one early: it moves by the least of them at once. Late ones are what a loaded
    // machine adds (a snapshot the server took while it ran behind, a thread woken late): the clock creeps after them
    // by little, and moves by what the least late reference says only when many windows in a row agree. What it
    // moved on late ones alone, an early one takes back, whatever the others beside it say: a busy machine makes runs
    // of late references between those on time, and each run would otherwise leave the clock a little later for good.
    if (at(frame) >= window_end_) {
        const bool heard = low_ != Duration::max();
        ++window_;
        while (!heard_.empty() && heard_.front().window + k_pace_windows < window_) {
            heard_.pop_front();
        }
        if (const auto line = heard ? references_line(frame) : std::nullopt) {
            // The stamps run on at the new pace from where they stand, unless the line lies farther from them than
            // the references' disagreement moves them for.
            run_from(frame, std::chrono::abs(line->at - at(frame)) > k_tolerance ? line->at : at(frame), line->pace);
            moved_surely_ = true;
            paced_back_ = !paced_ && !pace_confirmed_;
            paced_ = true;
            late_low_ = Duration::max();
            late_windows_ = 0;
        } else if (heard && high_ < -k_tolerance) {
            // Where the sound surely was: the track follows as promptly as after a pace the references showed.
            time_ += high_;
            moved_surely_ = true;
            moved_late_ = std::max(moved_late_ + high_, Duration{});
            late_low_ = Duration::max();
            late_windows_ = 0;
        } else if (heard && low_ < -k_tolerance && moved_late_ > Duration{}) {
            const Duration back = std::min(moved_late_, -low_);
            time_ -= back;
            moved_late_ -= back;
            late_low_ = Duration::max();
            late_windows_ = 0;
        } else if (heard && low_ > k_tolerance) {
            late_low_ = std::min(late_low_, low_);
            if (++late_windows_ >= k_late_windows) {
                time_ += late_low_;
                moved_late_ += late_low_;
                follows_on_ = late_low_ <= k_lost;
                late_low_ = Duration::max();
                late_windows_ = 0;
                heard_.clear();
            } else if (late_windows_ >= 2) {
                const Duration step = std::min(late_low_, Duration(k_drift_step));
                time_ += step;
                moved_late_ += step;
                late_low_ -= step;
            }
        } else if (heard) {
            late_low_ = Duration::max();
            late_windows_ = 0;
        }
        window_end_ = at(frame) + k_window;
        low_ = Duration::max();
        high_ = Duration::min();
    }
    return at(frame);
}

}  // namespace galvony::core
