#include "ui/app/program_main.h"

#include <QApplication>
#include <cstdio>
#include <optional>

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

// The exit code when the command line is answered without running the window.
std::optional<int> Answer(const CommandLine& commandLine) {
    switch (commandLine.request) {
        case CommandLine::Request::Run:
            return std::nullopt;
        case CommandLine::Request::Help:
            std::fputs(HelpText().toLocal8Bit().constData(), stdout);
            return 0;
        case CommandLine::Request::Version:
            std::fputs(VersionText().toLocal8Bit().constData(), stdout);
            return 0;
        case CommandLine::Request::Error:
            std::fputs(UsageErrorText(commandLine.errorText).toLocal8Bit().constData(), stderr);
            return 2;
    }
    return 2;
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

    Application application(argc, argv, options);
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
