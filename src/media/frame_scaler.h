// One frame into a picture of another size or form, with libswscale's area filter (each
// picture pixel the mean of the frame pixels under it): the 176 x 144 picture made from a
// camera frame, a frame of another size fitted to the capture size, the preview's and the
// full-size alarm pictures' pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/ffmpeg_handles.h"
#include "platform/full_frame.h"

// The forms a picture is made in.
enum class PictureForm : uint8_t {
    Yuy2,    // packed 4:2:2, studio levels (the system's 176 x 144 frames)
    Bgr24,   // blue-green-red
    Yuv420,  // planar I420, studio levels
    Xrgb32,  // 32-bit 0xffRRGGBB, blue first in memory (QImage::Format_RGB32, the X server's)
};

// Where a picture goes: rows without gaps in the form's planes (Yuv420: Y, then U, then V).
struct PictureTarget {
    PictureForm form = PictureForm::Yuy2;
    int width = 0;
    int height = 0;
    uint8_t* pixels = nullptr;
    // Bgr24 only: the last row in memory is the top of the picture.
    bool bottomUp = false;
};

// The bytes a picture of the form takes.
size_t PictureBytes(PictureForm form, int width, int height);

// Keeps the one scaling context it needs, made anew only when the frame's size or form
// changes (a camera opened anew); nothing frame-sized is allocated per picture. The frame is
// read only within its rows; the picture may be written up to kOverreach bytes past its end
// (the library's vector code), so its buffer has that much room after it.
class FrameScaler {
  public:
    static constexpr size_t kOverreach = 64;

    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // False when there is no context for these sizes and forms (nothing written then).
    bool Scale(const FullFrame& frame, const PictureTarget& target);

  private:
    // What the context was made for.
    struct Shape {
        int width = 0;
        int height = 0;
        int format = -1;
        int targetWidth = 0;
        int targetHeight = 0;
        int targetFormat = -1;
        bool operator==(const Shape&) const = default;
    };

    // The frame's rows that lie last in memory, copied with room after them.
    static constexpr int kTailRows = 2;

    SwsContextHandle context_;
    Shape shape_;
    std::vector<uint8_t> tail_;
    bool fullRange_ = false;
};
