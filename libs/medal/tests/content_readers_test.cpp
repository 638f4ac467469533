/*
 * Feeds small JSON texts to the readers that turn service answers into content, capabilities,
 * sign-in providers and categories, and strings to the functions that build slugs and compare
 * names. Each text goes through one parsing helper and straight into a reader, so no client or
 * network takes part. The tables pin how lenient the readers are: a bad optional field becomes
 * empty, while a bad required field makes the whole value unreadable. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "galvony/medal/categories.h"
#include "galvony/medal/content.h"

namespace galvony::medal {
namespace {

// A parse failure is recorded without stopping the test, and the reader then gets a default value
// instead of a dereferenced empty result.
JsonValue parse(std::string_view text) {
    auto value = json_parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JsonValue();
}

TEST(MedalReaders, AuthProviders) {
    // A provider without displayOnLoginScreen counts as shown, and only the explicit false hides
    // xbox. Elements that aren't objects or whose name isn't text are skipped, but an empty name
    // passes.
    EXPECT_EQ(
        read_auth_providers(parse(
            R"([{"name":"steam"},{"name":"","displayOnLoginScreen":true},{"name":"xbox","displayOnLoginScreen":false},{"id":4},"apple",{"name":7}])")),
        (std::vector<std::string>{"steam", ""}));
    // The list must be the top-level value: an "items" wrapper is not opened here and yields an
    // empty list, not an error.
    EXPECT_TRUE(read_auth_providers(parse(R"({"items":[{"name":"steam"}]})")).empty());
}

TEST(MedalReaders, Capabilities) {
    struct Case {
        const char* json;
        MedalCapabilities expected;
    };
    // A setting may be bare or wrapped in an object, and the wrapper's number wins over its
    // "enabled" flag, so 600 survives enabled:false. Durations of zero or below become empty. When
    // "capabilities" is not an object, as in [1], the fields are read from the top level.
    const std::vector<Case> cases = {
        {R"({"uploadedContentMaxDurationSeconds":{"enabled":false,"value":600},"uploadImportedClips":{"enabled":false}})",
         {false, 600}},
        {R"({"capabilities":{"uploadedContentMaxDurationSeconds":"300","uploadImportedClips":2}})", {true, 300}},
        {R"({"uploadedContentMaxDurationSeconds":0,"uploadImportedClips":{"value":true}})", {true, std::nullopt}},
        {R"({"uploadedContentMaxDurationSeconds":-5,"uploadImportedClips":"yes"})", {std::nullopt, std::nullopt}},
        {R"({"uploadedContentMaxDurationSeconds":{"limit":90}})", {std::nullopt, 90}},
        {R"({"capabilities":[1],"uploadImportedClips":true})", {true, std::nullopt}},
        {R"([true])", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_capabilities(parse(c.json)), c.expected) << c.json;
    }
}

TEST(MedalReaders, Content) {
    // Covers the fallbacks between fields. The http and empty thumbnails are passed over for the
    // first https one. A created of 0 is no time, so contentUploadedAt takes its place: 1700000000
    // seconds become 1700000000000 ms. Views of 12.9 are cut to 12, and the numeric id becomes
    // text.
    const auto full = read_content(parse(R"({
        "contentId": 12345, "contentTitle": "  Ace clutch \n", "contentShareUrl": "https://medal.invalid/c/1",
        "thumbnail240p": "http://plain.invalid/t.jpg", "thumbnail360p": "", "thumbnailUrl": "https://cdn.invalid/t.jpg",
        "privacy": 1.0, "created": 0, "contentUploadedAt": 1700000000, "publishedAt": 1700000000123,
        "urlsExpireAt": "1700000001.5", "views": 12.9, "duration": "30.5"})"));
    ASSERT_TRUE(full);
    MedalContent expected;
    expected.contentId = "12345";
    expected.contentTitle = "Ace clutch";
    expected.contentShareUrl = "https://medal.invalid/c/1";
    expected.thumbnail = "https://cdn.invalid/t.jpg";
    expected.privacy = 1;
    expected.created = 1'700'000'000'000;
    expected.publishedAt = 1'700'000'000'123;
    expected.urlsExpireAt = 1'700'000'001'500;
    expected.views = 12;
    expected.videoLengthSeconds = 30.5;
    EXPECT_EQ(*full, expected);

    struct Case {
        const char* json;
        bool read;
    };
    // A non-empty contentId and a whole privacy from 0 to 2 are required. 1.5 and 3 lose the item,
    // while the text "2" is accepted as a number.
    const std::vector<Case> skipped = {
        {R"({"contentId":"a","privacy":1.5})", false},
        {R"({"contentId":"a","privacy":3})", false},
        {R"({"contentId":"a"})", false},
        {R"({"privacy":0})", false},
        {R"({"contentId":"","privacy":0})", false},
        {R"("a")", false},
        {R"({"contentId":"a","privacy":"2"})", true},
    };
    for (const auto& c : skipped) {
        EXPECT_EQ(read_content(parse(c.json)).has_value(), c.read) << c.json;
    }

    // With the two required fields present, wrong optional ones cost only themselves. A time too
    // large for 64 bits, like 1e300, is held at the maximum instead of overflowing.
    const auto sparse = read_content(parse(
        R"({"contentId":"b","privacy":0,"contentTitle":5,"contentShareUrl":"http://x","views":-1,"videoLengthSeconds":0,"duration":12,"created":1e300})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->contentTitle, "");
    EXPECT_FALSE(sparse->contentShareUrl);
    EXPECT_FALSE(sparse->thumbnail);
    EXPECT_FALSE(sparse->views);
    EXPECT_FALSE(sparse->videoLengthSeconds);  // 0 is a value, so "duration" is not consulted
    EXPECT_EQ(sparse->created, std::numeric_limits<std::int64_t>::max());
}

TEST(MedalReaders, TimeRule) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> ms;
    };
    // The size of a number decides its unit: 99999999999 is still seconds and is multiplied by
    // 1000, while 100000000000, one more, is already milliseconds. Zero and negative numbers are
    // no time.
    const std::vector<Case> cases = {
        {"99999999999", 99'999'999'999'000},
        {"100000000000", 100'000'000'000},
        {"1.0005", 1000},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {R"("x")", std::nullopt},
        {R"({"value":2})", 2000},
    };
    for (const auto& c : cases) {
        const JsonValue value = parse(c.json);
        EXPECT_EQ(json_time_ms(&value), c.ms) << c.json;
    }
}

TEST(MedalReaders, Categories) {
    // A category counts as a game unless isGame is the JSON value false: both a missing field and
    // the number 0 give true. Id and name are both required.
    EXPECT_EQ(read_category(parse(R"({"categoryId":42,"categoryName":"Valorant","alternativeName":"VAL"})")),
              (MedalCategory{"42", "Valorant", "VAL", true}));
    EXPECT_EQ(read_category(parse(R"({"categoryId":"c","categoryName":"Music","isGame":false,"alternativeName":""})")),
              (MedalCategory{"c", "Music", std::nullopt, false}));
    EXPECT_EQ(read_category(parse(R"({"categoryId":"c","categoryName":"X","isGame":0})")),
              (MedalCategory{"c", "X", std::nullopt, true}));
    EXPECT_FALSE(read_category(parse(R"({"categoryId":"c"})")));
    EXPECT_FALSE(read_category(parse(R"({"categoryName":"X"})")));
    EXPECT_FALSE(read_category(parse(R"(["c","X"])")));
}

TEST(MedalSlugs, GameTitleSlug) {
    // Apostrophes, straight or curly, vanish without a break, so "Clancy's" gives "clancys". Other
    // runs of punctuation and spaces collapse into one hyphen, with none left at the ends.
    // Lowercasing goes beyond ASCII, and a title with nothing usable gives an empty slug.
    const std::pair<const char*, const char*> cases[] = {
        {"Tom Clancy's Rainbow Six® Siege", "tom-clancys-rainbow-six-siege"},
        {"Assassin’s Creed™ Valhalla", "assassins-creed-valhalla"},
        {"  --Counter-Strike 2!!  ", "counter-strike-2"},
        {"ÉLDEN Ring: Shadow", "élden-ring-shadow"},
        {"İstanbul", "i̇stanbul"},
        {"Half-Life ²", "half-life-²"},
        {"©®™ !? ...", ""},
        {"", ""},
    };
    for (const auto& [title, slug] : cases) {
        EXPECT_EQ(game_title_slug(title), slug) << title;
    }
}

TEST(MedalCategoryMatch, NameKeysAndMatches) {
    // A leading "the" is dropped only as a whole word, so "Theme Park" keeps its first letters.
    EXPECT_EQ(category_name_key("The Finals"), "finals");
    EXPECT_EQ(category_name_key("finals!"), "finals");
    EXPECT_EQ(category_name_key("  THE  Witcher 3 "), "witcher3");
    EXPECT_EQ(category_name_key("Theme Park"), "themepark");
    EXPECT_EQ(category_name_key("!!!"), "");

    const MedalCategory witcher{"w3", "Witcher 3", std::nullopt, true};
    const MedalCategory cs{"cs", "CS2", "Counter-Strike 2", true};
    const MedalCategory radio{"r", "Witcher 3", std::nullopt, false};
    struct Case {
        const char* candidate;
        const MedalCategory* category;
        bool matches;
    };
    // Either the name or the alternative name may match: "Counter Strike 2" reaches cs through
    // "Counter-Strike 2". A candidate whose key is empty, like "!!", matches nothing.
    const std::vector<Case> cases = {
        {"The Witcher 3", &witcher, true},
        {"witcher-3", &witcher, true},
        {"Witcher 2", &witcher, false},
        {"Counter Strike 2", &cs, true},
        {"cs2", &cs, true},
        {"", &witcher, false},
        {"!!", &witcher, false},
        {"The Witcher 3", &radio, true},  // matching ignores isGame
    };
    for (const auto& c : cases) {
        EXPECT_EQ(category_matches_name(c.candidate, *c.category), c.matches) << c.candidate;
    }
}

}  // namespace
}  // namespace galvony::medal
