/*
 * Creates and shows the main window, then runs the event loop; when creation fails, the error goes
 * to stderr and the exit code is 1.
 */
#include <QApplication>
#include <cstdio>

#include "app_info.h"
#include "ui_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(galvony::k_product_name);

    auto window = galvony::ui_create_main_window();
    if (!window) {
        std::fprintf(stderr, "galvony: %s\n", window.error().text().c_str());
        return 1;
    }
    (*window)->show();
    return app.exec();
}
