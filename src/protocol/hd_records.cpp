/*
 * Packs and unpacks the HD records and cuts a stream of them apart again. A record starts with its
 * type and three numbers, followed from byte 16 by a ticket or by further numbers; video and alarm
 * pictures are followed by a payload whose length is the record's value. HdPayloadBytes holds the
 * length rule, and HdStreamParser asks it after each header how many bytes belong to the record.
 */
#include "protocol/hd_records.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kTextOffset = 16;

// Writes the low byte first by shifting, so the result does not depend on the machine's byte
// order.
void PutInt64(uint8_t* out, int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

int64_t GetInt64(const uint8_t* bytes) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        // Widened before the shift: a byte promoted to int could not be shifted by up to 56 bits.
        bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return static_cast<int64_t>(bits);
}

// Low byte first: a width of 1280 (0x0500) is written as 00 05.
void PutUint16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetUint16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The four numbers of a record, the text area left zero.
RecordBytes NumbersRecord(RelayMessageType type, int32_t value, int32_t socketID,
                          int32_t lastPacket) {
    // The message fields serve as plain number slots here: value, socketID and lastPacket are what
    // the unpackers read at bytes 4, 8 and 12.
    RelayMessage message = MakeMessage(type);
    message.value = value;
    message.socketID = socketID;
    message.lastPacket = lastPacket;
    return PackRelayMessage(message);
}

// A longer ticket is cut to kHdTicketBytes; a shorter one leaves zeros behind it, which GetTicket
// takes as its end.
void PutTicket(RecordBytes& bytes, std::string_view ticket) {
    std::memcpy(bytes.data() + kTextOffset, ticket.data(), std::min(ticket.size(), kHdTicketBytes));
}

// A ticket of full length has no zero after it, so the search is bounded and the whole area is
// taken when none is found.
std::string GetTicket(const uint8_t* bytes) {
    const char* text = reinterpret_cast<const char*>(bytes + kTextOffset);
    const void* end = std::memchr(text, 0, kHdTicketBytes);
    return std::string(text, end ? static_cast<const char*>(end) - text : kHdTicketBytes);
}

