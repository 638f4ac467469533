#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "galvony/platform/error.h"
#include "message_box.h"

namespace galvony {

class ExitFailsTheStart;

// The X display can go at any moment of the start (a session that ends at logout while the program
// starts at login). Qt's xcb plug-in then ends the process by itself: with a fatal message when it
// cannot connect, with exit(1) from Xlib or from its event dispatch, and with a crash or a SIGPIPE
// where it goes on with a connection that broke halfway (Qt 6.4 dereferences the missing replies of
// its screen set-up). While a StartGuard lives, each of these ends the process with the start-up
// error on standard error and code 1 instead: there is no display left to show a box on.
//
// It keeps a connection of its own to the display, made before Qt's: a fatal signal counts as the
// display's going only when the server has hung up on that connection too. Any other crash stays the
// crash it is. One at a time, armed on the UI thread before the application is made; the exit it
// catches is that thread's.
class StartGuard {
public:
    // Asks the display as gui_display_available does. `context` puts what was starting around the
    // cause of a failure.
    static Result<std::unique_ptr<StartGuard>> arm(std::function<ErrorReport(ErrorReport cause)> context);
    ~StartGuard();
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

    // What a step's error says once the display has gone: the display's going, whichever step met
    // the broken connection first and whatever that step made of it. Otherwise the error as it is.
    ErrorReport explained(ErrorReport error) const;

    // A fatal error is being shown: a display that goes meanwhile ends the start with it instead.
    void fail_with(ErrorReport error);

    // Ends the process at once with the start-up error for `cause` (or the error of fail_with),
    // explained.
    [[noreturn]] void fail(ErrorReport cause) const;

private:
    StartGuard(XcbConnection connection, std::function<ErrorReport(ErrorReport)> context);

    // What an end of the process now says: the display went, or Qt lost a display that is still there.
    ErrorReport failure() const;
    ErrorReport display_gone() const;
    // Whether the server has hung up on the guard's connection, waiting a moment for it.
    bool hung_up() const;
    // Makes the text a fatal signal writes, before any signal can need it.
    void publish();

    XcbConnection connection_;
    std::string display_;
    std::function<ErrorReport(ErrorReport)> context_;
    std::optional<ErrorReport> error_;
    // Every text published; a signal handler may still be reading an earlier one.
    std::vector<std::unique_ptr<const std::string>> texts_;
    std::unique_ptr<ExitFailsTheStart> exit_fails_;
};

}  // namespace galvony
