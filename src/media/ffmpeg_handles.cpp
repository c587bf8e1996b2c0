/*
 * Most deleters hand FFmpeg the address of their own copy of the pointer, because those free
 * functions take a pointer to pointer and null it; sws_freeContext takes the pointer itself.
 */
#include "media/ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

void AvCodecContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void AvDictionaryDeleter::operator()(AVDictionary* dictionary) const {
    av_dict_free(&dictionary);
}

void AvFrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void AvPacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void SwsContextDeleter::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

std::string AvErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0) {
        // No text was found for the code, so its number is kept.
        return "error " + std::to_string(error);
    }
    return text;
}
