/*
 * Collects the chunks of one picture at a time in bytes_ and hands them over as one shared,
 * unchangeable buffer when the last packet comes. Chunks carry no position here, so they must be
 * added in order.
 */
#include "hub/picture_assembler.h"

PictureAssembler::Result PictureAssembler::Add(int32_t chunkSocketID, bool lastPacket,
                                               const std::vector<uint8_t>& payload,
                                               Clock::time_point now, Whole& whole) {
    if (!underWay_ || chunkSocketID != socketID_) {
        bytes_.clear();
        socketID_ = chunkSocketID;
        underWay_ = true;
        // Set by the first chunk only, so StartedAt tells the age of the whole picture.
        started_ = now;
    }
    if (bytes_.size() + payload.size() > static_cast<size_t>(kMaxPictureBytes)) {
        bytes_.clear();
        underWay_ = false;
        return Result::TooLarge;
    }
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    if (!lastPacket) {
        return Result::Partial;
    }
    whole.socketID = socketID_;
    whole.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes_));
    bytes_ = {};
    underWay_ = false;
    return Result::Complete;
}

std::optional<PictureAssembler::Clock::time_point> PictureAssembler::StartedAt() const {
    if (!underWay_) {
        return std::nullopt;
    }
    return started_;
}
