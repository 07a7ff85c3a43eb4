/*
 * Turns each incoming frame into BGRA pixels on the CPU, composes them with black bars into an
 * image of the window's size and puts that image into an X11 window. initialize() has to succeed
 * first, since it supplies the graphics context, depth, visual and first window size that drawing
 * uses. A frame then passes through conversion, optional mirroring and rotation, placement, and a
 * put followed by a size query, and is redrawn if the window was resized meanwhile. Initialising,
 * drawing, clearing and releasing all run under one mutex, so the buffers and the connection are
 * used by one thread at a time.
 */
#include "platform/linux/render/gdi_video_renderer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate_argb.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/capture/x_connection.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/render/i420_to_bgra.h"
#include "platform/linux/render/picture_placement.h"
#include "rtc_base/logging.h"

namespace halvo {

using internal::XConnection;
using internal::XErrorScope;

// Owns one shared-memory image: the X image header, the mapped segment and the server's
// attachment. The members are filled step by step in renderFrame(), so destruction has to cope
// with any half-built state.
struct GdiVideoRenderer::ShmImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  Display* display = nullptr;

  // The display must still be open here, because detaching sends a request through it.
  ~ShmImage() {
    if (attached)
      XShmDetach(display, &info);
    if (image) {
      // XDestroyImage would free() the pixel pointer, but these pixels come from shmat and are
      // unmapped by shmdt below.
      image->data = nullptr;
      XDestroyImage(image);
    }
    // shmat reports failure as -1 rather than null, so both values mean there is nothing to unmap.
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1))
      shmdt(info.shmaddr);
  }
};

GdiVideoRenderer::GdiVideoRenderer() = default;

GdiVideoRenderer::~GdiVideoRenderer() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
  // The shared image and the graphics context both belong to the display, so they go before the
  // connection that closes it.
  shm_.reset();
  if (gc_ && connection_)
    XFreeGC(connection_->display(), static_cast<GC>(gc_));
  gc_ = nullptr;
  connection_.reset();
}

// Binds the renderer to a window and returns 0, or -1 when the window cannot be queried. The
// failure return comes before any drawing state changes, so a renderer that was already
// initialised keeps its earlier window.
int GdiVideoRenderer::initialize(uintptr_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_)
    connection_ = XConnection::open();
  XWindowAttributes attributes;
  bool valid = false;
  if (window != 0 && connection_ && !connection_->broken()) {
    // A bad window id is answered with an X error, which the trap collects; the window counts as
    // valid only if the call succeeded and no error was recorded.
    XErrorScope trap(*connection_);
    valid = XGetWindowAttributes(connection_->display(), static_cast<Window>(window), &attributes) != 0;
    valid = trap.finish() == 0 && valid;
  }
  if (!valid) {
    RTC_LOG(LS_ERROR) << "GdiVideoRenderer: invalid window " << reinterpret_cast<void*>(window);
    return -1;
  }
  shm_.reset();
  bars_placement_ = Placement();
  if (gc_)
    XFreeGC(connection_->display(), static_cast<GC>(gc_));
  window_ = window;
  gc_ = XCreateGC(connection_->display(), static_cast<Window>(window), 0, nullptr);
  // Images put into the window must have its depth, or the server rejects them with BadMatch, so
  // depth and visual are kept for creating images later.
  depth_ = attributes.depth;
  visual_ = attributes.visual;
  viewport_width_ = attributes.width;
  viewport_height_ = attributes.height;
  // Starting again from zero lets the first-frame messages appear once more for the new window.
  drawn_ = 0;
  initialized_ = true;
  RTC_LOG(LS_INFO) << "GdiVideoRenderer initialized for window " << reinterpret_cast<void*>(window) << " ("
                   << attributes.width << "x" << attributes.height << ")";
  return 0;
}

// Expects mutex_ to be held. The connection and graphics context stay alive for a later
// initialize(); the destructor frees them.
void GdiVideoRenderer::releaseLocked() {
  if (!initialized_)
    return;
  initialized_ = false;
  window_ = 0;
  shm_.reset();
  bars_placement_ = Placement();
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(picture_);
  std::vector<uint8_t>().swap(scratch_);
  std::vector<uint8_t>().swap(window_pixels_);
  RTC_LOG(LS_INFO) << "GdiVideoRenderer released";
}

void GdiVideoRenderer::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

