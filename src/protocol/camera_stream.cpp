/*
 * Cuts a byte stream that arrives in pieces of any size into whole camera records. Feed collects
 * bytes in pending_ and calls Step whenever needed_ bytes are there; Step handles that one piece,
 * then sets expect_ and needed_ for the next. current_ gathers a record across several steps until
 * it is copied to records_, from where TakeNew hands it out.
 */
#include "protocol/camera_stream.h"

#include <cstring>

// Records finished before the framing broke stay available to TakeNew, even when this returns
// false.
bool CameraStreamParser::Feed(const uint8_t* bytes, size_t length) {
    if (broken_) {
        return false;
    }
    pending_.insert(pending_.end(), bytes, bytes + length);
    while (!broken_ && pending_.size() - consumed_ >= needed_) {
        if (!Step()) {
            broken_ = true;
        }
    }
    // Used bytes are removed once, after the loop; Step only moves consumed_, so its pointer into
    // pending_ stays valid.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    return !broken_;
}

std::vector<CameraRecord> CameraStreamParser::TakeNew() {
    if (!keepRecords_) {
        std::vector<CameraRecord> fresh = std::move(records_);
        records_.clear();
        return fresh;
    }
    // When everything is kept, handedOut_ marks the boundary: with 5 records and 3 handed out, the
    // last 2 are copied.
    std::vector<CameraRecord> fresh(records_.begin() + static_cast<std::ptrdiff_t>(handedOut_),
                                    records_.end());
    handedOut_ = records_.size();
    return fresh;
}

bool CameraStreamParser::Step() {
    const uint8_t* at = pending_.data() + consumed_;
    // Counted before the switch, because the cases change needed_ to the size of the next piece.
    consumed_ += needed_;
    switch (expect_) {
        case Expect::Record:
            // Starts from an empty record, so no payload or picture of the previous one is carried
            // over.
            current_ = CameraRecord{};
            std::memcpy(current_.bytes.data(), at, kRecordBytes);
            current_.message = UnpackRelayMessage(at);
            if (current_.message.Is(RelayMessageType::VidPacket)) {
                if (current_.message.value < 0 || current_.message.value > kMaxChunkBytes) {
                    return false;
                }
                needed_ = static_cast<size_t>(current_.message.value);
                expect_ = Expect::Payload;
                // A packet announcing 0 bytes has no payload to wait for and is finished in this
                // step.
                if (needed_ > 0) {
                    return true;
                }
                records_.push_back(current_);
                needed_ = kRecordBytes;
                expect_ = Expect::Record;
                return true;
            }
            records_.push_back(current_);
            // The upload record is handed out by itself; the state makes the next 36 bytes an
            // address, whatever type they seem to carry.
            if (current_.message.Is(RelayMessageType::AlarmUpload)) {
                expect_ = Expect::Address;
            }
            needed_ = kRecordBytes;
            return true;
        case Expect::Payload:
            current_.payload.assign(at, at + needed_);
            records_.push_back(current_);
            expect_ = Expect::Record;
            needed_ = kRecordBytes;
            return true;
        case Expect::Address:
            current_ = CameraRecord{};
            std::memcpy(current_.bytes.data(), at, kRecordBytes);
            current_.message = UnpackRelayMessage(at);
            current_.isAlarmAddress = true;
            current_.address = UnpackAlarmAddress(at);
            // Any value other than 1 means that no picture blocks follow.
            if (current_.address.hasPictures == 1) {
                expect_ = Expect::PictureLength;
                needed_ = kReplyWordBytes;
                return true;
            }
            records_.push_back(current_);
            expect_ = Expect::Record;
            needed_ = kRecordBytes;
            return true;
        case Expect::PictureLength: {
            int32_t length = GetInt32(at);
            if (length < 0 || length > kMaxPictureBytes) {
                return false;
            }
            current_.pictures.emplace_back();
            needed_ = static_cast<size_t>(length);
            expect_ = Expect::Picture;
            // A zero length falls through with needed_ at 0, so an empty picture is stored and
            // still counts as one of the two.
            if (needed_ > 0) {
                return true;
            }
            [[fallthrough]];
        }
        case Expect::Picture:
            current_.pictures.back().assign(at, at + needed_);
            if (current_.pictures.size() == 2) {
                records_.push_back(current_);
                expect_ = Expect::Record;
                needed_ = kRecordBytes;
            } else {
                expect_ = Expect::PictureLength;
                needed_ = kReplyWordBytes;
            }
            return true;
    }
    return false;
}
