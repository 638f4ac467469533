#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "galvony/platform/error.h"

struct xcb_connection_t;

namespace galvony {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const;
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

enum class MessageBoxKind : std::uint8_t { Error, Information, Question };

// A box with the product name as its title and no owner, on the UI thread. Without a widget
// application (there was no X display to show it on) the text goes to `fallback` instead, so the
// message is never lost. A question answers true only for Yes; without a display it answers false,
// so nothing that needs consent happens unseen.
bool show_message_box(MessageBoxKind kind, const std::string& text, std::FILE* fallback = stderr);

// What a failed start says: "Galvony could not start.", an empty line, the error with its causes.
std::string start_error_text(const ErrorReport& error);

// Whether a window can be shown: Qt's platform is not the X server, or the X server answers. A
// display still settling (a start at login) is given `patience` before it counts as missing; once
// it does, it stays missing for the rest of the process. The error says why it cannot be reached.
Result<void> gui_display_available(std::chrono::milliseconds patience = std::chrono::seconds(5));

// The same question, answered with the connection to the server that answered, the caller's own;
// a null one where Qt's platform is not the X server.
Result<XcbConnection> gui_display_connection(std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace galvony