// Expects mutex_ to be held and a live connection. On failure the outputs are left untouched.
bool GdiVideoRenderer::windowSize(int* width, int* height) {
  // One round trip: the reply, or the error of a window that is gone (which the connection's
  // error router drops), ends it; everything sent before it has then been carried out.
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(connection_->display(), static_cast<Window>(window_), &root, &x, &y, &w, &h, &border, &depth))
    return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// Blackens the window only. The composed image in memory is not altered, so bars_placement_ stays
// true for the next frame.
void GdiVideoRenderer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_ || !window_ || !connection_)
    return;
  int width = 0;
  int height = 0;
  if (!windowSize(&width, &height))
    return;
  Display* display = connection_->display();
  XSetForeground(display, static_cast<GC>(gc_), BlackPixel(display, DefaultScreen(display)));
  XFillRectangle(display, static_cast<Window>(window_), static_cast<GC>(gc_), 0, 0, width, height);
  XSync(display, False);
}

bool GdiVideoRenderer::toBgra(const IVideoFrame& frame, bool full_range, uint8_t* out, int stride, bool shared) {
  const int type = static_cast<int>(frame.type());
  const int w = frame.width();
  const int h = frame.height();
  // libyuv names formats by little-endian word, so its ARGB is the byte order B, G, R, A in
  // memory.
  const libyuv::YuvConstants* matrix = full_range ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  int result = -1;
  switch (type) {
    case 0:
      // The wide converter below has limited-range coefficients only, so full-range frames must
      // leave through libyuv's matrix variant before reaching it.
      if (full_range) {
        result = libyuv::I420ToARGBMatrix(frame.dataY(), frame.strideY(), frame.dataU(), frame.strideU(),
                                          frame.dataV(), frame.strideV(), out, stride, matrix, w, h);
        break;
      }
      // The same bytes as libyuv's, faster where the CPU has AVX-512.
      if (internal::i420ToBgraWide(frame.dataY(), frame.strideY(), frame.dataU(), frame.strideU(), frame.dataV(),
                                   frame.strideV(), out, stride, w, h, shared))
        return true;
      result = libyuv::I420ToARGB(frame.dataY(), frame.strideY(), frame.dataU(), frame.strideU(),
                                  frame.dataV(), frame.strideV(), out, stride, w, h);
      break;
    case 1:
      result = libyuv::NV12ToARGBMatrix(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(), out,
                                        stride, matrix, w, h);
      break;
    case 2:
      result = libyuv::NV21ToARGBMatrix(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(), out,
                                        stride, matrix, w, h);
      break;
    case 3:
      result = libyuv::YUY2ToARGB(frame.dataY(), frame.strideY(), out, stride, w, h);
      break;
    case 4:
      result = libyuv::ABGRToARGB(frame.dataY(), frame.strideY(), out, stride, w, h);
      break;
    case 5:
      result = libyuv::ARGBCopy(frame.dataY(), frame.strideY(), out, stride, w, h);
      break;
  }
  // libyuv returns 0 on success; a type outside 0 to 5 matches no case and keeps the initial -1.
  return result == 0;
}

