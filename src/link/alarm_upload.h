// Upload of the two alarm pictures for the relay server to mail.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class RelaySession;

inline constexpr char kFirstAlarmPictureName[] = "101.jpg";
inline constexpr char kSecondAlarmPictureName[] = "102.jpg";

// Sends 101.jpg and 102.jpg of recordFolder (which ends with a separator) for the relay to mail
// to mailbox (GBK, as configured), when that is a configured mailbox (IsMailboxConfigured), then
// deletes both files in every case.
void UploadAlarmPictures(RelaySession& session, const std::string& recordFolder,
                         const std::string& mailbox);

// The alarm upload thread. Start may be called on the capture thread. An upload deletes its
// two files when it ends, so call Stop before writing new pictures into a folder that an
// earlier upload may still use (with smart snapshot off every alarm uses the same folder).
class AlarmUploader {
  public:
    explicit AlarmUploader(RelaySession& session);
    ~AlarmUploader();
    AlarmUploader(const AlarmUploader&) = delete;
    AlarmUploader& operator=(const AlarmUploader&) = delete;

    // Ends an earlier upload first (one that has not begun sending is dropped, one that has
    // is finished, bounded by the connection's send timeout), then starts this one.
    void Start(const std::string& recordFolder, const std::string& mailbox);
    // Idempotent.
    void Stop();

  private:
    RelaySession& session_;
    std::thread uploadThread_;
    std::atomic<bool> stopRequested_{false};
};
