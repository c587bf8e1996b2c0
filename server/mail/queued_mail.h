// A mail as the queues keep it until it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/alarm_store.h"

enum class MailKind : int { Alarm = 1, Test = 2 };

struct QueuedMail {
    int64_t id = 0;  // negative: kept in memory only (the database could not be written)
    int32_t cid = 0;
    MailKind kind = MailKind::Alarm;
    std::string mailbox;
    int64_t createdMs = 0;
    int64_t dueMs = 0;
    int attempts = 0;
    int64_t alarmId = 0;                            // whose pictures travel; 0: none stored
    std::vector<int64_t> alarmTimesMs;              // the alarms the mail lists, oldest first
    int64_t moreAlarms = 0;                         // alarms it tells of beyond the list
    std::shared_ptr<const AlarmPictures> pictures;  // when they exist in memory only
};

// What one mail lists at most: a camera that sends alarms without end makes a mail that says
// how many more there were, not one that grows without end.
inline constexpr size_t kMaxListedAlarms = 100;

// Adds an alarm to what the mail tells of.
inline void TellOfAlarm(QueuedMail& mail, int64_t atMs) {
    if (mail.alarmTimesMs.size() < kMaxListedAlarms) {
        mail.alarmTimesMs.push_back(atMs);
    } else {
        ++mail.moreAlarms;
    }
}
