// The Discord token as stored in the keyring (whatever the keyring hands back) and the token
// endpoint's answer. A stored token that reads must write back to the same token; an answer that
// gives a token must carry an access token and never end before the time it was received.

#include <string>

#include "discord_auth.h"
#include "fuzz_support.h"

int fuzz_discord_token(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const std::string_view text = fuzz_text(data, size);
    if (auto token = discord_token_from_text(text)) {
        FUZZ_CHECK(discord_token_from_text(discord_token_to_text(*token)) == token);
    }

    // Received at some time within the counter's range: from the input's first bytes.
    std::uint64_t now = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) {
        now = now << 8 | data[i];
    }
    for (std::uint16_t status : {std::uint16_t{200}, std::uint16_t{400}, std::uint16_t{503}}) {
        std::string body(text);
        auto answer = discord_token_from_answer(status, body, Result<std::uint64_t>(now));
        FUZZ_CHECK(body.empty());
        if (answer) {
            FUZZ_CHECK(status == 200);
            FUZZ_CHECK(answer->expires >= now);
        } else {
            FUZZ_CHECK(!answer.error().error.text().empty());
            FUZZ_CHECK(answer.error().rejected == (status == 400));
        }
    }
    return 0;
}
