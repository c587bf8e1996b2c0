#include "protocol/camera_stream.h"

#include <cstring>

bool CameraStreamParser::Feed(const uint8_t* bytes, size_t length) {
    if (broken) {
        return false;
    }
    pending.insert(pending.end(), bytes, bytes + length);
    while (!broken && pending.size() - consumed >= needed) {
        if (!Step()) {
            broken = true;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    consumed = 0;
    return !broken;
}

std::vector<CameraRecord> CameraStreamParser::TakeNew() {
    if (!keepRecords) {
        std::vector<CameraRecord> fresh = std::move(records);
        records.clear();
        return fresh;
    }
    std::vector<CameraRecord> fresh(records.begin() + static_cast<std::ptrdiff_t>(handedOut),
                                    records.end());
    handedOut = records.size();
    return fresh;
}

bool CameraStreamParser::Step() {
    const uint8_t* at = pending.data() + consumed;
    consumed += needed;
    switch (expect) {
        case Expect::Record:
            current = CameraRecord{};
            std::memcpy(current.bytes.data(), at, kRecordBytes);
            current.message = UnpackRelayMessage(at);
            if (current.message.Is(RelayMessageType::VidPacket)) {
                if (current.message.value < 0 || current.message.value > kMaxChunkBytes) {
                    return false;
                }
                needed = static_cast<size_t>(current.message.value);
                expect = Expect::Payload;
                if (needed > 0) {
                    return true;
                }
                records.push_back(current);
                needed = kRecordBytes;
                expect = Expect::Record;
                return true;
            }
            records.push_back(current);
            if (current.message.Is(RelayMessageType::AlarmUpload)) {
                expect = Expect::Address;
            }
            needed = kRecordBytes;
            return true;
        case Expect::Payload:
            current.payload.assign(at, at + needed);
            records.push_back(current);
            expect = Expect::Record;
            needed = kRecordBytes;
            return true;
        case Expect::Address:
            current = CameraRecord{};
            std::memcpy(current.bytes.data(), at, kRecordBytes);
            current.message = UnpackRelayMessage(at);
            current.isAlarmAddress = true;
            current.address = UnpackAlarmAddress(at);
            if (current.address.hasPictures == 1) {
                expect = Expect::PictureLength;
                needed = kReplyWordBytes;
                return true;
            }
            records.push_back(current);
            expect = Expect::Record;
            needed = kRecordBytes;
            return true;
        case Expect::PictureLength: {
            int32_t length = GetInt32(at);
            if (length < 0 || length > kMaxPictureBytes) {
                return false;
            }
            current.pictures.emplace_back();
            needed = static_cast<size_t>(length);
            expect = Expect::Picture;
            if (needed > 0) {
                return true;
            }
            [[fallthrough]];
        }
        case Expect::Picture:
            current.pictures.back().assign(at, at + needed);
            if (current.pictures.size() == 2) {
                records.push_back(current);
                expect = Expect::Record;
                needed = kRecordBytes;
            } else {
                expect = Expect::PictureLength;
                needed = kReplyWordBytes;
            }
            return true;
    }
    return false;
}
