/*
 * Builds the setup window on a QML engine of its own. The order matters: process preparation,
 * engine, state and colour scheme come before the QML is loaded, and the finished root is then
 * handed to the SetupWindow that owns it.
 */
#include "setup_window.h"

#include <QIcon>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "per_engine.h"
#include "ui_globals.h"
#include "window_process.h"

namespace galvony::ui {

SetupWindowState::SetupWindowState(QObject* parent) : UiStateObject(parent) { watch_installs(install_callback); }

SetupWindowState* SetupWindowState::create(QQmlEngine* qml, QJSEngine*) { return per_engine<SetupWindowState>(qml); }

Result<std::unique_ptr<SetupWindow>> SetupWindow::create() {
    prepare_window_process();

    std::unique_ptr<SetupWindow> window(new SetupWindow());
    window->engine_ = std::make_unique<QQmlEngine>();
    window->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    window->props_ = per_engine<SetupWindowState>(window->engine_.get());
    // Fixed to dark before loading, so the QML starts with it instead of the platform's scheme.
    UiGlobals::of(window->engine_.get()).scheme->set_color_scheme(1);

    QQmlComponent component(window->engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Galvony/Ui/SetupWindow.qml")));
    // Declared after window, so on an early return the root and component are destroyed before
    // their engine.
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        return ErrorReport(component.errorString().trimmed().toStdString())
            .context("could not create the setup window");
    }
    auto* quick = qobject_cast<QQuickWindow*>(root.get());
    if (!quick) return ErrorReport("the setup window's root is not a window");
    window->root_ = std::move(root);
    window->window_ = quick;
    SetupWindowState* props = window->props_;
    // Lets a logo set later through props() reach the window icon.
    connect(props, &SetupWindowState::logo_changed, window.get(),
            [quick, props] { quick->setIcon(QIcon(QPixmap::fromImage(props->logo()))); });
    return window;
}

// Destroys the QML objects while the engine and state they use still exist.
SetupWindow::~SetupWindow() { root_.reset(); }

}  // namespace galvony::ui
