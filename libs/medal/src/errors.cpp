/*
 * Turns failures into MedalError values and MedalError values into text. One visitor gives the
 * short wording, another a fuller form that names the case and its fields, and both pick their
 * text by the alternative the error holds. Errors answered over HTTP enter through a parser that
 * takes a status and a body; http_get_with_redirects calls it for a final answer other than 200.
 * That parser never fails: whatever it can't read from the body is left out, and the status is
 * kept. The functions share no state.
 */
#include "galvony/medal/errors.h"

#include "galvony/platform/error.h"
#include "galvony/platform/json.h"
#include "galvony/platform/one_line.h"

namespace galvony::medal {
namespace {

// Merges the lambdas of a visit into one callable. Without the using line, the operator() members
// of different bases would make each call ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the lambda types from the braces, since closure types have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Adds the quotes without escaping, so a quote inside the text comes out unchanged.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The service sends ids as strings or as numbers; both read the same.
std::optional<std::string> error_id_text(const JsonValue& value) {
    if (const auto* text = value.as_string()) {
        // An empty id counts as no id.
        return text->empty() ? std::nullopt : std::optional<std::string>(*text);
    }
    // Integers come before the double, which holds whole numbers exactly only up to
    // 9007199254740992; a longer id could change digits on that path.
    if (const auto* number = value.as_u64()) {
        return std::to_string(*number);
    }
    if (const auto* number = value.as_i64()) {
        return std::to_string(*number);
    }
    if (const auto* number = value.as_f64()) {
        return json_format_f64(*number);
    }
    // A null, a boolean, an array or an object gives no id rather than an error.
    return std::nullopt;
}

}  // namespace

// The text is made here and stored beside the code, so both visitors just copy it.
IoError IoError::from_errno(int code) { return IoError{code, ErrorReport::from_errno(code).text()}; }

// The lambdas spell out std::string because std::visit needs one return type for all alternatives,
// and a bare literal would give const char*. An alternative without a lambda fails to compile.
std::string medal_error_display(const MedalError& error) {
    return std::visit(
        Overloaded{
            [](const MedalError::NotSignedIn&) -> std::string { return "Not signed in"; },
            [](const MedalError::BadCredentials&) -> std::string { return "Wrong email or password"; },
            [](const MedalError::BadCode&) -> std::string { return "Wrong code"; },
            [](const MedalError::ChallengeExpired&) -> std::string { return "Sign-in expired, try again"; },
            [](const MedalError::TooLarge& e) -> std::string {
                if (!e.max_mb) {
                    return "File too large";
                }
                return "File too large (max " + std::to_string(*e.max_mb / 1024) + " GB)";
            },
            [](const MedalError::ChecksumMismatch&) -> std::string { return "Upload was corrupted"; },
            [](const MedalError::Cancelled&) -> std::string { return "Cancelled"; },
            [](const MedalError::TimedOut&) -> std::string { return "Timed out"; },
            [](const MedalError::Api& e) -> std::string {
                // With no message the status stands in: 503 with an unreadable body reads "Medal
                // error 503".
                return e.message.empty() ? "Medal error " + std::to_string(e.status) : e.message;
            },
            [](const MedalError::Network& e) -> std::string { return "Network error: " + e.text; },
            [](const MedalError::Io& e) -> std::string { return e.error.text; },
            [](const MedalError::Storage& e) -> std::string { return "Keyring: " + e.text; },
        },
        error.value());
}

// Also shows what the display text drops: the status beside a message, the id, and whether a
// storage failure was of the unreadable kind.
std::string medal_error_debug(const MedalError& error) {
    return std::visit(
        Overloaded{
            [](const MedalError::NotSignedIn&) -> std::string { return "NotSignedIn"; },
            [](const MedalError::BadCredentials&) -> std::string { return "BadCredentials"; },
            [](const MedalError::BadCode&) -> std::string { return "BadCode"; },
            [](const MedalError::ChallengeExpired&) -> std::string { return "ChallengeExpired"; },
            [](const MedalError::TooLarge& e) -> std::string {
                return "TooLarge { max_mb: " + (e.max_mb ? std::to_string(*e.max_mb) : std::string("none")) + " }";
            },
            [](const MedalError::ChecksumMismatch&) -> std::string { return "ChecksumMismatch"; },
            [](const MedalError::Cancelled&) -> std::string { return "Cancelled"; },
            [](const MedalError::TimedOut&) -> std::string { return "TimedOut"; },
            [](const MedalError::Api& e) -> std::string {
                return "Api { status: " + std::to_string(e.status) + ", message: " + in_quotes(e.message) +
                       ", id: " + (e.id ? in_quotes(*e.id) : std::string("none")) + " }";
            },
            [](const MedalError::Network& e) -> std::string { return "Network(" + in_quotes(e.text) + ")"; },
            [](const MedalError::Io& e) -> std::string { return "Io(" + in_quotes(e.error.text) + ")"; },
            [](const MedalError::Storage& e) -> std::string {
                return "Storage(" + in_quotes(e.text) +
                       (e.kind == MedalError::Storage::Kind::Unreadable ? ", unreadable)" : ")");
            },
        },
        error.value());
}

MedalError medal_error_from_response(std::uint16_t status, std::string_view body) {
    const auto json = json_parse(body);
    // The pointer reaches into json, which must stay alive while object is used. Broken JSON and a
    // top-level value that isn't an object both end as an error with the status alone.
    const JsonObject* object = json ? json->as_object() : nullptr;
    if (!object) {
        return MedalError::api(status, "");
    }
    std::string message;
    // A value of another type is ignored, which leaves the message empty.
    if (const auto* value = object->find("errorMessage"); value && value->as_string()) {
        message = *value->as_string();
    }
    if (const auto* value = object->find("additionalInfo"); value && value->as_array()) {
        std::string joined;
        // Tracks whether a string was seen, which joined.empty() can't tell: ["", "b"] must give
        // "; b", separator included.
        bool any = false;
        for (const auto& element : *value->as_array()) {
            const auto* text = element.as_string();
            if (!text) {
                continue;
            }
            if (any) {
                joined += "; ";
            }
            joined += *text;
            any = true;
        }
        if (any) {
            // With "Bad" and ["a", 5, "b"] the message becomes "Bad (a; b)"; without errorMessage
            // it is just "a; b".
            message = message.empty() ? joined : message + " (" + joined + ")";
        }
    }
    std::optional<std::string> id;
    if (const auto* value = object->find("errorId")) {
        id = error_id_text(*value);
    }
    // Runs after the joining, so the extra details pass through one_line too.
    return MedalError::api(status, one_line(message), std::move(id));
}

}  // namespace galvony::medal
