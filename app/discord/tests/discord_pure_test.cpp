/*
 * Checks the parts of the Discord code that turn values into text and back without a socket or a
 * server: the PKCE strings, the stored form of a token and the addresses of avatars. Each test
 * calls its functions directly and compares with fixed results, mostly from a table, so the tests
 * share no state and can run in any order. Only the generated PKCE pairs differ between runs, and
 * those are checked by their form.
 */
#include <gtest/gtest.h>

#include <set>

#include "discord_auth.h"
#include "discord_avatar.h"

namespace galvony {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Pkce, Base64UrlWithoutPadding) {
    // The inputs cover the three possible remainders of a length divided by 3. The bytes fb ff bf
    // split into the values 62, 63, 62, 63, the two characters in which this alphabet differs from
    // plain Base64. Thirty-two bytes of ff are 256 bits: 42 full groups of six, then 1111 filled
    // up to 111100 = 60, which is "8".
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, ""},
        {bytes("f"), "Zg"},
        {bytes("fo"), "Zm8"},
        {bytes("foo"), "Zm9v"},
        {{0xfb, 0xff, 0xbf}, "-_-_"},
        {std::vector<std::uint8_t>(32, 0xff), std::string(42, '_') + "8"},
    };
    for (const auto& [input, text] : cases) {
        EXPECT_EQ(base64url_encode(input), text);
    }
}

TEST(Pkce, ChallengeIsTheVerifiersSha256) {
    // Worked out with another SHA-256 and Base64 implementation.
    EXPECT_EQ(*pkce_challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
    EXPECT_EQ(*pkce_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    std::set<std::string> verifiers;
    for (int i = 0; i < 20; ++i) {
        auto pair = pkce_pair();
        ASSERT_TRUE(pair);
        for (const std::string* text : {&pair->verifier, &pair->challenge}) {
            // Thirty-two bytes, the size of a SHA-256, take 43 characters without padding.
            EXPECT_EQ(text->size(), 43u);
            EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos);
        }
        EXPECT_EQ(pair->challenge, *pkce_challenge(pair->verifier));
        verifiers.insert(pair->verifier);
    }
    // The set drops duplicates, so 20 entries mean that no verifier came twice.
    EXPECT_EQ(verifiers.size(), 20u);
}

TEST(StoredToken, TextForm) {
    // Writing uses a fixed order of keys, while reading accepts any order, surrounding spaces and
    // unknown keys.
    EXPECT_EQ(discord_token_to_text(Token{"a\"1", "", 17}), R"({"access":"a\"1","refresh":"","expires":17})");
    EXPECT_EQ(discord_token_from_text(R"( {"expires":5,"refresh":"r","access":"a","x":1} )"), (Token{"a", "r", 5}));
    // A token is read whole or not at all: an array, a missing or negative expiry, a value that is
    // no object and broken JSON all give nothing.
    for (const char* bad : {R"(["a","r",5])", R"({"access":"a","refresh":"r"})",
                            R"({"access":"a","refresh":"r","expires":-1})", "", "null", "{"}) {
        EXPECT_EQ(discord_token_from_text(bad), std::nullopt) << bad;
    }
    // Tokens are stored under this name, so another default would no longer find the ones saved
    // earlier.
    EXPECT_EQ(DiscordEnvironment().token_target, "Galvony/Discord");
}

TEST(Avatars, Addresses) {
    const std::string cdn = "https://cdn.example";
    // Sizes go up to the next power of two: 65 gives 128 and 300 gives 512. A missing, empty or
    // malformed avatar falls back to a default picture, whose number is computed from the id. An
    // id of 21 digits does not fit in 64 bits, so it has no default picture, yet it works with an
    // avatar of its own. An id that is not all digits gives no address.
    struct Case {
        std::string id;
        std::optional<std::string> avatar;
        std::uint32_t size;
        std::optional<std::string> url;
    } cases[] = {
        {"80351110224678912", "a_1b2C", 64, cdn + "/avatars/80351110224678912/a_1b2C.png?size=64"},
        {"80351110224678912", "abc", 65, cdn + "/avatars/80351110224678912/abc.png?size=128"},
        {"80351110224678912", "abc", 256, cdn + "/avatars/80351110224678912/abc.png?size=256"},
        {"80351110224678912", "abc", 300, cdn + "/avatars/80351110224678912/abc.png?size=512"},
        // (80351110224678912 >> 22) % 6 = 5
        {"80351110224678912", "ab-c", 64, cdn + "/embed/avatars/5.png"},
        {"80351110224678912", "", 64, cdn + "/embed/avatars/5.png"},
        {"80351110224678912", std::nullopt, 64, cdn + "/embed/avatars/5.png"},
        {"18446744073709551615", std::nullopt, 64,
         cdn + "/embed/avatars/" + std::to_string((18446744073709551615ull >> 22) % 6) + ".png"},
        {"123456789012345678901", std::nullopt, 64, std::nullopt},
        {"123456789012345678901", "abc", 64, cdn + "/avatars/123456789012345678901/abc.png?size=64"},
        {"8035111022467891a", "abc", 64, std::nullopt},
        {"", "abc", 64, std::nullopt},
        {"../1", "abc", 64, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discord_avatar_url(Participant{c.id, "n", c.avatar}, c.size, cdn), c.url) << c.id << " " << c.size;
    }
    // Without a third argument the address points to Discord's public image server.
    EXPECT_EQ(*discord_avatar_url(Participant{"1", "n", "h"}, 1), "https://cdn.discordapp.com/avatars/1/h.png?size=64");
}

}  // namespace
}  // namespace galvony
