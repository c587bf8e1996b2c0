// The records of the HD live path, bytes only, for both the camera program and the relay.
//
// After a login, the relay offers HD with one HdOffer record on the login's connection (a camera
// that knows nothing of it ignores a record of an unknown type). The camera then opens a second
// connection to the same port and says HdHello with the offer's ticket; on that connection the
// relay sends HdStart, HdStop, HdKeyframe and HdKeepAlive, and the camera sends HdVideo and
// HdAlarmPicture, each a 36-byte header followed by `value` payload bytes, and HdKeepAlive.
// Numbers are little-endian like every other record's.
//
// What the relay does with them, for the camera side to rely on:
// - The ticket is good while the login's connection lives and for one HD connection; a wrong,
//   used or expired one closes the HD connection, and the end of the login closes it too. When
//   the HD connection ends while the login lives, a new HdOffer follows on the login's
//   connection (after 5 s, longer for HD connections that keep ending early): attach again.
// - HdHello must come within 10 s and name a capture size of 16 x 16 up to the relay's largest
//   (1920 x 1080 by default); a frame larger than that closes the connection too.
// - After HdStart the first frame should be a keyframe (a new stream); HdKeyframe comes when a
//   viewer joins a running stream and the relay holds no keyframe to start it from.
// - Either side sends HdKeepAlive every 30 s; 90 s without a byte closes.
// - An alarm upload on the login's connection takes the HdAlarmPicture pair sent before it
//   (within 30 s). While the HD connection is attached, every upload with pictures waits for its
//   pair, 10 s at most: send the pair with every alarm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/relay_records.h"

inline constexpr int32_t kHdVersion = 1;
// Random characters of [A-Za-z0-9] in bytes 16..35 of HdOffer and HdHello.
inline constexpr size_t kHdTicketBytes = 20;
// Payload bounds: a header that announces more (or nothing) breaks the framing.
inline constexpr int kMaxHdVideoBytes = 1024 * 1024;
inline constexpr int kMaxHdAlarmPictureBytes = 2 * 1024 * 1024;
// Either side sends HdKeepAlive this often and closes after hearing nothing for kHdSilenceMs.
inline constexpr int kHdKeepAliveMs = 30000;
inline constexpr int kHdSilenceMs = 90000;

// True for a ticket as the relay hands them out: exactly 20 characters of [A-Za-z0-9].
bool IsHdTicket(std::string_view text);

// HdOffer (relay -> camera, login connection): `value` = version, bytes 16..35 the ticket.
struct HdOffer {
    int32_t version = kHdVersion;
    std::string ticket;
};
RecordBytes PackHdOffer(const HdOffer& offer);
HdOffer UnpackHdOffer(const uint8_t* bytes);

// HdHello (camera -> relay, first record of the HD connection): `value` = version, `socketID`
// = capture width, `lastPacket` = capture height, bytes 16..35 the ticket.
struct HdHello {
    int32_t version = kHdVersion;
    int32_t width = 0;
    int32_t height = 0;
    std::string ticket;
};
RecordBytes PackHdHello(const HdHello& hello);
HdHello UnpackHdHello(const uint8_t* bytes);

// HdStart: `value` = the bit rate cap in kbit/s, 0 for the camera's default. HdStop, HdKeyframe
// (the next frame a keyframe) and HdKeepAlive are MakeMessage(type) alone.
RelayMessage MakeHdStart(int32_t bitRateKbps);

// HdVideo: `value` = payload bytes (1 .. kMaxHdVideoBytes), `socketID` = flags (bit 0 keyframe),
// `lastPacket` = the frame's sequence number, bytes 16..23 the capture time (microseconds since
// 1970), 24..25 the width, 26..27 the height. The payload is one Annex-B access unit;
// keyframes carry SPS and PPS.
struct HdVideoHeader {
    int32_t payloadBytes = 0;
    bool keyframe = false;
    uint32_t sequence = 0;
    int64_t captureUs = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};
inline constexpr int32_t kHdKeyframeFlag = 1;
RecordBytes PackHdVideoHeader(const HdVideoHeader& header);
HdVideoHeader UnpackHdVideoHeader(const uint8_t* bytes);
// The header (with payloadBytes set from the unit) and the unit, as they go on the wire.
std::vector<uint8_t> PackHdVideo(HdVideoHeader header, std::span<const uint8_t> accessUnit);

// HdAlarmPicture: `value` = payload bytes (1 .. kMaxHdAlarmPictureBytes), `socketID` = which
// picture (1 before the change, 2 the change), `lastPacket` = the camera's alarm number, bytes
// 16..23 the alarm's time (microseconds since 1970). The payload is a JPEG file at capture size.
enum class HdAlarmMoment : int32_t { Before = 1, After = 2 };
struct HdAlarmPictureHeader {
    int32_t payloadBytes = 0;
    int32_t moment = static_cast<int32_t>(HdAlarmMoment::Before);
    int32_t alarmNumber = 0;
    int64_t alarmUs = 0;
};
RecordBytes PackHdAlarmPictureHeader(const HdAlarmPictureHeader& header);
HdAlarmPictureHeader UnpackHdAlarmPictureHeader(const uint8_t* bytes);
std::vector<uint8_t> PackHdAlarmPicture(HdAlarmPictureHeader header, std::span<const uint8_t> jpeg);

// One record of an HD connection: the 36 header bytes, read as a RelayMessage, and the payload
// of an HdVideo or HdAlarmPicture.
struct HdRecord {
    RecordBytes header{};
    RelayMessage message;
    std::vector<uint8_t> payload;
    bool Is(RelayMessageType type) const { return message.Is(type); }
};

// Cuts an HD connection's byte stream (either direction) into records. HdVideo and
// HdAlarmPicture carry their payload; every other type is a bare 36-byte record. A payload
// length out of its bounds breaks the framing for good. The payload grows with the bytes that
// arrive, never ahead of them: a header alone holds no memory.
class HdStreamParser {
  public:
    // False once the bytes broke the framing; nothing after that point is read.
    bool Feed(const uint8_t* bytes, size_t length);
    bool Broken() const { return broken_; }
    // Whole records since the last call, handed out once.
    std::vector<HdRecord> TakeNew() { return std::exchange(records_, {}); }
    // True between the first byte of a record and its last.
    bool InsideRecord() const { return headerHave_ > 0; }
    // The header of the record under way once its 36 bytes came (its payload still coming).
    const RelayMessage* HeaderUnderWay() const {
        return headerHave_ == kRecordBytes ? &current_.message : nullptr;
    }
    // Bytes of the record under way held so far.
    size_t HeldBytes() const { return headerHave_ + current_.payload.size(); }

  private:
    void Finish();

    HdRecord current_;
    size_t headerHave_ = 0;
    size_t payloadNeeded_ = 0;
    std::vector<HdRecord> records_;
    bool broken_ = false;
};

// The payload bytes a header of this type announces may be: 0 for a bare record, -1 for a
// length out of bounds.
int64_t HdPayloadBytes(const RelayMessage& header);
