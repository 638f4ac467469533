#include "app_main.h"

#include <malloc.h>
#include <signal.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app_info.h"
#include "discord_window.h"
#include "editor.h"
#include "files.h"
#include "galvony/core/av_error.h"
#include "galvony/platform/process.h"
#include "instance.h"
#include "library_ui.h"
#include "medal_export_upload.h"
#include "medal_ui.h"
#include "medal_upload_media.h"
#include "message_box.h"
#include "notices.h"
#include "qt_application.h"
#include "quit_signals.h"
#include "recording_ui.h"
#include "settings.h"
#include "settings_ui.h"
#include "setup_entry.h"
#include "start_guard.h"
#include "tray.h"
#include "ui_thread.h"
#include "ui_window.h"
#include "update_watch.h"
#include "upload_dialog_ui.h"
#include "uploads.h"
#include "window_handlers.h"

namespace galvony {

StartSwitches parse_start_switches(const std::vector<std::string>& args) {
    StartSwitches switches;
    bool after_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--uninstall") {
            switches.uninstall = true;
        } else if (args[i] == "--tray") {
            switches.tray = true;
        } else if (args[i] == "--after" && !after_seen) {
            after_seen = true;
            if (i + 1 < args.size()) switches.after = parse_process_id(args[i + 1]);
        }
    }
    return switches;
}

int resolution_index_of(std::uint32_t resolution) {
    switch (resolution) {
        case 1440:
            return 1;
        case 1080:
            return 2;
        case 720:
            return 3;
        default:
            return 0;
    }
}

int fps_index_of(std::uint32_t fps) {
    switch (fps) {
        case 30:
            return 0;
        case 120:
            return 2;
        default:
            return 1;
    }
}

int clip_length_index_of(std::uint32_t clip_seconds) {
    switch (clip_seconds) {
        case 15:
            return 0;
        case 60:
            return 2;
        case 120:
            return 3;
        case 300:
            return 4;
        default:
            return 1;
    }
}

