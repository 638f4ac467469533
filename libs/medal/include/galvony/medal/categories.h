#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "galvony/medal/content.h"

namespace galvony::medal {

// What the game lookup found: one category, the search's list when none fitted, or the search's error.
struct GameCategoryMatch {
    MedalCategory category;
};
struct GameCategoryNoMatch {
    std::vector<MedalCategory> searched;
};
struct GameCategoryFailed {
    MedalError error;
};
using GameCategoryResult = std::variant<GameCategoryMatch, GameCategoryNoMatch, GameCategoryFailed>;

// The service's game category for the title a clip was saved under. A set `cancel` sends nothing more
// and ends it Failed with Cancelled.
GameCategoryResult medal_game_category(MedalClient& client, std::string_view game_name,
                                       const std::atomic<bool>* cancel = nullptr);

// Names compared without case, a leading "the " and everything but letters and digits.
std::string category_name_key(std::string_view text);
bool category_matches_name(std::string_view candidate, const MedalCategory& category);

// The provider's logo as one filled SVG path on a 24-unit grid; empty for an unknown key.
std::string_view sign_in_provider_icon(std::string_view provider);

// The providers we know a logo for, in this order: offered when the service cannot list its own.
const std::vector<std::string>& default_sign_in_providers();

}  // namespace galvony::medal
