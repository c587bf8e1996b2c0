// The mail's timings: retries, giving up, the rate per camera and the SMTP time limits.
#pragma once

#include <cstdint>

struct MailTimings {
    int64_t retryFirstMs = 60 * 1000;
    int64_t retryMaxMs = 60 * 60 * 1000;
    int64_t giveUpMs = 24 * 60 * 60 * 1000;
    // At most one alarm mail (and one test mail) per camera in this window.
    int64_t rateWindowMs = 60 * 1000;
    int connectTimeoutMs = 30000;
    int sendTimeoutMs = 120000;
};
