// The readers of the Medal service's answers. The input is a status (two bytes) and a body; the
// body goes to every JSON answer reader, to the error reader with the status, and, as header lines,
// to the storage answer readers. What they keep must hold the promises of their types.

#include <cmath>
#include <optional>

#include "fuzz_support.h"
#include "galvony/medal/content.h"
#include "galvony/medal/errors.h"
#include "galvony/medal/signin.h"
#include "galvony/medal/storage.h"

namespace {

using namespace galvony;
using namespace galvony::medal;

void check_content(const MedalContent& content) {
    FUZZ_CHECK(content.privacy <= 2);
    FUZZ_CHECK(!content.contentShareUrl || content.contentShareUrl->starts_with("https://"));
    FUZZ_CHECK(!content.thumbnail || content.thumbnail->starts_with("https://"));
    FUZZ_CHECK(!content.videoLengthSeconds || *content.videoLengthSeconds > 0);
}

void read_answer(const JsonValue& answer) {
    (void)read_auth_providers(answer);
    const MedalCapabilities capabilities = read_capabilities(answer);
    FUZZ_CHECK(!capabilities.uploadedContentMaxDurationSeconds || *capabilities.uploadedContentMaxDurationSeconds > 0);
    if (auto content = read_content(answer)) {
        check_content(*content);
    }
    (void)read_category(answer);
    (void)parse_sign_in_response(answer);
}

}  // namespace

int fuzz_medal_answers(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view body = fuzz_text(data + 2, size - 2);

    if (auto answer = json_parse(body)) {
        read_answer(*answer);
        if (const JsonArray* items = answer->as_array()) {
            for (const JsonValue& item : *items) {
                read_answer(item);
            }
        }
    }

    const MedalError error = medal_error_from_response(status, body);
    (void)medal_error_display(error);
    (void)medal_error_debug(error);

    HttpResponse response;
    response.status = status;
    FuzzParts lines(body, "\n");
    while (!lines.done()) {
        const std::string_view line = lines.next();
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        }
    }
    (void)storage_check_hash(response);
    (void)storage_error_from_response(response, "https://storage.example/upload");
    (void)parse_range_header(std::string(body));
    return 0;
}
