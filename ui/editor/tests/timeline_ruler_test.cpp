// The ruler's marks: the step by the clip's length wherever its labels stand apart, a larger round
// step wherever they would not, and no marks for a length that is not a number.
#include "timeline_ruler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace galvony::ui {
namespace {

// A 1280-pixel window's lanes, and the narrowest the window allows (820 pixels).
constexpr double k_lanes = 1000;
constexpr double k_narrowest_lanes = 540;

// Label texts about as wide as the editor's 10-pixel font draws them.
constexpr double k_short_text = 20;  // "0:12"
constexpr double k_long_text = 34;   // "600:00"

struct MarksCase {
    double duration_s, lanes_width, text_width;
    double step_s;
    std::size_t count;
};

TEST(TimelineRuler, ClipsOfMinutesKeepTheStepOfTheirLength) {
    const MarksCase cases[] = {
        {0, k_lanes, k_short_text, 1, 1},
        {1, k_lanes, k_short_text, 1, 2},
        {10, k_lanes, k_short_text, 1, 11},
        {12, k_lanes, k_short_text, 1, 13},
        {12.01, k_lanes, k_short_text, 2, 7},
        {12.5, k_lanes, k_short_text, 2, 7},
        {32, k_lanes, k_short_text, 2, 17},
        {32.5, k_lanes, k_short_text, 5, 7},
        {80, k_lanes, k_short_text, 5, 17},
        {160, k_lanes, k_short_text, 10, 17},
        {200, k_lanes, k_short_text, 30, 7},
        {300, k_lanes, k_short_text, 30, 11},
        {12, k_narrowest_lanes, k_short_text, 1, 13},
        {32, k_narrowest_lanes, k_short_text, 2, 17},
        {80, k_narrowest_lanes, k_short_text, 5, 17},
        {160, k_narrowest_lanes, k_short_text, 10, 17},
        {300, k_narrowest_lanes, k_short_text, 30, 11},
    };
    for (const MarksCase& c : cases) {
        const RulerMarks marks = ruler_marks(c.duration_s, c.lanes_width, c.text_width);
        EXPECT_EQ(marks.step_s, c.step_s) << c.duration_s << " s on " << c.lanes_width;
        EXPECT_EQ(marks.count, c.count) << c.duration_s << " s on " << c.lanes_width;
    }
}

TEST(TimelineRuler, LongClipsTakeTheFirstRoundStepThatPartsTheLabels) {
    const MarksCase cases[] = {
        // 30 s would leave 6.7 px between marks of a 75-minute clip.
        {4500, k_lanes, 27, 300, 16},
        {3600, k_lanes, 27, 300, 13},
        {10800, k_lanes, k_long_text, 600, 19},
        {36000, k_lanes, k_long_text, 1800, 21},
        {36000, k_narrowest_lanes, k_long_text, 3600, 11},
        {36000, 3800, k_long_text, 600, 61},
        // Days: whole days, then doubled.
        {30 * 86400.0, k_lanes, 50, 2 * 86400.0, 16},
        // Labels too wide for short steps on narrow lanes.
        {60, 120, k_short_text, 30, 3},
        // Lanes too narrow for two labels, or not laid out yet: the first label alone.
        {36000, 20, k_long_text, 43200, 1},
        {36000, 0, k_long_text, 43200, 1},
        {5, -10, k_short_text, 10, 1},
        {60, 20, k_short_text, 120, 1},
    };
    for (const MarksCase& c : cases) {
        const RulerMarks marks = ruler_marks(c.duration_s, c.lanes_width, c.text_width);
        EXPECT_EQ(marks.step_s, c.step_s) << c.duration_s << " s on " << c.lanes_width;
        EXPECT_EQ(marks.count, c.count) << c.duration_s << " s on " << c.lanes_width;
    }
}

// However long the clip, neighbouring labels keep their text's width and a gap apart, so the ruler
// holds no more labels than its width shows.
TEST(TimelineRuler, LabelsNeverRunIntoEachOther) {
    for (double duration_s = 0.5; duration_s < 1e9; duration_s *= 1.37) {
        for (const double lanes_width : {k_narrowest_lanes, k_lanes, 3800.0}) {
            const RulerMarks marks = ruler_marks(duration_s, lanes_width, k_long_text);
            ASSERT_GE(marks.count, 1u) << duration_s;
            if (marks.count > 1) {
                EXPECT_GE(marks.step_s * lanes_width / duration_s, k_long_text + 8)
                    << duration_s << " on " << lanes_width;
            }
            EXPECT_LE(static_cast<double>(marks.count), lanes_width / (k_long_text + 8) + 1) << duration_s;
        }
    }
}

TEST(TimelineRuler, ALengthThatIsNotANumberHasNoMarks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ruler_marks(nan, k_lanes, k_short_text).count, 0u);
    EXPECT_EQ(ruler_marks(infinity, k_lanes, k_short_text).count, 0u);
    EXPECT_EQ(ruler_marks(-infinity, k_lanes, k_short_text).count, 0u);
    EXPECT_EQ(ruler_marks(-3, k_lanes, k_short_text).count, 0u);
    // A text width that is not a number measures nothing: the step of the length stands.
    EXPECT_EQ(ruler_marks(10, k_lanes, nan).count, 11u);
    // The largest float a header may carry is a length too: a few marks, each a doubled day.
    const double most = std::numeric_limits<float>::max();
    const RulerMarks huge = ruler_marks(most, k_lanes, k_long_text);
    EXPECT_EQ(std::fmod(huge.step_s, 86400.0), 0.0);
    EXPECT_GE(huge.step_s * k_lanes / most, k_long_text + 8);
    EXPECT_GE(huge.count, 2u);
    EXPECT_LE(static_cast<double>(huge.count), k_lanes / (k_long_text + 8) + 1);
}

}  // namespace
}  // namespace galvony::ui
