#include "config/app_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "platform/file_handle.h"
#include "platform/log.h"
#include "platform/replace_file.h"

AppConfig appConfig;

namespace {

std::mutex& ConfigLock() {
    static std::mutex lock;
    return lock;
}

// File order of items 3 to 18.
constexpr std::array<std::string AppConfig::*, 16> kItems = {
    &AppConfig::smtpAccount,    &AppConfig::smtpPassword, &AppConfig::smtpServer,
    &AppConfig::mailSubject,    &AppConfig::mailBody,     &AppConfig::alarmMailbox,
    &AppConfig::mailProvider,   &AppConfig::snapshotMode, &AppConfig::recordMode,
    &AppConfig::qualityMode,    &AppConfig::reservedA,    &AppConfig::reservedB,
    &AppConfig::reservedNumber, &AppConfig::reservedText, &AppConfig::viewPassword,
    &AppConfig::cameraId,
};

// One length-prefixed item. Returns false once the file has ended or the length field is
// damaged (0x8000 or more): that item and every later one read as empty.
bool ReadItem(std::FILE* file, std::string& value) {
    value.clear();
    unsigned char lengthBytes[2];
    if (std::fread(lengthBytes, 1, 2, file) != 2) {
        return false;
    }
    int length = static_cast<int16_t>(lengthBytes[0] | (lengthBytes[1] << 8));
    if (length < 0) {
        return false;
    }
    std::string bytes(static_cast<size_t>(length), '\0');
    size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    bytes.resize(got);
    size_t zero = bytes.find('\0');
    if (zero != std::string::npos) {
        bytes.resize(zero);
    }
    value = std::move(bytes);
    return got == static_cast<size_t>(length);
}

void AppendItem(std::string& out, const std::string& value) {
    std::string text = value.substr(0, value.find('\0'));
    if (text.size() > kMaxConfigValueLength) {
        text.resize(kMaxConfigValueLength);
    }
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    out += text;
}

}  // namespace

std::string ReadConfigValue(std::string AppConfig::*member) {
    std::lock_guard guard(ConfigLock());
    return appConfig.*member;
}

void WriteConfigValue(std::string AppConfig::*member, std::string value) {
    std::lock_guard guard(ConfigLock());
    appConfig.*member = std::move(value);
}

AppConfig DefaultConfig() {
    AppConfig config;
    config.smtpServer = kSmtpHost139;
    config.mailSubject = "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2";  // 报警信息 in GBK
    // 现场检测到变化，请马上查看！ in GBK
    config.mailBody =
        "\xCF\xD6\xB3\xA1\xBC\xEC\xB2\xE2\xB5\xBD\xB1\xE4\xBB\xAF\xA3\xAC\xC7\xEB\xC2\xED\xC9"
        "\xCF\xB2\xE9\xBF\xB4\xA3\xA1";
    config.alarmMailbox = kMailbox139Suffix;
    config.snapshotMode = "snapshot10s";
    config.recordMode = "norecord";
    config.qualityMode = "default";
    config.reservedA = "reservedA";
    config.reservedB = "reservedB";
    config.reservedNumber = "554";
    return config;
}

AppConfig LoadConfigFile(const std::string& path) {
    // Only a file holds settings: a folder of that name would read as sixteen empty values.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        Log(LogLevel::Warning, "config", "%s is not a file; the default settings apply",
            path.c_str());
        return DefaultConfig();
    }
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return DefaultConfig();
    }
    AppConfig config;
    std::string ignored;
    bool more = ReadItem(file.get(), ignored) && ReadItem(file.get(), ignored);
    for (auto member : kItems) {
        if (more) {
            more = ReadItem(file.get(), config.*member);
        }
    }
    return config;
}

bool SaveConfigFile(const std::string& path, const AppConfig& config) {
    std::string bytes;
    AppendItem(bytes, kFixedAddressText);
    AppendItem(bytes, kFixedNumberText);
    for (auto member : kItems) {
        AppendItem(bytes, config.*member);
    }

    // A file that is there but may not be written (another user's, read-only) stays as it
    // is: the rename below would otherwise replace it, settings and CID included. Its own
    // mode bits count too, since access() lets root write anything.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 &&
        ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
         ::access(path.c_str(), W_OK) != 0)) {
        return false;
    }

    // The file holds the viewing password: owner only. Replaced whole, so a crash or a full
    // disk never leaves half a file and never loses the CID.
    return ReplaceFile(path, bytes, 0600);
}

void LoadConfig() {
    // A save cut short (the program killed, the machine off) leaves its temporary file, which
    // holds the viewing password like the file itself.
    if (const int removed = RemoveStaleReplacements(kConfigFileName); removed > 0) {
        Log(LogLevel::Info, "config", "removed %d temporary file(s) of an interrupted save",
            removed);
    }
    AppConfig loaded = LoadConfigFile(kConfigFileName);
    std::lock_guard guard(ConfigLock());
    appConfig = std::move(loaded);
}

bool SaveConfig() {
    AppConfig copy;
    {
        std::lock_guard guard(ConfigLock());
        copy = appConfig;
    }
    if (!SaveConfigFile(kConfigFileName, copy)) {
        Log(LogLevel::Warning, "config", "the settings could not be saved to %s", kConfigFileName);
        return false;
    }
    return true;
}

bool IsMailboxConfigured(const std::string& mailbox) {
    return !mailbox.empty() && mailbox != kMailbox139Suffix && mailbox != kMailboxQqSuffix;
}

bool IsMailboxConfigured() {
    return IsMailboxConfigured(ReadConfigValue(&AppConfig::alarmMailbox));
}

bool SnapshotShownAsOn(const std::string& snapshotMode) {
    return !snapshotMode.empty() && snapshotMode != "nosnapshot";
}

bool SnapshotOnAtCaptureStart(const std::string& snapshotMode) {
    return snapshotMode == "snapshot10s" || snapshotMode == "snapshot20s";
}
