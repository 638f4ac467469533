#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/expected.h"

namespace galvony {

// The error value of the engine, the editor and the platform layer: one innermost message with
// the contexts its callers wrapped around it. Its text reads outermost first, joined by ": ".
class ErrorReport {
public:
    ErrorReport() = default;
    explicit ErrorReport(std::string message);

    // A failed call of a system library: "<library text> (0xXXXXXXXX)", or the code alone.
    static ErrorReport from_code(std::string_view library_text, std::uint32_t code);
    // errno with strerror's text; the code is errno itself.
    static ErrorReport from_errno(int code);

    // Wraps the error with the caller's own sentence.
    ErrorReport& context(std::string message) &;
    ErrorReport&& context(std::string message) &&;

    std::string text() const;
    // Outermost context first, innermost message last.
    const std::vector<std::string>& messages() const { return messages_; }

    bool operator==(const ErrorReport&) const = default;

private:
    std::vector<std::string> messages_;
};

template <class T>
using Result = Expected<T, ErrorReport>;

// "0x" and eight upper-case hexadecimal digits.
std::string format_error_code(std::uint32_t code);

}  // namespace galvony
