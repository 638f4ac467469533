/*
 * Constructs the global state objects and hands out one set per engine. Each create() and
 * UiGlobals::of() go through per_engine, so QML and C++ get the same instances in whichever order
 * they ask. Constructors of objects with callbacks register them with watch_installs, which lets
 * bindings notice a newly installed handler. The colour scheme logic is here too, falling back to
 * the application palette when no scheme is fixed.
 */
#include "ui_globals.h"

#include <QGuiApplication>
#include <QPalette>

#include "per_engine.h"

namespace galvony::ui {

DiscordState::DiscordState(QObject* parent) : UiStateObject(parent) {
    auto& c = callbacks;
    watch_installs(c.save_settings, c.connect, c.disconnect, c.refresh_status);
}
DiscordState* DiscordState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<DiscordState>(qml); }

MedalState::MedalState(QObject* parent) : UiStateObject(parent) {
    auto& c = callbacks;
    watch_installs(c.save_settings, c.cancel_sign_in, c.cancel_upload, c.copy_link, c.delete_upload,
                   c.load_more_uploads, c.open_uploaded_clip, c.open_medal_site, c.open_upload_dialog, c.open_link,
                   c.load_uploads, c.search_games, c.start_sign_in, c.sign_in, c.sign_in_with_provider, c.sign_out,
                   c.start_upload, c.reset_uploads, c.refresh_uploads, c.sign_in_with_passkey, c.verify_code);
}
MedalState* MedalState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<MedalState>(qml); }

OverlayState::OverlayState(QObject* parent) : UiStateObject(parent) {
    auto& c = callbacks;
    watch_installs(c.save_settings, c.update_preview, c.reset_preview);
}
OverlayState* OverlayState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<OverlayState>(qml); }

UpdateState::UpdateState(QObject* parent) : UiStateObject(parent) {
    auto& c = callbacks;
    watch_installs(c.check_for_updates, c.save_settings, c.dismiss, c.install_update, c.set_start_with_windows);
}
UpdateState* UpdateState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<UpdateState>(qml); }

// Starts from the platform's scheme; a window that wants a fixed one sets it afterwards.
SchemeState::SchemeState(QObject* parent) : UiStateObject(parent), color_scheme_(platform_scheme()) {}
SchemeState* SchemeState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<SchemeState>(qml); }

void SchemeState::set_color_scheme(int scheme) {
    if (scheme == color_scheme_) return;
    // Taken before the assignment, since dark() depends on color_scheme_. Going from 1 to 2 emits
    // both signals; going from 0 to 1 on a dark platform emits only color_scheme_changed.
    const bool was_dark = dark();
    color_scheme_ = scheme;
    emit color_scheme_changed();
    if (dark() != was_dark) emit dark_changed();
}

// With scheme 0 the palette is read again on each call.
bool SchemeState::dark() const { return color_scheme_ == 1 || (color_scheme_ == 0 && platform_scheme() == 1); }

int SchemeState::platform_scheme() {
    // This Qt has no colour-scheme query; the palette's window colour is what the platform theme set.
    if (!qGuiApp) return 0;
    // Lightness runs from 0 to 255, so 127 gives 1 (dark) and 128 gives 2 (light).
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? 1 : 2;
}

UiGlobals UiGlobals::of(QQmlEngine* engine) {
    return UiGlobals{per_engine<DiscordState>(engine), per_engine<MedalState>(engine), per_engine<OverlayState>(engine),
                     per_engine<UpdateState>(engine), per_engine<SchemeState>(engine)};
}

}  // namespace galvony::ui
