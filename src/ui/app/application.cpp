#include "ui/app/application.h"

#include <unistd.h>
#include <QDialog>
#include <QFileInfo>
#include <QTimer>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/log.h"
#include "platform/program_folder.h"
#include "ui/app/display_loss.h"
#include "ui/app/main_window.h"
#include "ui/desktop/activation_listener.h"
#include "ui/desktop/termination_signals.h"
#include "ui/desktop/ui_language.h"
#include "ui/templates/dialog_builder.h"
#include "ui/templates/dialog_templates.h"

namespace {

// Milliseconds since the process was started, from the kernel's start time of this process.
double MillisecondsSinceProcessStart() {
    std::ifstream statFile("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(statFile)),
                        std::istreambuf_iterator<char>());
    const size_t commandEnd = content.rfind(')');
    if (commandEnd == std::string::npos) {
        return -1;
    }
    std::istringstream fields(content.substr(commandEnd + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && (fields >> field); ++i) {
    }
    const double startTicks = std::strtod(field.c_str(), nullptr);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double nowSeconds =
        static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return (nowSeconds - startTicks / ticksPerSecond) * 1000.0;
}

}  // namespace

QString ApplicationNameFromPath(const QString& programPath) {
    return QFileInfo(programPath).completeBaseName();
}

Application::Application(int& argc, char** argv, RunOptions options, QString activationSocket)
    : application_(argc, argv),
      options_(std::move(options)),
      activationSocket_(std::move(activationSocket)) {
    const QString programPath = QString::fromLocal8Bit(ProgramFilePath().c_str());
    QApplication::setApplicationName(ApplicationNameFromPath(
        programPath.isEmpty() ? QString::fromLocal8Bit(argv[0]) : programPath));
    // The menu entry the desktop matches the window with (the icon of its taskbar button).
    QGuiApplication::setDesktopFileName(QStringLiteral("ostavel"));
    // Message boxes and menus speak Chinese too.
    QApplication::setFont(DialogFont(MainDialogTemplate()));
    // The window is ended by the dialog, not by the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
}

void Application::CloseForTermination() {
    // Innermost first; each reject() takes its box off the modal stack at once.
    for (int guard = 0; guard < 32; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == mainWindow) {
            break;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }
    if (mainWindow != nullptr) {
        mainWindow->done(QDialog::Rejected);
    }
}

void Application::BringToFront() {
    // Not shown yet (a message box of the start-up is up): it comes when start-up is done.
    if (mainWindow != nullptr && mainWindow->isVisible()) {
        if (mainWindow->isMinimized()) {
            mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
        }
        mainWindow->raise();
        mainWindow->activateWindow();
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != mainWindow) {
        modal->raise();
        modal->activateWindow();
    }
    Log(LogLevel::Info, "start",
        "started again in this folder: the window was brought to the front");
}

int Application::Run() {
    // From here on, not before: errors on the command line stay in one language.
    InstallUiLanguage(UiLanguageOfThisProcess());
    std::unique_ptr<ActivationListener> activation;
    if (!activationSocket_.isEmpty()) {
        activation = std::make_unique<ActivationListener>(activationSocket_, &BringToFront);
    }
    TerminationSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &TerminationSignalWatcher::TerminationRequested,
                     [](int) { CloseForTermination(); });
    MainWindow window(options_);
    QObject::connect(&window, &MainWindow::FirstShown, [&window, this] {
        if (options_.reportStartupTime) {
            Log(LogLevel::Info, "startup", "%.1f ms to the window shown",
                MillisecondsSinceProcessStart());
        }
        if (options_.quitAfterShow) {
            QTimer::singleShot(0, &window, [&window] { window.done(QDialog::Rejected); });
        }
    });
    if (window.Initialize()) {
        const DisplayLossGuard displayLoss(window);
        window.exec();
    }
    // A window closed by a termination signal before it was shown has cleaned up already;
    // one that never closed (no event loop ran) does it here.
    if (!window.Closed()) {
        window.done(QDialog::Rejected);
    }
    return 0;
}
