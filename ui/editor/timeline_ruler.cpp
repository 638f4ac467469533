#include "timeline_ruler.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace galvony::ui {
namespace {

// Room kept clear between one label's text and the next label, so each reads as its own.
constexpr double k_label_gap = 8;

// The steps a ruler may take, in seconds: those of short clips first, then whole minutes and hours.
// Past a day each step doubles the last.
constexpr double k_steps[] = {1, 2, 5, 10, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};

double step_for_length(double duration_s) {
    if (std::isnan(duration_s)) return 30;
    return duration_s <= 12 ? 1 : duration_s <= 32 ? 2 : duration_s <= 80 ? 5 : duration_s <= 160 ? 10 : 30;
}

std::size_t mark_count(double duration_s, double step_s) {
    const double n = std::floor(duration_s / step_s) + 1;
    if (!(n > 0)) return 0;
    constexpr auto most = std::numeric_limits<std::size_t>::max();
    return n >= static_cast<double>(most) ? most : static_cast<std::size_t>(n);
}

}  // namespace

RulerMarks ruler_marks(double duration_s, double lanes_width, double text_width) {
    double step_s = step_for_length(duration_s);
    // No length, no place to stand: the ruler shows nothing rather than guess.
    if (!std::isfinite(duration_s)) return {step_s, 0};
    const double px_per_second = lanes_width / std::max(duration_s, 0.001);
    const double room = (text_width > 0 ? text_width : 0) + k_label_gap;
    auto next = std::find(std::begin(k_steps), std::end(k_steps), step_s);
    // Lanes too narrow for any two labels end at a step past the clip: its first label alone.
    while (!(step_s * px_per_second >= room) && step_s <= duration_s) {
        step_s = next != std::end(k_steps) && ++next != std::end(k_steps) ? *next : step_s * 2;
    }
    return {step_s, mark_count(duration_s, step_s)};
}

void TimelineRuler::set_duration(double seconds) { update(duration_s_, seconds); }

void TimelineRuler::set_lanes_width(double width) { update(lanes_width_, width); }

void TimelineRuler::set_text_width(double width) { update(text_width_, width); }

int TimelineRuler::count() const {
    return static_cast<int>(std::min<std::size_t>(marks_.count, std::numeric_limits<int>::max()));
}

void TimelineRuler::update(double& input, double value) {
    if (input == value || (std::isnan(input) && std::isnan(value))) return;
    input = value;
    emit inputs_changed();
    const RulerMarks marks = ruler_marks(duration_s_, lanes_width_, text_width_);
    if (marks.step_s == marks_.step_s && marks.count == marks_.count) return;
    marks_ = marks;
    emit marks_changed();
}

}  // namespace galvony::ui
