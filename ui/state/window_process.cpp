#include "window_process.h"

#include <QFont>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "click_guard.h"
#include "text_accessible.h"

namespace galvony::ui {

void prepare_window_process() {
    // Same pixels for users and tests; nothing relies on shaders.
    if (QQuickWindow::sceneGraphBackend() != QLatin1String("software")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // "Segoe UI" is not on Linux desktops; Inter looks closest, then whatever sans the system has.
    QFont::insertSubstitutions(QStringLiteral("Segoe UI"), {QStringLiteral("Inter"), QStringLiteral("sans-serif")});
    install_text_accessibility();
    ClickGuard::install();
}

}  // namespace galvony::ui
