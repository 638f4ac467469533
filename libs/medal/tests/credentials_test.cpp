#include "galvony/medal/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "galvony/testing/process.h"

namespace galvony::medal {
namespace {

using testing::have_env;

// Only inside the private test world: run by hand on a desktop these tests would replace the
// user's own stored sign-ins.
#define REQUIRE_TEST_KEYRING()                                                                 \
    do {                                                                                       \
        if (!have_env("GALVONY_TEST_WORLD") || !have_env("DBUS_SESSION_BUS_ADDRESS")) {        \
            GTEST_SKIP() << "needs the private D-Bus session and keyring of scripts/test-env"; \
        }                                                                                      \
    } while (false)

template <class T>
std::string debug(const MedalResult<T>& result) {
    return result ? "ok" : medal_error_debug(result.error());
}

TEST(CredentialStore, BothTargetsRoundTripReplaceAndDelete) {
    REQUIRE_TEST_KEYRING();
    const std::string token = R"({"access_token":"a,b","refresh_token":"r","expires_at":1})";
    ASSERT_TRUE(cred_write_secret(k_discord_target, token));
    ASSERT_TRUE(cred_save_session(MedalSession{"42", "key,with,commas"}));

    auto discord = cred_read_secret(k_discord_target);
    ASSERT_TRUE(discord) << debug(discord);
    EXPECT_EQ(*discord, token);
    auto medal = cred_load_session();
    ASSERT_TRUE(medal) << debug(medal);
    EXPECT_EQ(*medal, (MedalSession{"42", "key,with,commas"}));

    ASSERT_TRUE(cred_write(k_discord_target, "second"));
    discord = cred_read_secret(k_discord_target);
    ASSERT_TRUE(discord);
    EXPECT_EQ(*discord, "second");
    // One item per target: replacing did not leave the old one beside it.
    const auto listed = testing::run_process({"secret-tool", "search", "--all", "target", "Galvony/Discord"});
    std::size_t items = 0;
    for (std::size_t at = 0; (at = listed.out.find("secret = ", at)) != std::string::npos; ++at) {
        ++items;
    }
    EXPECT_EQ(items, 1u) << listed.out << listed.err;

    ASSERT_TRUE(cred_delete_secret(k_discord_target));
    discord = cred_read_secret(k_discord_target);
    ASSERT_TRUE(discord);
    EXPECT_EQ(*discord, std::nullopt);
    // The other target is untouched.
    medal = cred_load_session();
    ASSERT_TRUE(medal);
    EXPECT_EQ(medal->value().key, "key,with,commas");

    ASSERT_TRUE(cred_delete_session());
    medal = cred_load_session();
    ASSERT_TRUE(medal);
    EXPECT_EQ(*medal, std::nullopt);
    // Deleting what is not there is no error.
    EXPECT_TRUE(cred_delete_session());
    EXPECT_TRUE(cred_delete_secret(k_discord_target));
}

TEST(CredentialStore, StoredSessionTexts) {
    REQUIRE_TEST_KEYRING();
    struct Case {
        std::string stored;
        std::string outcome;
    };
    const Case cases[] = {
        {"42,", "42|"},
        {",k", "|k"},
        {"42,a,b", "42|a,b"},
        {"42", "Storage(\"saved session is unreadable\", unreadable)"},
        {"", "Storage(\"saved session is unreadable\", unreadable)"},
        {std::string("42,\xff\xfe", 5), "Storage(\"saved secret is unreadable\", unreadable)"},
        {std::string("42,\xc3", 4), "Storage(\"saved secret is unreadable\", unreadable)"},
        {std::string("42,\xed\xa0\x80", 6), "Storage(\"saved secret is unreadable\", unreadable)"},
        {"42,é€😀", "42|é€😀"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(cred_write(k_medal_target, c.stored));
        auto loaded = cred_load_session();
        const std::string outcome = !loaded    ? medal_error_debug(loaded.error())
                                    : !*loaded ? "none"
                                               : (*loaded)->user_id + "|" + (*loaded)->key;
        EXPECT_EQ(outcome, c.outcome);
        // An unreadable secret is reported, and left where it is.
        auto raw = default_secret_store().read(k_medal_target);
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, c.stored);
    }
    ASSERT_TRUE(cred_delete_session());
}

// A bus address where nothing listens (an abstract socket name nobody bound).
std::string dead_bus_address() { return "unix:abstract=galvony-no-bus-" + std::to_string(getpid()); }

// Every operation must fail; "nothing stored" here would sign the user out.
[[noreturn]] void use_store_without_service(const std::string& bus_address) {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    const auto read = cred_read_secret(k_medal_target);
    const auto session = cred_load_session();
    const auto written = cred_write(k_discord_target, "x");
    const auto deleted = cred_delete_session();
    const bool all_failed = !read && !session && !written && !deleted;
    // Storage errors of the kind that must not sign anybody out.
    const auto keyring = [](const MedalError& error) {
        return error.is<MedalError::Storage>() && !error.unreadable_secret();
    };
    const bool all_storage = all_failed && keyring(read.error()) && keyring(session.error()) &&
                             keyring(written.error()) && keyring(deleted.error());
    if (!read) {
        std::fprintf(stderr, "read: %s\n", medal_error_display(read.error()).c_str());
    }
    std::exit(all_storage ? 0 : 1);
}

TEST(CredentialStore, NoSecretServiceIsAnError) {
    // A fresh process: the library keeps its bus connection for the life of the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string address = dead_bus_address();
    EXPECT_EXIT(use_store_without_service(address), ::testing::ExitedWithCode(0), "read: Keyring: .+");
}

}  // namespace
}  // namespace galvony::medal
