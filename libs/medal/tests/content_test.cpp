/*
 * Runs the client's content, account and category calls against a scripted service held in memory.
 * Each test registers replies by method and target, builds a client from the fake world, makes the
 * calls, and then checks both the returned values and the requests that were recorded. Replies
 * have to be registered before the call that uses them. Because a reply is tied to its full
 * target, the tables also pin query encoding and limits. Worlds are created per test or per table
 * row, so recorded calls don't leak between cases.
 */
#include "galvony/medal/content.h"

#include <gtest/gtest.h>

#include "galvony/medal/categories.h"
#include "medal_fakes.h"

namespace galvony::medal {
namespace {

using fakes::error_reply;
using fakes::FakeWorld;
using fakes::json_reply;

// The space in the id is deliberate: targets must carry it as %20, while the authentication header
// carries it as it is.
const MedalSession k_session{"u 1", "key"};

// Builds a JSON array of uploads with ids counting from 0. A privacy of 7 is out of range, so the
// reader rejects those elements. With unreadable_every at 3, indexes 0, 3, 6 and so on are bad,
// which leaves 20 readable out of 30; with 0 none are bad.
std::string elements(int count, int unreadable_every = 0) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        const bool bad = unreadable_every && i % unreadable_every == 0;
        // The std::string in the middle is needed: adding the separator to a plain literal would
        // be adding two pointers, which does not compile.
        text += (i ? "," : "") + std::string(R"({"contentId":")") + std::to_string(i) + R"(","privacy":)" +
                (bad ? "7" : "0") + "}";
    }
    return text + "]";
}

TEST(MedalContentList, AsksForAClampedPageAndCountsEveryElement) {
    struct Case {
        std::uint64_t limit;
        std::string answer;
        std::string target;
        std::size_t items;
        std::size_t count;
        bool has_more;
    };
    // Limits are held between 1 and 100, so 0 asks for 1 and 500 asks for 100. has_more compares
    // the raw count with the limit that was sent: 30 elements with 10 unreadable still make a full
    // page, while 3 of 100 end the list. When "items" is not an array, "content" is tried, and an
    // answer with neither gives an empty page.
    const std::vector<Case> cases = {
        {0, elements(1), "/content?userId=u%201&limit=1&offset=40&privacy=0,1,2", 1, 1, true},
        {500, elements(3), "/content?userId=u%201&limit=100&offset=40&privacy=0,1,2", 3, 3, false},
        {30, elements(30, 3), "/content?userId=u%201&limit=30&offset=40&privacy=0,1,2", 20, 30, true},
        {30, R"({"items":)" + elements(2) + "}", "/content?userId=u%201&limit=30&offset=40&privacy=0,1,2", 2, 2, false},
        {30, R"({"items":5,"content":)" + elements(4) + "}", "/content?userId=u%201&limit=30&offset=40&privacy=0,1,2",
         4, 4, false},
        {30, R"({"rows":[]})", "/content?userId=u%201&limit=30&offset=40&privacy=0,1,2", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        FakeWorld world;
        // The reply hangs on the exact target, so a wrong limit or encoding would not find it and
        // the page would fail.
        world.api.on("GET", c.target, {json_reply(200, c.answer)});
        auto client = world.client(k_session);
        auto page = medal_list_content(client, 40, c.limit);
        ASSERT_TRUE(page) << medal_error_debug(page.error());
        EXPECT_EQ(page->items.size(), c.items);
        EXPECT_EQ(page->count, c.count);
        EXPECT_EQ(page->has_more, c.has_more);
    }

    // Without a session the call must fail before anything is sent, hence the check that no
    // request was recorded.
    FakeWorld world;
    auto client = world.client();
    auto page = medal_list_content(client, 0, 10);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().is<MedalError::NotSignedIn>());
    EXPECT_TRUE(world.api.requests().empty());
}

TEST(MedalAccount, UserCapabilitiesAndProviders) {
    FakeWorld world;
    // Two replies on one target are served in order, one to each medal_me call below. The first
    // wraps the user in a "user" object and the second is bare and has no id.
    world.api.on("GET", "/users/@me",
                 {json_reply(200, R"({"user":{"userId":77,"userName":"ace","displayName":""}})"),
                  json_reply(200, R"({"userName":"ace"})")});
    world.api.on("GET", "/capabilities", {json_reply(200, R"({"uploadImportedClips":true})")});
    world.api.on("GET", "/auth-providers", {json_reply(200, R"([{"name":"steam"}])")});
    auto client = world.client(k_session);

    auto user = medal_me(client);
    ASSERT_TRUE(user);
    // The numeric id becomes text, and an empty display name is treated as absent.
    EXPECT_EQ(*user, (MedalUser{"77", "ace", std::nullopt}));
    user = medal_me(client);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userId, "u 1");  // the session's id when the answer has none

