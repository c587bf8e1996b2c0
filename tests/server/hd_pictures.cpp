/*
 * Encodes a drawn test scene to H.264 in memory, and finds the profile bytes in an encoded unit.
 * One frame buffer is reused: each picture is drawn into it, sent to the encoder, and the finished
 * packets are copied into the clip before the next is drawn. Encoder options have to be set before
 * the codec is opened. A failure on the way returns the clip with the units gathered so far, so
 * callers check for empty units.
 */
#include "hd_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <string>

#include "media/ffmpeg_handles.h"

namespace {

// The scene of frame n in the frame's planes: a dim gradient, a bright bar that moves across
// the picture, and n in binary as 16 blocks along the top.
void DrawScene(AVFrame& frame, int n) {
    const int width = frame.width;
    const int height = frame.height;
    // At width 640, frame 27 gives 648 % 640 = 8, so the bar starts again at the left; at the
    // right edge it is cut off, not wrapped.
    const int barX = (n * 24) % width;
    const int block = width / 16;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0];
        for (int x = 0; x < width; ++x) {
            int luma = 40 + (x + y) * 80 / (width + height);
            if (x >= barX && x < barX + 32) {
                luma = 230;
            }
            // A width below 16 makes block 0, and the test then fails before it divides by it.
            if (y < block && block > 0 && x / block < 16) {
                // The highest bit is on the left: n = 5 lights blocks 13 and 15. Only the low 16
                // bits show.
                luma = ((n >> (15 - x / block)) & 1) != 0 ? 220 : 20;
            }
            row[x] = static_cast<uint8_t>(luma);
        }
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height / 2; ++y) {
            uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
            for (int x = 0; x < width / 2; ++x) {
                row[x] = static_cast<uint8_t>(plane == 1 ? 128 + (x * 40 / width) : 128);
            }
        }
    }
}

// Any nonzero result ends the loop: more input needed, end of stream or an error.
void Collect(AVCodecContext* context, AVPacket* packet, HdClip& clip) {
    while (avcodec_receive_packet(context, packet) == 0) {
        HdAccessUnit unit;
        // Copied, because the unref below gives up the packet's data.
        unit.bytes.assign(packet->data, packet->data + packet->size);
        unit.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        clip.units.push_back(std::move(unit));
        av_packet_unref(packet);
    }
}

}  // namespace

HdClip MakeHdClip(int width, int height, int frames, int keyframeInterval, int bitRateKbps) {
    HdClip clip;
    clip.width = width;
    clip.height = height;
    av_log_set_level(AV_LOG_ERROR);  // libx264's statistics are of no use here
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        return clip;
    }
    AvCodecContextHandle context(avcodec_alloc_context3(codec));
    AvFrameHandle frame(av_frame_alloc());
    AvPacketHandle packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        return clip;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 15};
    context->framerate = AVRational{15, 1};
    context->gop_size = keyframeInterval;
    context->max_b_frames = 0;
    context->bit_rate = int64_t{bitRateKbps} * 1000;
    av_opt_set(context->priv_data, "profile", "baseline", 0);
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // Equal limits and no scene cuts keep keyframes at fixed places: with an interval of 30,
    // frames 0, 30, 60.
    const std::string params = "keyint=" + std::to_string(keyframeInterval) +
                               ":min-keyint=" + std::to_string(keyframeInterval) + ":scenecut=0";
    av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return clip;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return clip;
    }
    for (int n = 0; n < frames; ++n) {
        // The encoder may still hold a reference to the last picture's buffer; drawing into it
        // would change that picture.
        if (av_frame_make_writable(frame.get()) < 0) {
            return clip;
        }
        DrawScene(*frame, n);
        frame->pts = n;
        if (avcodec_send_frame(context.get(), frame.get()) < 0) {
            return clip;
        }
        Collect(context.get(), packet.get(), clip);
    }
    // A null frame tells the encoder that no more input comes, so the last Collect gets what it
    // still held.
    avcodec_send_frame(context.get(), nullptr);
    Collect(context.get(), packet.get(), clip);
    return clip;
}

std::vector<uint8_t> SpsProfileBytes(const std::vector<uint8_t>& unit) {
    // Adding to i, rather than subtracting from size(), keeps units shorter than 7 bytes from
    // wrapping around.
    for (size_t i = 0; i + 6 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 7) {
            return {unit[i + 4], unit[i + 5], unit[i + 6]};
        }
    }
    return {};
}
