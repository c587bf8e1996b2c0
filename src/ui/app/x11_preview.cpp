/*
 * Hands pictures to the X server, which stretches them with RENDER into a window. Attach checks
 * what the server can do and makes either two pictures in memory shared with it or one plain
 * buffer and a pixmap that the buffer is copied to. A frame takes ReadyForNext, then filling what
 * NextPicture returns, then Show, which sends its requests without waiting for the drawing; a
 * later ReadyForNext finds out whether it is done. Detach frees everything and needs the
 * connection to be still open.
 */
#include "ui/app/x11_preview.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/frame_scaler.h"
#include "ui/app/preview_scaling.h"

namespace {

constexpr uint8_t kPixmapDepth = 24;
// RENDER's name for the filter without smoothing. Its length is sent without the closing zero: 7
// of the array's 8 bytes.
constexpr char kNearest[] = "nearest";

// xcb allocates replies and errors with malloc, so they need free and not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Waits for the server's verdict, which costs a round trip. Only the steps of attaching use it;
// Show sends its requests unchecked, so that a frame does not wait.
bool Succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    const Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return error == nullptr;
}

// The camera picture's format (x8r8g8b8, depth 24) and the format of the window's visual.
struct Formats {
    xcb_render_pictformat_t picture = 0;
    xcb_render_pictformat_t window = 0;
};

// Goes through the reply twice: first for the format of our pixels, then through screens, depths
// and visuals for the format of the window's visual. What is not found stays 0, and Attach gives
// up when either is missing.
Formats FindFormats(const xcb_render_query_pict_formats_reply_t* reply, xcb_visualid_t visual) {
    Formats found;
    for (auto format = xcb_render_query_pict_formats_formats_iterator(reply); format.rem;
         xcb_render_pictforminfo_next(&format)) {
        const xcb_render_pictforminfo_t& f = *format.data;
        // These shifts and masks describe pixels 0xffRRGGBB: from 0xff204060 the server takes red
        // 0x20, green 0x40 and blue 0x60. An alpha mask of 0 makes it ignore the top byte.
        if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == kPixmapDepth &&
            f.direct.red_shift == 16 && f.direct.red_mask == 0xff && f.direct.green_shift == 8 &&
            f.direct.green_mask == 0xff && f.direct.blue_shift == 0 && f.direct.blue_mask == 0xff &&
            f.direct.alpha_mask == 0) {
            found.picture = f.id;
        }
    }
    for (auto screen = xcb_render_query_pict_formats_screens_iterator(reply); screen.rem;
         xcb_render_pictscreen_next(&screen)) {
        for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem;
             xcb_render_pictdepth_next(&depth)) {
            for (auto pictVisual = xcb_render_pictdepth_visuals_iterator(depth.data);
                 pictVisual.rem; xcb_render_pictvisual_next(&pictVisual)) {
                if (pictVisual.data->visual == visual) {
                    found.window = pictVisual.data->format;
                }
            }
        }
    }
    return found;
}

// Our pixels go out as they lie in memory: 32 bits each, least significant byte first.
bool TakesOurPixelsAsTheyAre(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return false;
    }
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
         xcb_format_next(&format)) {
        // Depth 24 says nothing about storage: a server may pack such pixels into 24 bits, and our
        // four-byte pixels would not fit that.
        if (format.data->depth == kPixmapDepth) {
            return format.data->bits_per_pixel == 32;
        }
    }
    return false;
}

// Makes one server resource and keeps its id only once the server has made it, so that a
// release frees nothing else.
template <typename Request>
bool Make(xcb_connection_t* connection, uint32_t& kept, Request request) {
    const uint32_t id = xcb_generate_id(connection);
    if (!Succeeded(connection, request(id))) {
        return false;
    }
    kept = id;
    return true;
}

// A RENDER picture of a pixmap that samples its nearest pixel.
bool MakeSourcePicture(xcb_connection_t* connection, uint32_t pixmap, uint32_t format,
                       uint32_t& picture) {
    // When only the filter is refused, the id is already kept, so the picture's owner still frees
    // it.
    return Make(connection, picture,
                [&](uint32_t id) {
                    return xcb_render_create_picture_checked(connection, id, pixmap, format, 0,
                                                             nullptr);
                }) &&
           Succeeded(connection,
                     xcb_render_set_picture_filter_checked(connection, picture, sizeof kNearest - 1,
                                                           kNearest, 0, nullptr));
}

}  // namespace

