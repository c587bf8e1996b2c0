// H.264 pictures as the camera's own encoder makes them, for tests that send a camera's stream
// by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "media/h264_encoder.h"

// Pictures of frames whose brightness is level; the first is a keyframe.
class CameraPictures {
  public:
    CameraPictures() : encoder_(EncoderInput::Yuy2) {}
    // busy: blocks of changing brightness around the level, which make large pictures.
    std::vector<uint8_t> Next(uint8_t level, bool busy = false);

  private:
    H264Encoder encoder_;
};
