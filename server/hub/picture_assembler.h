// Puts the VidPacket chunks of one camera back together into whole pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/relay_records.h"

class PictureAssembler {
  public:
    using Clock = std::chrono::steady_clock;

    struct Whole {
        int32_t socketID = 0;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    };
    enum class Result {
        Partial,   // more chunks to come
        Complete,  // `whole` holds the picture
        TooLarge,  // the chunks add up to more than the largest picture
    };

    // A chunk of another socketID than the picture under way starts a new picture: the camera
    // moved on to another stream.
    Result Add(int32_t socketID, bool lastPacket, const std::vector<uint8_t>& payload,
               Clock::time_point now, Whole& whole);
    // When the picture under way began, if one is.
    std::optional<Clock::time_point> StartedAt() const;

  private:
    std::vector<uint8_t> bytes_;
    int32_t socketID_ = 0;
    bool underWay_ = false;
    Clock::time_point started_;
};