// Sends the top-left width by height pixels of the composed image to the window. With shared
// memory the request is merely queued, so the caller must make a round trip before writing to the
// segment again; renderFrame() does this through windowSize().
bool GdiVideoRenderer::putImage(int width, int height) {
  Display* display = connection_->display();
  if (shm_ && shm_->image) {
    XShmPutImage(display, static_cast<Window>(window_), static_cast<GC>(gc_), shm_->image, 0, 0, 0, 0,
                 static_cast<unsigned>(width), static_cast<unsigned>(height), False);
    // The server reads the segment until it answers the size query that follows.
    used_shm_ = true;
    return true;
  }
  XImage* image = XCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap, 0,
                               reinterpret_cast<char*>(window_pixels_.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  if (!image)
    return false;
  XErrorScope trap(*connection_);
  XPutImage(display, static_cast<Window>(window_), static_cast<GC>(gc_), image, 0, 0, 0, 0,
            static_cast<unsigned>(width), static_cast<unsigned>(height));
  // The pixels belong to window_pixels_, so the pointer is cleared before XDestroyImage can free
  // it.
  image->data = nullptr;
  XDestroyImage(image);
  used_shm_ = false;
  return trap.finish() == 0;
}

// Draws one frame before returning. The result is 0 when it was put or the window has no area, and
// -1 when the frame or the window could not be used.
int GdiVideoRenderer::renderFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_ || !frame || !window_ || !connection_)
    return -1;
  std::shared_ptr<IVideoFrame> source = frame;
  const int type = static_cast<int>(frame->type());
  // Taken from the frame itself: a copy brought to the CPU does not carry it.
  const bool full_range = internal::isFullRangeFrame(*frame);
  // Only types 0 to 5 can be read directly; others are asked for an I420 copy. toBgra() reads the
  // type from that copy, not from the original frame.
  if (type < 0 || type > 5)
    source = frame->toI420();
  if (!source || source->width() < 1 || source->height() < 1 || !source->dataY()) {
    if (drawn_ == 0) {
      RTC_LOG(LS_WARNING) << "GdiVideoRenderer: cannot bring frame type " << type << " to the CPU, dropped";
    }
    return -1;
  }
  int width = source->width();
  int height = source->height();
  // The second modulo brings negative sums into 0 to 359: -90 becomes 270, and 270 + 180 = 450
  // becomes 90. A sum that is not a quarter turn, such as 45, leaves the picture unturned.
  const int r = ((rotation_.load() + frame->rotation()) % 360 + 360) % 360;
  const bool turned = r == 90 || r == 180 || r == 270;
  const bool mirrored = mirror_.load();
  // Mirror and rotation work on a converted picture; otherwise conversion may go straight into
  // the window image.
  if (mirrored || turned) {
    picture_.resize(static_cast<size_t>(width) * 4 * height);
    if (!toBgra(*source, full_range, picture_.data(), width * 4))
      return -1;
    // Mirroring comes before rotation, and the order matters: for a quarter turn, swapping the two
    // steps would give a picture turned the other way.
    if (mirrored) {
      scratch_.resize(picture_.size());
      libyuv::ARGBMirror(picture_.data(), width * 4, scratch_.data(), width * 4, width, height);
      picture_.swap(scratch_);
    }
    if (turned) {
      scratch_.resize(picture_.size());
      // A quarter turn makes rows as long as the old height: 1280x720 becomes 720x1280 with
      // 2880-byte rows. The total size is unchanged, so scratch_ needs no other size.
      const int stride = r == 180 ? width * 4 : height * 4;
      libyuv::ARGBRotate(picture_.data(), width * 4, scratch_.data(), stride, width, height,
                         static_cast<libyuv::RotationMode>(r));
      picture_.swap(scratch_);
      // From here on width and height describe the turned picture, which placement and scaling
      // rely on.
      if (r != 180)
        std::swap(width, height);
    }
  }
  // Drawn at the window's size after the last frame; the query that follows each put confirms
  // the size (and that the server is done with the image), and the frame is drawn again when the
  // window has changed in the meantime.
  int W = viewport_width_;
  int H = viewport_height_;
  if (W < 1 || H < 1) {
    if (!windowSize(&W, &H))
      return -1;
    viewport_width_ = W;
    viewport_height_ = H;
    if (W < 1 || H < 1)
      return 0;
  }
  bool converted = mirrored || turned;  // the picture buffer holds the picture
  int dw = 0;
  int dh = 0;
  bool drawn = false;
  // At most three draws. If an 800x600 image went out and the query reports 1024x768, the frame is
  // composed again at the new size; after the third draw the result stands, and the next frame
  // starts from the size just stored.
  for (int attempt = 0;; ++attempt) {
    const internal::PicturePlacement placed = internal::placePicture(width, height, W, H, scale_mode_ != 0);
    const int sx = placed.shown.x, sy = placed.shown.y, sw = placed.shown.width, sh = placed.shown.height;
    const int dx = placed.target.x, dy = placed.target.y;
    dw = placed.target.width;
    dh = placed.target.height;

    // The composed window: shared memory when the server takes it, else a buffer for XPutImage.
    Display* display = connection_->display();
    // The segment is reused while the window keeps its size. One failed setup sets shm_refused_,
    // which neither release() nor initialize() resets, so this object then stays with XPutImage.
    if (!shm_refused_ && (!shm_ || !shm_->image || shm_->image->width != W || shm_->image->height != H)) {
      shm_.reset();
      // A new segment may be mapped at the old address, so a remembered placement could match an
      // image whose bars were never painted.
      bars_placement_ = Placement();
      if (!XShmQueryExtension(display)) {
        shm_refused_ = true;
      } else {
        auto shm = std::make_unique<ShmImage>();
        shm->display = display;
        shm->image = XShmCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap,
                                     nullptr, &shm->info, static_cast<unsigned>(W), static_cast<unsigned>(H));
        // The converters write four bytes per pixel, so any other pixel size falls back to
        // XPutImage.
        if (shm->image && shm->image->bits_per_pixel == 32) {
          shm->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm->image->bytes_per_line) * H, IPC_CREAT | 0600);
          if (shm->info.shmid >= 0) {
            shm->info.shmaddr = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
            if (shm->info.shmaddr != reinterpret_cast<char*>(-1)) {
              shm->image->data = shm->info.shmaddr;
              shm->info.readOnly = False;
              XErrorScope trap(*connection_);
              const bool attached = XShmAttach(display, &shm->info) != 0;
              // XShmAttach only queues its request. The sync makes the server attach, or report
              // its refusal, before the trap is read and before the segment is marked for removal.
              XSync(display, False);
              shm->attached = trap.finish() == 0 && attached;
            }
            // Gone once both sides detach.
            shmctl(shm->info.shmid, IPC_RMID, nullptr);
          }
        }
        if (shm->attached) {
          shm_ = std::move(shm);
        } else {
          shm_refused_ = true;
        }
      }
    }
    uint8_t* target;
    int target_stride;
    if (shm_) {
      target = reinterpret_cast<uint8_t*>(shm_->image->data);
      target_stride = shm_->image->bytes_per_line;
    } else {
      // Going from 800x600 to 600x800 keeps the byte count and skips this resize, but the
      // placement also holds width and height, so it still differs below.
      if (window_pixels_.size() != static_cast<size_t>(W) * 4 * H) {
        window_pixels_.resize(static_cast<size_t>(W) * 4 * H);
        bars_placement_ = Placement();
      }
      target = window_pixels_.data();
      target_stride = W * 4;
    }
    // Black bars, then the picture scaled bilinearly into its rectangle; a picture of the
    // rectangle's size is converted straight into it. Pictures never write outside their
    // rectangle, so bars painted for the same placement in the same image are still there.
    const Placement placement{target, W, H, dx, dy, dw, dh};
    if (!(placement == bars_placement_)) {
      if (dx > 0) {
        libyuv::ARGBRect(target, target_stride, 0, 0, dx, H, 0xFF000000u);
        libyuv::ARGBRect(target, target_stride, dx + dw, 0, W - dx - dw, H, 0xFF000000u);
      }
      if (dy > 0) {
        libyuv::ARGBRect(target, target_stride, 0, 0, W, dy, 0xFF000000u);
        libyuv::ARGBRect(target, target_stride, 0, dy + dh, W, H - dy - dh, 0xFF000000u);
      }
      bars_placement_ = placement;
    }
    uint8_t* destination = target + static_cast<size_t>(dy) * target_stride + static_cast<size_t>(dx) * 4;
    // Direct conversion needs a picture that is unmirrored, unturned, uncropped and unscaled; it
    // saves the intermediate copy.
    if (!mirrored && !turned && sw == width && sh == height && dw == width && dh == height) {
      if (!toBgra(*source, full_range, destination, target_stride, shm_ != nullptr))
        return -1;
    } else {
      // Converted once per frame: a redraw after a resize scales the same picture_ again.
      if (!converted) {
        picture_.resize(static_cast<size_t>(width) * 4 * height);
        if (!toBgra(*source, full_range, picture_.data(), width * 4))
          return -1;
        converted = true;
      }
      // Cropping just moves the start and keeps the full row stride. A 1280x720 picture filling a
      // 600x600 window has sx = 280, so reading starts 1120 bytes into the row.
      const uint8_t* from = picture_.data() + static_cast<size_t>(sy) * width * 4 + static_cast<size_t>(sx) * 4;
      libyuv::ARGBScale(from, width * 4, sw, sh, destination, target_stride, dw, dh, libyuv::kFilterBilinear);
    }
    drawn = putImage(W, H);
    int w = 0;
    int h = 0;
    if (!windowSize(&w, &h))
      return -1;
    viewport_width_ = w;
    viewport_height_ = h;
    if ((w == W && h == H) || attempt == 2)
      break;
    W = w;
    H = h;
    if (W < 1 || H < 1)
      return 0;
  }
  if (drawn_ == 0) {
    RTC_LOG(LS_INFO) << "GdiVideoRenderer: first frame " << width << "x" << height << " -> " << dw << "x" << dh
                     << " in " << W << "x" << H << (drawn ? "" : " (put failed)")
                     << (used_shm_ ? " via MIT-SHM" : " via XPutImage");
  }
  // Counts frames whose put failed as well, so the first-frame message is not repeated for each
  // failure.
  ++drawn_;
  return drawn ? 0 : -1;
}

}  // namespace halvo