// A picture in memory the server shares: the mapping, its segment and the pixmap over it.
struct X11PreviewSurface::SharedPicture {
    xcb_connection_t* connection = nullptr;
    // mmap reports failure as MAP_FAILED and not as null, so this value stands for "not mapped".
    void* memory = MAP_FAILED;
    size_t bytes = 0;
    uint32_t segment = 0;
    uint32_t pixmap = 0;
    uint32_t picture = 0;

    // Undoes the steps in reverse order and skips those never reached, so a partly made picture is
    // cleared up too. Its requests go out on the connection, which must still be open.
    ~SharedPicture() {
        if (picture != 0) {
            xcb_render_free_picture(connection, picture);
        }
        if (pixmap != 0) {
            xcb_free_pixmap(connection, pixmap);
        }
        if (segment != 0) {
            xcb_shm_detach(connection, segment);
        }
        if (memory != MAP_FAILED) {
            munmap(memory, bytes);
        }
    }
};

X11PreviewSurface::X11PreviewSurface(bool shareWhereOffered)
    : shareWhereOffered_(shareWhereOffered) {}

X11PreviewSurface::~X11PreviewSurface() {
    Detach();
}

// True only when everything needed for drawing exists; after a failure nothing stays attached. An
// earlier attachment is given up first, even if the new arguments then prove unusable. Blocks for
// several answers from the server.
bool X11PreviewSurface::Attach(xcb_connection_t* connection, uint32_t window, int width, int height,
                               int pictureWidth, int pictureHeight) {
    Detach();
    // A pixmap's sides are 16 bits; a picture sent with the request must fit into one.
    if (connection == nullptr || window == 0 || width <= 0 || height <= 0 || pictureWidth <= 0 ||
        pictureHeight <= 0 || pictureWidth > 0x7fff || pictureHeight > 0x7fff ||
        xcb_connection_has_error(connection) != 0) {
        return false;
    }
    pictureWidth_ = pictureWidth;
    pictureHeight_ = pictureHeight;
    // Fits into 32 bits even with the longest sides allowed: 32767 x 32767 x 4 is 4294705156, just
    // below 4294967296.
    pictureBytes_ = static_cast<uint32_t>(pictureWidth) * static_cast<uint32_t>(pictureHeight) * 4;
    // What the scaler may write past a picture's end (FrameScaler) stays in our memory.
    const uint32_t bufferBytes = pictureBytes_ + static_cast<uint32_t>(FrameScaler::kOverreach);
    // xcb keeps this answer in its own cache; unlike the replies below it must not be freed.
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(connection, &xcb_render_id);
    if (render == nullptr || render->present == 0) {
        return false;
    }
    // Picture transforms and filters came with RENDER 0.6.
    const Reply<xcb_render_query_version_reply_t> version(xcb_render_query_version_reply(
        connection, xcb_render_query_version(connection, 0, 11), nullptr));
    // The minor number counts only under major 0: 0.5 is refused, 0.6 and 1.0 pass.
    if (!version || (version->major_version == 0 && version->minor_version < 6) ||
        !TakesOurPixelsAsTheyAre(connection)) {
        return false;
    }
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    const Reply<xcb_render_query_pict_formats_reply_t> formats(xcb_render_query_pict_formats_reply(
        connection, xcb_render_query_pict_formats(connection), nullptr));
    if (!attributes || !formats) {
        return false;
    }
    const Formats found = FindFormats(formats.get(), attributes->visual);
    if (found.picture == 0 || found.window == 0) {
        return false;
    }
    // Set before anything is made, because AttachSharedPictures reads these members and Detach
    // does nothing while connection_ is null, so it could not clear up a failed attempt.
    connection_ = connection;
    window_ = window;
    format_ = found.picture;
    // The order of the conditions is the order of the work: the pixmap is tried only after sharing
    // was refused, and the graphics context and the source picture need the pixmap first.
    const bool made =
        Make(connection, destination_,
             [&](uint32_t id) {
                 return xcb_render_create_picture_checked(connection, id, window, found.window, 0,
                                                          nullptr);
             }) &&
        (AttachSharedPictures() ||
         (Make(connection, pixmap_,
               [&](uint32_t id) {
                   return xcb_create_pixmap_checked(connection, kPixmapDepth, id, window,
                                                    static_cast<uint16_t>(pictureWidth_),
                                                    static_cast<uint16_t>(pictureHeight_));
               }) &&
          Make(connection, graphics_,
               [&](uint32_t id) {
                   return xcb_create_gc_checked(connection, id, pixmap_, 0, nullptr);
               }) &&
          MakeSourcePicture(connection, pixmap_, format_, source_)));
    if (!made) {
        Detach();
        return false;
    }
    // The buffer starts unfilled, so a picture has to be written through NextPicture before the
    // first Show.
    if (!SharesPixmaps()) {
        ownPicture_ = std::make_unique_for_overwrite<uint32_t[]>(bufferBytes / 4);
    }
    // Comes last, since it sets the transform on the source pictures made above.
    Resize(width, height);
    return true;
}

