#include "ui/app/program_main.h"

#include <QApplication>
#include <QStandardPaths>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/run_options.h"
#include "ui/app/application.h"
#include "ui/app/command_line.h"

namespace {

QStringList ArgumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// True when the whole text went out.
bool Put(const QString& text, std::FILE* stream) {
    return std::fputs(text.toLocal8Bit().constData(), stream) != EOF && std::fflush(stream) == 0;
}

// The exit code when the command line is answered without running the window: an answer
// that could not be written (a closed or full output) is no success.
std::optional<int> Answer(const CommandLine& commandLine) {
    switch (commandLine.request) {
        case CommandLine::Request::Run:
            return std::nullopt;
        case CommandLine::Request::Help:
            return Put(HelpText(), stdout) ? 0 : 1;
        case CommandLine::Request::Version:
            return Put(VersionText(), stdout) ? 0 : 1;
        case CommandLine::Request::Error:
            Put(UsageErrorText(commandLine.errorText), stderr);
            return 2;
    }
    return 2;
}

// Long enough for a program that is still starting (its socket comes with its window).
constexpr int kActivationWaitMs = 5000;

// The files of the one-program-per-folder rule, in this user's runtime folder.
struct InstanceFiles {
    std::string folder;  // the working folder, where the configuration file lives
    std::string lock;
    std::string socket;
};

std::optional<InstanceFiles> InstanceFilesOfThisRun() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (error || runtime.isEmpty()) {
        return std::nullopt;
    }
    const std::string base = runtime.toStdString() + "/" + InstanceName(folder.string());
    return InstanceFiles{folder.string(), base + ".lock", base + ".socket"};
}

// A later start in the folder: the running program is asked for its window, this one ends.
int HandOverToTheRunningProgram(const InstanceFiles& files, pid_t holder) {
    const std::string process = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
    // Nothing else is left to tell the user when standard error cannot be written.
    if (RequestActivation(files.socket, kActivationWaitMs)) {
        (void)std::fprintf(stderr,
                           "ostavel: Ostavel already runs in %s%s; its window was brought to the "
                           "front.\n",
                           files.folder.c_str(), process.c_str());
        return 0;
    }
    (void)std::fprintf(stderr,
                       "ostavel: Ostavel already runs in %s%s but does not answer; not started.\n",
                       files.folder.c_str(), process.c_str());
    return 1;
}

}  // namespace

int ProgramMain(int& argc, char** argv) {
    const CommandLine commandLine =
        ParseCommandLine(ArgumentsOf(argc, argv), CommandLineCheck::LeaveUnknownToQt);
    if (const std::optional<int> exitCode = Answer(commandLine)) {
        return *exitCode;
    }
    RunOptions options = ReadRunOptions();
    ApplyCommandLine(commandLine, options);
    SetLogThreshold(options.logThreshold);

    // One program per working folder: two would fight over the camera and the configuration.
    const std::optional<InstanceFiles> files = InstanceFilesOfThisRun();
    std::optional<InstanceLock> lock;
    if (files) {
        lock.emplace(files->lock);
        if (lock->CurrentState() == InstanceLock::State::HeldByAnother) {
            return HandOverToTheRunningProgram(*files, lock->Holder());
        }
        if (lock->CurrentState() == InstanceLock::State::Unavailable) {
            Log(LogLevel::Warning, "start", "no lock for this folder (%s): starting all the same",
                lock->Error().c_str());
        }
    }
    const bool holdsLock = lock && lock->CurrentState() == InstanceLock::State::Held;

    Application application(argc, argv, options,
                            holdsLock ? QString::fromStdString(files->socket) : QString());
    if (commandLine.leftForQt) {
        // QApplication has taken its own options out; what is left must be the program's.
        const CommandLine rest =
            ParseCommandLine(QCoreApplication::arguments(), CommandLineCheck::Strict);
        if (const std::optional<int> exitCode = Answer(rest)) {
            return *exitCode;
        }
    }
    return application.Run();
}
