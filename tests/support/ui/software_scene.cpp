// The UI tests run on Qt's offscreen platform with the software scene graph: no display needed,
// and the same pixels as on screen.
#include <QtQml/qqmlextensionplugin.h>

#include <QQuickWindow>

#include "galvony/testing/qt_test_main.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace {

const galvony::testing::BeforeQtApplication software_scene([] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
});

}  // namespace
