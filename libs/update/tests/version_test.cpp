/*
 * Checks how version texts are parsed and how an offered version ranks against a second one. Both
 * tests loop over a table and stream the input into the failure message, so a failing row names
 * itself.
 */
#include <gtest/gtest.h>

#include "galvony/update/update.h"

namespace galvony::update {
namespace {

TEST(UpdateVersion, ParsesThreeUnsignedNumbers) {
    struct Case {
        const char* text;
        std::optional<Version> expected;
    };
    // 4294967295 is the largest 32-bit unsigned value, so one more must be refused and not wrap to
    // 0. Blanks are accepted around the whole text but not inside it.
    const Case cases[] = {
        {"0.1.3", Version{0, 1, 3}},
        {" 1.2.3\t", Version{1, 2, 3}},
        {"\xC2\xA0"
         "1.2.3\xE3\x80\x80",
         Version{1, 2, 3}},  // no-break and ideographic spaces
        {"+1.+2.+3", Version{1, 2, 3}},
        {"01.002.0", Version{1, 2, 0}},
        {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1..3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.4294967296", std::nullopt},
        {"1.+.3", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_parse_version(c.text), c.expected) << c.text;
    }
}

TEST(UpdateVersion, ComparesPiecesAsNumbers) {
    struct Case {
        const char* offered;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.3", false}, {"0.1.4", true},  {"0.2.0", true}, {"1.0.0", true},
        {"0.1.2", false}, {"0.0.9", false}, {"bad", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_is_newer(c.offered, "0.1.3"), c.newer) << c.offered;
    }
    // Compared as text, 0.10.0 would sort before 0.9.0, because 1 is below 9.
    EXPECT_TRUE(update_is_newer("0.10.0", "0.9.0"));
    // An unreadable second version also gives false, however high the offered one is.
    EXPECT_FALSE(update_is_newer("9.9.9", "not a version"));
}

}  // namespace
}  // namespace galvony::update
