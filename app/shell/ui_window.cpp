#include "ui_window.h"

#include <QtQml/qqmlextensionplugin.h>

#include "ui_thread.h"

// The QML module is linked in statically; this pulls in its registration.
Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony {

Result<std::unique_ptr<ui::MainWindow>> ui_create_main_window(ui::MainWindowOptions options) {
    ui_thread_attach();
    return ui::MainWindow::create(std::move(options));
}

}  // namespace galvony
