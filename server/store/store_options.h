// How long the relay keeps what it stores, and how hard its password hashes are to make.
#pragma once

#include <cstdint>
#include <string>

#include "store/alarm_store.h"

struct StoreOptions {
    int keepDays = 30;
    int64_t keepMb = 1024;
    int64_t keepMbPerCamera = 256;
    // Advanced: how often old alarms and ended sessions are removed; "interactive" password
    // hashes (libsodium's recommendation for logins) or "minimal" (tests only).
    int64_t retentionCheckMs = int64_t{60} * 60 * 1000;
    // At most one alarm of a camera stored in this time; later ones are only listed in a mail.
    int64_t alarmStoreIntervalMs = 5000;
    std::string passwordHashCost = "interactive";

    RetentionLimits Retention() const {
        return {int64_t{keepDays} * 24 * 60 * 60 * 1000, keepMb * 1024 * 1024,
                keepMbPerCamera * 1024 * 1024};
    }
};
