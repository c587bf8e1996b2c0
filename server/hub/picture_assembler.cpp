#include "hub/picture_assembler.h"

PictureAssembler::Result PictureAssembler::Add(int32_t chunkSocketID, bool lastPacket,
                                               const std::vector<uint8_t>& payload,
                                               Clock::time_point now, Whole& whole) {
    if (!underWay || chunkSocketID != socketID) {
        bytes.clear();
        socketID = chunkSocketID;
        underWay = true;
        started = now;
    }
    if (bytes.size() + payload.size() > static_cast<size_t>(kMaxPictureBytes)) {
        bytes.clear();
        underWay = false;
        return Result::TooLarge;
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (!lastPacket) {
        return Result::Partial;
    }
    whole.socketID = socketID;
    whole.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    bytes = {};
    underWay = false;
    return Result::Complete;
}

std::optional<PictureAssembler::Clock::time_point> PictureAssembler::StartedAt() const {
    if (!underWay) {
        return std::nullopt;
    }
    return started;
}