std::vector<uint8_t> WithPayload(const RecordBytes& header, std::span<const uint8_t> payload) {
    std::vector<uint8_t> bytes;
    bytes.reserve(header.size() + payload.size());
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace

// Spelled-out ranges accept ASCII letters and digits whatever the locale. GetTicket can return
// shorter or other text, so unpacking alone does not prove this form.
bool IsHdTicket(std::string_view text) {
    return text.size() == kHdTicketBytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

RecordBytes PackHdOffer(const HdOffer& offer) {
    RecordBytes bytes = NumbersRecord(RelayMessageType::HdOffer, offer.version, 0, 0);
    PutTicket(bytes, offer.ticket);
    return bytes;
}

HdOffer UnpackHdOffer(const uint8_t* bytes) {
    return HdOffer{GetInt32(bytes + 4), GetTicket(bytes)};
}

// Width and height travel in the second and third number, which an offer leaves 0.
RecordBytes PackHdHello(const HdHello& hello) {
    RecordBytes bytes =
        NumbersRecord(RelayMessageType::HdHello, hello.version, hello.width, hello.height);
    PutTicket(bytes, hello.ticket);
    return bytes;
}

HdHello UnpackHdHello(const uint8_t* bytes) {
    return HdHello{GetInt32(bytes + 4), GetInt32(bytes + 8), GetInt32(bytes + 12),
                   GetTicket(bytes)};
}

RelayMessage MakeHdStart(int32_t bitRateKbps) {
    RelayMessage message = MakeMessage(RelayMessageType::HdStart);
    message.value = bitRateKbps;
    return message;
}

RecordBytes PackHdVideoHeader(const HdVideoHeader& header) {
    // The sequence number is stored as a signed number and cast back when unpacked, so its bits
    // survive: 4294967295 travels as -1.
    RecordBytes bytes =
        NumbersRecord(RelayMessageType::HdVideo, header.payloadBytes,
                      header.keyframe ? kHdKeyframeFlag : 0, static_cast<int32_t>(header.sequence));
    // The text area holds numbers here: the capture time in bytes 16 to 23, the width in 24 and
    // 25, the height in 26 and 27. UnpackHdVideoHeader must use the same offsets.
    PutInt64(bytes.data() + 16, header.captureUs);
    PutUint16(bytes.data() + 24, header.width);
    PutUint16(bytes.data() + 26, header.height);
    return bytes;
}

HdVideoHeader UnpackHdVideoHeader(const uint8_t* bytes) {
    HdVideoHeader header;
    header.payloadBytes = GetInt32(bytes + 4);
    // Tests the one flag bit, so other bits set in this number do not disturb it.
    header.keyframe = (GetInt32(bytes + 8) & kHdKeyframeFlag) != 0;
    header.sequence = static_cast<uint32_t>(GetInt32(bytes + 12));
    header.captureUs = GetInt64(bytes + 16);
    header.width = GetUint16(bytes + 24);
    header.height = GetUint16(bytes + 26);
    return header;
}

// The header is a copy, so its length can be set from the actual data; whatever the caller had in
// payloadBytes is replaced.
std::vector<uint8_t> PackHdVideo(HdVideoHeader header, std::span<const uint8_t> accessUnit) {
    header.payloadBytes = static_cast<int32_t>(accessUnit.size());
    return WithPayload(PackHdVideoHeader(header), accessUnit);
}

RecordBytes PackHdAlarmPictureHeader(const HdAlarmPictureHeader& header) {
    RecordBytes bytes = NumbersRecord(RelayMessageType::HdAlarmPicture, header.payloadBytes,
                                      header.moment, header.alarmNumber);
    // The alarm time takes the place that the capture time has in a video header.
    PutInt64(bytes.data() + 16, header.alarmUs);
    return bytes;
}

HdAlarmPictureHeader UnpackHdAlarmPictureHeader(const uint8_t* bytes) {
    HdAlarmPictureHeader header;
    header.payloadBytes = GetInt32(bytes + 4);
    header.moment = GetInt32(bytes + 8);
    header.alarmNumber = GetInt32(bytes + 12);
    header.alarmUs = GetInt64(bytes + 16);
    return header;
}

std::vector<uint8_t> PackHdAlarmPicture(HdAlarmPictureHeader header,
                                        std::span<const uint8_t> jpeg) {
    header.payloadBytes = static_cast<int32_t>(jpeg.size());
    return WithPayload(PackHdAlarmPictureHeader(header), jpeg);
}

// Returns 0 for a type that carries no payload and -1 for a length out of range. A video or
// picture record announcing 0 bytes gives -1 too, so 0 always means that the next header follows
// directly.
int64_t HdPayloadBytes(const RelayMessage& header) {
    int limit = 0;
    if (header.Is(RelayMessageType::HdVideo)) {
        limit = kMaxHdVideoBytes;
    } else if (header.Is(RelayMessageType::HdAlarmPicture)) {
        limit = kMaxHdAlarmPictureBytes;
    } else {
        return 0;
    }
    return header.value >= 1 && header.value <= limit ? header.value : -1;
}

// Works in two phases told apart by headerHave_: below kRecordBytes it fills the header, at
// kRecordBytes it fills the payload. Both take what is there and keep their progress in the
// members, so a piece may end anywhere. Once broken, it reads nothing more and keeps returning
// false.
bool HdStreamParser::Feed(const uint8_t* bytes, size_t length) {
    while (!broken_ && length > 0) {
        if (headerHave_ < kRecordBytes) {
            // With 20 header bytes held and 50 arriving, 16 complete the header and 34 remain for
            // the next pass.
            const size_t take = std::min(kRecordBytes - headerHave_, length);
            std::memcpy(current_.header.data() + headerHave_, bytes, take);
            headerHave_ += take;
            bytes += take;
            length -= take;
            if (headerHave_ < kRecordBytes) {
                break;
            }
            current_.message = UnpackRelayMessage(current_.header.data());
            const int64_t payload = HdPayloadBytes(current_.message);
            if (payload < 0) {
                broken_ = true;
                break;
            }
            payloadNeeded_ = static_cast<size_t>(payload);
            // Finished here because the loop ends when no bytes are left; the record would
            // otherwise wait for the next Feed.
            if (payloadNeeded_ == 0) {
                Finish();
            }
            continue;
        }
        // Never takes more than the payload still lacks, so the following header stays in the
        // input.
        const size_t take = std::min(payloadNeeded_ - current_.payload.size(), length);
        current_.payload.insert(current_.payload.end(), bytes, bytes + take);
        bytes += take;
        length -= take;
        if (current_.payload.size() == payloadNeeded_) {
            Finish();
        }
    }
    return !broken_;
}

void HdStreamParser::Finish() {
    records_.push_back(std::move(current_));
    // The moved-from record is replaced by a fresh one: Feed measures its progress by
    // payload.size(), which must start at 0.
    current_ = HdRecord{};
    // Puts Feed back into the header phase.
    headerHave_ = 0;
    payloadNeeded_ = 0;
}
