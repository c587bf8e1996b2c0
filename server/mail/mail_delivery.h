// What the relay's two mail senders (MailWorker over the SQLite queue, ClusterMail over the NATS
// work queue) do alike: the pictures a mail takes along, the wait before the next attempt, and
// the lines they log about it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mail/mail_options.h"
#include "mail/mail_queue.h"
#include "store/alarm_store.h"

// The mail's own pictures, else an alarm mail's stored ones; none (logged) when they are gone.
std::shared_ptr<const AlarmPictures> PicturesToSend(const QueuedMail& mail, AlarmShelf& store);
// After `attempts` failed attempts: the first retry time, doubled each time up to the maximum.
int64_t RetryDelayMs(const MailTimings& timings, int attempts);
// True when the mail has been tried for longer than the give-up time.
bool MailGivenUp(const QueuedMail& mail, const MailTimings& timings, int64_t nowMs);

void LogMailSent(const QueuedMail& mail, bool withPictures);
void LogMailDropped(const QueuedMail& mail, int attempts, int64_t nowMs, const std::string& error);
void LogMailRefused(const QueuedMail& mail, const std::string& error);
void LogMailRetry(const QueuedMail& mail, const std::string& error, int64_t delayMs);
