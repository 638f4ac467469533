#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "galvony/platform/expected.h"

namespace galvony::medal {

// A failed system call of the file or socket layer: its errno (0 when it has none) and its text.
struct IoError {
    int code = 0;
    std::string text;

    static IoError from_errno(int code);
    bool operator==(const IoError&) const = default;
};

// The one error type of the Medal client, the HTTPS transport, the storage upload and the
// credential store. Callers that act on the kind match on the variant; everybody else shows
// medal_error_display.
class MedalError {
public:
    struct NotSignedIn {
        bool operator==(const NotSignedIn&) const = default;
    };
    struct BadCredentials {
        bool operator==(const BadCredentials&) const = default;
    };
    struct BadCode {
        bool operator==(const BadCode&) const = default;
    };
    struct ChallengeExpired {
        bool operator==(const ChallengeExpired&) const = default;
    };
    struct TooLarge {
        std::optional<std::uint64_t> max_mb;
        bool operator==(const TooLarge&) const = default;
    };
    struct ChecksumMismatch {
        bool operator==(const ChecksumMismatch&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    struct Api {
        std::uint16_t status = 0;
        std::string message;
        std::optional<std::string> id;
        bool operator==(const Api&) const = default;
    };
    struct Network {
        std::string text;
        bool operator==(const Network&) const = default;
    };
    struct Io {
        IoError error;
        bool operator==(const Io&) const = default;
    };
    struct Storage {
        // Unavailable: the keyring could not be asked, which says nothing about the sign-in.
        // Unreadable: what is stored can never be used, so it counts as signed out.
        enum class Kind { Unavailable, Unreadable };
        std::string text;
        Kind kind = Kind::Unavailable;
        bool operator==(const Storage&) const = default;
    };

    using Value = std::variant<NotSignedIn, BadCredentials, BadCode, ChallengeExpired, TooLarge, ChecksumMismatch,
                               Cancelled, TimedOut, Api, Network, Io, Storage>;

    MedalError() = default;
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
    MedalError(V&& value) : value_(std::forward<V>(value)) {}

    static MedalError network(std::string text) { return Network{std::move(text)}; }
    static MedalError storage(std::string text) { return Storage{std::move(text)}; }
    static MedalError unreadable(std::string text) { return Storage{std::move(text), Storage::Kind::Unreadable}; }
    static MedalError io(IoError error) { return Io{std::move(error)}; }
    static MedalError api(std::uint16_t status, std::string message, std::optional<std::string> id = std::nullopt) {
        return Api{status, std::move(message), std::move(id)};
    }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    const Value& value() const { return value_; }
    // A stored secret that can never be used, as opposed to a keyring that could not be asked.
    bool unreadable_secret() const {
        const auto* storage = get_if<Storage>();
        return storage && storage->kind == Storage::Kind::Unreadable;
    }

    bool operator==(const MedalError&) const = default;

private:
    Value value_;
};

template <class T>
using MedalResult = Expected<T, MedalError>;

// The text shown to the user.
std::string medal_error_display(const MedalError& error);

// The variant's name with its fields, for standard error and test failures.
std::string medal_error_debug(const MedalError& error);

// The service's error answer: "errorMessage", "additionalInfo" and "errorId" of a JSON object body.
MedalError medal_error_from_response(std::uint16_t status, std::string_view body);

}  // namespace galvony::medal
