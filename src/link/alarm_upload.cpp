#include "link/alarm_upload.h"

#include <cerrno>
#include <cstdio>

#include "config/app_config.h"
#include "link/relay_session.h"
#include "platform/errno_text.h"
#include "platform/log.h"

namespace {

void Upload(RelaySession& session, const std::string& recordFolder, const std::string& mailbox,
            const std::atomic<bool>* stopRequested) {
    const std::string first = recordFolder + kFirstAlarmPictureName;
    const std::string second = recordFolder + kSecondAlarmPictureName;
    // A stop is honoured only before the upload begins, so the connection never carries half
    // of one.
    if (IsMailboxConfigured(mailbox) && (stopRequested == nullptr || !stopRequested->load())) {
        const bool sent = session.SendAlarmUpload(mailbox, &first, &second);
        Log(sent ? LogLevel::Debug : LogLevel::Warning, "relay", "alarm pictures of %s %s",
            recordFolder.c_str(), sent ? "uploaded" : "not uploaded: no usable relay connection");
    }
    for (const std::string& picture : {first, second}) {
        // A picture that is not there (not written, or gone already) is no fault.
        if (std::remove(picture.c_str()) != 0 && errno != ENOENT) {
            Log(LogLevel::Warning, "relay", "cannot delete %s: %s", picture.c_str(),
                ErrnoText(errno).c_str());
        }
    }
}

}  // namespace

void UploadAlarmPictures(RelaySession& session, const std::string& recordFolder,
                         const std::string& mailbox) {
    Upload(session, recordFolder, mailbox, nullptr);
}

AlarmUploader::AlarmUploader(RelaySession& session) : session_(session) {}

AlarmUploader::~AlarmUploader() {
    Stop();
}

void AlarmUploader::Start(const std::string& recordFolder, const std::string& mailbox) {
    Stop();
    stopRequested_ = false;
    uploadThread_ = std::thread([this, recordFolder, mailbox] {
        Upload(session_, recordFolder, mailbox, &stopRequested_);
    });
}

void AlarmUploader::Stop() {
    stopRequested_ = true;
    if (uploadThread_.joinable() && uploadThread_.get_id() != std::this_thread::get_id()) {
        uploadThread_.join();
    }
}
