/*
 * Connects the window with recording, the hotkey and clip saving. recording_ui_start makes the
 * shared recording handle, and the settings handler and the hotkey's press handler keep copies of
 * it. Results travel the other way: they are posted through a WeakWindow to the UI thread, where
 * the hooks show them if the window still exists. Settings are read afresh from the window for
 * each write, with the hotkey taken from the hotkey state instead.
 */
#include "recording_ui.h"

#include <QGuiApplication>

#include "hotkey_state.h"
#include "ui_notice.h"
#include "ui_thread.h"

namespace galvony {

namespace {

HotkeyView hotkey_view(ui::MainWindow& window) {
    // The view lives for one call on the UI thread; the window outlives it.
    HotkeyView view;
    view.set_available = [&window](bool value) { window.props().set_hotkey_available(value); };
    view.set_text = [&window](const std::string& text) {
        window.props().set_hotkey_text(QString::fromStdString(text));
    };
    view.set_picking = [&window](bool value) { window.props().set_hotkey_picking(value); };
    view.show_error = [&window](const std::string& text) { ui_notice_now(window, QString::fromStdString(text), 2); };
    view.hide_notice = [&window] { window.props().set_notice_visible(false); };
    // This writes the whole settings file, and settings_from_window asks hotkey_configured() for
    // the hotkey, so a newly picked one must already be the configured one when this is called.
    view.save_settings = [&window] { return save_settings(settings_from_window(window)); };
    return view;
}

// The flow outlives this call and its callbacks can run on a save thread, so they hold copies of
// the hooks and a weak window, and touch the window only inside the posted function.
SaveFlow save_flow(const WeakWindow& weak, const RecordingUiHooks& hooks) {
    SaveFlow flow;
    flow.hooks = hooks.save;
    flow.no_game_detected = [weak, hooks] {
        invoke_on_ui_thread(weak, [hooks](ui::MainWindow& window) {
            if (hooks.show_notice) hooks.show_notice(window, QStringLiteral("No game detected"), 1);
        });
    };
    flow.clip_saved = [weak, hooks](const Result<std::filesystem::path>& result) {
        invoke_on_ui_thread(weak, [hooks, result](ui::MainWindow& window) { ui_clip_saved(window, result, hooks); });
    };
    return flow;
}

}  // namespace

Settings settings_from_window(ui::MainWindow& window) {
    auto& props = window.props();
    SettingsUiValues values;
    values.capture_game = props.capture_game();
    values.pause_when_not_gaming = props.pause_when_not_gaming();
    // The window's text can show the fallback F8; saving that would overwrite the user's own
    // choice in the file.
    values.configured_hotkey = hotkey_configured();
    values.resolution_index = props.resolution_index();
    values.fps_index = props.fps_index();
    values.clip_length_index = props.clip_length_index();
    values.discord_add_clips = window.discord().add_clips();
    values.overlay = Placement{window.overlay().x(), window.overlay().y(), window.overlay().scale()};
    values.medal_auto_upload = window.medal().auto_upload();
    values.check_on_launch = window.update().check_on_launch();
    values.clip_sound = props.clip_sound();
    return settings_from_ui(values);
}

void ui_clip_saved(ui::MainWindow& window, const Result<std::filesystem::path>& result, const RecordingUiHooks& hooks) {
    if (!result) {
        if (hooks.show_notice) {
            hooks.show_notice(
                window, QStringLiteral("Could not save clip: ") + QString::fromStdString(result.error().text()), 2);
        }
        // Failures leave before the visibility check below, so a failed save is still handed to
        // show_notice while the window is hidden.
        return;
    }
    // A hidden window learns of new clips when it is next shown.
    if (!window.is_shown()) return;
    if (hooks.show_notice) hooks.show_notice(window, QStringLiteral("Clip saved"), 0);
    if (hooks.refresh_library) hooks.refresh_library(window);
}

Result<SharedRecording> recording_ui_start(ui::MainWindow& window, const Settings& settings,
                                           const RecordingUiHooks& hooks) {
    const WeakWindow weak(window);
    // Copied because the status callback outlives this call, while `hooks` is only a reference.
    auto show = hooks.show_status;
    // Runs on the lifecycle thread: it only posts.
    auto on_status = [weak, show](const RecordingStatus& status) {
        invoke_on_ui_thread(weak, [show, status](ui::MainWindow& target) {
            if (show) show(target, status);
        });
    };
    auto control = recording_start(settings, std::move(on_status));
    if (!control) return control.error();
    // From here on ownership is shared: the control lives until the last handler or caller holding
    // a copy lets go.
    return SharedRecording(std::move(*control));
}

void install_apply_settings(ui::MainWindow& window, SharedRecording recording) {
    const WeakWindow weak(window);
    // The window stores this handler, so it looks the window up weakly on each call and does
    // nothing once the window is gone.
    window.props().callbacks.apply_settings.install([weak, recording = std::move(recording)] {
        ui::MainWindow* target = weak.upgrade();
        if (!target) return;
        Settings settings = settings_from_window(*target);
        if (auto saved = save_settings(settings); !saved) {
            ui_notice_now(
                *target, QStringLiteral("Could not save settings: ") + QString::fromStdString(saved.error().text()), 2);
        }
        // Comes last because it moves the settings away, and runs after a failed write too, so the
        // change still takes effect in this session.
        if (recording) recording->send(RecordingOptions::apply(std::move(settings)));
    });
}

Result<std::optional<std::string>> hotkey_ui_init(ui::MainWindow& window, const Hotkey& configured,
                                                  SharedRecording recording, const RecordingUiHooks& hooks) {
    const WeakWindow weak(window);
    SaveFlow flow = save_flow(weak, hooks);
    auto on_press = [recording, flow = std::move(flow)] {
        if (recording) save_clip_trigger(*recording, flow);
    };
    auto notice = hotkey_init(hotkey_view(window), configured, std::move(on_press));
    // On an error none of the picker handlers below are installed; a mere warning travels inside
    // the successful result and setup goes on.
    if (!notice) return notice.error();

    auto& callbacks = window.props().callbacks;
    callbacks.suspend_hotkey.install([] { hotkey_suspend(); });
    callbacks.apply_hotkey.install([weak] {
        if (ui::MainWindow* target = weak.upgrade()) hotkey_ui_restore(*target);
    });
    callbacks.hotkey_captured.install([weak](const QString& key_text, bool ctrl, bool alt, bool shift, bool win) {
        ui::MainWindow* target = weak.upgrade();
        if (!target) return;
        // The picker's key event is being handled right now, so the application's modifiers are
        // that event's: they say whether the key came from the keypad.
        const bool keypad = QGuiApplication::keyboardModifiers().testFlag(Qt::KeypadModifier);
        hotkey_captured(hotkey_view(*target), key_text.toStdU16String(), ctrl, alt, shift, win, keypad);
    });
    return *notice;
}

void hotkey_ui_restore(ui::MainWindow& window) { hotkey_restore(hotkey_view(window)); }

// The save lock is process-wide and not part of the handle, so the wait runs even when `recording`
// is null. Stopping comes first, as wait_for_exit expects.
void recording_ui_stop(const SharedRecording& recording) {
    if (recording) recording_stop(*recording);
    save_lock_wait_for_exit(std::chrono::seconds(30));
}

void hotkey_ui_teardown() { hotkey_teardown(); }

}  // namespace galvony
