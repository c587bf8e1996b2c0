// A camera frame at the size it was captured at: the preview and the HD path draw from it, the
// alarm's full-size pictures are made from it. The 176 x 144 picture everything else works on
// is made from it once (kFrameWidth, frame_format.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// How the pixels of a full frame lie.
enum class PixelLayout : uint8_t {
    Yuy2,    // packed 4:2:2, Y0 U Y1 V, one plane
    Bgr24,   // blue-green-red, one plane
    Yuv420,  // planar Y, U, V; chroma halved both ways (I420)
    Yuv422,  // planar, chroma halved across
    Yuv440,  // planar, chroma halved down
    Yuv444,  // planar, full chroma
    Yuv411,  // planar, chroma quartered across
    Gray,    // the Y plane only
};

// A view of one frame: the planes belong to whoever hands it on and are valid only during the
// call it is handed to. Width and height are even.
struct FullFrame {
    PixelLayout layout = PixelLayout::Yuy2;
    int width = 0;
    int height = 0;
    std::array<const uint8_t*, 3> planes{};
    std::array<int, 3> strides{};  // bytes from one row to the next, per plane
    // Bgr24 only: the last row in memory is the top of the picture.
    bool bottomUp = false;
    // YUV whose levels span 0..255 (JPEG's); otherwise studio levels (16..235).
    bool fullRange = false;
    // When the camera delivered it: microseconds since the Unix epoch.
    int64_t captureTimeUs = 0;
};

// Receives every camera frame at the capture size and rate, on the capture thread, one call at a
// time (the preview, the HD encoder). Whoever asks nothing costs nothing: a camera whose frames
// must be decoded first decodes only the frames someone wants.
class FullFrameSink {
  public:
    virtual ~FullFrameSink() = default;
    // Whether the next frames are wanted; asked before each frame, so it must be cheap.
    virtual bool WantsFrames() const = 0;
    virtual void OnFullFrame(const FullFrame& frame) = 0;
};

// The number of planes of a layout, and the size of plane `plane` of a width x height frame.
int PlaneCount(PixelLayout layout);
int PlaneWidthBytes(PixelLayout layout, int plane, int width);
int PlaneHeight(PixelLayout layout, int plane, int height);

// The bytes of a frame of the layout with its planes back to back and rows without gaps.
size_t PackedBytes(PixelLayout layout, int width, int height);
// The most any layout takes at width x height (3 bytes a pixel): room for every frame form.
size_t MostPackedBytes(int width, int height);

// Copies the frame's planes into destination (PackedBytes of room), rows without gaps.
void CopyPacked(const FullFrame& frame, uint8_t* destination);
// A view of a frame whose planes lie back to back with rows without gaps.
FullFrame PackedFrame(PixelLayout layout, int width, int height, const uint8_t* packed,
                      bool bottomUp = false);
// A view of a packed copy made by CopyPacked: the same picture as `like` (layout, size,
// orientation, range, time).
FullFrame PackedView(const FullFrame& like, const uint8_t* packed);
