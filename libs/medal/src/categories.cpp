/*
 * Finds the category that belongs to a game's name. The name is tried whole and then without its
 * subtitle, first through slug lookups and then against the results of one search for the full
 * name. A category is accepted when it is flagged as a game and its name or alternative name
 * reduces to the same key as the candidate. When nothing fits, the search results travel back with
 * the answer.
 */
#include "galvony/medal/categories.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "text.h"

namespace galvony::medal {
namespace {

// The whole name comes first, so an exact title wins over its shortened form. A colon is looked
// for before a dash, wherever they stand, and one cut at most is made: "Halo: Reach - Demo" gives
// itself and "Halo".
std::vector<std::string> candidates_of(std::string_view name) {
    std::vector<std::string> candidates = {text::trim(name)};
    for (std::string_view separator : {": ", " - "}) {
        if (const auto at = name.find(separator); at != std::string_view::npos) {
            candidates.push_back(text::trim(name.substr(0, at)));
            break;
        }
    }
    return candidates;
}

bool fits(std::string_view candidate, const std::optional<MedalCategory>& category) {
    return category && category->isGame && category_matches_name(candidate, *category);
}

}  // namespace

// Case, spaces, punctuation and a leading "the " do not count in a comparison: "The Witcher 3:
// Wild Hunt" becomes "witcher3wildhunt". Ill-formed UTF-8 yields a negative code point and is
// dropped too.
std::string category_name_key(std::string_view text) {
    const std::string trimmed = text::trim(text);
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lower;
    unicode.toUTF8String(lower);
    std::string_view rest = lower;
    if (rest.starts_with("the ")) {
        rest.remove_prefix(4);
    }
    std::string key;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<int32_t>(rest.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        const auto type = u_charType(c);
        if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)) {
            key.append(rest.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
    }
    return key;
}

bool category_matches_name(std::string_view candidate, const MedalCategory& category) {
    const std::string key = category_name_key(candidate);
    // Two names made of nothing but punctuation would otherwise be equal, both having an empty
    // key.
    if (key.empty()) {
        return false;
    }
    if (key == category_name_key(category.categoryName)) {
        return true;
    }
    return category.alternativeName && key == category_name_key(*category.alternativeName);
}

GameCategoryResult medal_game_category(MedalClient& client, std::string_view game_name,
                                       const std::atomic<bool>* cancel) {
    const auto candidates = candidates_of(game_name);
    for (const auto& candidate : candidates) {
        auto found = medal_category_by_slug(client, game_title_slug(candidate), cancel);
        // A failed lookup is passed over like a missing category; the search below decides whether
        // an error is reported.
        if (found && fits(candidate, *found)) {
            return GameCategoryMatch{std::move(**found)};
        }
    }
    auto searched = medal_search_categories(client, game_name, cancel);
    if (!searched) {
        return GameCategoryFailed{std::move(searched.error())};
    }
    // Candidates form the outer loop, so a match on the full name beats an earlier result that
    // matches the short one.
    for (const auto& candidate : candidates) {
        for (const auto& category : *searched) {
            if (fits(candidate, category)) {
                return GameCategoryMatch{category};
            }
        }
    }
    return GameCategoryNoMatch{std::move(*searched)};
}

}  // namespace galvony::medal
