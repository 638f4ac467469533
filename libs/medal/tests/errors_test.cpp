/*
 * Pins the exact wording of MedalError values and the way an error answer's JSON body becomes an
 * Api error. Two tables drive most of it: one pairs a built error with its user text and debug
 * form, the other pairs a response body with the message and id read from it. A loop takes the
 * rows in turn, so a further case needs only a further row.
 */
#include "galvony/medal/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace galvony::medal {
namespace {

struct DisplayCase {
    MedalError error;
    // A size limit is held in megabytes but shown in whole gigabytes, rounded down: 4095 reads as
    // 3 GB and 1023 as 0 GB.
    std::string display;
    // Keeps what the user text drops: the exact megabytes, an Api error's status and id beside its
    // message, and the unreadable mark, without which both Keyring errors would look alike.
    std::string debug;
};

TEST(MedalErrors, UserTextAndDebugFormOfEveryVariant) {
    const DisplayCase cases[] = {
        {MedalError::NotSignedIn{}, "Not signed in", "NotSignedIn"},
        {MedalError::BadCredentials{}, "Wrong email or password", "BadCredentials"},
        {MedalError::BadCode{}, "Wrong code", "BadCode"},
        {MedalError::ChallengeExpired{}, "Sign-in expired, try again", "ChallengeExpired"},
        {MedalError::TooLarge{}, "File too large", "TooLarge { max_mb: none }"},
        {MedalError::TooLarge{4095}, "File too large (max 3 GB)", "TooLarge { max_mb: 4095 }"},
        {MedalError::TooLarge{2048}, "File too large (max 2 GB)", "TooLarge { max_mb: 2048 }"},
        {MedalError::TooLarge{1023}, "File too large (max 0 GB)", "TooLarge { max_mb: 1023 }"},
        {MedalError::ChecksumMismatch{}, "Upload was corrupted", "ChecksumMismatch"},
        {MedalError::Cancelled{}, "Cancelled", "Cancelled"},
        {MedalError::TimedOut{}, "Timed out", "TimedOut"},
        {MedalError::api(503, ""), "Medal error 503", "Api { status: 503, message: \"\", id: none }"},
        {MedalError::api(400, "Denied", "e7"), "Denied", "Api { status: 400, message: \"Denied\", id: \"e7\" }"},
        {MedalError::network("response too large"), "Network error: response too large",
         "Network(\"response too large\")"},
        {MedalError::io(IoError{5, "Input/output error (0x00000005)"}), "Input/output error (0x00000005)",
         "Io(\"Input/output error (0x00000005)\")"},
        {MedalError::storage("no service"), "Keyring: no service", "Storage(\"no service\")"},
        {MedalError::unreadable("saved secret is unreadable"), "Keyring: saved secret is unreadable",
         "Storage(\"saved secret is unreadable\", unreadable)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(medal_error_display(c.error), c.display) << c.debug;
        EXPECT_EQ(medal_error_debug(c.error), c.debug);
    }
}

TEST(MedalErrors, IoErrorKeepsTheSystemText) {
    const auto error = IoError::from_errno(ENOENT);
    EXPECT_EQ(error.code, ENOENT);
    // The system's wording is followed by the code as eight hex digits; ENOENT is 2 on Linux.
    EXPECT_EQ(error.text, "No such file or directory (0x00000002)");
}

struct ResponseCase {
    const char* name;
    std::string body;
    // String details are joined with "; " and put in parentheses after the message, or stand alone
    // if it is missing or empty. Other details are skipped, so ["one",2,"two"] after "Denied"
    // gives "Denied (one; two)".
    std::string message;
    // An integer errorId becomes its decimal text; an empty string or a boolean counts as no id.
    std::optional<std::string> id;
};

TEST(MedalErrors, ErrorAnswerOfTheService) {
    const ResponseCase cases[] = {
        {"message and details", R"({"errorMessage":"Denied","additionalInfo":["one",2,"two"]})", "Denied (one; two)",
         std::nullopt},
        {"details only", R"({"additionalInfo":["one"]})", "one", std::nullopt},
        {"details without strings", R"({"errorMessage":"Denied","additionalInfo":[1,null]})", "Denied", std::nullopt},
        {"empty message with details", R"({"errorMessage":"","additionalInfo":["x"]})", "x", std::nullopt},
        // Shown in a notice's one line: each line feed and tab a space.
        {"lines and tabs", R"({"errorMessage":"Not\nnow","additionalInfo":["try\tlater"]})", "Not now (try later)",
         std::nullopt},
        {"message not a string", R"({"errorMessage":5})", "", std::nullopt},
        {"not JSON", "<html>Bad gateway</html>", "", std::nullopt},
        {"not an object", R"(["errorMessage"])", "", std::nullopt},
        {"empty body", "", "", std::nullopt},
        {"string id", R"({"errorId":"abc"})", "", "abc"},
        {"empty string id", R"({"errorId":""})", "", std::nullopt},
        {"integer id", R"({"errorId":1234})", "", "1234"},
        {"negative id", R"({"errorId":-17})", "", "-17"},
        {"boolean id", R"({"errorId":true})", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto error = medal_error_from_response(418, c.body);
        const auto* api = error.get_if<MedalError::Api>();
        // Must stop the test here, as the checks below dereference the pointer.
        ASSERT_NE(api, nullptr) << c.name;
        EXPECT_EQ(api->status, 418) << c.name;
        EXPECT_EQ(api->message, c.message) << c.name;
        EXPECT_EQ(api->id, c.id) << c.name;
    }
    // A body that yields no message leaves the status to speak for the error.
    EXPECT_EQ(medal_error_display(medal_error_from_response(502, "not json")), "Medal error 502");
}

}  // namespace
}  // namespace galvony::medal
