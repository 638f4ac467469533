/*
 * Wraps the HTTP client in a callable that holds its own copy of the CA file path and turns a
 * client error into an ErrorReport with its display text.
 */
#include "https.h"

#include "galvony/medal/http.h"

namespace galvony {

HttpGet https_get(std::string ca_file) {
    return [ca_file = std::move(ca_file)](std::string_view url, std::uint64_t max_body_bytes,
                                          std::chrono::seconds timeout) -> Result<std::string> {
        auto body = medal::http_get(url, max_body_bytes, timeout, medal::HttpOptions{ca_file});
        if (!body) {
            return ErrorReport(medal::medal_error_display(body.error()));
        }
        return std::move(*body);
    };
}

}  // namespace galvony
