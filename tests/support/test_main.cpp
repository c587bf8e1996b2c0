// The one main of every test program, built twice: plain for the core tests, and with
// OSTAVEL_TEST_GUI for the widget tests, where one QApplication serves every test and widgets
// are drawn offscreen with a fixed style.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(OSTAVEL_TEST_GUI)
#include <QApplication>
#include <QStyleFactory>
#endif

int main(int argc, char** argv) {
    // Nothing in a test may power the machine off, whatever path it takes.
    setenv("OSTAVEL_SHUTDOWN", "dry-run", 1);
#if defined(OSTAVEL_TEST_GUI)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
