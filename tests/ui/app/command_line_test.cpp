// The command line as a user types it: what is asked for, what the options set, what is
// refused, and which of two sources wins.
#include "ui/app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds the arguments in the shape of argv: the program name at index 0, then one entry per word.
// A word with a space, such as "--camera=file:/tmp/a b.yuy2", stays a single argument because
// nothing is split here. Code that indexes the result has to skip the program name, so the first
// option is at [1].
QStringList Line(std::initializer_list<const char*> words) {
    QStringList arguments{QStringLiteral("ostavel")};
    for (const char* word : words) {
        arguments << QString::fromUtf8(word);
    }
    return arguments;
}

TEST(CommandLine, RequestsAndValues) {
    using Request = CommandLine::Request;
    // One line and what it must parse to. An empty optional means the option was not given, which
    // differs from a given but empty value: "--camera=" expects "" and not {}. In rows that expect
    // Request::Error the optionals and leftForQt are placeholders, since the loop does not compare
    // them.
    struct Case {
        QStringList arguments;
        CommandLineCheck check;
        Request request;
        std::optional<std::string> camera;
        std::optional<std::string> relayHost;
        std::optional<int> relayPort;
        bool leftForQt;
    };
    // The two checks differ on arguments the program does not know: Strict makes them an error,
    // while LeaveUnknownToQt lets them pass and reports so in leftForQt. A bad value for a known
    // option is an error under both, as "--relay-port 65536" shows with the lenient check.
    const auto strict = CommandLineCheck::Strict;
    const auto lenient = CommandLineCheck::LeaveUnknownToQt;
    const std::vector<Case> cases = {
        {Line({}), strict, Request::Run, {}, {}, {}, false},
        {Line({"--help"}), strict, Request::Help, {}, {}, {}, false},
        {Line({"-h"}), strict, Request::Help, {}, {}, {}, false},
        {Line({"--version"}), strict, Request::Version, {}, {}, {}, false},
        {Line({"-v"}), strict, Request::Version, {}, {}, {}, false},
        // Help wins over everything else on the line, also over what Qt may still take.
        {Line({"-platform", "xcb", "--camera", "demo", "--help"}),
         lenient,
         Request::Help,
         {},
         {},
         {},
         false},
        {Line({"--camera", "demo", "--relay-host", "relay.example", "--relay-port", "19000"}),
         strict, Request::Run, "demo", "relay.example", 19000, false},
        {Line({"--camera=file:/tmp/a b.yuy2", "--relay-port=1"}),
         strict,
         Request::Run,
         "file:/tmp/a b.yuy2",
         {},
         1,
         false},
        // An empty camera is the first capture device, as in the environment.
        {Line({"--camera="}), strict, Request::Run, "", {}, {}, false},
        {Line({"--relay-port", "0"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--relay-port", "65536"}), lenient, Request::Error, {}, {}, {}, false},
        {Line({"--relay-port", "80x"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--relay-host="}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--camera"}), lenient, Request::Error, {}, {}, {}, false},
        // Before QApplication, Qt's own options pass; after it, nothing unknown does.
        {Line({"-platform", "offscreen", "--camera", "none"}),
         lenient,
         Request::Run,
         "none",
         {},
         {},
         true},
        {Line({"-platform", "offscreen"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--bogus"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--viewer-url", "ftp://x/"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--viewer-url", "https:///x"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"--viewer-url", "http://a b/"}), strict, Request::Error, {}, {}, {}, false},
        {Line({"extra"}), strict, Request::Error, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        // Joined only to name the failing row in the messages; the parser gets the list itself.
        const QString line = c.arguments.join(QLatin1Char(' '));
        const CommandLine parsed = ParseCommandLine(c.arguments, c.check);
        EXPECT_EQ(parsed.request, c.request) << line.toStdString();
        // After a usage error only the presence of a message counts. The values are not compared,
        // so a caller must look at request before it uses them.
        if (c.request == Request::Error) {
            EXPECT_FALSE(parsed.errorText.isEmpty()) << line.toStdString();
            continue;
        }
        EXPECT_EQ(parsed.camera, c.camera) << line.toStdString();
        EXPECT_EQ(parsed.relayHost, c.relayHost) << line.toStdString();
        EXPECT_EQ(parsed.relayPort, c.relayPort) << line.toStdString();
        EXPECT_EQ(parsed.leftForQt, c.leftForQt) << line.toStdString();
    }
}

// The order of calls decides who wins: the environment fills the options first, then the parsed
// line is laid over them. ApplyCommandLine writes just what the line named, so with "--relay-port
// 19002" the port 19001 is replaced while host, camera and shutdown mode keep the environment's
// values.
TEST(CommandLine, OptionsWinOverTheEnvironmentAndTheRestStays) {
    // A lookup passed in place of the process environment keeps the test independent of the
    // variables it is started with. The returned pointers are to string literals, so they stay
    // valid after the local std::string is gone; nullptr means the variable is not set.
    const EnvironmentLookup environment = [](const char* name) -> const char* {
        const std::string variable = name;
        if (variable == "OSTAVEL_CAMERA") {
            return "/dev/video3";
        }
        if (variable == "OSTAVEL_RELAY_HOST") {
            return "env.example";
        }
        if (variable == "OSTAVEL_RELAY_PORT") {
            return "19001";
        }
        if (variable == "OSTAVEL_SHUTDOWN") {
            return "dry-run";
        }
        return nullptr;
    };
    RunOptions options = ReadRunOptions(environment);
    ApplyCommandLine(ParseCommandLine(Line({"--relay-port", "19002"}), CommandLineCheck::Strict),
                     options);
    EXPECT_EQ(options.relayPort, 19002);
    EXPECT_EQ(options.relayHost, "env.example");
    EXPECT_EQ(options.camera, "/dev/video3");
    EXPECT_EQ(options.shutdown, ShutdownMode::DryRun);

    // A second line applied to the same options changes camera and host but leaves the port at
    // 19002 from the first one: an option that is not given does not reset the field to a default.
    ApplyCommandLine(ParseCommandLine(Line({"--camera", "demo", "--relay-host", "cli.example"}),
                                      CommandLineCheck::Strict),
                     options);
    EXPECT_EQ(options.camera, "demo");
    EXPECT_EQ(options.relayHost, "cli.example");
    EXPECT_EQ(options.relayPort, 19002);
}

TEST(CommandLine, TheRelayInsideTls) {
    // Sixty-four hexadecimal digits in upper case; the comparisons below expect them back
    // unchanged, without a change of case.
    const std::string fingerprint(64, 'F');
    const CommandLine parsed =
        ParseCommandLine(Line({"--relay-tls", "--relay-fingerprint", fingerprint.c_str()}),
                         CommandLineCheck::Strict);
    // An assertion and not an expectation, because the options applied below mean nothing if the
    // line was refused. The error text says why.
    ASSERT_EQ(parsed.request, CommandLine::Request::Run) << parsed.errorText.toStdString();
    RunOptions options;
    ApplyCommandLine(parsed, options);
    EXPECT_TRUE(options.relayTls);
    EXPECT_EQ(options.relayFingerprint, fingerprint);
    // No port was given, so the port in use follows from --relay-tls. The explicit 19000 further
    // down takes its place.
    EXPECT_EQ(options.RelayPortInUse(), 18443);
    // What RunOptionArguments gives is read back to the same options.
    options.camera = "demo";
    options.relayHost = "relay.example";
    options.relayPort = 19000;
    // The fields are filled by hand here and not by ApplyCommandLine, so the mark that a port was
    // chosen has to be set along with the port itself.
    options.relayPortSet = true;
    // RunOptionArguments gives the options without a program name, so the list starts with one
    // before it goes back through the parser.
    QStringList again{QStringLiteral("ostavel")};
    for (const std::string& argument : RunOptionArguments(options)) {
        again << QString::fromStdString(argument);
    }
    // Starts from fresh defaults, so every value found below can only have come through the
    // written arguments.
    RunOptions readBack;
    ApplyCommandLine(ParseCommandLine(again, CommandLineCheck::Strict), readBack);
    EXPECT_EQ(readBack.camera, "demo");
    EXPECT_EQ(readBack.relayHost, "relay.example");
    EXPECT_EQ(readBack.RelayPortInUse(), 19000);
    EXPECT_TRUE(readBack.relayTls);
    EXPECT_EQ(readBack.relayFingerprint, fingerprint);

    // None of these has 64 hexadecimal digits. The empty one shows that an empty fingerprint is
    // refused as well and is not taken as "not given".
    for (const char* bad : {"12:34", "", "zz"}) {
        EXPECT_EQ(
            ParseCommandLine(Line({"--relay-fingerprint", bad}), CommandLineCheck::Strict).request,
            CommandLine::Request::Error)
            << bad;
    }
}

// --capture-size and --capture-rate win over the environment's; bad values are usage errors.
TEST(CommandLine, CaptureSizeAndRate) {
    // One option has its value as the next word and the other after "=", so both spellings are
    // covered.
    const CommandLine good = ParseCommandLine(
        Line({"--capture-size", "1280x720", "--capture-rate=10"}), CommandLineCheck::Strict);
    ASSERT_EQ(good.request, CommandLine::Request::Run);
    RunOptions options = ReadRunOptions([](const char* name) -> const char* {
        return std::string(name) == "OSTAVEL_CAPTURE_SIZE" ? "320x240" : nullptr;
    });
    // Shows that the environment's size was really taken; without this the later 1280 would not
    // prove that the command line replaced anything.
    EXPECT_EQ(options.captureWidth, 320);
    ApplyCommandLine(good, options);
    EXPECT_EQ(options.captureWidth, 1280);
    EXPECT_EQ(options.captureHeight, 720);
    EXPECT_EQ(options.CaptureRate(), 10);
    // A start at login gets the same: what RunOptionArguments gives is read back to them.
    QStringList again{QStringLiteral("ostavel")};
    for (const std::string& argument : RunOptionArguments(options)) {
        again << QString::fromStdString(argument);
    }
    // Again a fresh object: the environment's 320x240 is not in it, so the size and rate must have
    // travelled in the arguments.
    RunOptions readBack;
    ApplyCommandLine(ParseCommandLine(again, CommandLineCheck::Strict), readBack);
    EXPECT_EQ(readBack.captureWidth, 1280);
    EXPECT_EQ(readBack.captureHeight, 720);
    EXPECT_EQ(readBack.CaptureRate(), 10);
    EXPECT_TRUE(RunOptionArguments(RunOptions{}).empty()) << "the defaults are not written out";
    // Refused are both values that are no number or size at all ("big", "fast") and well-formed
    // ones the program does not take: 641x480, 3840x2160 and the rates 0 and 31.
    for (const QStringList& bad :
         {Line({"--capture-size", "641x480"}), Line({"--capture-size", "big"}),
          Line({"--capture-size", "3840x2160"}), Line({"--capture-rate", "0"}),
          Line({"--capture-rate", "31"}), Line({"--capture-rate", "fast"})}) {
        const CommandLine parsed = ParseCommandLine(bad, CommandLineCheck::Strict);
        EXPECT_EQ(parsed.request, CommandLine::Request::Error) << bad.join(' ').toStdString();
        // bad[0] is the program name and bad[1] the option, so the message has to open with the
        // option it complains about, for example "--capture-size".
        EXPECT_TRUE(parsed.errorText.startsWith(bad[1])) << parsed.errorText.toStdString();
    }
    EXPECT_TRUE(HelpText().contains(QStringLiteral("--capture-size <size>")));
    EXPECT_TRUE(HelpText().contains(QStringLiteral("OSTAVEL_CAPTURE_RATE")));
}

// The first lines are what tools that make manual pages from them read.
// The start-at-login entry's arguments with a phone page and a camera file whose path has
// spaces: read back by the parser, they give the same options.
TEST(CommandLine, TheRunArgumentsCarryThePhonePage) {
    RunOptions options;
    // The space must survive without quoting: the arguments travel as a list, and each entry is
    // one argument however many spaces it holds.
    options.camera = "file:/home/me/a camera.yuy2";
    options.viewerUrl = "https://cam.example.org:8443/";
    QStringList line{QStringLiteral("ostavel")};
    for (const std::string& argument : RunOptionArguments(options)) {
        line << QString::fromStdString(argument);
    }
    const CommandLine parsed = ParseCommandLine(line, CommandLineCheck::Strict);
    ASSERT_EQ(parsed.request, CommandLine::Request::Run) << parsed.errorText.toStdString();
    RunOptions again;
    ApplyCommandLine(parsed, again);
    EXPECT_EQ(again.camera, options.camera);
    EXPECT_EQ(again.viewerUrl, options.viewerUrl);
}

// The help is compared from its very first character, so nothing may be put before the usage line.
// OSTAVEL_VERSION is joined to its neighbours by the preprocessor's literal concatenation, which
// works only while the macro is a string literal. The version text ends in exactly one newline.
TEST(CommandLine, HelpAndVersionNameTheProgram) {
    EXPECT_TRUE(HelpText().startsWith(QStringLiteral("Usage: ostavel [options]\n")))
        << HelpText().toStdString();
    EXPECT_EQ(VersionText(), QStringLiteral("ostavel " OSTAVEL_VERSION "\n"));
}

}  // namespace
