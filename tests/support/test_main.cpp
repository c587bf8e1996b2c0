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
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Xvfb on a free display number, ended when the program ends.
class TestDisplay {
  public:
    TestDisplay() {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string fdText = std::to_string(fds[1]);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The number ends with a newline; Xvfb dies when the pipe closes before it.
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number_ += c;
        }
        close(fds[0]);
    }
    ~TestDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool started() const { return !number_.empty(); }
    std::string name() const { return ":" + number_; }

  private:
    pid_t pid_ = -1;
    std::string number_;
};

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
    std::optional<TestDisplay> display;
    if (!OnlyListing(argc, argv)) {
        display.emplace();
        if (!display->started()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        setenv("DISPLAY", display->name().c_str(), 1);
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
