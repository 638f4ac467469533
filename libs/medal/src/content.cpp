/*
 * Wraps the Medal endpoints for providers, capabilities, the user, content and categories, and
 * turns their JSON into typed values. The medal_* functions build a path, call medal_request and
 * hand a successful answer to a read_* function or read its members directly. The readers are
 * lenient: an optional field with an unexpected type is left unset, while an entry lacking its
 * essentials is dropped without failing the rest of its list. Requests other than the provider
 * list need a session, and a few treat a 404 as an ordinary outcome.
 */
#include "galvony/medal/content.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <span>

#include "galvony/medal/util.h"
#include "text.h"

namespace galvony::medal {
namespace {

constexpr std::uint64_t k_page_limit = 100;
constexpr std::size_t k_search_limit = 10;
// The sign-in form shows a button for each provider, with its name when no logo is known: of a
// list that goes on and on, or a name that does, only the first few dozen short keys are offered.
constexpr std::size_t k_most_providers = 36;
constexpr std::size_t k_longest_provider = 100;
constexpr double k_largest_seconds = 100'000'000'000.0;

// Lets a reader accept both {"user": {...}} and the bare object. The result points into the
// answer, so the answer has to outlive it.
const JsonValue* inner_or_self(const JsonValue& answer, std::string_view key) {
    const JsonValue* inner = json_member(answer, key);
    return inner && inner->as_object() ? inner : &answer;
}

// The list a reader goes through: the answer itself, or one of its array members.
const JsonArray* list_of(const JsonValue& answer, std::initializer_list<std::string_view> keys) {
    if (const auto* array = answer.as_array()) {
        return array;
    }
    // Keys are tried in the order given, and a member that is not an array is passed over in
    // favour of the next.
    for (auto key : keys) {
        if (const JsonValue* member = json_member(answer, key); member && member->as_array()) {
            return member->as_array();
        }
    }
    return nullptr;
}

// The elements of a list that asked for `limit` of them: a service that sends more is cut off
// there, so what the pages and searches hold stays what was asked for.
std::span<const JsonValue> first_elements(const JsonArray& list, std::size_t limit) {
    return std::span<const JsonValue>(list).first(std::min(list.size(), limit));
}

std::optional<std::string> https_text(const JsonValue* value) {
    auto text = json_nonempty_text(value);
    if (text && text->starts_with("https://")) {
        return text;
    }
    return std::nullopt;
}

std::int64_t saturating_i64(double value) {
    // The literal rounds to 2^63 as a double, one more than the largest signed 64-bit value, so
    // the cast below would be undefined from here up. There is no matching lower guard: the caller
    // passes positive numbers.
    if (value >= 9.223372036854775807e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(value);
}

bool is_api_404(const MedalError& error) {
    const auto* api = error.get_if<MedalError::Api>();
    return api && api->status == 404;
}

}  // namespace

// Reads a flag sent as a boolean, as a number where nonzero means true, or as an object holding
// one, with "enabled" taking precedence over "value". So {"enabled": 0} is false, while text or a
// missing member stays unknown rather than false.
std::optional<bool> json_flag(const JsonValue* value) {
    if (!value) {
        return std::nullopt;
    }
    if (const auto* flag = value->as_bool()) {
        return *flag;
    }
    if (auto number = value->number()) {
        return *number != 0;
    }
    if (const auto* object = value->as_object()) {
        if (const auto* enabled = object->find("enabled")) {
            return json_flag(enabled);
        }
        return json_flag(object->find("value"));
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_time_ms(const JsonValue* value) {
    auto x = json_number(value);
    if (!x || !std::isfinite(*x) || *x <= 0) {
        return std::nullopt;
    }
    // Values below the threshold are taken as seconds, larger ones as milliseconds already:
    // 1,700,000,000 becomes 1,700,000,000,000, and that larger number would pass through
    // unchanged.
    return saturating_i64(*x < k_largest_seconds ? *x * 1000.0 : *x);
}

std::vector<std::string> read_auth_providers(const JsonValue& answer) {
    std::vector<std::string> names;
    const auto* array = answer.as_array();
    if (!array) {
        return names;
    }
    for (const auto& element : *array) {
        // The cap counts names kept, so hidden or unusable entries do not use up places.
        if (names.size() == k_most_providers) {
            break;
        }
        const JsonValue* shown = json_member(element, "displayOnLoginScreen");
        // An explicit false hides a provider; a missing or oddly typed member leaves it visible.
        if (shown && shown->as_bool() && !*shown->as_bool()) {
            continue;
        }
        const JsonValue* name = json_member(element, "name");
        // The length is counted in bytes, and a longer name is skipped rather than cut, since a
        // shortened key would no longer name the provider.
        if (name && name->as_string() && name->as_string()->size() <= k_longest_provider) {
            names.push_back(*name->as_string());
        }
    }
    return names;
}

MedalCapabilities read_capabilities(const JsonValue& answer) {
    const JsonValue& source = *inner_or_self(answer, "capabilities");
    MedalCapabilities capabilities;
    if (!source.as_object()) {
        return capabilities;
    }
    capabilities.uploadImportedClips = json_flag(json_member(source, "uploadImportedClips"));
    auto longest = json_number(json_member(source, "uploadedContentMaxDurationSeconds"));
    // Zero or a negative number does not count as a limit and leaves the field unset, as if the
    // service had said nothing.
    if (longest && *longest > 0) {
        capabilities.uploadedContentMaxDurationSeconds = longest;
    }
    return capabilities;
}

// An entry needs an id and a known privacy value to be usable; the other fields are filled when
// they can be read. Title text is trimmed, and negative counts or lengths are ignored.
std::optional<MedalContent> read_content(const JsonValue& element) {
    if (!element.as_object()) {
        return std::nullopt;
    }
    auto id = json_id_text(json_member(element, "contentId"));
    auto privacy = json_number(json_member(element, "privacy"));
    // The comparison is made on the double, before the cast to eight bits, so that 1.5 or 256 is
    // refused instead of turning into 1 or 0.
    if (!id || !privacy || !(*privacy == 0 || *privacy == 1 || *privacy == 2)) {
        return std::nullopt;
    }
    MedalContent content;
    content.contentId = std::move(*id);
    content.privacy = static_cast<std::uint8_t>(*privacy);
    if (const JsonValue* title = json_member(element, "contentTitle"); title && title->as_string()) {
        content.contentTitle = text::trim(*title->as_string());
    }
    content.contentShareUrl = https_text(json_member(element, "contentShareUrl"));
    // The order is the preference: the first of these that holds an https link is used.
    for (auto key : {"thumbnail240p", "thumbnail360p", "thumbnailUrl", "thumbnail480p"}) {
        if (auto url = https_text(json_member(element, key))) {
            content.thumbnail = std::move(url);
            break;
        }
    }
    content.created = json_time_ms(json_member(element, "created"));
    if (!content.created) {
        content.created = json_time_ms(json_member(element, "contentUploadedAt"));
    }
    content.publishedAt = json_time_ms(json_member(element, "publishedAt"));
    content.urlsExpireAt = json_time_ms(json_member(element, "urlsExpireAt"));
    if (auto views = json_number(json_member(element, "views")); views && *views >= 0) {
        // The literal is 2^64, the first value an unsigned 64-bit integer cannot hold, so larger
        // counts are pinned to the maximum instead of being cast.
        content.views = *views >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(*views);
    }
    auto length = json_number(json_member(element, "videoLengthSeconds"));
    // The fallback applies when videoLengthSeconds holds no number. A length of zero does not lead
    // to "duration"; it just leaves the field unset.
    if (!length) {
        length = json_number(json_member(element, "duration"));
    }
    if (length && *length > 0) {
        content.videoLengthSeconds = length;
    }
    return content;
}

// Id and name are required. A missing or non-boolean isGame counts as true, so such a category can
// still be matched to a game.
std::optional<MedalCategory> read_category(const JsonValue& element) {
    auto id = json_id_text(json_member(element, "categoryId"));
    auto name = json_nonempty_text(json_member(element, "categoryName"));
    if (!element.as_object() || !id || !name) {
        return std::nullopt;
    }
    const JsonValue* is_game = json_member(element, "isGame");
    return MedalCategory{
        .categoryId = std::move(*id),
        .categoryName = std::move(*name),
        .alternativeName = json_nonempty_text(json_member(element, "alternativeName")),
        .isGame = is_game && is_game->as_bool() ? *is_game->as_bool() : true,
    };
}

// Can be called before signing in, as it asks for no session. An answer that is not an array gives
// an empty list rather than an error.
MedalResult<std::vector<std::string>> medal_auth_providers(MedalClient& client) {
    auto answer = medal_request(client, "GET", "/auth-providers", std::nullopt, false, true);
    if (!answer) {
        return std::move(answer.error());
    }
    return read_auth_providers(*answer);
}

MedalResult<MedalCapabilities> medal_capabilities(MedalClient& client, const std::atomic<bool>* cancel) {
    auto answer = medal_request(client, "GET", "/capabilities", std::nullopt, true, true, cancel);
    if (!answer) {
        return std::move(answer.error());
    }
    return read_capabilities(*answer);
}

MedalResult<MedalUser> medal_me(MedalClient& client, const std::atomic<bool>* cancel) {
    auto answer = medal_request(client, "GET", "/users/@me", std::nullopt, true, true, cancel);
    if (!answer) {
        return std::move(answer.error());
    }
    const JsonValue& source = *inner_or_self(*answer, "user");
    MedalUser user;
    if (auto id = json_id_text(json_member(source, "userId"))) {
        user.userId = std::move(*id);
    } else if (client.session) {
        user.userId = client.session->user_id;
    }
    user.userName = json_nonempty_text(json_member(source, "userName"));
    user.displayName = json_nonempty_text(json_member(source, "displayName"));
    return user;
}

MedalResult<ContentPage> medal_list_content(MedalClient& client, std::uint64_t offset, std::uint64_t limit,
                                            const std::atomic<bool>* cancel) {
    // medal_request makes this check too, but the path below needs the user id before that call is
    // reached.
    if (!client.session) {
        return MedalError(MedalError::NotSignedIn{});
    }
    // The limit is held between 1 and 100, so 0 asks for one entry and 250 for a hundred. The
    // later comparison uses this number and not the caller's.
    const std::uint64_t asked = limit == 0 ? 1 : std::min(limit, k_page_limit);
    const std::string path = "/content?userId=" + url_encode(client.session->user_id) +
                             "&limit=" + std::to_string(asked) + "&offset=" + std::to_string(offset) + "&privacy=0,1,2";
    auto answer = medal_request(client, "GET", path, std::nullopt, true, true, cancel);
    if (!answer) {
        return std::move(answer.error());
    }
    ContentPage page;
    if (const JsonArray* list = list_of(*answer, {"items", "content"})) {
        const auto asked_for = first_elements(*list, static_cast<std::size_t>(asked));
        for (const auto& element : asked_for) {
            if (auto content = read_content(element)) {
                page.items.push_back(std::move(*content));
            }
        }
        // Counts what arrived, not what could be read, so paging does not drift or stop early over
        // bad entries. If 100 were asked for and 3 of 100 were unreadable, items holds 97, count
        // is 100 and has_more is true.
        page.count = asked_for.size();
    }
    // A full page is taken as a sign of more, so a last page that happens to be full leads to one
    // further request that comes back empty.
    page.has_more = page.count >= asked;
    return page;
}

MedalResult<void> medal_delete_content(MedalClient& client, std::string_view content_id,
                                       const std::atomic<bool>* stop) {
    auto answer = medal_request(client, "DELETE", "/content/" + url_encode(content_id), std::nullopt, true, true, stop);
    // Content that is already gone is the result wanted. This also covers a retried DELETE whose
    // first attempt worked but whose answer was lost.
    if (!answer && !is_api_404(answer.error())) {
        return std::move(answer.error());
    }
    return {};
}

MedalResult<std::vector<MedalCategory>> medal_search_categories(MedalClient& client, std::string_view query,
                                                                const std::atomic<bool>* cancel) {
    // The limit written into this path and k_search_limit have to change together, or results
    // would be cut short or asked for in vain.
    const std::string path = "/categories/search?q=" + url_encode(text::trim(query)) + "&context=MAIN_SEARCH&limit=10";
    auto answer = medal_request(client, "GET", path, std::nullopt, true, true, cancel);
    if (!answer) {
        return std::move(answer.error());
    }
    std::vector<MedalCategory> categories;
    if (const JsonArray* list = list_of(*answer, {"items"})) {
        for (const auto& element : first_elements(*list, k_search_limit)) {
            if (auto category = read_category(element)) {
                categories.push_back(std::move(*category));
            }
        }
    }
    return categories;
}

// There are three outcomes: a category, an empty optional when the slug is unknown or the answer
// unreadable, and an error for other failures.
MedalResult<std::optional<MedalCategory>> medal_category_by_slug(MedalClient& client, std::string_view slug,
                                                                 const std::atomic<bool>* cancel) {
    // An empty slug, as a title of pure punctuation gives, would request the bare
    // "/categories/slug/" path.
    if (slug.empty()) {
        return std::optional<MedalCategory>();
    }
    auto answer =
        medal_request(client, "GET", "/categories/slug/" + url_encode(slug), std::nullopt, true, true, cancel);
    if (!answer) {
        if (is_api_404(answer.error())) {
            return std::optional<MedalCategory>();
        }
        return std::move(answer.error());
    }
    // The answer may be a list, whose first readable entry is taken, or the category itself, which
    // is read after the loop.
    if (const JsonArray* list = list_of(*answer, {"items"})) {
        for (const auto& element : *list) {
            if (auto category = read_category(element)) {
                return category;
            }
        }
    }
    return read_category(*answer);
}

// Letters and digits are lowercased and kept, and runs of other characters become one dash: "Tom
// Clancy's Rainbow Six® Siege" gives "tom-clancys-rainbow-six-siege". Accented letters stay as
// they are, so callers have to encode the slug before putting it in a URL.
std::string game_title_slug(std::string_view title) {
    std::string slug;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
    const auto length = static_cast<int32_t>(title.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c == 0x27 || c == 0x2019 || c == 0xA9 || c == 0xAE || c == 0x2122) {
            continue;
        }
        const auto type = u_charType(c);
        // U8_NEXT gives a negative value for ill-formed UTF-8, which then acts as a separator.
        const bool word = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                                     type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        if (word) {
            icu::UnicodeString lower(c);
            lower.toLower(icu::Locale::getRoot());
            lower.toUTF8String(slug);
        } else if (!slug.empty() && !slug.ends_with('-')) {
            slug += '-';
        }
    }
    while (slug.ends_with('-')) {
        slug.pop_back();
    }
    return slug;
}

}  // namespace galvony::medal
