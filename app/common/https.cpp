/*
 * Adapts the client library's GET to the HttpGet function type: the function https_get returns
 * translates the time limit, fetches the body, and passes any failure through error_text into an
 * ErrorReport.
 */
#include "https.h"

#include "galvony/medal/http.h"

namespace galvony {
namespace {

// The Medal client's texts name Medal for a bare status; these requests go to other services.
std::string error_text(const medal::MedalError& error) {
    // An Api error that carries its own message keeps it; only a bare status is reworded, so 404
    // gives "server answered 404".
    if (const auto* api = error.get_if<medal::MedalError::Api>(); api && api->message.empty()) {
        return "server answered " + std::to_string(api->status);
    }
    return medal::medal_error_display(error);
}

}  // namespace

HttpGet https_get(std::string ca_file) {
    // The path is captured by value, so the returned function can outlive this call.
    return [ca_file = std::move(ca_file)](std::string_view url, std::uint64_t max_body_bytes,
                                          std::chrono::seconds timeout, HttpTimeLimit limit) -> Result<std::string> {
        const auto transport_limit =
            limit == HttpTimeLimit::floor_rate ? medal::TimeLimit::floor_rate : medal::TimeLimit::whole_exchange;
        auto body =
            medal::http_get(url, max_body_bytes, timeout, medal::HttpOptions{ca_file}, nullptr, transport_limit);
        if (!body) {
            return ErrorReport(error_text(body.error()));
        }
        return std::move(*body);
    };
}

}  // namespace galvony
