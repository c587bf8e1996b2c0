/*
 * Converts relay messages to fixed-size records and back, and moves bytes through sockets within a
 * time limit. Numbers are written lowest byte first whatever the machine's own order, and text
 * sits in zero-filled fields of fixed width. Packing copies the text area as a whole; where each
 * field begins and ends is known only to the setters and getters. The record and word readers
 * build on ReadExactly, which like SendAll fixes its deadline once at the start, so slow partial
 * progress does not extend it.
 */
#include "relay/relay_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace {

// Text longer than the field is cut. Text that fills the field exactly leaves no closing zero, so
// GetText must stop at the width as well. Clearing first keeps the tail of an earlier, longer
// value from showing.
void PutText(char* field, size_t width, std::string_view text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string GetText(const char* field, size_t width) {
    const void* end = std::memchr(field, 0, width);
    size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - field) : width;
    return std::string(field, length);
}

}  // namespace

// 258 becomes the bytes 2, 1, 0, 0. The shifts work on the unsigned form, so negative values keep
// their bit pattern.
void PutInt32(uint8_t* out, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

int32_t GetInt32(const uint8_t* bytes) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return static_cast<int32_t>(bits);
}

void RelayMessage::SetCid(std::string_view cid) {
    PutText(text.data(), kCidBytes, cid);
}

void RelayMessage::SetPassword(std::string_view password) {
    PutText(text.data() + kCidBytes, kPasswordBytes, password);
}

std::string RelayMessage::Cid() const {
    return GetText(text.data(), kCidBytes);
}

std::string RelayMessage::Password() const {
    return GetText(text.data() + kCidBytes, kPasswordBytes);
}

// Reads from the same first byte as Cid(), so the message type decides which of the two getters
// makes sense.
std::string RelayMessage::From() const {
    return GetText(text.data(), kFromBytes);
}

bool RelayMessage::CidEmpty() const {
    return std::all_of(text.begin(), text.begin() + kCidBytes, [](char c) { return c == 0; });
}

// One byte less than the field is offered to the text, so the mailbox always ends in a zero even
// when it is cut.
void AlarmAddress::SetMailbox(std::string_view address) {
    PutText(mailbox.data(), kMailboxBytes - 1, address);
    mailbox[kMailboxBytes - 1] = 0;
}

std::string AlarmAddress::Mailbox() const {
    return GetText(mailbox.data(), kMailboxBytes);
}

// The four numbers take bytes 0 to 15 and the text follows at 16. The caller provides room for all
// of it.
void PackRelayMessage(const RelayMessage& message, uint8_t* out) {
    PutInt32(out, message.type);
    PutInt32(out + 4, message.value);
    PutInt32(out + 8, message.socketID);
    PutInt32(out + 12, message.lastPacket);
    std::memcpy(out + 16, message.text.data(), message.text.size());
}

RecordBytes PackRelayMessage(const RelayMessage& message) {
    RecordBytes bytes{};
    PackRelayMessage(message, bytes.data());
    return bytes;
}

// The type number is taken over unchecked; an unknown one simply matches none of the types a
// caller tests for.
RelayMessage UnpackRelayMessage(const uint8_t* bytes) {
    RelayMessage message;
    message.type = GetInt32(bytes);
    message.value = GetInt32(bytes + 4);
    message.socketID = GetInt32(bytes + 8);
    message.lastPacket = GetInt32(bytes + 12);
    std::memcpy(message.text.data(), bytes + 16, message.text.size());
    return message;
}

void PackAlarmAddress(const AlarmAddress& address, uint8_t* out) {
    PutInt32(out, address.hasPictures);
    std::memcpy(out + 4, address.mailbox.data(), address.mailbox.size());
}

RecordBytes PackAlarmAddress(const AlarmAddress& address) {
    RecordBytes bytes{};
    PackAlarmAddress(address, bytes.data());
    return bytes;
}

