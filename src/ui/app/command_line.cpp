/*
 * Turns an argument list into a CommandLine, merges that into RunOptions, and makes the texts for
 * help, version and usage errors. One set of options feeds both ParseCommandLine and HelpText
 * through AddOptions, so what is parsed and what is listed are the same. Values are checked while
 * parsing, and the first bad one ends it with Request::Error and a message; ApplyCommandLine then
 * copies without checking again. Nothing is printed here and no state is kept between calls: the
 * caller acts on the request it gets back.
 */
#include "ui/app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

// Names the program in the usage line, the version line and the error hint, so these texts stay
// the same whatever argv[0] holds.
constexpr char kProgramName[] = "ostavel";

const QString kDescription = QStringLiteral(
    "Ostavel, a home-watch camera: shows the picture of a USB camera, watches it for sudden\n"
    "changes, keeps and mails alarm pictures, and lets viewers watch through the relay server.");

// After the options in --help (and so in the manual page made from it).
const QString kEnvironmentAndFiles = QStringLiteral(
    "\n"
    "Environment:\n"
    "  OSTAVEL_CAMERA           as --camera\n"
    "  OSTAVEL_RELAY_HOST       as --relay-host\n"
    "  OSTAVEL_RELAY_PORT       as --relay-port\n"
    "  OSTAVEL_VIEWER_URL       as --viewer-url\n"
    "  OSTAVEL_RELAY_TLS        1: as --relay-tls\n"
    "  OSTAVEL_RELAY_FINGERPRINT\n"
    "                           as --relay-fingerprint\n"
    "  OSTAVEL_CAPTURE_SIZE     as --capture-size\n"
    "  OSTAVEL_CAPTURE_RATE     as --capture-rate\n"
    "  OSTAVEL_SHUTDOWN         dry-run: a shutdown order from the relay server prints\n"
    "                           \"shutdown requested\" instead of powering the machine off;\n"
    "                           refuse: it fails as a power-off that logind refused\n"
    "  OSTAVEL_LOG              how much is logged on the standard error stream: debug,\n"
    "                           info, warning or error; default info. debug also writes\n"
    "                           the relay link's diagnostic lines on the standard output\n"
    "  OSTAVEL_STARTUP_TIMING   1: logs the time from start to the window shown\n"
    "  OSTAVEL_QUIT_AFTER_SHOW  1: closes the window right after it was shown\n"
    "\n"
    "Files:\n"
    "  kelvaroconfigfile.ini    in the working folder: the settings and the camera\n"
    "                           number. One program runs per working folder; a second\n"
    "                           start there brings the running window to the front.\n"
    "  record/                  alarm pictures, beside the program file, or under\n"
    "                           $XDG_DATA_HOME/ostavel (default ~/.local/share/ostavel)\n"
    "                           for an installed program (in /usr/bin, /usr/local/bin)\n"
    "                           and where this user may not write the program's folder.\n");

// Each member serves twice: AddOptions registers it and isSet() or value() looks it up, so no
// option name has to be spelled a second time. A third constructor argument, the name of the
// value, makes an option take one; relayTls, help and version have none and are plain flags.
struct Options {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Displays this help.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Displays the version.")};
    QCommandLineOption camera{
        QString::fromLatin1(RunOption::kCamera),
        QStringLiteral("The camera: /dev/videoN; file:PATH (raw frames, YUY2 if PATH ends in "
                       ".yuy2, bottom-up BGR24 if it ends in .bgr; 176x144 unless PATH is "
                       "followed by @WIDTHxHEIGHT); demo (a generated scene at the capture "
                       "size); none (no camera). Default: the first V4L2 capture device."),
        QStringLiteral("source")};
    QCommandLineOption captureSize{
        QString::fromLatin1(RunOption::kCaptureSize),
        QStringLiteral("The largest picture asked of the camera, WIDTHxHEIGHT (even sides, "
                       "16 to 1920, at most 1920x1080 pixels). The preview shows it; alarm "
                       "pictures are kept at it too (in full/ beside the 176x144 ones). "
                       "176x144 runs the program on the camera's own 176x144 pictures at five "
                       "a second. Default: 640x480."),
        QStringLiteral("size")};
    QCommandLineOption captureRate{
        QString::fromLatin1(RunOption::kCaptureRate),
        QStringLiteral("Frames a second asked of the camera, 1 to 30; motion is watched on five "
                       "of them. Default: 15, or 5 with --capture-size 176x144."),
        QStringLiteral("rate")};
    QCommandLineOption relayHost{
        QString::fromLatin1(RunOption::kRelayHost),
        QStringLiteral("Host name of the relay server. Default: localhost."),
        QStringLiteral("host")};
    QCommandLineOption relayPort{
        QString::fromLatin1(RunOption::kRelayPort),
        QStringLiteral("Port of the relay server. Default: 18001, with --relay-tls 18443."),
        QStringLiteral("port")};
    QCommandLineOption relayTls{
        QString::fromLatin1(RunOption::kRelayTls),
        QStringLiteral("Speak to the relay inside TLS; its certificate must be trusted by the "
                       "system and name the relay host. Nothing is sent to a relay that fails "
                       "the check.")};
    QCommandLineOption relayFingerprint{
        QString::fromLatin1(RunOption::kRelayFingerprint),
        QStringLiteral("With TLS, trust exactly the relay certificate whose SHA-256 is this "
                       "(64 hex digits, colons optional), for a relay with a self-signed "
                       "certificate. Implies --relay-tls."),
        QStringLiteral("sha256")};
    QCommandLineOption viewerUrl{
        QString::fromLatin1(RunOption::kViewerUrl),
        QStringLiteral("Address of the relay's phone page (its web viewer), shown in the window "
                       "and the base of its help page. Default: http://<relay host>:8080/."),
        QStringLiteral("url")};
};

