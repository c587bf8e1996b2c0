// The link sender's picture work: the latest frame encoded and sent in VidPacket chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "frames/frame_slot.h"
#include "media/video_encoder.h"
#include "platform/page_block.h"

// Takes the latest frame, encodes it with the viewer's encoder and hands the picture out in
// VidPacket chunks of at most kMaxChunkBytes. Each viewer gets an encoder of his own, made for
// the form of the first frame he is sent, so his first picture is a key picture. The copies
// of the frame and of the picture are made once, in one block whose pages take memory only
// once a viewer watches; no picture allocates.
//
// Threads: TakeFrame, Encode and Send belong to the sending thread; ReleaseEncoder may be
// called on any thread.
class PictureSender {
  public:
    // Where a picture's chunks go.
    class ChunkLink {
      public:
        virtual ~ChunkLink() = default;
        // Before every chunk but the first; false ends the picture there.
        virtual bool PauseBeforeChunk() = 0;
        // One chunk, its record and its payload together; false when the picture may not go
        // on (the rest of it is then not offered).
        virtual bool SendChunk(const uint8_t* bytes, size_t length) = 0;
    };

    // Throws std::bad_alloc when the copies cannot be had.
    explicit PictureSender(VideoEncoderFactory encoderFactory);
    PictureSender(const PictureSender&) = delete;
    PictureSender& operator=(const PictureSender&) = delete;

    // Copies the slot's latest frame; its length.
    size_t TakeFrame(FrameSlot& slot);
    // Encodes the frame taken last, frameLength bytes. stillWatched is asked with the encoder
    // held: when the viewer has gone meanwhile his encoder is let go and none is made. Returns
    // the picture's length, 0 for an empty one (no encoder could be made), or -1 when no
    // picture goes out: the viewer gone, an encoder error, a picture beyond kMaxPictureBytes,
    // or no encoder yet and a frame of neither known size.
    int Encode(size_t frameLength, const std::function<bool()>& stillWatched);
    // Sends the picture encoded last, length bytes, to the viewer's socketID. False when it
    // was cut off before its last chunk.
    bool Send(int length, int32_t socketID, ChunkLink& link);
    // The next picture is made by a new encoder.
    void ReleaseEncoder();

  private:
    VideoEncoderFactory encoderFactory_;
    std::mutex encoderLock_;  // keeps the encoder alive during an encode
    std::unique_ptr<VideoEncoder> encoder_;
    PageBlock copies_;
    uint8_t* frameCopy_ = nullptr;
    uint8_t* encodedCopy_ = nullptr;
    std::unique_ptr<uint8_t[]> chunkBuffer_;
};
