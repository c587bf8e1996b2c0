// The preview's way to the screen on X11: the camera picture goes to the X server at its own
// size (the capture size) and the server stretches it into the preview's window (RENDER,
// nearest neighbour), so the program neither stretches nor copies the stretched picture itself.
// Where the server shares pixmaps (MIT-SHM), the picture is written straight into the server's
// pixmap and a frame costs one small request; otherwise it is sent with the request.
#pragma once

#include <cstdint>
#include <memory>

struct xcb_connection_t;

class X11PreviewSurface {
  public:
    // shareWhereOffered false: always send the picture with the request (for tests).
    explicit X11PreviewSurface(bool shareWhereOffered = true);
    X11PreviewSurface(const X11PreviewSurface&) = delete;
    X11PreviewSurface& operator=(const X11PreviewSurface&) = delete;
    ~X11PreviewSurface();

    // Prepares drawing pictures of pictureWidth x pictureHeight into window (a native window
    // on connection, width x height pixels). False, with nothing kept, when the server lacks
    // what it takes (RENDER 0.6 with picture transforms and filters, 32-bit little-endian
    // pixels of depth 24).
    bool Attach(xcb_connection_t* connection, uint32_t window, int width, int height,
                int pictureWidth, int pictureHeight);
    // The window's new size in pixels.
    void Resize(int width, int height);
    // Frees what Attach made; may run any number of times.
    void Detach();
    bool Attached() const { return connection_ != nullptr; }
    // Whether pictures go through a pixmap shared with the server (for tests).
    bool SharesPixmaps() const { return sharedPictures_[0] != nullptr; }

    // Where the next picture goes: the picture's pixels 0xffRRGGBB, row after row. Valid
    // until the next Show or Detach.
    uint32_t* NextPicture();
    // Has the server stretch the picture written into NextPicture over the whole window.
    // Calls must not overlap with each other or with the calls above.
    void Show();
    // Whether the server has drawn what the last Show asked for, so that the next picture may
    // be written and sent. Never waits: it only reads what the server has already answered.
    // False once the connection is broken. A caller that draws only when this says so never
    // has more than one picture on its way, so its requests cannot fill the connection and a
    // stalled server never makes Show wait.
    bool ReadyForNext();

  private:
    struct SharedPicture;
    bool AttachSharedPictures();
    // The picture in ownPicture_ into pixmap_ (without shared pixmaps).
    void PutPicture();

    const bool shareWhereOffered_;
    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint32_t destination_ = 0;  // RENDER picture of the window
    uint32_t format_ = 0;       // RENDER format of the camera picture
    int width_ = 0;
    int height_ = 0;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
    uint32_t pictureBytes_ = 0;
    // Shared with the server, two in turn, so that a picture is never rewritten while the
    // server may still be reading it for the frame before.
    std::unique_ptr<SharedPicture> sharedPictures_[2];
    int next_ = 0;
    // Otherwise one pixmap filled by PutImage from a buffer of our own.
    uint32_t pixmap_ = 0;
    uint32_t graphics_ = 0;
    uint32_t source_ = 0;  // RENDER picture of pixmap_
    std::unique_ptr<uint32_t[]> ownPicture_;
    // The round trip sent after the last Show, until its answer is read.
    bool answerPending_ = false;
    unsigned int answerSequence_ = 0;
};
