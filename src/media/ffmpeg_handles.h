// Owners for the FFmpeg objects the encoder and the capture converter use: one deleter per
// type, each release safe on null. Only forward declarations here, so no FFmpeg header reaches
// whoever includes this.
#pragma once

#include <memory>
#include <string>

struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
struct SwsContext;

struct AvCodecContextDeleter {
    // Closes the codec as well when it was opened.
    void operator()(AVCodecContext* context) const;
};
struct AvDictionaryDeleter {
    void operator()(AVDictionary* dictionary) const;
};
struct AvFrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct AvPacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const;
};

using AvCodecContextHandle = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvDictionaryHandle = std::unique_ptr<AVDictionary, AvDictionaryDeleter>;
using AvFrameHandle = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketHandle = std::unique_ptr<AVPacket, AvPacketDeleter>;
using SwsContextHandle = std::unique_ptr<SwsContext, SwsContextDeleter>;

// What an FFmpeg error code means, as av_err2str says it (that macro is C only).
std::string AvErrorText(int error);