    auto capabilities = medal_capabilities(client);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->uploadImportedClips, true);

    auto providers = medal_auth_providers(client);
    ASSERT_TRUE(providers);
    EXPECT_EQ(*providers, std::vector<std::string>{"steam"});

    // Requests are recorded in call order: two for the user, then capabilities, then providers.
    // The last one goes out without the authentication header even though the client has a
    // session.
    const auto requests = world.api.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("X-Authentication"), "u 1,key");
    EXPECT_EQ(requests[2].header("X-Authentication"), "u 1,key");
    EXPECT_FALSE(requests[3].header("X-Authentication"));
}

// A service that answers with far more than was asked: each list keeps its bound and its first
// elements, in order, and a page counts only what it kept, so the next page starts right after.
TEST(MedalOversizedAnswers, KeepTheFirstOfWhatWasAsked) {
    // Joins generated elements into a JSON array, so answers of many thousands of entries need no
    // literal text.
    const auto many = [](int count, const std::function<std::string(int)>& element) {
        std::string text = "[";
        for (int i = 0; i < count; ++i) {
            text += (i ? "," : "") + element(i);
        }
        return text + "]";
    };
    // An empty name is shown as '' because it would otherwise disappear from the joined text and
    // hide a wrong result.
    const auto named = [](const std::vector<std::string>& names) {
        std::string text;
        for (const auto& name : names) {
            text += (text.empty() ? "" : " ") + (name.empty() ? std::string("''") : name);
        }
        return text;
    };
    // Only element 0 varies. The rest are p1, p2 and so on, so the expected text shows whether the
    // first was kept or dropped.
    const auto providers = [&](int count, const std::string& first) {
        return many(count, [&](int i) { return i == 0 ? first : R"({"name":"p)" + std::to_string(i) + "\"}"; });
    };
    // Starts at p1 because p0 is hidden in the case that uses this list.
    std::vector<std::string> first_36;
    for (int i = 1; i <= 36; ++i) {
        first_36.push_back("p" + std::to_string(i));
    }
    const std::string long_name(101, 'n');
    struct Case {
        const char* name;
        std::string target;
        std::string answer;
        std::function<std::string(MedalClient&)> run;
        std::string expected;
    };
    // Returns a runner for one limit. The limit is captured by value because the runner is called
    // after this outer call has returned.
    const auto page = [](std::uint64_t limit) {
        return [limit](MedalClient& client) {
            auto got = medal_list_content(client, 60, limit);
            if (!got) {
                return medal_error_debug(got.error());
            }
            std::string ids;
            for (const auto& item : got->items) {
                ids += (ids.empty() ? "" : " ") + item.contentId;
            }
            // Eleven characters hold six one-digit ids and their spaces, as in "0 1 2 3 4 5". The
            // last id is added to show where the page stopped; back() needs at least one item,
            // which holds for every page case here.
            return std::to_string(got->items.size()) + " items [" + ids.substr(0, 11) + "… " +
                   got->items.back().contentId + "] count " + std::to_string(got->count) +
                   (got->has_more ? " more" : " last");
        };
    };
    const auto signin = [&](MedalClient& client) {
        auto got = medal_auth_providers(client);
        return got ? std::to_string(got->size()) + ": " + named(*got) : medal_error_debug(got.error());
    };
    // The two bounds count differently. A page takes the first 30 raw elements and then drops the
    // unreadable ones: with 0, 7, 14, 21 and 28 bad, 25 items remain and the count stays 30. For
    // providers the bound is on kept names, so the hidden p0 uses no place and p1 to p36 all fit.
    // A name of 101 characters is dropped.
    const std::vector<Case> cases = {
        {"a page of 100,000 uploads for 30", "/content?userId=u%201&limit=30&offset=60&privacy=0,1,2",
         elements(100'000), page(30), "30 items [0 1 2 3 4 5… 29] count 30 more"},
        {"a page of 100,000 uploads for 30, some unreadable", "/content?userId=u%201&limit=30&offset=60&privacy=0,1,2",
         elements(100'000, 7), page(30), "25 items [1 2 3 4 5 6… 29] count 30 more"},
        {"a page of 5,000 uploads for 500, asked as 100", "/content?userId=u%201&limit=100&offset=60&privacy=0,1,2",
         R"({"items":)" + elements(5'000) + "}", page(500), "100 items [0 1 2 3 4 5… 99] count 100 more"},
        {"200,000 sign-in providers", "/auth-providers",
         providers(200'000, R"({"name":"p0","displayOnLoginScreen":false})"), signin, "36: " + named(first_36)},
        {"a provider name that is no key", "/auth-providers", providers(3, R"({"name":")" + long_name + R"("})"),
         signin, "2: p1 p2"},
        {"1,000 game categories for 10", "/categories/search?q=rl&context=MAIN_SEARCH&limit=10",
         many(1'000,
              [](int i) {
                  return R"({"categoryId":"g)" + std::to_string(i) + R"(","categoryName":"Game )" + std::to_string(i) +
                         "\"}";
              }),
         [](MedalClient& client) {
             auto got = medal_search_categories(client, "rl");
             if (!got) {
                 return medal_error_debug(got.error());
             }
             std::string ids;
             for (const auto& category : *got) {
                 ids += (ids.empty() ? "" : " ") + category.categoryId;
             }
             return ids;
         },
         "g0 g1 g2 g3 g4 g5 g6 g7 g8 g9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.api.on("GET", c.target, {json_reply(200, c.answer)});
        auto client = world.client(k_session);
        EXPECT_EQ(c.run(client), c.expected);
        // One call per case: an oversized answer must not lead to a second request.
        EXPECT_EQ(world.api.calls(), std::vector<std::string>{"GET " + c.target});
    }
}

TEST(MedalContentDelete, GoneAlreadyCountsAsDeleted) {
    FakeWorld world;
    // The slash in the id has to be sent as %2F, or it would split the path into another segment.
    // A 404 leaves the caller with what it wanted, so it counts as success, while a 403 stays an
    // error and shows the service's own message.
    world.api.on("DELETE", "/content/a%2Fb", {error_reply(404, "Content not found")});
    world.api.on("DELETE", "/content/c", {error_reply(403, "Not yours")});
    auto client = world.client(k_session);
    EXPECT_TRUE(medal_delete_content(client, "a/b"));
    auto refused = medal_delete_content(client, "c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(medal_error_display(refused.error()), "Not yours");
}

TEST(MedalCategories, SearchAndSlugLookups) {
    FakeWorld world;
    // The query is trimmed before it is encoded, so the outer space and tab do not appear in the
    // target. The unreadable {"x":1} is left out without failing the search.
    world.api.on("GET", "/categories/search?q=Rocket%20League&context=MAIN_SEARCH&limit=10",
                 {json_reply(200, R"({"items":[{"categoryId":"rl","categoryName":"Rocket League"},{"x":1}]})")});
    // An empty query is still sent, unlike an empty slug. An "items" that is not an array reads as
    // no results.
    world.api.on("GET", "/categories/search?q=&context=MAIN_SEARCH&limit=10", {json_reply(200, R"({"items":{}})")});
    // A slug answer may be a list, where the first readable element wins, or a single bare
    // category.
    world.api.on("GET", "/categories/slug/listed",
                 {json_reply(200, R"([{"bad":1},{"categoryId":"l","categoryName":"Listed"}])")});
    world.api.on("GET", "/categories/slug/bare", {json_reply(200, R"({"categoryId":"b","categoryName":"Bare"})")});
    world.api.on("GET", "/categories/slug/odd", {json_reply(200, R"({"items":[]})")});
    world.api.on("GET", "/categories/slug/broken", {error_reply(500, "down")});
    auto client = world.client(k_session);

    auto found = medal_search_categories(client, " Rocket League\t");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<MedalCategory>{{"rl", "Rocket League", std::nullopt, true}}));
    found = medal_search_categories(client, "");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    struct Case {
        const char* slug;
        std::optional<std::string> id;
    };
    // "missing" has no scripted reply. It must come back as a successful call with no category,
    // the same outcome as an empty list or an empty slug.
    for (const Case& c : {Case{"listed", "l"}, Case{"bare", "b"}, Case{"odd", std::nullopt},
                          Case{"missing", std::nullopt}, Case{"", std::nullopt}}) {
        auto category = medal_category_by_slug(client, c.slug);
        ASSERT_TRUE(category) << c.slug;
        // Two layers are opened here: the result says whether the lookup worked, and the optional
        // inside says whether a category was found.
        EXPECT_EQ(*category ? std::optional<std::string>((*category)->categoryId) : std::nullopt, c.id) << c.slug;
    }
    // A server failure stays an error, so callers can tell it from a slug that doesn't exist.
    EXPECT_FALSE(medal_category_by_slug(client, "broken"));
    // The empty slug sent nothing.
    for (const auto& call : world.api.calls()) {
        EXPECT_NE(call, "GET /categories/slug/");
    }
}

// Writes one category as JSON. The alternative name is left out entirely when null, which differs
// from sending it empty.
std::string category(const char* id, const char* name, bool is_game = true, const char* alternative = nullptr) {
    std::string text = std::string(R"({"categoryId":")") + id + R"(","categoryName":")" + name + "\"";
    if (alternative) {
        text += std::string(R"(,"alternativeName":")") + alternative + "\"";
    }
    return text + R"(,"isGame":)" + (is_game ? "true" : "false") + "}";
}

TEST(MedalGameCategory, MatchTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> slugs;  // slug -> answer; others 404
        std::string search_target;
        std::string search_answer;  // empty: the search fails
        std::string result;         // "match <id>", "none <count>" or "failed"
        std::vector<std::string> calls;
    };
    const std::string search = "/categories/search?q=";
    const std::string tail = "&context=MAIN_SEARCH&limit=10";
    // Slugs are tried first, then the search. When the full title's slug finds nothing, a shorter
    // title is tried: "Call of Duty: Warzone - Resurgence" goes straight to "call-of-duty". A
    // slug's answer must also be a game with a matching name, so Radio and "Something Else" are
    // refused and the search runs. There "CS 2" matches the second hit by its alternative name
    // "CS-2". An empty title skips the slug step, and its one hit does not match.
    const std::vector<Case> cases = {
        {"The Witcher 3",
         {{"the-witcher-3", category("w3", "Witcher 3")}},
         "",
         "",
         "match w3",
         {"GET /categories/slug/the-witcher-3"}},
        {"Roblox - Adopt Me!",
         {{"roblox", category("rbx", "Roblox")}},
         search + "Roblox%20-%20Adopt%20Me%21" + tail,
         "[]",
         "match rbx",
         {"GET /categories/slug/roblox-adopt-me", "GET /categories/slug/roblox"}},
        {"Call of Duty: Warzone - Resurgence",
         {{"call-of-duty", category("cod", "Call of Duty")}},
         search + "Call%20of%20Duty%3A%20Warzone%20-%20Resurgence" + tail,
         "[]",
         "match cod",
         {"GET /categories/slug/call-of-duty-warzone-resurgence", "GET /categories/slug/call-of-duty"}},
        {"Radio",
         {{"radio", category("r", "Radio", false)}},
         search + "Radio" + tail,
         "[" + category("r", "Radio", false) + "]",
         "none 1",
         {"GET /categories/slug/radio", "GET " + search + "Radio" + tail}},
        {"CS 2",
         {{"cs-2", category("x", "Something Else")}},
         search + "CS%202" + tail,
         "[" + category("o", "Other") + "," + category("cs", "Counter-Strike", true, "CS-2") + "]",
         "match cs",
         {"GET /categories/slug/cs-2", "GET " + search + "CS%202" + tail}},
        {"Unknown Game",
         {},
         search + "Unknown%20Game" + tail,
         "",
         "failed",
         {"GET /categories/slug/unknown-game", "GET " + search + "Unknown%20Game" + tail}},
        {"", {}, search + tail, "[" + category("e", "Empty") + "]", "none 1", {"GET " + search + tail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        for (const auto& [slug, answer] : c.slugs) {
            world.api.on("GET", "/categories/slug/" + slug, {json_reply(200, answer)});
        }
        // Rows that never reach the search may still script one. Their expected calls then show
        // that the slug match ended the lookup early.
        if (!c.search_target.empty()) {
            world.api.on("GET", c.search_target,
                         {c.search_answer.empty() ? error_reply(400, "bad query") : json_reply(200, c.search_answer)});
        }
        auto client = world.client(k_session);
        const auto result = medal_game_category(client, c.name);
        std::string shown;
        // The outcome has three forms. No match carries what the search returned, and its size
        // counts refused categories too, so Radio gives "none 1". A failed search is kept apart
        // from no match.
        if (const auto* match = std::get_if<GameCategoryMatch>(&result)) {
            shown = "match " + match->category.categoryId;
        } else if (const auto* none = std::get_if<GameCategoryNoMatch>(&result)) {
            shown = "none " + std::to_string(none->searched.size());
        } else {
            shown = "failed";
        }
        EXPECT_EQ(shown, c.result);
        // Compares the calls in order, so an extra lookup fails the row even when the outcome is
        // right.
        EXPECT_EQ(world.api.calls(), c.calls);
    }
}

}  // namespace
}  // namespace galvony::medal
