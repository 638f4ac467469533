#pragma once

// Test programs built on galvony-qt-test-main run their tests inside a Qt application on the offscreen
// platform. Work that must come before the application exists (a home of the test's own, the time
// zone, the scene graph's renderer) is named by a static BeforeQtApplication in the test's sources.
namespace galvony::testing {

class BeforeQtApplication {
public:
    explicit BeforeQtApplication(void (*setup)());
};

}  // namespace galvony::testing
