#include "setup_entry.h"

#include <QApplication>
#include <functional>
#include <memory>

#include "instance.h"
#include "message_box.h"
#include "notices.h"
#include "qt_application.h"
#include "quit_signals.h"
#include "recording_ui.h"
#include "setup_window_ui.h"
#include "start_guard.h"
#include "uninstall.h"
#include "update_ui.h"

namespace galvony::setup_entry {
namespace {

SetupEnvironment program_environment() {
    SetupEnvironment env;
    env.quit_running = [](std::chrono::milliseconds timeout) { return quit_running_instance(timeout); };
    return env;
}

// The application of a setup copy or an uninstaller, and the guard of its start; the application
// goes first.
struct DialogApplication {
    std::unique_ptr<StartGuard> guard;
    std::unique_ptr<QApplication> application;
};

// These run before the program has made its application object; each makes its own for the time
// it shows something, and lets it go before returning, so the entry can make the next one. `context`
// says what could not be shown when the display is missing or goes while the application is made.
Result<DialogApplication> application_for_dialogs(const std::function<ErrorReport(ErrorReport)>& context) {
    if (QCoreApplication::instance()) return DialogApplication{};
    auto guard = StartGuard::arm(context);
    if (!guard) return context(std::move(guard.error()));
    static int argc = 1;
    static char name[] = "Galvony";
    static char* argv[] = {name, nullptr};
    DialogApplication made{.guard = std::move(*guard), .application = {}};
    made.application =
        make_application(argc, argv, [&armed = *made.guard](const ErrorReport& cause) { armed.fail(cause); });
    return made;
}

}  // namespace

bool is_setup_copy() { return galvony::is_setup_copy(program_environment()); }

Result<void> setup_main() {
    auto dialogs = application_for_dialogs([](ErrorReport cause) {
        return std::move(cause).context("no X display to show it on").context("cannot create the setup window");
    });
    if (!dialogs) return std::move(dialogs.error());
    const auto shown = [&guard = dialogs->guard](QWindow& window) {
        // Up: the setup runs, its start is over.
        guard.reset();
        style_window(window);
    };
    return setup_run(program_environment(), SetupUiHooks{
                                                .style = shown,
                                                .quit = {},
                                                // As in the main program: a logout or a Ctrl+C ends it, but never
                                                // midway through the installer.
                                                .end_requests = [](std::function<void()> end) -> std::shared_ptr<void> {
                                                    return QuitSignals::install(std::move(end));
                                                },
                                            });
}

Result<void> uninstall_with_confirmation() {
    auto dialogs = application_for_dialogs([](ErrorReport cause) {
        return std::move(cause).context("no X display to ask on").context("cannot ask whether to uninstall");
    });
    // Unasked is not consent, and not a quiet No either: the user asked to uninstall.
    if (!dialogs) return std::move(dialogs.error());
    const bool confirmed =
        show_message_box(MessageBoxKind::Question, "Uninstall Galvony? Your clips and settings are kept.");
    // Answered: what follows is the uninstalling, no longer its start.
    dialogs->guard.reset();
    if (!confirmed) return {};
    if (auto removed = uninstall(program_environment()); !removed) return removed;
    show_message_box(MessageBoxKind::Information, "Galvony was uninstalled.");
    return {};
}

void post_update_cleanup() { galvony::post_update_cleanup(program_environment()); }

void update_ui_init(ui::MainWindow& window, const Settings& settings) {
    UpdaterEnvironment env;
    env.setup = program_environment();
    galvony::update_ui_init(
        window, settings, std::move(env),
        UpdateUiHooks{
            // A settings file that cannot be written costs no message here.
            .save_settings =
                [](ui::MainWindow& target) { static_cast<void>(save_settings(settings_from_window(target))); },
            // The program's quit, with its bound.
            .quit = request_quit,
            .start_thread = {},
        });
}

}  // namespace galvony::setup_entry