AlarmAddress UnpackAlarmAddress(const uint8_t* bytes) {
    AlarmAddress address;
    address.hasPictures = GetInt32(bytes);
    std::memcpy(address.mailbox.data(), bytes + 4, address.mailbox.size());
    return address;
}

RelayMessage MakeMessage(RelayMessageType type) {
    RelayMessage message;
    message.type = TypeNumber(type);
    return message;
}

RelayMessage MakeLoginMessage(std::string_view cid, std::string_view password) {
    RelayMessage message = MakeMessage(RelayMessageType::Login);
    message.value = kProtocolVersion;
    message.SetCid(cid);
    message.SetPassword(password);
    return message;
}

// Skips leading spaces, takes one sign and stops at the first character that is no digit: " 42x"
// gives 42, "-5" gives -5 and "abc" gives 0. Values outside the 32-bit range also give 0, which
// LoginResult does not count as a login.
int32_t ParseCidText(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int64_t number = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        number = number * 10 + (text[at] - '0');
        // One more than the largest value is let through here, because -2147483648 is valid;
        // without the minus sign the check after the loop turns it into 0. Testing at each digit
        // also keeps the 64-bit number from overflowing on long input.
        if (number > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
            return 0;
        }
    }
    number = negative ? -number : number;
    if (number > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(number);
}

// Only a relay version above our own is refused; an equal or older one passes. A positive result
// is the CID itself, so callers can take anything else as a failed login.
int LoginResult(int32_t relayVersion, int32_t cid) {
    if (relayVersion > kProtocolVersion) {
        return kLoginVersionRefused;
    }
    // A CID that would read as the refusal code is no valid CID either.
    return cid > 0 ? cid : (cid == kLoginVersionRefused ? 0 : cid);
}

// A negative timeout waits without limit, and a wakeFd below zero is left out of the poll. A wake
// wins over data that is ready at the same time. On any result but Complete, bytes already taken
// are gone from the socket, so a repeated call would start in the middle of a record.
ReadStatus ReadExactly(int fd, uint8_t* buffer, size_t length, int timeoutMs, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    size_t done = 0;
    while (done < length) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Failed;
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            return ReadStatus::Woken;
        }
        if (ready == 0) {
            return ReadStatus::TimedOut;
        }
        if (fds[0].revents & POLLNVAL) {
            return ReadStatus::Failed;
        }
        ssize_t got = ::recv(fd, buffer + done, length - done, MSG_DONTWAIT);
        if (got == 0) {
            return ReadStatus::Closed;
        }
        if (got < 0) {
            // poll() may report a socket on which recv() then finds nothing; the loop waits again
            // with the time that is left.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return ReadStatus::Failed;
        }
        done += static_cast<size_t>(got);
    }
    return ReadStatus::Complete;
}

ReadStatus ReadRecord(int fd, RecordBytes& record, int timeoutMs, int wakeFd) {
    return ReadExactly(fd, record.data(), record.size(), timeoutMs, wakeFd);
}

// word keeps its old value unless all its bytes have arrived.
ReadStatus ReadReplyWord(int fd, int32_t& word, int timeoutMs, int wakeFd) {
    uint8_t bytes[kReplyWordBytes];
    ReadStatus status = ReadExactly(fd, bytes, sizeof bytes, timeoutMs, wakeFd);
    if (status == ReadStatus::Complete) {
        word = GetInt32(bytes);
    }
    return status;
}

// Sends first and polls only when the socket has no room, so the deadline matters only once a send
// would block. With a timeout of 0 it sends what fits at once and then gives up. On false, part of
// the bytes may already be out.
bool SendAll(int fd, const uint8_t* bytes, size_t length, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the process.
        ssize_t sent = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            // Rounded up, so that the last wait does not turn into a busy loop.
            waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, waitMs) < 0 && errno != EINTR) {
            return false;
        }
        if (writable.revents & POLLNVAL) {
            return false;
        }
        // Ready, timed out or in error: the next send tells which.
    }
    return true;
}
