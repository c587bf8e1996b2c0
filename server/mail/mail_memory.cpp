/*
 * Holds mails and pictures in two maps behind one mutex, with one byte total for the pictures of
 * both. Whole mails get their ids here, while the pictures of a stored mail go under the id the
 * caller gives. Keep and KeepPictures first call MakeRoom, which drops the oldest entries of
 * either map until the new one fits. Mails are read as copies, so an entry stays until Forget or
 * MakeRoom removes it.
 */
#include "mail/mail_memory.h"

#include <algorithm>

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "mail";

size_t BytesOf(const std::shared_ptr<const AlarmPictures>& pictures) {
    return pictures ? pictures->Bytes() : 0;
}

}  // namespace

// Ids count down from -1, so MailQueue can tell by the sign that a mail has no database row.
int64_t MailMemory::Keep(QueuedMail mail) {
    std::lock_guard guard(lock_);
    const size_t bytes = BytesOf(mail.pictures);
    // Room is made before the mail goes in: MakeRoom tests for one more entry, and must not find
    // the new one among those it may drop.
    MakeRoom(bytes);
    mail.id = nextId_--;
    bytes_ += bytes;
    const int64_t id = mail.id;
    mails_.emplace(id, std::move(mail));
    return id;
}

std::optional<int64_t> MailMemory::Join(int32_t cid, MailKind kind, const std::string& mailbox,
                                        int64_t atMs, int64_t nowMs,
                                        const std::shared_ptr<const AlarmPictures>& pictures) {
    std::lock_guard guard(lock_);
    for (auto& [id, mail] : mails_) {
        // A mail already due may have been copied out by OldestDue for sending; an alarm added to
        // it then would be lost with Forget, so only later due times match.
        if (mail.cid == cid && mail.kind == kind && mail.mailbox == mailbox && mail.attempts == 0 &&
            mail.dueMs > nowMs) {
            TellOfAlarm(mail, atMs);
            // A mail made by an alarm whose pictures were not kept takes the first that are.
            if (!mail.pictures && pictures && mail.alarmId == 0 &&
                bytes_ + BytesOf(pictures) <= limits_.bytes) {
                // MakeRoom is not called here, as it could erase the very mail being changed.
                // Pictures over the byte limit are left out, and the alarm still joins.
                mail.pictures = pictures;
                bytes_ += BytesOf(pictures);
            }
            return id;
        }
    }
    return std::nullopt;
}

void MailMemory::KeepPictures(int64_t id, int64_t createdMs,
                              std::shared_ptr<const AlarmPictures> pictures) {
    std::lock_guard guard(lock_);
    const size_t bytes = BytesOf(pictures);
    MakeRoom(bytes);
    bytes_ += bytes;
    pictures_[id] = KeptPictures{createdMs, std::move(pictures)};
}

// The shared pointer keeps the pictures alive for the caller even when MakeRoom drops the entry
// meanwhile.
std::shared_ptr<const AlarmPictures> MailMemory::PicturesOf(int64_t id) {
    std::lock_guard guard(lock_);
    const auto found = pictures_.find(id);
    return found == pictures_.end() ? nullptr : found->second.pictures;
}

// Age decides, not due time. The mail stays queued, so the same one can come back until it is
// rescheduled or forgotten.
std::optional<QueuedMail> MailMemory::OldestDue(int64_t nowMs) {
    std::lock_guard guard(lock_);
    const QueuedMail* oldest = nullptr;
    for (const auto& [id, mail] : mails_) {
        if (mail.dueMs <= nowMs && (oldest == nullptr || mail.createdMs < oldest->createdMs)) {
            oldest = &mail;
        }
    }
    return oldest ? std::optional<QueuedMail>(*oldest) : std::nullopt;
}

std::optional<int64_t> MailMemory::EarliestDue() {
    std::lock_guard guard(lock_);
    std::optional<int64_t> earliest;
    for (const auto& [id, mail] : mails_) {
        earliest = std::min(earliest.value_or(mail.dueMs), mail.dueMs);
    }
    return earliest;
}

