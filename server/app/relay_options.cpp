/*
 * Turns the command line, and a config file if one is named, into a filled RelayOptions.
 * ParseRelayOptions ties options to fields, lets CLI11 parse them, then checks the log level, the
 * limits, the HD size and finally, in Validate, what depends on several values. Validate also
 * fills in defaults that come from other options or the environment, so the options are complete
 * only after it has passed. A mistake found after parsing is told in one line on stderr and ends
 * with exit code 2.
 */
#include "app/relay_options.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cluster/nats_client.h"
#include "mail/mail_address.h"
#include "mail/smtp_sender.h"

namespace {

// Several folders in the variable are separated by colons: "/a:/b" gives "/a". Without a colon
// find returns npos and substr keeps the whole text.
std::string FirstEntry(const char* list) {
    std::string text = list;
    return text.substr(0, text.find(':'));
}

// A carriage return or a line feed alone is enough, also at the very end.
bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Checks what CLI11 cannot: values that only make sense together or in a form.
bool Validate(RelayOptions& options, std::string& problem) {
    // rfind with position 0 can match at the start only, so this is a test for the prefix, in
    // lower case. An empty URL passes and means that no mail is sent.
    if (!options.mail.smtpUrl.empty() && options.mail.smtpUrl.rfind("smtp://", 0) != 0 &&
        options.mail.smtpUrl.rfind("smtps://", 0) != 0) {
        problem = "--smtp-url must start with smtp:// or smtps://";
        return false;
    }
    // Command lines can often be read by other users of the machine, hence the file. The message
    // does not repeat the URL, so the password is not printed either.
    if (SmtpUrlHasPassword(options.mail.smtpUrl)) {
        problem = "--smtp-url must not hold a password: put it in --smtp-password-file";
        return false;
    }
    if (HasLineBreak(options.mail.smtpUrl) || HasLineBreak(options.mail.smtpUser)) {
        problem = "--smtp-url and --smtp-user must be one line";
        return false;
    }
    // The sender is worked out before the address check below, so a user name that merely contains
    // an @ is still checked as an address. A user name without one gives the built-in default.
    if (options.mail.from.empty()) {
        options.mail.from = options.mail.smtpUser.find('@') != std::string::npos
                                ? options.mail.smtpUser
                                : std::string(kDefaultMailFrom);
    }
    if (!IsPlainMailAddress(options.mail.from)) {
        problem = "--mail-from is not one plain mail address: " + Printable(options.mail.from);
        return false;
    }
    if (HasLineBreak(options.mail.subject)) {
        problem = "--mail-subject must be one line";
        return false;
    }
    // The two sides differ when exactly one of the files is given; both or neither pass.
    if (options.web.tlsCertFile.empty() != options.web.tlsKeyFile.empty()) {
        problem = "--tls-cert and --tls-key go together";
        return false;
    }
    // A port below 0 means none was asked for. Testing the certificate is enough here, because the
    // check above has already refused one without its key.
    if (options.camera.tlsPort >= 0 && options.web.tlsCertFile.empty()) {
        problem = "--camera-tls-port needs --tls-cert and --tls-key";
        return false;
    }
    // The camera side gets the web viewer's files, whether or not its TLS port is used.
    options.camera.tlsCertFile = options.web.tlsCertFile;
    options.camera.tlsKeyFile = options.web.tlsKeyFile;
    // This has to wait until parsing is done, as only then is the final --bind known.
    if (options.web.bindAddress.empty()) {
        options.web.bindAddress = options.camera.bindAddress;
    }
    if (options.store.passwordHashCost != "interactive" &&
        options.store.passwordHashCost != "minimal") {
        problem = "--password-hash-cost must be interactive or minimal";
        return false;
    }
    ClusterOptions& cluster = options.cluster;
    // One bad entry refuses the whole list. The entry is left out of the message because it may
    // hold the password.
    for (const std::string& server : SplitServerList(cluster.natsServers)) {
        if (NatsUrlHasPassword(server) || HasLineBreak(server)) {
            problem = "--nats must not hold a password: give a credentials file (--nats-creds)";
            return false;
        }
    }
    // Enabled() alone does not show that the text splits into at least one server; without this
    // test the client would be given an empty list.
    if (cluster.Enabled() && SplitServerList(cluster.natsServers).empty()) {
        problem = "--nats names no server";
        return false;
    }
    // A lease must outlast the pause between two renewals, or it would run out in between. Equal
    // values are refused too: with a renewal every 5000 ms the lease needs at least 5001. The
    // check also applies to a relay that runs alone.
    if (cluster.leaseMs <= cluster.leaseRenewMs) {
        problem = "--cluster-lease-ms must be longer than --cluster-lease-renew-ms";
        return false;
    }
    // The default goes through the same check as a given name. It passes, since DefaultNodeName
    // produces nothing but allowed characters, 1 to 64 of them.
    if (cluster.nodeName.empty()) {
        cluster.nodeName = DefaultNodeName();
    }
    if (!IsNodeName(cluster.nodeName)) {
        problem = "--node-name may hold letters, digits, - and _ only (1 to 64): " +
                  Printable(cluster.nodeName);
        return false;
    }
    // The environment is looked at only when no folder was given. If it offers none either, the
    // relay refuses to start instead of picking some folder.
    if (options.dataDir.empty()) {
        options.dataDir = DefaultDataDir();
        if (options.dataDir.empty()) {
            problem = "no data folder: give --data-dir (neither $XDG_STATE_HOME nor $HOME is set)";
            return false;
        }
    }
    return true;
}

// CLI11 starts an option's help on the line of its name when the name leaves room for one space;
// help2man, like a reader, tells name and help apart by two. One more space after every name
// makes CLI11 put the help on a line of its own instead.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option* option) const override {
        return CLI::Formatter::make_option_opts(option) + " ";
    }
};

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
// Dots, spaces and bytes outside ASCII are refused.
bool IsNodeName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Takes the host name up to its first dot and turns every byte a node name may not hold into a
// dash: "attic.lan" gives "attic", "my host" gives "my-host". A letter of two bytes in UTF-8
// becomes two dashes. Two hosts whose first parts are equal get the same name and need
// --node-name.
std::string DefaultNodeName() {
    // The array starts out zeroed and its last byte is kept from gethostname, so a name that was
    // cut short still ends in a null.
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return "relay";
    }
    std::string name;
    for (const char* c = host; *c != '\0' && *c != '.' && name.size() < 64; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
        name += plain ? *c : '-';
    }
    // A host name that begins with a dot leaves nothing before it.
    return name.empty() ? std::string("relay") : name;
}

