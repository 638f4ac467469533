#include "setup_entry.h"

#include <QApplication>
#include <memory>

#include "instance.h"
#include "message_box.h"
#include "notices.h"
#include "qt_application.h"
#include "recording_ui.h"
#include "setup_window_ui.h"
#include "uninstall.h"
#include "update_ui.h"

namespace galvony::setup_entry {
namespace {

SetupEnvironment program_environment() {
    SetupEnvironment env;
    env.quit_running = [](std::chrono::milliseconds timeout) { return quit_running_instance(timeout); };
    return env;
}

// These run before the program has made its application object; each makes its own for the time
// it shows something, and lets it go before returning, so the entry can make the next one. `purpose`
// heads the start-up error of a display that goes while the application is made.
Result<std::unique_ptr<QApplication>> application_for_dialogs(const char* purpose) {
    if (QCoreApplication::instance()) return std::unique_ptr<QApplication>();
    if (auto display = gui_display_available(); !display) return std::move(display.error());
    static int argc = 1;
    static char name[] = "Galvony";
    static char* argv[] = {name, nullptr};
    return make_application(argc, argv, [purpose](const ErrorReport& cause) {
        end_failed_start(ErrorReport(cause).context("no X display to show it on").context(purpose));
    });
}

}  // namespace

bool is_setup_copy() { return galvony::is_setup_copy(program_environment()); }

Result<void> setup_main() {
    auto application = application_for_dialogs("cannot create the setup window");
    if (!application) {
        return std::move(application.error())
            .context("no X display to show it on")
            .context("cannot create the setup window");
    }
    return setup_run(program_environment(), SetupUiHooks{.style = style_window, .quit = {}});
}

Result<void> uninstall_with_confirmation() {
    auto application = application_for_dialogs("cannot ask whether to uninstall");
    // Unasked is not consent, and not a quiet No either: the user asked to uninstall.
    if (!application) {
        return std::move(application.error())
            .context("no X display to ask on")
            .context("cannot ask whether to uninstall");
    }
    if (!show_message_box(MessageBoxKind::Question, "Uninstall Galvony? Your clips and settings are kept.")) return {};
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
            .quit = {},
            .start_thread = {},
        });
}

}  // namespace galvony::setup_entry
