#include "setup_window_ui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QQuickWindow>
#include <cstdio>

#include "app_info.h"
#include "galvony/platform/thread_name.h"
#include "icon.h"
#include "ui_thread.h"
#include "ui_window.h"

namespace galvony {
namespace {

using WeakSetupWindow = WeakHandle<ui::SetupWindow>;

// The QML module registers itself from the main window's translation unit; naming a function of it
// keeps that unit, and so the registration, in every program that shows the setup window.
[[maybe_unused]] const auto k_qml_module = &ui_create_main_window;

constexpr std::uint32_t k_logo_size = 128;

QImage logo_image() {
    std::vector<std::uint8_t> rgba = app_icon_rgba(k_logo_size);
    const QImage view(rgba.data(), static_cast<int>(k_logo_size), static_cast<int>(k_logo_size),
                      static_cast<qsizetype>(k_logo_size) * 4, QImage::Format_RGBA8888);
    return view.copy();  // the byte buffer goes with this function
}

// A close while the installer runs would end setup mode with the installer cut off at any step, the
// new program half written: until the installer reports, the window stays, as its controls stay off,
// and then shows how it ended.
class StayWhileInstalling final : public QObject {
public:
    StayWhileInstalling(ui::SetupWindowState& props, QObject* parent) : QObject(parent), props_(&props) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && props_ && props_->installing()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<ui::SetupWindowState> props_;
};

void install_clicked(ui::SetupWindow& window, const SetupEnvironment& env, const SetupUiHooks& hooks) {
    ui::SetupWindowState& props = window.props();
    props.set_installing(true);
    props.set_status(QString());
    const bool start_at_login = props.start_with_windows();
    const WeakSetupWindow weak(window);
    auto started = start_detached_thread({}, [env, hooks, weak, start_at_login] {
        auto result = install_run(start_at_login, env);
        invoke_on_ui_thread(weak, [result = std::move(result), hooks](ui::SetupWindow& target) {
            ui_install_result(target, result, hooks);
        });
    });
    if (!started) {
        ui_install_result(window, ErrorReport(started.error().message()).context("cannot start the installer"), hooks);
    }
}

}  // namespace

Result<std::unique_ptr<ui::SetupWindow>> setup_window_create(const SetupEnvironment& env, SetupUiHooks hooks) {
    ui_thread_attach();
    auto created = ui::SetupWindow::create();
    if (!created) return std::move(created.error());
    std::unique_ptr<ui::SetupWindow> window = std::move(*created);
    window->props().set_logo(logo_image());
    window->props().set_version(QString::fromUtf8(app_version()));
    QQuickWindow& quick = window->quick_window();
    quick.installEventFilter(new StayWhileInstalling(window->props(), &quick));
    const WeakSetupWindow weak(*window);
    window->props().install_callback.install(
        weak_ui_handler(weak, [env, hooks](ui::SetupWindow& target) { install_clicked(target, env, hooks); }));
    return window;
}

Result<void> setup_run(const SetupEnvironment& env, SetupUiHooks hooks) {
    auto created = setup_window_create(env, hooks);
    if (!created) return std::move(created.error());
    std::unique_ptr<ui::SetupWindow> window = std::move(*created);
    QQuickWindow& quick = window->quick_window();
    quick.show();
    if (!quick.isVisible()) return ErrorReport("the setup window could not be shown");
    if (hooks.style) hooks.style(quick);

    // Cut off, the installer would leave half a program in the install folder: an end asked for
    // while it runs waits for its report.
    ui::SetupWindowState& props = window->props();
    const auto end = [&quick, quit = hooks.quit] {
        quick.hide();
        if (quit) {
            quit();
        } else {
            ui_quit();
        }
    };
    auto ending = std::make_shared<bool>(false);
    // Queued: the report sets the status after the flag.
    QObject::connect(
        &props, &ui::SetupWindowState::installing_changed, &props,
        [&props, ending, end] {
            if (!*ending || props.installing()) return;
            std::fprintf(stderr, "galvony: %s\n", props.status().toStdString().c_str());
            end();
        },
        Qt::QueuedConnection);
    std::shared_ptr<void> listening;
    if (hooks.end_requests) {
        listening = hooks.end_requests([&props, ending, end] {
            if (props.installing()) {
                *ending = true;
            } else {
                end();
            }
        });
    }

    const int code = QCoreApplication::exec();
    listening.reset();
    quick.hide();
    if (code != 0) return ErrorReport("the event loop ended with code " + std::to_string(code));
    return {};
}

void ui_install_result(ui::SetupWindow& window, const Result<pid_t>& result, const SetupUiHooks& hooks) {
    if (!result) {
        window.props().set_installing(false);
        window.props().set_status(QString::fromStdString(result.error().text()));
        return;
    }
    // The installed copy runs on by itself; nothing waits for it.
    window.quick_window().hide();
    if (hooks.quit) {
        hooks.quit();
    } else {
        ui_quit();
    }
}

}  // namespace galvony
