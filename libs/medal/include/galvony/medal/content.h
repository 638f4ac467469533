#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/medal/client.h"

namespace galvony::medal {

// Field names follow the service's JSON members they are read from.
struct MedalCapabilities {
    std::optional<bool> uploadImportedClips;
    std::optional<double> uploadedContentMaxDurationSeconds;  // only when above 0

    bool operator==(const MedalCapabilities&) const = default;
};

struct MedalUser {
    std::string userId;
    std::optional<std::string> userName;
    std::optional<std::string> displayName;

    bool operator==(const MedalUser&) const = default;
};

// One uploaded clip. Times are milliseconds since 1970-01-01 UTC.
struct MedalContent {
    std::string contentId;
    std::string contentTitle;
    std::optional<std::string> contentShareUrl;  // https only
    std::optional<std::string> thumbnail;        // https only
    std::uint8_t privacy = 0;                    // 0 public, 1 unlisted, 2 private
    std::optional<std::int64_t> created;
    std::optional<std::int64_t> publishedAt;
    std::optional<std::int64_t> urlsExpireAt;
    std::optional<std::uint64_t> views;
    std::optional<double> videoLengthSeconds;  // only when above 0

    bool operator==(const MedalContent&) const = default;
};

// At most the asked-for number of elements of the answer count; any beyond are left unread and
// come with a later page.
struct ContentPage {
    std::vector<MedalContent> items;
    std::size_t count = 0;  // elements of the answer's list taken, unreadable ones included
    bool has_more = false;
};

struct MedalCategory {
    std::string categoryId;
    std::string categoryName;
    std::optional<std::string> alternativeName;
    bool isGame = true;

    bool operator==(const MedalCategory&) const = default;
};

// The first few dozen providers shown on the sign-in form.
MedalResult<std::vector<std::string>> medal_auth_providers(MedalClient& client);
// A set `cancel` ends these with Cancelled, on the wire or in a wait between retries, as for medal_me.
MedalResult<MedalCapabilities> medal_capabilities(MedalClient& client, const std::atomic<bool>* cancel = nullptr);
// A set `cancel` ends it with Cancelled, on the wire or in a wait between retries.
MedalResult<MedalUser> medal_me(MedalClient& client, const std::atomic<bool>* cancel = nullptr);
MedalResult<ContentPage> medal_list_content(MedalClient& client, std::uint64_t offset, std::uint64_t limit,
                                            const std::atomic<bool>* cancel = nullptr);
// A clip the service no longer has counts as deleted. A set `stop` ends it with Cancelled, on the wire
// or in a wait between retries.
MedalResult<void> medal_delete_content(MedalClient& client, std::string_view content_id,
                                       const std::atomic<bool>* stop = nullptr);
MedalResult<std::vector<MedalCategory>> medal_search_categories(MedalClient& client, std::string_view query,
                                                                const std::atomic<bool>* cancel = nullptr);
MedalResult<std::optional<MedalCategory>> medal_category_by_slug(MedalClient& client, std::string_view slug,
                                                                 const std::atomic<bool>* cancel = nullptr);

// The readers behind the operations; each takes what it can and never fails.
std::vector<std::string> read_auth_providers(const JsonValue& answer);
MedalCapabilities read_capabilities(const JsonValue& answer);
std::optional<MedalContent> read_content(const JsonValue& element);
std::optional<MedalCategory> read_category(const JsonValue& element);
// The flag rule: a boolean, a number other than 0, or an object's "enabled" (else "value").
std::optional<bool> json_flag(const JsonValue* value);
// The time rule: seconds below 1e11 are turned into milliseconds.
std::optional<std::int64_t> json_time_ms(const JsonValue* value);

// A game's title as the service writes it in its category URLs.
std::string game_title_slug(std::string_view title);

}  // namespace galvony::medal