// Has to run before parse() or helpText() is called on the parser. Help and version are added as
// ordinary options, not through Qt's addHelpOption() and addVersionOption(), so the caller decides
// what happens when they are given.
void AddOptions(QCommandLineParser& parser, const Options& options) {
    parser.setApplicationDescription(kDescription);
    // Qt's own options are single-dash words (-platform, -display): read them as one name.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The help text lists the options in this order, not in the order of the struct. A new option
    // needs an entry here as well as a member in Options: isSet() on an option the parser was not
    // given only warns and returns false.
    parser.addOptions({options.help, options.version, options.camera, options.relayHost,
                       options.relayPort, options.viewerUrl, options.relayTls,
                       options.relayFingerprint, options.captureSize, options.captureRate});
}

}  // namespace

// The order of the checks decides which answer wins: a parse failure, then help, version, stray
// arguments, and last the values one by one. With "--help --relay-port 0" the answer is Help and
// the port is never looked at. After an error the fields read before it stay filled, so the caller
// must look at request before using anything else.
CommandLine ParseCommandLine(const QStringList& arguments, CommandLineCheck check) {
    const Options options;
    QCommandLineParser parser;
    AddOptions(parser, options);
    CommandLine result;
    // parse() reports a failure by its return value, where process() would print a message and end
    // the program itself.
    const bool parsed = parser.parse(arguments);
    const bool hasUnknownOptions = !parser.unknownOptionNames().isEmpty();
    // An unknown option also makes parse() return false, and before QApplication exists that is no
    // error. With "-platform offscreen" the name platform is unknown and offscreen becomes a
    // positional argument; both lead to leftForQt below. A failure with no unknown option in the
    // line, such as a missing value, is an error in either mode.
    if (!parsed && !(check == CommandLineCheck::LeaveUnknownToQt && hasUnknownOptions)) {
        result.request = CommandLine::Request::Error;
        result.errorText = parser.errorText();
        return result;
    }
    // Asked for help or the version, the rest of the line does not matter.
    if (parser.isSet(options.help)) {
        result.request = CommandLine::Request::Help;
        return result;
    }
    if (parser.isSet(options.version)) {
        result.request = CommandLine::Request::Version;
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) {
        if (check == CommandLineCheck::Strict) {
            result.request = CommandLine::Request::Error;
            result.errorText = QStringLiteral("Unexpected argument '%1'.").arg(positional.first());
            return result;
        }
        result.leftForQt = true;
    }
    // In Strict mode this stays false, since a failed parse and a positional argument have both
    // returned by now.
    result.leftForQt = result.leftForQt || !parsed;
    // The source is taken as typed, with no check here. For an option given more than once value()
    // returns the last one, so "--camera none --camera demo" gives demo; the same holds for the
    // other options with a value.
    if (parser.isSet(options.camera)) {
        result.camera = parser.value(options.camera).toStdString();
    }
    if (parser.isSet(options.relayHost)) {
        const QString host = parser.value(options.relayHost);
        // "--relay-host=" parses without complaint and gives an empty value, so the empty name has
        // to be caught here.
        if (host.isEmpty()) {
            result.request = CommandLine::Request::Error;
            result.errorText = QStringLiteral("--relay-host needs a host name.");
            return result;
        }
        result.relayHost = host.toStdString();
    }
    if (parser.isSet(options.relayPort)) {
        const QString port = parser.value(options.relayPort);
        // The optional goes straight into the result, so it is empty both when no port was given
        // and when the text was refused; the test below turns the second case into an error.
        // Capture size and rate are handled in the same way.
        result.relayPort = ParsePortNumber(port.toStdString());
        if (!result.relayPort) {
            result.request = CommandLine::Request::Error;
            result.errorText =
                QStringLiteral("--relay-port needs a number from 1 to 65535, not '%1'.").arg(port);
            return result;
        }
    }
    if (parser.isSet(options.viewerUrl)) {
        const QString url = parser.value(options.viewerUrl);
        if (!IsWebAddress(url.toStdString())) {
            result.request = CommandLine::Request::Error;
            result.errorText =
                QStringLiteral("--viewer-url needs an http:// or https:// address, not '%1'.")
                    .arg(url);
            return result;
        }
        result.viewerUrl = url.toStdString();
    }
    result.relayTls = parser.isSet(options.relayTls);
    if (parser.isSet(options.relayFingerprint)) {
        const QString fingerprint = parser.value(options.relayFingerprint);
        // The parsed form serves only as a check. The text itself is passed on as typed, with any
        // colons the user put in.
        if (!ParseCertificateFingerprint(fingerprint.toStdString())) {
            result.request = CommandLine::Request::Error;
            result.errorText = QStringLiteral(
                                   "--relay-fingerprint needs the SHA-256 of the relay's "
                                   "certificate in hex (64 digits), not '%1'.")
                                   .arg(fingerprint);
            return result;
        }
        result.relayFingerprint = fingerprint.toStdString();
    }
    if (parser.isSet(options.captureSize)) {
        const QString size = parser.value(options.captureSize);
        result.captureSize = ParseCaptureSize(size.toStdString());
        if (!result.captureSize) {
            result.request = CommandLine::Request::Error;
            result.errorText = QStringLiteral(
                                   "--capture-size needs WIDTHxHEIGHT with even sides from 16 to "
                                   "1920 and at most 1920x1080 pixels, not '%1'.")
                                   .arg(size);
            return result;
        }
    }
    if (parser.isSet(options.captureRate)) {
        const QString rate = parser.value(options.captureRate);
        result.captureRate = ParseCaptureRate(rate.toStdString());
        if (!result.captureRate) {
            result.request = CommandLine::Request::Error;
            result.errorText =
                QStringLiteral("--capture-rate needs a number from 1 to 30, not '%1'.").arg(rate);
            return result;
        }
    }
    return result;
}

