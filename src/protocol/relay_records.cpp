/*
 * Turns the 36-byte relay records into structs and back, field by field, so neither struct padding
 * nor host byte order reaches the wire. Numbers go through PutInt32 and GetInt32, texts through
 * PutText and GetText. The unpackers copy whatever arrives without checking it, so judging types
 * and values is left to the caller. The login helpers build on the same pieces. No state is kept
 * between calls.
 */
#include "protocol/relay_records.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

// Clearing the whole field first keeps bytes of an earlier, longer text from surviving behind a
// shorter one.
void PutText(char* field, size_t width, std::string_view text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string GetText(const char* field, size_t width) {
    // The search is bounded by the width because a text that fills its field has no terminator.
    const void* end = std::memchr(field, 0, width);
    size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - field) : width;
    return std::string(field, length);
}

}  // namespace

void PutInt32(uint8_t* out, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    // Lowest byte first: -101 is 0xFFFFFF9B and goes out as 9B FF FF FF.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

int32_t GetInt32(const uint8_t* bytes) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        // The byte is widened to unsigned before the shift, since a top byte of 0x80 or more would
        // otherwise reach the sign bit of an int.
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

std::string RelayMessage::From() const {
    return GetText(text.data(), kFromBytes);
}

// Looks at all ten bytes, so a field with a leading zero and later content is not empty here
// although Cid() returns an empty string.
bool RelayMessage::CidEmpty() const {
    return std::all_of(text.begin(), text.begin() + kCidBytes, [](char c) { return c == 0; });
}

void AlarmAddress::SetMailbox(std::string_view address) {
    PutText(mailbox.data(), kMailboxBytes - 1, address);
    // PutText covers only the first 31 bytes, so the last one is set separately.
    mailbox[kMailboxBytes - 1] = 0;
}

std::string AlarmAddress::Mailbox() const {
    return GetText(mailbox.data(), kMailboxBytes);
}

// `out` must have room for 36 bytes: four numbers of 4 bytes, then 20 bytes of text.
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
        // Checked after each digit, so the 64-bit number cannot overflow however long the text is.
        // One above the maximum is let through for the negative side: "-2147483648" is valid.
        if (number > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
            return 0;
        }
    }
    number = negative ? -number : number;
    // Catches the same magnitude without a minus sign: "2147483648" gives 0.
    if (number > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(number);
}

int LoginResult(int32_t relayVersion, int32_t cid) {
    if (relayVersion > kProtocolVersion) {
        return kLoginVersionRefused;
    }
    // A CID that would read as the refusal code is no valid CID either.
    return cid > 0 ? cid : (cid == kLoginVersionRefused ? 0 : cid);
}
