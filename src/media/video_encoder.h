#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// What the relay sender needs of an encoder: one camera frame in, the encoded bytes of that
// picture out. Tests of the sender plug in a fake; the program plugs in H264Encoder.
class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // Sets length to the number of encoded bytes (0: nothing came out, negative: an error)
    // and returns the encoder's own buffer, valid until the next Encode or the destruction.
    virtual const uint8_t* Encode(const uint8_t* frame, int& length) = 0;
};

// The two frame forms the camera delivers.
enum class EncoderInput { Bgr24, Yuy2 };

// Makes the encoder for one viewer; may return null when none can be made.
using VideoEncoderFactory = std::function<std::unique_ptr<VideoEncoder>(EncoderInput input)>;
