// The one main of every test program, built three times: plain for the core tests; with
// OSTAVEL_TEST_GUI for the widget tests, where one QApplication serves every test and widgets
// are drawn offscreen with a fixed style; and with OSTAVEL_TEST_X11 as well for the widget
// tests that need a real X server, which gets an Xvfb of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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
    setenv("OSTAVEL_SHUTDOWN", "dry-run", 1);
#if defined(OSTAVEL_TEST_X11)
    // Declared first, so that the application is gone before its server is.
    std::optional<VirtualDisplay> display;
    if (!OnlyListing(argc, argv)) {
        display.emplace("1024x768x24", 0);
        if (!display->Started()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        setenv("DISPLAY", display->Name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
#endif
#if defined(OSTAVEL_TEST_GUI)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