namespace {

ErrorReport main_window_error(ErrorReport cause) {
    return std::move(cause).context("no X display to show it on").context("cannot create the main window");
}

void push_settings(ui::MainWindow& window, const Settings& settings) {
    auto& props = window.props();
    props.set_app_icon(app_icon_image(32));
    props.set_capture_game(settings.capture == CaptureMode::game);
    props.set_pause_when_not_gaming(settings.pause_when_not_gaming);
    props.set_clip_sound(settings.clip_sound);
    props.set_resolution_index(resolution_index_of(settings.resolution));
    props.set_fps_index(fps_index_of(settings.fps));
    props.set_clip_length_index(clip_length_index_of(settings.clip_seconds));
}

// The program from start-up to shutdown. What it built is released in reverse order whichever way
// it ends.
class App {
public:
    App(int& argc, char** argv) : argc_(argc), argv_(argv) {}
    ~App() { release(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void run();
    // Whether a fatal error ended the start.
    bool failed() const { return failed_; }

private:
    Result<void> ensure_application();
    void fatal(const ErrorReport& failed);
    void shutdown();
    void release();

    int& argc_;
    char** argv_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<InstanceGuard> guard_;
    std::unique_ptr<ui::MainWindow> window_;
    SharedRecording recording_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<QuitSignals> quit_signals_;
    // From before the application is made to the event loop: a display that goes fails the start.
    std::unique_ptr<StartGuard> start_guard_;
    std::thread waiter_;
    bool failed_ = false;
    // The fatal error being shown; an end of the process while it is shown says it instead.
    std::optional<ErrorReport> fatal_error_;
};

Result<void> App::ensure_application() {
    if (app_) return {};
    auto guard = StartGuard::arm([](ErrorReport cause) { return cause; });
    if (!guard) return std::move(guard.error());
    start_guard_ = std::move(*guard);
    if (fatal_error_) start_guard_->fail_with(*fatal_error_);
    app_ = make_application(argc_, argv_,
                            [this](const ErrorReport& cause) { start_guard_->fail(main_window_error(cause)); });
    QApplication::setApplicationName(QString::fromUtf8(k_product_name));
    // Hiding the window or closing a message box must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // From here on a quit signal ends the program as the tray's Quit does, also from a message box.
    quit_signals_ = QuitSignals::install([] { ui_exit(0); });
    return {};
}

void App::fatal(const ErrorReport& failed) {
    failed_ = true;
    // A step that met a display going away says so, not what it made of the broken connection.
    const ErrorReport error = start_guard_ ? start_guard_->explained(failed) : failed;
    fatal_error_ = error;
    if (start_guard_) start_guard_->fail_with(error);
    static_cast<void>(ensure_application());
    show_message_box(MessageBoxKind::Error, start_error_text(error));
}

void App::run() {
    if (setup_entry::is_setup_copy()) {
        if (auto done = setup_entry::setup_main(); !done) fatal(done.error());
        return;
    }
    const StartSwitches switches = parse_start_switches(std::vector<std::string>(argv_, argv_ + argc_));
    if (switches.uninstall) {
        if (auto done = setup_entry::uninstall_with_confirmation(); !done) fatal(done.error());
        return;
    }
    if (switches.after) wait_for_process_exit(*switches.after);

    auto folder = instance_folder();
    if (!folder) return fatal(folder.error());
    auto claim = instance_claim_or_show(*folder);
    if (!claim) return fatal(claim.error());
    // Another copy runs and brings its window up: leave quietly.
    if (!*claim) return;
    guard_ = std::move(*claim);

    const Settings settings = load_settings();

    if (auto application = ensure_application(); !application) return fatal(main_window_error(application.error()));
    auto created = ui_create_main_window();
    if (!created) return fatal(created.error());
    window_ = std::move(*created);
    ui::MainWindow& window = *window_;
    const WeakWindow weak(window);

    push_settings(window, settings);
    window.props().callbacks.open_clips_folder.install([] { open_clips_folder(); });
    RecordingUiHooks hooks;
    hooks.show_status = show_recorder_status;
    hooks.show_notice = show_notice;
    hooks.refresh_library = library_refresh;
    // The automatic upload is set up with the Medal bridge below, before any hotkey can save a clip.
    auto auto_upload = std::make_shared<decltype(hooks.save.start_auto_upload)>();
    hooks.save.start_auto_upload = [auto_upload](const std::filesystem::path& clip,
                                                 const std::optional<std::string>& title, const Placement& overlay) {
        if (*auto_upload) (*auto_upload)(clip, title, overlay);
    };
    auto recording = recording_ui_start(window, settings, hooks);
    if (!recording) return fatal(recording.error());
    recording_ = std::move(*recording);
    install_apply_settings(window, recording_);

    auto clips = clips_folder();
    if (!clips) return fatal(clips.error());
    // A start in the tray scans nothing until the window opens; leftovers of a killed save go now,
    // and those of an upload's export. This is the one running copy and no save of its own has begun
    // (the hotkey comes later): whatever part file nothing holds is a leftover, however new.
    remove_clip_leftovers(*clips, std::chrono::seconds(0));
    remove_upload_leftovers();
    library_ui_init(window, *clips);
    editor_ui_init(window, {
                               .show_notice = show_notice,
                               .library_refresh = library_refresh,
                               .clip_path_at = clip_path_at,
                               .clip_title_at =
                                   [](int row) {
                                       auto clip = library_row(row);
                                       return clip ? clip->title : QString();
                                   },
                           });
    MedalUiContext medal;
    medal.media = upload_media_from_editor();
    medal.save_settings = save_window_settings;
    medal.show_notice = show_notice;
    medal.reset_uploads = medal_uploads_session_reset;
    medal.uploaded = medal_uploads_refresh_later;
    const medal::NetEnvironment medal_env = medal.env;
    medal_ui_init(window, settings, std::move(medal));
    *auto_upload = auto_upload_hook(window);
    upload_dialog_ui_init(window);
    overlay_ui_init(window, settings.overlay, save_window_settings);
    setup_entry::update_ui_init(window, settings);
    medal_uploads_ui_init(window, {.env = medal_env, .reset_session = {}, .now_ms = {}, .sleep = {}});
    discord_start(window, settings.discord_clips, [weak] {
        if (ui::MainWindow* target = weak.upgrade()) save_window_settings(*target);
    });
    install_clip_row_handlers(window);
    install_close_request(window, {.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                   .quit = [] { ui_exit(0); }});

    auto hotkey_warning = hotkey_ui_init(window, settings.hotkey, recording_, hooks);
    if (!hotkey_warning) return fatal(hotkey_warning.error());

    if (!QSystemTrayIcon::isSystemTrayAvailable()) std::fputs("galvony: no system tray\n", stderr);
    tray_ = Tray::create({
        .show = [weak] { invoke_on_ui_thread([weak] { show_window_continuation(weak); }); },
        .open_clips_folder = [] { open_clips_folder(); },
        .quit = [] { ui_exit(0); },
    });
    tray_slot_store(&tray_->icon());

    try {
        waiter_ = std::thread(instance_event_waiter, weak, std::ref(*guard_));
    } catch (const std::system_error& error) {
        return fatal(ErrorReport(error.what()).context("cannot start the thread that listens for other copies"));
    }

    if (!switches.tray) {
        window.show();
        style_window(window.quick_window());
        library_refresh(window);
        medal_uploads_refresh_if_visible(window);
    }
    // Held back while the window is hidden, so a start in the tray does not lose it.
    if (*hotkey_warning) show_notice(window, QString::fromStdString(**hotkey_warning), 2);
    // Up: the settings are loaded, the window and the tray made, recording runs. Only now does an
    // updated copy remove the old program, which until then stands ready to be put back.
    setup_entry::post_update_cleanup();

    int code = 0;
    {
        start_guard_.reset();
        const ExitWaitsForSaves exit_waits;
        code = QApplication::exec();
    }
    if (code != 0) return fatal(ErrorReport("the event loop ended with code " + std::to_string(code)));
    shutdown();
}

void App::shutdown() {
    recording_ui_stop(recording_);
    hotkey_ui_teardown();
    tray_.reset();
}

void App::release() {
    // What the user left on the service (a clip of a failed upload, the session of a sign-in left
    // midway, which closing leaves too) gets a moment to go; no clean-up outlives the program.
    service_cleanups().finish();
    if (waiter_.joinable()) {
        guard_->stop_listening();
        waiter_.join();
    }
    // Nothing of the hotkey may outlive the application it reads its events through.
    hotkey_ui_teardown();
    tray_.reset();
    quit_signals_.reset();
    recording_.reset();
    window_.reset();
    // The lock goes last: a new copy may start only once this one has let go of everything.
    guard_.reset();
    app_.reset();
    start_guard_.reset();
}

}  // namespace

int app_main(int argc, char** argv) {
    if (auto watched = update_watch_main(std::vector<std::string>(argv, argv + argc))) return *watched;
    // glibc raises its mmap threshold, and its trim threshold with it, after the first large frees; from then
    // on frame-sized buffers come from thread heaps whose free tops are not given back (not even by a trim),
    // and the program sits megabytes higher for minutes at a time. Setting it keeps both where they start.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Every thread that talks to the X server (the capture's own connection among them) would die on
    // a write to a display that just went, before the UI thread's exit could wait for a running save.
    // A write to a closed socket is an error like any other; children get the default back.
    ::signal(SIGPIPE, SIG_IGN);
    core::av_log_setup();
    App app(argc, argv);
    app.run();
    return app.failed() ? 1 : 0;
}

}  // namespace galvony
