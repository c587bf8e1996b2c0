// The program's command line: --help, --version and the run-time options that may also come
// from the environment. Read before any QApplication exists, so that --help and --version
// need no display.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "platform/run_options.h"

struct CommandLine {
    enum class Request { Run, Help, Version, Error };
    Request request = Request::Run;
    QString errorText;  // Request::Error: what was wrong, for the standard error stream
    // Options the program does not know, or positional arguments, were seen but left to
    // QApplication, which takes its own (-platform, -display, ...) out of the list.
    bool leftForQt = false;
    std::optional<std::string> camera;
    std::optional<std::string> relayHost;
    std::optional<int> relayPort;
    std::optional<std::string> viewerUrl;
    bool relayTls = false;
    std::optional<std::string> relayFingerprint;
    std::optional<CaptureSize> captureSize;
    std::optional<int> captureRate;
};

enum class CommandLineCheck {
    // Before QApplication: unknown options and arguments may still be Qt's own.
    LeaveUnknownToQt,
    // After QApplication has taken its own: anything unknown is an error.
    Strict,
};

// arguments[0] is the program.
CommandLine ParseCommandLine(const QStringList& arguments, CommandLineCheck check);

// Options given on the command line win over the environment's.
void ApplyCommandLine(const CommandLine& commandLine, RunOptions& options);

// The texts --help and --version print, and the hint after an error.
QString HelpText();
QString VersionText();
QString UsageErrorText(const QString& error);
