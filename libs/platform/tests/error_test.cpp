/*
 * Checks how ErrorReport builds its text from messages, contexts and codes, and how thread names
 * are cut for Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <pthread.h>

#include "galvony/platform/error.h"
#include "galvony/platform/thread_name.h"

using galvony::ErrorReport;

TEST(ErrorReport, ChainReadsOutermostFirst) {
    ErrorReport error("access denied");
    error.context("window 0x1a00003 cannot be captured");
    // Covers context() on a moved report as well as on the named one above; the context added last
    // is read first.
    auto wrapped = std::move(error).context("could not start");
    EXPECT_EQ(wrapped.text(), "could not start: window 0x1a00003 cannot be captured: access denied");
}

TEST(ErrorReport, CodesAreEightUpperCaseHexDigits) {
    struct Case {
        std::string_view text;
        std::uint32_t code;
        std::string expected;
    };
    // Trailing white space is dropped from a message. When nothing remains, the code stands alone
    // without parentheses.
    const Case cases[] = {
        {"No such file or directory", 2, "No such file or directory (0x00000002)"},
        {"Invalid data found when processing input\r\n", 0xBEBBB1B7u,
         "Invalid data found when processing input (0xBEBBB1B7)"},
        {"", 0x80004003u, "0x80004003"},
        {" \t\n", 0xAu, "0x0000000A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorReport::from_code(c.text, c.code).text(), c.expected);
    }
    EXPECT_EQ(ErrorReport::from_errno(ENOENT).text(), "No such file or directory (0x00000002)");
}

TEST(ThreadName, CutToFifteenBytes) {
    // The names have 17, 16 and 13 bytes, so the last one stays whole.
    EXPECT_EQ(galvony::thread_name_for_linux("galvony-lifecycle"), "galvony-lifecyc");
    EXPECT_EQ(galvony::thread_name_for_linux("galvony-recorder"), "galvony-recorde");
    EXPECT_EQ(galvony::thread_name_for_linux("galvony-audio"), "galvony-audio");

    std::string seen;
    // A separate thread keeps the test runner's own name unchanged. Reading the name back shows
    // that the system accepted the cut form, and `seen` is read only after the join.
    std::thread worker([&] {
        galvony::set_current_thread_name("galvony-lifecycle");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    worker.join();
    EXPECT_EQ(seen, "galvony-lifecyc");
}
