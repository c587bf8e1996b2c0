/*
 * Packs an alarm upload into one run of bytes and reads it back from the front of a buffer that
 * may still be filling. The reader keeps nothing between calls: on NeedMore the caller collects
 * more bytes and calls again with the same beginning. Two records come first, then both picture
 * blocks if the address announces them.
 */
#include "protocol/alarm_upload_bytes.h"

#include "protocol/relay_records.h"

namespace {

void AppendRecord(std::vector<uint8_t>& bytes, const RecordBytes& record) {
    bytes.insert(bytes.end(), record.begin(), record.end());
}

void AppendPictureBlock(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& picture) {
    uint8_t length[kReplyWordBytes];
    PutInt32(length, static_cast<int32_t>(picture.size()));
    bytes.insert(bytes.end(), length, length + sizeof length);
    bytes.insert(bytes.end(), picture.begin(), picture.end());
}

// One picture block at offset; advances offset past it on Complete.
UnpackStatus UnpackPictureBlock(std::span<const uint8_t> bytes, size_t& offset,
                                std::vector<uint8_t>& picture) {
    // The subtraction cannot wrap: offset starts behind two records already known to be there and
    // moves only past bytes that were checked.
    if (bytes.size() - offset < kReplyWordBytes) {
        return UnpackStatus::NeedMore;
    }
    const int32_t length = GetInt32(bytes.data() + offset);
    // Tested before waiting for the picture, so an impossible length is refused at once instead of
    // asking for bytes that may never come. A length of 0 is valid and gives an empty picture.
    if (length < 0 || length > kMaxPictureBytes) {
        return UnpackStatus::Invalid;
    }
    if (bytes.size() - offset - kReplyWordBytes < static_cast<size_t>(length)) {
        return UnpackStatus::NeedMore;
    }
    const uint8_t* start = bytes.data() + offset + kReplyWordBytes;
    picture.assign(start, start + length);
    offset += kReplyWordBytes + static_cast<size_t>(length);
    return UnpackStatus::Complete;
}

}  // namespace

std::vector<uint8_t> PackAlarmUpload(const AlarmUpload& upload) {
    std::vector<uint8_t> bytes;
    // Room for the largest form: pictures of 100 and 200 bytes make 72 + 4 + 100 + 4 + 200 = 380
    // bytes.
    bytes.reserve(2 * kRecordBytes + 2 * kReplyWordBytes + upload.firstPicture.size() +
                  upload.secondPicture.size());
    AppendRecord(bytes, PackRelayMessage(MakeMessage(RelayMessageType::AlarmUpload)));
    AlarmAddress address;
    address.hasPictures = upload.hasPictures ? 1 : 0;
    address.SetMailbox(upload.mailbox);
    AppendRecord(bytes, PackAlarmAddress(address));
    // With hasPictures false the picture vectors are ignored, even if filled.
    if (upload.hasPictures) {
        AppendPictureBlock(bytes, upload.firstPicture);
        AppendPictureBlock(bytes, upload.secondPicture);
    }
    return bytes;
}

UnpackStatus UnpackAlarmUpload(std::span<const uint8_t> bytes, AlarmUpload& upload,
                               size_t& consumed) {
    if (bytes.size() < kRecordBytes) {
        return UnpackStatus::NeedMore;
    }
    // The type is judged as soon as the first record is whole, without waiting for the address.
    if (!UnpackRelayMessage(bytes.data()).Is(RelayMessageType::AlarmUpload)) {
        return UnpackStatus::Invalid;
    }
    if (bytes.size() < 2 * kRecordBytes) {
        return UnpackStatus::NeedMore;
    }
    const AlarmAddress address = UnpackAlarmAddress(bytes.data() + kRecordBytes);
    if (address.hasPictures != 0 && address.hasPictures != 1) {
        return UnpackStatus::Invalid;
    }
    // Filled aside, so that upload and consumed stay untouched unless the whole upload was read.
    AlarmUpload read;
    read.mailbox = address.Mailbox();
    read.hasPictures = address.hasPictures == 1;
    size_t offset = 2 * kRecordBytes;
    if (read.hasPictures) {
        for (std::vector<uint8_t>* picture : {&read.firstPicture, &read.secondPicture}) {
            const UnpackStatus status = UnpackPictureBlock(bytes, offset, *picture);
            if (status != UnpackStatus::Complete) {
                return status;
            }
        }
    }
    upload = std::move(read);
    consumed = offset;
    return UnpackStatus::Complete;
}
