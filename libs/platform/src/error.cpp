/*
 * Builds error reports as a list of messages running from the outermost context to the root cause:
 * context() adds at the front, and text() joins them as "context: cause".
 */
#include "galvony/platform/error.h"

#include <cstdio>
#include <cstring>

namespace galvony {

ErrorReport::ErrorReport(std::string message) { messages_.push_back(std::move(message)); }

std::string format_error_code(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

ErrorReport ErrorReport::from_code(std::string_view library_text, std::uint32_t code) {
    std::string text(library_text);
    // System and library messages may end in a line break, which would otherwise split the text
    // from the code in parentheses.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // Text that was empty or all white space leaves just the code, such as 0x00000005 for 5.
    if (text.empty()) {
        return ErrorReport(format_error_code(code));
    }
    return ErrorReport(text + " (" + format_error_code(code) + ")");
}

ErrorReport ErrorReport::from_errno(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return from_code(text ? text : "", static_cast<std::uint32_t>(code));
}

ErrorReport& ErrorReport::context(std::string message) & {
    messages_.insert(messages_.begin(), std::move(message));
    return *this;
}

// Called on a temporary, this keeps the report an rvalue, so a chained call can be moved straight
// into a return value.
ErrorReport&& ErrorReport::context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
}

std::string ErrorReport::text() const {
    std::string joined;
    for (const auto& message : messages_) {
        if (!joined.empty()) {
            joined += ": ";
        }
        joined += message;
    }
    return joined;
}

}  // namespace galvony
