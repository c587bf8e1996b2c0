// Reads what a camera writes on its relay connection back into records: the relay server
// and the tests' fake relay server both cut a camera's byte stream with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/relay_records.h"

struct CameraRecord {
    RecordBytes bytes{};   // the 36 bytes as received
    RelayMessage message;  // those bytes read as a RelayMessage
    // The second record of an alarm upload; `address` then holds it.
    bool isAlarmAddress = false;
    AlarmAddress address;
    std::vector<uint8_t> payload;                // the bytes after a VidPacket
    std::vector<std::vector<uint8_t>> pictures;  // the two picture blocks of an alarm upload
};

// Cuts the camera's byte stream into records. A record is handed out once it is whole: a
// VidPacket with its payload, an AlarmAddress with both pictures when it announces them.
class CameraStreamParser {
  public:
    // With keepAll false, TakeNew hands records out and forgets them, so a long stream costs
    // no memory; Records() then holds only those not taken yet.
    explicit CameraStreamParser(bool keepAll = true) : keepRecords_(keepAll) {}

    // False once the bytes broke the framing (a VidPacket length beyond 0..1024, a picture
    // length beyond 0..32768); nothing after that point is read.
    bool Feed(const uint8_t* bytes, size_t length);
    bool Broken() const { return broken_; }
    const std::vector<CameraRecord>& Records() const { return records_; }
    // Records handed out since the last call.
    std::vector<CameraRecord> TakeNew();

  private:
    enum class Expect { Record, Payload, Address, PictureLength, Picture };

    bool Step();

    std::vector<uint8_t> pending_;
    size_t consumed_ = 0;
    Expect expect_ = Expect::Record;
    size_t needed_ = kRecordBytes;
    CameraRecord current_;
    std::vector<CameraRecord> records_;
    size_t handedOut_ = 0;
    bool keepRecords_ = true;
    bool broken_ = false;
};
