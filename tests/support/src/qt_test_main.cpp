#include "galvony/testing/qt_test_main.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef GALVONY_TEST_QAPPLICATION
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

namespace galvony::testing {
namespace {

// Filled while statics are made, so it must exist before the first of them registers.
std::vector<void (*)()>& setups() {
    static std::vector<void (*)()> list;
    return list;
}

}  // namespace

BeforeQtApplication::BeforeQtApplication(void (*setup)()) { setups().push_back(setup); }

}  // namespace galvony::testing

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    for (auto* setup : galvony::testing::setups()) {
        setup();
    }
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