int64_t MailMemory::LatestSlot(int32_t cid, MailKind kind, int64_t rateWindowMs) {
    std::lock_guard guard(lock_);
    int64_t slot = 0;
    for (const auto& [id, mail] : mails_) {
        if (mail.cid == cid && mail.kind == kind) {
            slot = std::max(slot, mail.createdMs + rateWindowMs);
        }
    }
    return slot;
}

void MailMemory::Reschedule(int64_t id, int64_t dueMs, std::optional<int> attempts) {
    std::lock_guard guard(lock_);
    // The mail may have been dropped to make room while it was being sent; then there is nothing
    // to change.
    if (const auto found = mails_.find(id); found != mails_.end()) {
        found->second.dueMs = dueMs;
        found->second.attempts = attempts.value_or(found->second.attempts);
    }
}

void MailMemory::Forget(int64_t id) {
    std::lock_guard guard(lock_);
    if (const auto found = mails_.find(id); found != mails_.end()) {
        Release(BytesOf(found->second.pictures));
        mails_.erase(found);
    }
    if (const auto found = pictures_.find(id); found != pictures_.end()) {
        Release(BytesOf(found->second.pictures));
        pictures_.erase(found);
    }
}

std::vector<QueuedMail> MailMemory::Mails() {
    std::lock_guard guard(lock_);
    std::vector<QueuedMail> mails;
    mails.reserve(mails_.size());
    for (const auto& [id, mail] : mails_) {
        mails.push_back(mail);
    }
    return mails;
}

size_t MailMemory::MailCount() {
    std::lock_guard guard(lock_);
    return mails_.size();
}

uint64_t MailMemory::DroppedCount() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

// Mails and pictures count together: with a limit of 200, 199 entries leave room for one more and
// 200 do not. New pictures that alone exceed the byte limit empty both maps and are then still
// kept.
void MailMemory::MakeRoom(size_t bytes) {
    while (!mails_.empty() || !pictures_.empty()) {
        const bool fits =
            mails_.size() + pictures_.size() < limits_.mails && bytes_ + bytes <= limits_.bytes;
        if (fits) {
            return;
        }
        auto oldestMail = std::min_element(mails_.begin(), mails_.end(), [](auto& a, auto& b) {
            return a.second.createdMs < b.second.createdMs;
        });
        auto oldestPictures = std::min_element(
            pictures_.begin(), pictures_.end(),
            [](auto& a, auto& b) { return a.second.createdMs < b.second.createdMs; });
        // min_element gives end() for an empty map. The loop condition rules out that both are
        // empty, so the chosen iterator points at an entry; at equal age the mail goes first.
        const bool mailFirst = oldestPictures == pictures_.end() ||
                               (oldestMail != mails_.end() &&
                                oldestMail->second.createdMs <= oldestPictures->second.createdMs);
        if (mailFirst) {
            const QueuedMail& mail = oldestMail->second;
            Log(LogLevel::Error, kArea,
                "CID %d: mail %lld to %s (%zu alarm(s)) dropped: %zu mail(s) and %zu KB wait in "
                "memory already, as many as it holds while the database cannot take them",
                mail.cid, static_cast<long long>(mail.id), Printable(mail.mailbox).c_str(),
                mail.alarmTimesMs.size(), mails_.size(), bytes_ / 1024);
            // The mail is a reference into the map, so it is logged and its bytes are given back
            // before the erase.
            Release(BytesOf(mail.pictures));
            mails_.erase(oldestMail);
            ++dropped_;
        } else {
            Log(LogLevel::Error, kArea,
                "mail %lld: its pictures are dropped from memory to make room (%zu KB wait "
                "there); it goes out without them",
                static_cast<long long>(oldestPictures->first), bytes_ / 1024);
            // Only the pictures go: the mail's row stays in the database, so this does not count
            // as a dropped mail.
            Release(BytesOf(oldestPictures->second.pictures));
            pictures_.erase(oldestPictures);
        }
    }
}
