// What happens to an alarm upload: its pictures are stored (at most one alarm of a camera in
// each store interval; the others are only listed in the mail), and a mail to the address the
// camera named is queued, if that is one plain address. A test send (no pictures) queues a
// test mail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mail/mail_queue.h"
#include "protocol/alarm_upload_bytes.h"
#include "store/alarm_store.h"

class AlarmDesk {
  public:
    using Clock = std::function<int64_t()>;
    static constexpr int64_t kStoreIntervalMs = 5000;
    // mailQueued is called after a mail was queued (to wake the sender).
    AlarmDesk(AlarmShelf& store, MailIntake& queue, std::function<void()> mailQueued, Clock nowMs,
              int64_t storeIntervalMs = kStoreIntervalMs);

    // full: the two pictures at the camera's own size, kept beside the small ones and mailed
    // instead of them; empty when the camera sent none.
    void OnUpload(int32_t cid, const std::string& peer, AlarmUpload upload,
                  FullSizePictures full = {});
    // Told of every alarm that was stored (the web viewer shows it at once). Before uploads come.
    void SetStoredListener(std::function<void(const AlarmEntry&)> listener) {
        stored_ = std::move(listener);
    }

  private:
    // Whether this camera's alarm at nowMs is stored: none was in the interval before it.
    bool TakeStoreSlot(int32_t cid, int64_t nowMs);

    AlarmShelf& store_;
    MailIntake& queue_;
    std::function<void()> mailQueued_;
    Clock nowMs_;
    std::function<void(const AlarmEntry&)> stored_;
    const int64_t storeIntervalMs_;
    // Per camera: when its last alarm was stored, and how many were only listed since.
    struct StoreSlot {
        int64_t storedMs = 0;
        int64_t skipped = 0;
    };
    std::mutex slotsLock_;
    std::map<int32_t, StoreSlot> slots_;
};