// The first usable variable wins. STATE_DIRECTORY, which systemd sets for a service, is used as it
// stands; the other two get a folder of the relay's own below them. XDG_STATE_HOME and HOME count
// only as absolute paths, so a relative one is passed over for the next. An empty result means
// none was found, which Validate reports.
std::string DefaultDataDir() {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        return FirstEntry(state);
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        return std::string(xdg) + "/ostavel-relay";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::string(home) + "/.local/state/ostavel-relay";
    }
    return {};
}

// On Run the options are complete and exitCode is left as it was. On Exit exitCode is set, the
// text has been printed, and options may be partly filled, so the caller should not use them.
OptionsOutcome ParseRelayOptions(int argc, const char* const* argv, RelayOptions& options,
                                 int& exitCode) {
    CLI::App app{
        "ostavel-relay: the relay server of Ostavel cameras. Cameras log in on the camera port, "
        "are given their camera number (CID), and hand over their alarm pictures, which are kept "
        "in the data folder and mailed to the address the camera names. Phones watch a camera "
        "through the web viewer on the HTTP port."};
    // The default file name is empty, so no file is read unless --config names one. Where both
    // give a value, the command line wins over the file.
    app.set_config("--config", "",
                   "Read options from FILE: one `key = value` a line, keys as "
                   "the long options without the dashes");
    // OSTAVEL_VERSION has to be a string literal: it is joined to the text before it at compile
    // time.
    app.set_version_flag("--version", "ostavel-relay " OSTAVEL_VERSION,
                         "Print the version and exit");
    // The formatter is replaced before the column width is set, or the width would go to the one
    // being thrown away.
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(34);
    // A key the relay does not know is a typo to be told about, not something to skip.
    app.allow_config_extras(CLI::config_extras_mode::error);

    // CLI11 keeps a reference to the field and writes to it while parsing. An option that is not
    // given leaves the field's initial value, which is also what capture_default_str shows in the
    // help; the default is thus kept in one place, the struct.
    app.add_option("--bind", options.camera.bindAddress, "Address to listen on for cameras")
        ->capture_default_str();
    // Port 0 is allowed: the system picks a free port when binding.
    app.add_option("--camera-port", options.camera.port, "TCP port for cameras")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    // The default is written into the help by hand, because "none" is held as a number below 0,
    // which the range check does not let a user type.
    app.add_option("--camera-tls-port", options.camera.tlsPort,
                   "TCP port for cameras that connect with TLS (the certificate of --tls-cert), "
                   "beside the plain --camera-port [default: none]")
        ->check(CLI::Range(0, 65535));
    // Stays empty when not given, which is how Validate knows to look in the environment.
    app.add_option("--data-dir", options.dataDir,
                   "Folder for the database and the alarm pictures [default: $STATE_DIRECTORY, "
                   "else $XDG_STATE_HOME/ostavel-relay, else ~/.local/state/ostavel-relay]");
    app.add_option("--protocol-version", options.camera.protocolVersion,
                   "Protocol version the relay requires; cameras with an older one are refused")
        ->capture_default_str();
    app.add_option("--threads", options.threads, "Network threads")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    // The upper bound is 1,048,576. Here 0 is refused, while the limit per address below takes it
    // as no limit.
    app.add_option("--max-connections", options.camera.maxConnections,
                   "Open camera connections at most; more are closed at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--max-connections-per-address", options.camera.maxConnectionsPerAddress,
                   "Open camera connections from one address (IPv6: one /64) at most; 0 for "
                   "no such limit")
        ->capture_default_str()
        ->check(CLI::Range(0, 1 << 20));
    app.add_option("--keep-days", options.store.keepDays, "Days alarm pictures are kept")
        ->capture_default_str()
        ->check(CLI::Range(1, 36500));
    // Both bounds are int64_t because CLI::Range takes a single type for the two, and the field's
    // values should be compared in 64 bits.
    app.add_option("--keep-mb", options.store.keepMb, "Most megabytes of alarm pictures kept")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
    app.add_option("--keep-mb-per-camera", options.store.keepMbPerCamera,
                   "Most megabytes of one camera's alarm pictures kept: beyond it its own oldest "
                   "go, whatever the others hold")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
    app.add_option("--http-port", options.web.httpPort,
                   "TCP port of the web viewer (HTTP, or HTTPS with --tls-cert)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--http-bind", options.web.bindAddress,
                   "Address the web viewer listens on [default: --bind]");
    app.add_option("--tls-cert", options.web.tlsCertFile,
                   "PEM certificate chain for HTTPS and the camera TLS port (with --tls-key); "
                   "without it the viewer speaks plain HTTP");
    app.add_option("--tls-key", options.web.tlsKeyFile,
                   "PEM private key for HTTPS and the camera TLS port");
    app.add_option("--http-max-connections", options.web.limits.maxConnections,
                   "Open browser connections at most; more are closed at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    ClusterOptions& cluster = options.cluster;
    app.add_option("--nats", cluster.natsServers,
                   "NATS server(s) shared with other relay nodes, nats://host:port (several "
                   "comma-separated); without it the relay runs alone on its SQLite file");
    app.add_option("--node-name", cluster.nodeName,
                   "This node's name among the relay nodes (letters, digits, - and _) [default: "
                   "the host name]");
    app.add_option("--nats-creds", cluster.natsCredentialsFile,
                   "NATS credentials file, when the NATS servers require one");
    app.add_option("--nats-replicas", cluster.replicas,
                   "Copies NATS keeps of the relay's buckets and streams (the number of NATS "
                   "servers in a cluster, at most 5)")
        ->capture_default_str()
        ->check(CLI::Range(1, 5));
    // Read as text first and translated after parsing. The variable must still exist when parse
    // runs, since CLI11 holds a reference to it; the same goes for hdMaxSize below.
    std::string logLevel = "info";
    app.add_option("--log-level", logLevel, "debug, info, warn or error")->capture_default_str();
    // This is the camera side's HD struct. The --hd-queue-limit options further down go to
    // options.web.hd instead.
    HdConnectionLimits& hd = options.camera.hd;
    // An option, not a flag: it takes a value, as in "--hd-live false", so a default of true can
    // be switched off.
    app.add_option("--hd-live", hd.enabled,
                   "Offer cameras the HD live path: a second connection with the camera's own "
                   "picture size and rate, for the web viewer (true or false)")
        ->capture_default_str();
    app.add_option("--hd-bit-rate", hd.bitRateKbps,
                   "Bit rate cap the cameras are asked to keep to in HD, kbit/s (0: the "
                   "camera's own, 600 at 640 x 480)")
        ->capture_default_str()
        ->check(CLI::Range(0, 50000));
    std::string hdMaxSize = "1920x1080";
    app.add_option("--hd-max-size", hdMaxSize,
                   "Largest HD picture taken from a camera and decoded, WIDTHxHEIGHT")
        ->capture_default_str();

    app.add_option("--smtp-url", options.mail.smtpUrl,
                   "Mail server, smtp://host:port (STARTTLS when offered) or smtps://host:port; "
                   "without it mails are queued but not sent");
    app.add_option("--smtp-user", options.mail.smtpUser, "User name at the mail server");
    // When it is not given, the systemd credential is looked for at the very end of this function.
    app.add_option("--smtp-password-file", options.mail.smtpPasswordFile,
                   "File holding the mail server password [default: "
                   "$CREDENTIALS_DIRECTORY/smtp-password when systemd provides it]");
    app.add_option("--smtp-ca-file", options.mail.smtpCaFile,
                   "PEM file of certificates to trust for the mail server besides the system's: "
                   "a private CA, or a self-signed mail server's own certificate");
    app.add_option("--mail-from", options.mail.from,
                   "Sender address [default: --smtp-user when it is an address]");
    app.add_option("--mail-subject", options.mail.subject, "Subject of alarm mails")
        ->capture_default_str();
    app.add_option("--mail-body", options.mail.body, "Text of alarm mails")->capture_default_str();

    // Advanced: timings and limits in milliseconds, so that tests need not wait minutes.
    const std::string hidden;
    // The options from here on have no help text, and apart from --jpeg-quality no range check of
    // their own. Numbers that must be above 0 are tested in the loop after parsing, so a new one
    // has to be added there as well.
    app.add_option("--camera-read-limit-ms", options.camera.limits.readLimitMs)->group(hidden);
    app.add_option("--camera-write-limit-ms", options.camera.limits.writeLimitMs)->group(hidden);
    app.add_option("--camera-queue-limit-bytes", options.camera.limits.queueLimitBytes)
        ->group(hidden);
    app.add_option("--camera-send-buffer-bytes", options.camera.limits.sendBufferBytes)
        ->group(hidden);
    app.add_option("--camera-picture-limit-ms", options.camera.limits.pictureLimitMs)
        ->group(hidden);
    app.add_option("--camera-linger-ms", options.camera.limits.lingerMs)->group(hidden);
    app.add_option("--camera-first-record-limit-ms", options.camera.limits.firstRecordLimitMs)
        ->group(hidden);
    app.add_option("--hd-silence-limit-ms", hd.silenceLimitMs)->group(hidden);
    app.add_option("--hd-keepalive-ms", hd.keepAliveMs)->group(hidden);
    app.add_option("--hd-record-limit-ms", hd.recordLimitMs)->group(hidden);
    app.add_option("--hd-reoffer-ms", hd.reofferMs)->group(hidden);
    app.add_option("--hd-pair-keep-ms", hd.pairKeepMs)->group(hidden);
    app.add_option("--hd-pair-wait-ms", hd.pairWaitMs)->group(hidden);
    app.add_option("--hd-queue-limit-ms", options.web.hd.queueLimitMs)->group(hidden);
    app.add_option("--hd-queue-limit-bytes", options.web.hd.queueLimitBytes)->group(hidden);
    app.add_option("--player-keepalive-ms", options.hub.playerKeepAliveMs)->group(hidden);
    app.add_option("--mail-retry-first-ms", options.mail.timings.retryFirstMs)->group(hidden);
    app.add_option("--mail-retry-max-ms", options.mail.timings.retryMaxMs)->group(hidden);
    app.add_option("--mail-give-up-ms", options.mail.timings.giveUpMs)->group(hidden);
    app.add_option("--mail-rate-window-ms", options.mail.timings.rateWindowMs)->group(hidden);
    app.add_option("--smtp-connect-timeout-ms", options.mail.timings.connectTimeoutMs)
        ->group(hidden);
    app.add_option("--smtp-timeout-ms", options.mail.timings.sendTimeoutMs)->group(hidden);
    app.add_option("--retention-check-ms", options.store.retentionCheckMs)->group(hidden);
    app.add_option("--alarm-store-interval-ms", options.store.alarmStoreIntervalMs)->group(hidden);
    // Text, so the loop below does not cover it; Validate compares it with the two allowed words.
    app.add_option("--password-hash-cost", options.store.passwordHashCost)->group(hidden);
    WebLimits& web = options.web.limits;
    app.add_option("--http-header-limit-bytes", web.headerLimitBytes)->group(hidden);
    app.add_option("--http-body-limit-bytes", web.bodyLimitBytes)->group(hidden);
    app.add_option("--http-request-limit-ms", web.requestLimitMs)->group(hidden);
    app.add_option("--http-idle-limit-ms", web.idleLimitMs)->group(hidden);
    app.add_option("--http-write-limit-ms", web.writeLimitMs)->group(hidden);
    app.add_option("--ws-queue-limit-bytes", web.socketQueueLimitBytes)->group(hidden);
    app.add_option("--login-queue-limit", web.loginQueueLimit)->group(hidden);
    app.add_option("--session-lifetime-ms", options.web.sessionLifetimeMs)->group(hidden);
    app.add_option("--login-failure-delay-ms", options.web.loginFailureDelayMs)->group(hidden);
    app.add_option("--lockout-failures", options.web.lockoutFailures)->group(hidden);
    app.add_option("--lockout-window-ms", options.web.lockoutWindowMs)->group(hidden);
    app.add_option("--lockout-ms", options.web.lockoutMs)->group(hidden);
    app.add_option("--session-check-ms", options.web.sessionCheckMs)->group(hidden);
    app.add_option("--cluster-lease-renew-ms", cluster.leaseRenewMs)->group(hidden);
    app.add_option("--cluster-lease-ms", cluster.leaseMs)->group(hidden);
    // Left out of the loop below on purpose of its meaning: at 0 or less ClusterBackends::Open
    // works the wait out from the SMTP timeouts.
    app.add_option("--mail-ack-wait-ms", cluster.mailAckWaitMs)->group(hidden);
    app.add_option("--nats-reconnect-wait-ms", cluster.reconnectWaitMs)->group(hidden);
    app.add_option("--jpeg-quality", options.web.jpegQuality)
        ->group(hidden)
        ->check(CLI::Range(1, 100));

    // CLI11 also throws for --help and --version, so the catch is their normal way out. app.exit
    // prints the help, the version or the error message and returns CLI11's own code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version are 0; every mistake in the options or the file is the usual 2.
        exitCode = app.exit(error) == 0 ? 0 : 2;
        return OptionsOutcome::Exit;
    }
    // Errors from here on go straight to stderr: main sets the log threshold only after this
    // function has returned.
    if (!ParseLogLevel(logLevel, options.logLevel)) {
        std::cerr << "ostavel-relay: --log-level must be debug, info, warn or error\n";
        exitCode = 2;
        return OptionsOutcome::Exit;
    }
    // The list needs one type, so the values are widened to int64_t. Braces do so where nothing
    // can be lost; the two memory limits take a cast because braces refuse that conversion. The
    // linger time, the mail give-up time, the login failure delay and the mail ack wait are not in
    // the list, so 0 passes for them.
    for (int64_t value : {int64_t{options.camera.limits.readLimitMs},
                          int64_t{options.camera.limits.writeLimitMs},
                          int64_t{options.camera.limits.queueLimitBytes},
                          int64_t{options.camera.limits.sendBufferBytes},
                          int64_t{options.camera.limits.pictureLimitMs},
                          int64_t{options.hub.playerKeepAliveMs},
                          options.mail.timings.retryFirstMs,
                          options.mail.timings.retryMaxMs,
                          options.mail.timings.rateWindowMs,
                          options.store.retentionCheckMs,
                          options.store.alarmStoreIntervalMs,
                          int64_t{options.mail.timings.connectTimeoutMs},
                          int64_t{options.mail.timings.sendTimeoutMs},
                          static_cast<int64_t>(options.mail.memory.mails),
                          static_cast<int64_t>(options.mail.memory.bytes),
                          int64_t{web.headerLimitBytes},
                          int64_t{web.bodyLimitBytes},
                          int64_t{web.requestLimitMs},
                          int64_t{web.idleLimitMs},
                          int64_t{web.writeLimitMs},
                          int64_t{web.socketQueueLimitBytes},
                          int64_t{web.loginQueueLimit},
                          options.web.sessionLifetimeMs,
                          int64_t{options.web.lockoutFailures},
                          options.web.lockoutWindowMs,
                          options.web.lockoutMs,
                          int64_t{options.web.sessionCheckMs},
                          int64_t{cluster.leaseRenewMs},
                          int64_t{cluster.leaseMs},
                          int64_t{cluster.reconnectWaitMs},
                          int64_t{options.camera.limits.firstRecordLimitMs},
                          int64_t{hd.silenceLimitMs},
                          int64_t{hd.keepAliveMs},
                          int64_t{hd.recordLimitMs},
                          int64_t{hd.reofferMs},
                          int64_t{hd.pairKeepMs},
                          int64_t{hd.pairWaitMs},
                          int64_t{options.web.hd.queueLimitMs},
                          int64_t{options.web.hd.queueLimitBytes}}) {
        // The first value at or below 0 ends the check, and the message does not say which option
        // it was.
        if (value <= 0) {
            std::cerr << "ostavel-relay: timings and limits must be above 0\n";
            exitCode = 2;
            return OptionsOutcome::Exit;
        }
    }
    // The last character read, rest, is there to catch text after the height.
    int maxWidth = 0;
    int maxHeight = 0;
    char by = 0;
    char rest = 0;
    // Exactly three conversions must succeed. "1920x1080" gives 3 and passes; "1920x1080p" also
    // fills rest, gives 4 and is refused; "1920" gives 1. "1920X1080" gives 3 but fails on the
    // capital X. The bounds are inclusive, so 16x16 and 8192x8192 are both accepted.
    if (std::sscanf(hdMaxSize.c_str(), "%d%c%d%c", &maxWidth, &by, &maxHeight, &rest) != 3 ||
        by != 'x' || maxWidth < 16 || maxHeight < 16 || maxWidth > 8192 || maxHeight > 8192) {
        std::cerr << "ostavel-relay: --hd-max-size must be WIDTHxHEIGHT, 16 to 8192 each\n";
        exitCode = 2;
        return OptionsOutcome::Exit;
    }
    // The camera side and the web viewer get the same size in one step, so what is taken from a
    // camera and what is decoded cannot differ.
    hd.maxWidth = options.web.hd.maxWidth = maxWidth;
    hd.maxHeight = options.web.hd.maxHeight = maxHeight;
    std::string problem;
    // Runs after the single values have been checked, and changes options as well as testing them.
    if (!Validate(options, problem)) {
        std::cerr << "ostavel-relay: " << problem << "\n";
        exitCode = 2;
        return OptionsOutcome::Exit;
    }
    // A file given by option wins. Otherwise the credential is used only if this process can read
    // it: with the variable at /run/cred the path is /run/cred/smtp-password. If it is missing or
    // unreadable the field stays empty and no error is raised, so a service without that
    // credential still starts.
    if (options.mail.smtpPasswordFile.empty()) {
        if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials) {
            const std::string candidate = std::string(credentials) + "/smtp-password";
            if (::access(candidate.c_str(), R_OK) == 0) {
                options.mail.smtpPasswordFile = candidate;
            }
        }
    }
    return OptionsOutcome::Run;
}
