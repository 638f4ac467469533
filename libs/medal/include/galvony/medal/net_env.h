#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "galvony/medal/http.h"
#include "galvony/medal/util.h"
#include "galvony/platform/secret_store.h"

namespace galvony::medal {

// Time for the waits between retries and polls. Tests hand in their own so nothing sleeps for real.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The monotonic clock and a real sleep.
Clock& system_clock();

// Base URLs of the outside services, without a trailing "/".
struct Endpoints {
    std::string medal_api = "https://medal.tv/api";
    std::string medal_web = "https://medal.tv";
    std::string discord_api = "https://discord.com";
    std::string discord_cdn = "https://cdn.discordapp.com";
    std::string roblox_games = "https://games.roblox.com";
};

// Identifiers of the Medal service that uploads carry. They are the service's values, not ours, so
// they live here beside its address rather than at the call sites.
struct MedalParameters {
    // The category of a clip filed under no game; one of the three below.
    std::string default_category_id = "5s7dPcBsCe";
    // Categories whose clips the service asks to be marked as a risk.
    std::array<std::string, 3> risk_category_ids = {"irl_content", "5s7dPcBsCe", "just_chat"};
};

// Everything the network code reaches outside the process. The defaults are what the program
// uses; tests build one with their fake servers, CA file, clock and store. The pointed-to objects
// are not owned and must outlive every user of the environment.
struct NetEnvironment {
    Endpoints endpoints;
    MedalParameters medal;
    HttpOptions http;
    Clock* clock = &system_clock();
    SecretStore* secrets = &default_secret_store();
    std::vector<std::filesystem::path> machine_id_paths = default_machine_id_paths();
    ShellOptions shell;  // the browser opener
};

}  // namespace galvony::medal
