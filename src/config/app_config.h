#pragma once

#include <string>

// The sixteen settings kept in the configuration file. Every value is GBK bytes as the
// file holds them (never a zero byte, at most kMaxConfigValueLength bytes); the UI converts
// at its edge.
struct AppConfig {
    std::string smtpAccount;
    std::string smtpPassword;
    std::string smtpServer;
    std::string mailSubject;
    std::string mailBody;
    std::string alarmMailbox;
    std::string mailProvider;
    std::string snapshotMode;
    std::string recordMode;
    std::string qualityMode;
    std::string reservedA;
    std::string reservedB;
    std::string reservedNumber;
    std::string reservedText;
    std::string viewPassword;
    std::string cameraId;
};

inline constexpr char kConfigFileName[] = "kelvaroconfigfile.ini";
inline constexpr size_t kMaxConfigValueLength = 32767;

// Settings whose values are ours to choose.
inline constexpr char kMailbox139Suffix[] = "@139.com";
inline constexpr char kMailboxQqSuffix[] = "@qq.com";
inline constexpr char kSmtpHost139[] = "smtp.139.com";
inline constexpr char kFixedAddressText[] = "192.168.1.100";
inline constexpr char kFixedNumberText[] = "1554";

// The process-wide settings. Written on the UI thread only; the UI thread reads it directly,
// other threads read through ReadConfigValue so that they never see a value half replaced.
extern AppConfig appConfig;

std::string ReadConfigValue(std::string AppConfig::*member);
void WriteConfigValue(std::string AppConfig::*member, std::string value);

AppConfig DefaultConfig();

// Reads the file at path; the defaults when it cannot be opened or is no file.
AppConfig LoadConfigFile(const std::string& path);
// Writes the whole file through a temporary file and a rename, readable by its owner only.
// Returns false when it could not be written (the old file is then untouched), also when the
// file is there but read-only or not this user's to write.
bool SaveConfigFile(const std::string& path, const AppConfig& config);

// The process-wide forms, on kConfigFileName in the working directory. LoadConfig runs at
// start and first removes what an interrupted save left behind.
void LoadConfig();
bool SaveConfig();

bool IsMailboxConfigured(const std::string& mailbox);
bool IsMailboxConfigured();  // on appConfig.alarmMailbox

// Smart snapshot counts as on in the settings texts and the status panel unless the mode is
// empty or "nosnapshot"; capture start only takes the two known "on" keywords.
bool SnapshotShownAsOn(const std::string& snapshotMode);
bool SnapshotOnAtCaptureStart(const std::string& snapshotMode);
