#include "link/picture_sender.h"

#include <cstring>
#include <new>
#include <utility>

#include "protocol/relay_records.h"

PictureSender::PictureSender(VideoEncoderFactory encoderFactory)
    : encoderFactory_(std::move(encoderFactory)),
      copies_(kFrameBgrBytes + kMaxPictureBytes),
      chunkBuffer_(std::make_unique<uint8_t[]>(kRecordBytes + kMaxChunkBytes)) {
    if (copies_.Data() == nullptr) {
        throw std::bad_alloc();
    }
    frameCopy_ = copies_.Data();
    encodedCopy_ = copies_.Data() + kFrameBgrBytes;
}

size_t PictureSender::TakeFrame(FrameSlot& slot) {
    return slot.Take(frameCopy_);
}

int PictureSender::Encode(size_t frameLength, const std::function<bool()>& stillWatched) {
    std::lock_guard guard(encoderLock_);
    // An encoder made or used for a viewer who has gone would outlive him, and the next
    // viewer's stream would start without a fresh key picture.
    if (!stillWatched()) {
        encoder_.reset();
        return -1;
    }
    bool made = encoder_ != nullptr;
    if (!made && (frameLength == kFrameBgrBytes || frameLength == kFrameYuy2Bytes)) {
        const EncoderInput input =
            frameLength == kFrameBgrBytes ? EncoderInput::Bgr24 : EncoderInput::Yuy2;
        encoder_ = encoderFactory_ ? encoderFactory_(input) : nullptr;
        made = true;
    }
    if (!encoder_) {
        // No encoder could be made: the viewer gets empty pictures, as from an encoder whose
        // preparation failed.
        return made ? 0 : -1;
    }
    int encodedLength = 0;
    const uint8_t* encoded = encoder_->Encode(frameCopy_, encodedLength);
    // A picture in error, or one beyond the copy's room, is skipped.
    if (encodedLength < 0 || encodedLength > kMaxPictureBytes ||
        (encoded == nullptr && encodedLength != 0)) {
        return -1;
    }
    if (encodedLength > 0) {
        std::memcpy(encodedCopy_, encoded, static_cast<size_t>(encodedLength));
    }
    return encodedLength;
}

bool PictureSender::Send(int length, int32_t socketID, ChunkLink& link) {
    bool whole = true;
    ForEachVidPacketChunk(length, [&](int offset, int size, int lastPacket) {
        if (offset > 0 && !link.PauseBeforeChunk()) {
            whole = false;
            return false;
        }
        RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
        chunk.value = size;
        chunk.socketID = socketID;
        chunk.lastPacket = lastPacket;
        PackRelayMessage(chunk, chunkBuffer_.get());
        std::memcpy(chunkBuffer_.get() + kRecordBytes, encodedCopy_ + offset,
                    static_cast<size_t>(size));
        if (!link.SendChunk(chunkBuffer_.get(), kRecordBytes + static_cast<size_t>(size))) {
            whole = false;
            return false;
        }
        return true;
    });
    return whole;
}

void PictureSender::ReleaseEncoder() {
    std::lock_guard guard(encoderLock_);
    encoder_.reset();
}