bool X11PreviewSurface::AttachSharedPictures() {
    if (!shareWhereOffered_) {
        return false;
    }
    xcb_connection_t* connection = connection_;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (shm == nullptr || shm->present == 0) {
        return false;
    }
    // Pixmaps over shared memory, handed over as a file descriptor (MIT-SHM 1.2).
    const Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
    // Version 1.1 is refused and 1.2 passes. Z format keeps each pixel's bits together, as they
    // lie in our memory.
    if (!version || version->shared_pixmaps == 0 ||
        version->pixmap_format != XCB_IMAGE_FORMAT_Z_PIXMAP ||
        (version->major_version == 1 && version->minor_version < 2)) {
        return false;
    }
    for (std::unique_ptr<SharedPicture>& shared : sharedPictures_) {
        auto picture = std::make_unique<SharedPicture>();
        picture->connection = connection;
        const int fd = memfd_create("ostavel-preview", MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const uint32_t bufferBytes = pictureBytes_ + static_cast<uint32_t>(FrameScaler::kOverreach);
        if (ftruncate(fd, bufferBytes) != 0) {
            close(fd);
            return false;
        }
        picture->bytes = bufferBytes;
        // Mapped before the attach request, because xcb closes the descriptor after sending it.
        // With MAP_SHARED the server sees what we write without a copy.
        picture->memory = mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (picture->memory == MAP_FAILED) {
            close(fd);
            return false;
        }
        // The request takes the descriptor over; the mapping stays ours.
        const bool made =
            Make(connection, picture->segment,
                 [&](uint32_t id) { return xcb_shm_attach_fd_checked(connection, id, fd, 0); }) &&
            Make(connection, picture->pixmap,
                 [&](uint32_t id) {
                     return xcb_shm_create_pixmap_checked(
                         connection, id, window_, static_cast<uint16_t>(pictureWidth_),
                         static_cast<uint16_t>(pictureHeight_), kPixmapDepth, picture->segment, 0);
                 }) &&
            MakeSourcePicture(connection, picture->pixmap, format_, picture->picture);
        if (!made) {
            // Frees whatever steps did succeed for this picture; the loop then drops one finished
            // in an earlier round, so the pixmap way starts without shared pictures.
            picture.reset();
            for (std::unique_ptr<SharedPicture>& madeBefore : sharedPictures_) {
                madeBefore.reset();
            }
            return false;
        }
        shared = std::move(picture);
    }
    return true;
}

// Changes only the stretching; the pictures keep their own size. A side of 0 or less is ignored
// and the former size stays in force.
void X11PreviewSurface::Resize(int width, int height) {
    if (connection_ == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // Show draws over this size. The transform below leads from window to picture in 16.16 fixed
    // point, where 1 << 16 is one: with a picture 176 wide in a window 352 wide, each window pixel
    // moves on by about half a picture pixel.
    width_ = width;
    height_ = height;
    // From the window's pixels to the picture's.
    const xcb_render_transform_t toPicture = {PreviewScaleFixed(pictureWidth_, width),
                                              0,
                                              0,
                                              0,
                                              PreviewScaleFixed(pictureHeight_, height),
                                              0,
                                              0,
                                              0,
                                              1 << 16};
    // The server keeps a transform with its picture, so Show need not send it per frame. Both
    // shared pictures get it, as they take turns.
    if (SharesPixmaps()) {
        for (const std::unique_ptr<SharedPicture>& shared : sharedPictures_) {
            xcb_render_set_picture_transform(connection_, shared->picture, toPicture);
        }
    } else {
        xcb_render_set_picture_transform(connection_, source_, toPicture);
    }
    xcb_flush(connection_);
}

// Does nothing when not attached, so Attach, its failure path and the destructor can all call it.
void X11PreviewSurface::Detach() {
    if (connection_ == nullptr) {
        return;
    }
    // These send their free requests on the connection, so they go before it is forgotten.
    for (std::unique_ptr<SharedPicture>& shared : sharedPictures_) {
        shared.reset();
    }
    if (destination_ != 0) {
        xcb_render_free_picture(connection_, destination_);
    }
    if (source_ != 0) {
        xcb_render_free_picture(connection_, source_);
    }
    if (graphics_ != 0) {
        xcb_free_gc(connection_, graphics_);
    }
    if (pixmap_ != 0) {
        xcb_free_pixmap(connection_, pixmap_);
    }
    // The answer to the last Show may still come; without this xcb would keep it for a reader that
    // no longer exists.
    if (answerPending_) {
        xcb_discard_reply(connection_, answerSequence_);
        answerPending_ = false;
    }
    // Sends the free requests now, as nothing here uses the connection afterwards.
    xcb_flush(connection_);
    connection_ = nullptr;
    window_ = destination_ = format_ = pixmap_ = graphics_ = source_ = 0;
    width_ = height_ = 0;
    pictureWidth_ = pictureHeight_ = 0;
    pictureBytes_ = 0;
    next_ = 0;
    ownPicture_.reset();
}

// Where the next frame is to be written; null when not attached. The pointer is good for one
// frame, since Show may switch to the other picture, and it dies with Detach.
uint32_t* X11PreviewSurface::NextPicture() {
    if (connection_ == nullptr) {
        return nullptr;
    }
    if (SharesPixmaps()) {
        return static_cast<uint32_t*>(sharedPictures_[next_]->memory);
    }
    return ownPicture_.get();
}

// Copies the plain buffer into the pixmap, from which the server then stretches it.
void X11PreviewSurface::PutPicture() {
    // A request may be no longer than the server takes: a large picture goes in bands of rows.
    const uint32_t rowBytes = static_cast<uint32_t>(pictureWidth_) * 4;
    // xcb gives the limit in units of four bytes.
    const uint64_t most = uint64_t{xcb_get_maximum_request_length(connection_)} * 4;
    constexpr uint64_t kRequestHead = 64;
    // With a limit of 262140 bytes, a 640 x 480 picture has rows of 2560 bytes, so 262076 / 2560
    // gives bands of 102 rows. At least one row is taken, or the loop below would not move on.
    const auto bandRows = static_cast<int>(std::max<uint64_t>(
        1, std::min<uint64_t>(static_cast<uint64_t>(pictureHeight_),
                              (most > kRequestHead ? most - kRequestHead : 0) / rowBytes)));
    const auto* pixels = reinterpret_cast<const uint8_t*>(ownPicture_.get());
    for (int row = 0; row < pictureHeight_; row += bandRows) {
        // The last band takes what is left: of 480 rows in bands of 102, four full ones leave 72.
        const int rows = std::min(bandRows, pictureHeight_ - row);
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, graphics_,
                      static_cast<uint16_t>(pictureWidth_), static_cast<uint16_t>(rows), 0,
                      static_cast<int16_t>(row), 0, kPixmapDepth,
                      rowBytes * static_cast<uint32_t>(rows),
                      pixels + static_cast<size_t>(row) * rowBytes);
    }
}

// Draws the picture last written through NextPicture. Call it once ReadyForNext has said yes: with
// shared memory the server may otherwise still be reading the picture that is filled next.
void X11PreviewSurface::Show() {
    if (connection_ == nullptr) {
        return;
    }
    uint32_t source = source_;
    if (SharesPixmaps()) {
        source = sharedPictures_[next_]->picture;
        // Swaps between 0 and 1, so the picture just handed over is left alone while the next
        // frame is written into the other.
        next_ = 1 - next_;
    } else {
        PutPicture();
    }
    xcb_render_composite(connection_, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, destination_, 0, 0,
                         0, 0, 0, 0, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_));
    // Answered once the server has done the requests before it: the picture is on the screen.
    if (answerPending_) {
        xcb_discard_reply(connection_, answerSequence_);  // a caller that did not ask
    }
    // Any request with a reply would serve; the focus itself is of no interest. The server works
    // through a connection's requests in order, so this answer follows the drawing.
    answerSequence_ = xcb_get_input_focus(connection_).sequence;
    answerPending_ = true;
    // Without it the requests could stay in xcb's buffer and the answer would not come.
    xcb_flush(connection_);
}

// Never waits for the server. False means that the last picture is not done yet or that the
// connection is unusable.
bool X11PreviewSurface::ReadyForNext() {
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) {
        return false;
    }
    // Nothing was shown since attaching, or the answer was already taken.
    if (!answerPending_) {
        return true;
    }
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    // 0 means that no answer has come yet; answerPending_ stays set and a later call asks again.
    if (xcb_poll_for_reply(connection_, answerSequence_, &answer, &error) == 0) {
        return false;
    }
    std::free(answer);
    std::free(error);
    answerPending_ = false;
    // The poll also returns when the connection breaks, with no answer at all, so an ended wait
    // alone does not prove that the picture was drawn.
    return xcb_connection_has_error(connection_) == 0;
}
