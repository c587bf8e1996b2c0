// The one main of every test program, built three times: plain for the core tests; with
// OSTAVEL_TEST_GUI for the widget tests, where one QApplication serves every test and widgets
// are drawn offscreen with a fixed style; and with OSTAVEL_TEST_X11 as well for the widget
// tests that need a real X server, which gets an Xvfb of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/environment.h"

#if defined(OSTAVEL_TEST_GUI)
#include <QApplication>
#include <QStyleFactory>
#endif

#if defined(OSTAVEL_TEST_X11)
#include <cstdio>
#include <optional>

#include "support/virtual_display.h"

namespace {

bool OnlyListing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // Nothing in a test may power the machine off, whatever path it takes.
    SetEnvironment("OSTAVEL_SHUTDOWN", "dry-run");
#if defined(OSTAVEL_TEST_X11)
    // Declared first, so that the application is gone before its server is.
    std::optional<VirtualDisplay> display;
    if (!OnlyListing(argc, argv)) {
        display.emplace("1024x768x24", 0);
        if (!display->Started()) {
            (void)std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        SetEnvironment("DISPLAY", display->Name());
        SetEnvironment("QT_QPA_PLATFORM", "xcb");
    } else {
        SetEnvironment("QT_QPA_PLATFORM", "offscreen");
    }
#endif
#if defined(OSTAVEL_TEST_GUI)
    if (!EnvironmentValue("QT_QPA_PLATFORM")) {
        SetEnvironment("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