// An empty optional leaves the option as it was, so the environment has to be read into options
// before this runs, or it would overwrite the command line. Meant for a result whose request is
// Run: after an error, part of the fields may be filled and the rest not.
void ApplyCommandLine(const CommandLine& commandLine, RunOptions& options) {
    if (commandLine.camera) {
        options.camera = *commandLine.camera;
    }
    if (commandLine.relayHost) {
        options.relayHost = *commandLine.relayHost;
    }
    if (commandLine.relayPort) {
        options.relayPort = *commandLine.relayPort;
        // The number alone can't show whether somebody chose it, because the default port depends
        // on TLS: 18001 without it and 18443 with it, as the help text says.
        options.relayPortSet = true;
    }
    // Joined with "or" because the flag has no opposite. If the environment switched TLS on and
    // the flag is absent, true || false keeps it on; the command line can add TLS but can't take
    // it away.
    options.relayTls = options.relayTls || commandLine.relayTls;
    if (commandLine.relayFingerprint) {
        options.relayFingerprint = *commandLine.relayFingerprint;
    }
    if (commandLine.viewerUrl) {
        options.viewerUrl = *commandLine.viewerUrl;
    }
    if (commandLine.captureSize) {
        options.captureWidth = commandLine.captureSize->width;
        options.captureHeight = commandLine.captureSize->height;
    }
    if (commandLine.captureRate) {
        options.captureRate = *commandLine.captureRate;
    }
}

// Builds its own options and parser, so it works without an earlier ParseCommandLine. The parser
// supplies the description and the option list; the environment and file sections are plain text
// added at the end.
QString HelpText() {
    const Options options;
    QCommandLineParser parser;
    AddOptions(parser, options);
    // The text begins with the parser's usage line. Replacing everything from position 0 up to the
    // first line break changes just that line and keeps the break itself.
    QString text = parser.helpText();
    // The parser names the program by argv[0], or by a placeholder before QApplication.
    text.replace(0, text.indexOf(QLatin1Char('\n')),
                 QStringLiteral("Usage: %1 [options]").arg(QString::fromLatin1(kProgramName)));
    return text + kEnvironmentAndFiles;
}

// OSTAVEL_VERSION has to expand to a string literal, because QStringLiteral builds its data at
// compile time; a number or a variable would not compile. The text ends with a line break of its
// own.
QString VersionText() {
    return QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kProgramName),
                                         QStringLiteral(OSTAVEL_VERSION));
}

// Both values go in by a single arg() call, which does not look for place markers in the text it
// inserts: an error that quotes a user's "%1" is shown as typed. The marker %1 occurs twice and
// both are filled, so the second line reads "Try 'ostavel --help' for more information."
QString UsageErrorText(const QString& error) {
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
        .arg(QString::fromLatin1(kProgramName), error);
}
