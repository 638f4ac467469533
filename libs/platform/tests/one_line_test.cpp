// Names and paths from outside, as every text shows them: on one line.
#include "galvony/platform/one_line.h"

#include <gtest/gtest.h>

#include <string>

namespace galvony {
namespace {

// Each character that breaks a line gives one space, however many bytes it has: "\r\n" becomes
// two, the three bytes of U+2028 one. A byte that is not valid UTF-8 becomes U+FFFD instead.
TEST(OneLine, WhatBreaksOrSpreadsALineBecomesASpaceAndTheRestStays) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // Some literals are split after an escape because \x takes in every hex digit that follows, so
    // the "b" of "berfall" would join the number before it. The NUL row passes its length, 5, or
    // the text would end after "a".
    const Case cases[] = {
        {"plain", "Match point 2024-05-01 20-14-03.mp4", "Match point 2024-05-01 20-14-03.mp4"},
        {"no folder separator of another system", "AC\\DC: \"live\" <1>?.mp4", "AC\\DC: \"live\" <1>?.mp4"},
        {"letters beyond ASCII",
         "\xc3\x9c"
         "berfall \xe2\x80\xa6 \xf0\x9f\x8e\xae",
         "\xc3\x9c"
         "berfall \xe2\x80\xa6 \xf0\x9f\x8e\xae"},
        {"line feed, carriage return", "a\nb\r\nc", "a b  c"},
        {"tab, vertical tab, form feed", "a\tb\vc\fd", "a b c d"},
        {"NUL and other C0 controls",
         std::string("a\0b\x1b"
                     "c",
                     5),
         "a b c"},
        {"DEL and a C1 next line",
         "a\x7f"
         "b\xc2\x85"
         "c",
         "a b c"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a b c"},
        {"malformed bytes",
         "a\xff"
         "b\xc3",
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(one_line(c.text), c.shown);
    }
    // Folder separators stay; the line feed and the tab become spaces.
    EXPECT_EQ(shown_path("/home/ann/Videos/Galvony/Boss\nfight\tround.mp4"),
              "/home/ann/Videos/Galvony/Boss fight round.mp4");
}

}  // namespace
}  // namespace galvony
