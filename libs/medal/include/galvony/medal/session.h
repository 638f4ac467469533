#pragma once

#include <string>

namespace galvony::medal {

// A signed-in user's credentials as the service hands them out and expects them back.
struct MedalSession {
    std::string user_id;
    std::string key;

    bool operator==(const MedalSession&) const = default;
};

}  // namespace galvony::medal
