/*
 * Copies one monitor of an X server into a shared-memory segment and hands it out as frames that
 * are acquired and released, with HRESULT results. duplicate() opens a connection and setUp()
 * builds the segment and the server objects on it. AcquireNextFrame() then loops: drain X events
 * into pending flags, copy damaged pixels, update the pointer, and wait on the socket if nothing
 * changed. The metadata getters answer only while a frame is held, and ReleaseFrame() has to come
 * before the next acquire. After a geometry change or a broken connection the object stays lost,
 * and a new one has to be made.
 */
#include "platform/linux/capture/desktop_duplication.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/x_connection.h"

namespace halvo::internal {
namespace {

// Process-wide switch behind forceShmUnavailableForTesting(). lost() reads it too, so setting it
// ends duplications that are already running, not just new ones.
std::atomic<bool> g_shm_forced_off{false};

// Devices report their motion as events; warps by clients do not, so the position is also read
// at least this often.
constexpr int64_t kPointerRefreshNs = 50000000;

}  // namespace

// Named outside the anonymous namespace: DesktopDuplication::XState, which has external linkage,
// holds one.
struct DuplicationServerSupport {
  // Event numbers of extensions are assigned by the server, so these bases are kept and
  // drainEvents() adds the notify code to them.
  int damageEvent = 0;
  int fixesEvent = 0;
  int randrEvent = 0;
  // The server can draw into a pixmap over our segment, so only changed pixels are copied.
  bool shmPixmaps = false;
  // Depth of the root's default visual. The pixmap must have the same depth, because XCopyArea
  // fails between drawables of different depths.
  int depth = 0;
};

namespace {

// What duplication needs of the server: shared memory, change tracking, pointer shapes, monitors,
// and a 32-bit pixel layout whose bytes in memory are B, G, R, X.
bool checkServer(XConnection& connection, DuplicationServerSupport* support) {
  Display* display = connection.display();
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  int error_base = 0;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps))
    return false;
  // The version queries do more than check: these extensions expect a client to announce its
  // version before it sends other requests.
  if (!XDamageQueryExtension(display, &support->damageEvent, &error_base) ||
      !XDamageQueryVersion(display, &major, &minor)) {
    return false;
  }
  // Regions, which copyDamage() needs to clip and list changes, came with XFixes 2.
  if (!XFixesQueryExtension(display, &support->fixesEvent, &error_base) ||
      !XFixesQueryVersion(display, &major, &minor) || major < 2) {
    return false;
  }
  // Monitors came with RandR 1.5, so 1.4 is refused while 1.5 and 2.0 pass.
  if (!XRRQueryExtension(display, &support->randrEvent, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return false;
  }
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  support->depth = DefaultDepth(display, screen);
  // With these masks and little-endian order, pixel 0x00112233 lies in memory as 33 22 11 00.
  if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
      ImageByteOrder(display) != LSBFirst) {
    return false;
  }
  int count = 0;
  bool bits32 = false;
  // Depth does not settle storage size: a depth of 24 may be stored in 24 or 32 bits. The pitch of
  // four bytes per pixel in setUp() relies on 32.
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i) {
      if (formats[i].depth == support->depth)
        bits32 = formats[i].bits_per_pixel == 32;
    }
    XFree(formats);
  }
  support->shmPixmaps = pixmaps && XShmPixmapFormat(display) == ZPixmap;
  return bits32;
}

// Keeps the first output of that name, since the walk goes on after a match. Without a match,
// `found` is left untouched.
bool findMonitor(XConnection& connection, const std::string& name, AttachedOutput* found) {
  bool matched = false;
  walkAttachedOutputs(connection, [&](const AttachedOutput& output) {
    if (!matched && output.name == name) {
      *found = output;
      matched = true;
    }
  });
  return matched;
}

}  // namespace

// Owns the connection and what was made on it. setUp() may stop at any step, so handles start out
// empty and the destructor frees just those that were set.
struct DesktopDuplication::XState {
  ~XState() {
    // Requests can only be sent over a live connection. When it is broken, the server drops this
    // client's resources by itself.
    if (connection && !connection->broken()) {
      Display* display = connection->display();
      if (gc)
        XFreeGC(display, gc);
      if (pixmap != None)
        XFreePixmap(display, pixmap);
      if (damage != None)
        XDamageDestroy(display, damage);
      if (region != None)
        XFixesDestroyRegion(display, region);
      if (monitorRegion != None)
        XFixesDestroyRegion(display, monitorRegion);
      if (shmAttached)
        XShmDetach(display, &shm);
      // Waits until the server has carried out the frees and the detach, before the mapping and
      // the connection go away.
      XSync(display, False);
    } else if (gc) {
      // A lost server cannot take the FreeGC request, but Xlib's client-side record of the GC is
      // plain heap memory that XFreeGC would have released.
      XFree(gc);
    }
    if (image) {
      // The pixels belong to the segment, not to Xlib.
      image->data = nullptr;
      XDestroyImage(image);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1))
      shmdt(shm.shmaddr);
    connection.reset();
  }

  std::unique_ptr<XConnection> connection;
  DuplicationServerSupport support;
  XShmSegmentInfo shm{};
  bool shmAttached = false;
  int pitch = 0;
  // Either the pixmap and its GC are used, or the image, depending on support.shmPixmaps.
  // copyDamage() picks its path by whether the pixmap is set.
  Pixmap pixmap = None;
  GC gc = nullptr;
  XImage* image = nullptr;
  Damage damage = None;
  // Scratch region for the damage of one partial copy, in root coordinates.
  XserverRegion region = None;
  // The monitor's rectangle in root coordinates, used to cut away damage on other monitors.
  XserverRegion monitorRegion = None;
  // Major opcode of XInput 2 when raw motion events are selected; 0 otherwise.
  int inputOpcode = 0;
};

DesktopDuplication::DesktopDuplication(const AttachedOutput& output) : output_(output) {}

DesktopDuplication::~DesktopDuplication() = default;

// Sets `out` only on success. On failure the half-built object is destroyed here, and XState
// releases whatever setUp() had already created.
HRESULT DesktopDuplication::duplicate(const AttachedOutput& output,
                                      std::unique_ptr<DesktopDuplication>* out) {
  out->reset();
  if (g_shm_forced_off.load())
    return DXGI_ERROR_UNSUPPORTED;
  std::unique_ptr<DesktopDuplication> duplication(new DesktopDuplication(output));
  duplication->x_ = std::make_unique<XState>();
  duplication->x_->connection = XConnection::open();
  if (!duplication->x_->connection)
    return DXGI_ERROR_SESSION_DISCONNECTED;
  const HRESULT hr = duplication->setUp();
  if (FAILED(hr))
    return hr;
  *out = std::move(duplication);
  return S_OK;
}

HRESULT DesktopDuplication::setUp() {
  XConnection& connection = *x_->connection;
  Display* display = connection.display();
  if (!checkServer(connection, &x_->support))
    return DXGI_ERROR_UNSUPPORTED;
  // The geometry the monitor has now is the one this duplication serves.
  if (!findMonitor(connection, output_.name, &output_))
    return DXGI_ERROR_NOT_FOUND;
  if (output_.width < 1 || output_.height < 1)
    return DXGI_ERROR_NOT_FOUND;

  // For a 1920x1080 monitor the pitch is 7680 bytes and the segment 8294400. The cast to size_t
  // comes before the multiplication, so large monitors do not overflow an int.
  x_->pitch = output_.width * 4;
  const size_t bytes = static_cast<size_t>(x_->pitch) * output_.height;
  // Private to this user: a server running as someone else cannot attach, and capture falls back
  // to plain image reads rather than sharing the screen's pixels more widely.
  x_->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (x_->shm.shmid < 0)
    return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  x_->shm.shmaddr = static_cast<char*>(shmat(x_->shm.shmid, nullptr, 0));
  // shmat reports failure as -1, not null. The segment is removed at once, because a System V
  // segment otherwise outlives the process.
  if (x_->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    x_->shm.shmaddr = nullptr;
    shmctl(x_->shm.shmid, IPC_RMID, nullptr);
    return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  }
  x_->shm.readOnly = False;
  {
    // XShmAttach returns before the server has tried to attach, so its own result proves nothing;
    // the error caught by the scope does.
    XErrorScope trap(connection);
    x_->shmAttached = XShmAttach(display, &x_->shm);
    if (trap.finish() != 0)
      x_->shmAttached = false;
  }
  // Both sides hold the segment now; it goes away when both detach.
  shmctl(x_->shm.shmid, IPC_RMID, nullptr);
  if (!x_->shmAttached)
    return DXGI_ERROR_UNSUPPORTED;

  const Window root = connection.root();
  // One scope covers the creations and event selections below. Xlib hands out ids on the client
  // side, so an id other than None does not show that the server made the object.
  XErrorScope trap(connection);
  if (x_->support.shmPixmaps) {
    x_->pixmap = XShmCreatePixmap(display, root, x_->shm.shmaddr, &x_->shm, output_.width,
                                  output_.height, x_->support.depth);
    XGCValues values{};
    // Children of the root are part of the picture; copies must not raise expose events.
    values.subwindow_mode = IncludeInferiors;
    values.graphics_exposures = False;
    x_->gc = XCreateGC(display, x_->pixmap, GCSubwindowMode | GCGraphicsExposures, &values);
  } else {
    x_->image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                x_->support.depth, ZPixmap, x_->shm.shmaddr, &x_->shm,
                                output_.width, output_.height);
  }
  // In this mode the server reports once when damage becomes non-empty and then stays silent until
  // it is subtracted, which copyDamage() does on both of its paths.
  x_->damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  x_->region = XFixesCreateRegion(display, nullptr, 0);
  XRectangle monitor{static_cast<short>(output_.x), static_cast<short>(output_.y),
                     static_cast<unsigned short>(output_.width),
                     static_cast<unsigned short>(output_.height)};
  x_->monitorRegion = XFixesCreateRegion(display, &monitor, 1);
  XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  int input_event = 0;
  int input_error = 0;
  int input_major = 2;
  int input_minor = 0;
  // Raw motion only hints that the pointer moved; the position is still queried. Without XInput 2
  // the opcode is 0 and updatePointer() queries on every pass.
  if (XQueryExtension(display, "XInputExtension", &x_->inputOpcode, &input_event, &input_error) &&
      XIQueryVersion(display, &input_major, &input_minor) == Success) {
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    XISelectEvents(display, root, &mask, 1);
  } else {
    x_->inputOpcode = 0;
  }
  XRRSelectInput(display, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  if (trap.finish() != 0 || (x_->support.shmPixmaps && (x_->pixmap == None || !x_->gc)) ||
      (!x_->support.shmPixmaps && !x_->image)) {
    return DXGI_ERROR_UNSUPPORTED;
  }
  return S_OK;
}

// lost_ is never cleared here, so a loss is final. Calls that talk to the server can discover a
// broken connection, hence the repeated checks in AcquireNextFrame().
bool DesktopDuplication::lost() const {
  return lost_ || g_shm_forced_off.load() || x_->connection->broken();
}

// Position counts as well as size, since copies read the root at output_'s coordinates. A monitor
// that has disappeared is also a mismatch, while changes to other monitors are not.
bool DesktopDuplication::monitorStillMatches() {
  AttachedOutput now;
  return findMonitor(*x_->connection, output_.name, &now) && now.x == output_.x &&
         now.y == output_.y && now.width == output_.width && now.height == output_.height;
}

// Turns queued events into flags without blocking, so a burst of events leads to one copy. Returns
// false once the duplication is lost.
bool DesktopDuplication::drainEvents() {
  Display* display = x_->connection->display();
  const DuplicationServerSupport& support = x_->support;
  bool geometry_changed = false;
  while (!x_->connection->broken() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == support.damageEvent + XDamageNotify) {
      // Keeps the time of the first damage in a batch; it becomes the frame's present time.
      if (!damagePending_)
        damageSeenAt_ = performanceCounterNowNs();
      damagePending_ = true;
      ++damageEvents_;
    } else if (event.type == support.fixesEvent + XFixesCursorNotify) {
      shapePending_ = true;
    } else if (event.type == GenericEvent && event.xcookie.extension == x_->inputOpcode &&
               x_->inputOpcode != 0) {
      pointerMoved_ = true;
    } else if (event.type == support.randrEvent + RRScreenChangeNotify ||
               event.type == support.randrEvent + RRNotify) {
      // Brings Xlib's cached screen size in line with the event.
      XRRUpdateConfiguration(&event);
      geometry_changed = true;
    }
  }
  // Checked once after the queue is empty, so a burst of RandR events costs a single look at the
  // monitors.
  if (geometry_changed && !monitorStillMatches())
    lost_ = true;
  return !lost();
}

// Brings the segment up to date and fills dirty_ in monitor coordinates. Damage is subtracted
// before the copy: something drawn in between is then reported again and at worst copied twice,
// while the opposite order would lose it.
void DesktopDuplication::copyDamage() {
  Display* display = x_->connection->display();
  const Window root = x_->connection->root();
  dirty_.clear();
  if (fullImagePending_) {
    XDamageSubtract(display, x_->damage, None, None);
    if (x_->pixmap != None) {
      // Removes any clip a partial copy left in the GC, which would leave holes in the full image.
      XSetClipMask(display, x_->gc, None);
      XCopyArea(display, root, x_->pixmap, x_->gc, output_.x, output_.y, output_.width,
                output_.height, 0, 0);
      // XCopyArea only queues the request. The sync makes sure the pixels are in the segment
      // before the frame is handed out; XShmGetImage waits for its reply anyway.
      XSync(display, False);
    } else {
      XShmGetImage(display, root, x_->image, output_.x, output_.y, AllPlanes);
    }
    dirty_.push_back({0, 0, output_.width, output_.height});
    // Tells the getters to report no list, so the whole image has to be taken as changed.
    dirtyKnown_ = false;
    return;
  }

  XDamageSubtract(display, x_->damage, None, x_->region);
  // If only other monitors changed, the region becomes empty, dirty_ stays empty and
  // AcquireNextFrame() reports no new image.
  XFixesIntersectRegion(display, x_->region, x_->region, x_->monitorRegion);
  if (x_->pixmap != None) {
    // Only the damaged pixels: the clip is the region moved into pixmap coordinates.
    XFixesSetGCClipRegion(display, x_->gc, -output_.x, -output_.y, x_->region);
    XCopyArea(display, root, x_->pixmap, x_->gc, output_.x, output_.y, output_.width,
              output_.height, 0, 0);
  }
  // The reply comes after the copy above has been carried out.
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display, x_->region, &count);
  for (int i = 0; i < count; ++i) {
    // Converts origin and size in root coordinates to edges in monitor coordinates, right and
    // bottom exclusive. On a monitor at x 1920, a rectangle at x 2000 of width 50 becomes left 80,
    // right 130.
    DuplicationRect rect{rects[i].x - output_.x, rects[i].y - output_.y,
                         rects[i].x - output_.x + rects[i].width,
                         rects[i].y - output_.y + rects[i].height};
    // Keeps the edges inside the image, so a consumer can index pixels by them directly.
    rect.left = std::max(rect.left, 0);
    rect.top = std::max(rect.top, 0);
    rect.right = std::min(rect.right, output_.width);
    rect.bottom = std::min(rect.bottom, output_.height);
    if (rect.left < rect.right && rect.top < rect.bottom)
      dirty_.push_back(rect);
  }
  if (rects)
    XFree(rects);
  if (x_->pixmap == None && !dirty_.empty()) {
    // Without a shared pixmap the server writes whole rows: read the band the changes span.
    int top = output_.height;
    // For changes in rows 100 to 120 and 400 to 450, the band is 100 to 450 and 350 rows are read.
    int bottom = 0;
    for (const DuplicationRect& rect : dirty_) {
      top = std::min(top, rect.top);
      bottom = std::max(bottom, rect.bottom);
    }
    char* const data = x_->image->data;
    const int height = x_->image->height;
    // Xlib derives the segment offset from the distance between image data and segment start, so
    // moving the pointer makes the server write the band at its proper rows. Data and height are
    // restored afterwards, as the next read starts from them.
    x_->image->data = data + static_cast<size_t>(top) * x_->pitch;
    x_->image->height = bottom - top;
    XShmGetImage(display, root, x_->image, output_.x, output_.y + top, AllPlanes);
    x_->image->data = data;
    x_->image->height = height;
  }
  dirtyKnown_ = true;
}

// Runs on each pass, with or without new pixels. A nonzero LastMouseUpdateTime is what makes
// AcquireNextFrame() return a frame for the pointer alone.
void DesktopDuplication::updatePointer(int64_t now, DuplicationFrameInfo* info) {
  Display* display = x_->connection->display();
  Window root_return = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  // A round trip only when the pointer may have moved.
  const bool query = x_->inputOpcode == 0 || pointerMoved_ || !pointerKnown_ ||
                     now - lastPointerQuery_ >= kPointerRefreshNs;
  const bool queried = query && XQueryPointer(display, x_->connection->root(), &root_return, &child,
                                              &root_x, &root_y, &window_x, &window_y, &mask);
  // A failed query counts as well, so with raw motion and a known position it is not repeated
  // until the next motion or refresh.
  if (query) {
    pointerMoved_ = false;
    lastPointerQuery_ = now;
  }
  bool changed = false;
  if (shapePending_) {
    shapePending_ = false;
    if (XFixesCursorImage* cursor = XFixesGetCursorImage(display)) {
      shapeInfo_.Type = kPointerShapeColor;
      shapeInfo_.Width = cursor->width;
      shapeInfo_.Height = cursor->height;
      shapeInfo_.Pitch = cursor->width * 4u;
      shapeInfo_.HotSpot = {cursor->xhot, cursor->yhot};
      shapePixels_.resize(static_cast<size_t>(cursor->width) * cursor->height);
      for (size_t i = 0; i < shapePixels_.size(); ++i) {
        // The server's cursor pixels are premultiplied ARGB; a colour shape is straight alpha.
        const uint32_t argb = static_cast<uint32_t>(cursor->pixels[i]);
        const uint32_t alpha = argb >> 24;
        uint32_t straight = 0;
        // Undoes the premultiplication with rounding: value 64 at alpha 128 gives (64 * 255 + 64)
        // / 128 = 128. Alpha 0 would divide by zero, so such pixels stay 0. The cap covers
        // channels larger than their alpha.
        if (alpha != 0) {
          const auto channel = [&](int shift) {
            const uint32_t value = (argb >> shift) & 0xff;
            return std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha) << shift;
          };
          straight = (alpha << 24) | channel(16) | channel(8) | channel(0);
        }
        shapePixels_[i] = straight;
      }
      // The cursor image carries a position too, which stands in when no query succeeded on this
      // pass.
      if (!queried) {
        root_x = cursor->x;
        root_y = cursor->y;
      }
      XFree(cursor);
      shapeReported_ = false;
      changed = true;
    }
  }
  bool moved = false;
  // Without either source root_x and root_y hold no usable position, so the last known one is
  // kept.
  if (queried || changed) {
    moved = !pointerKnown_ || root_x != pointerRootX_ || root_y != pointerRootY_;
    changed |= !pointerKnown_;
    pointerKnown_ = true;
    pointerRootX_ = root_x;
    pointerRootY_ = root_y;
  }
  const bool visible = pointerKnown_ && pointerRootX_ >= output_.x &&
                       pointerRootX_ < output_.x + output_.width && pointerRootY_ >= output_.y &&
                       pointerRootY_ < output_.y + output_.height;
  // Movement on other monitors is no update for this one; leaving or entering it is.
  changed |= visible != pointer_.Visible || (moved && visible);
  pointer_.Visible = visible;
  // Top left corner of the shape, not the hot spot. With the monitor at x 1920 and a hot spot of
  // 4, a pointer at 2000 gives 76 and one at 1921 gives -3.
  pointer_.Position = {pointerRootX_ - shapeInfo_.HotSpot.x - output_.x,
                       pointerRootY_ - shapeInfo_.HotSpot.y - output_.y};
  info->PointerPosition = pointer_;
  if (changed)
    info->LastMouseUpdateTime = now;
  // An undelivered shape forces an update on each pass until AcquireNextFrame() returns a frame
  // that announces it.
  if (!shapeReported_ && !shapePixels_.empty()) {
    info->PointerShapeBufferSize = static_cast<uint32_t>(shapePixels_.size() * 4);
    info->LastMouseUpdateTime = now;
  }
}

// Waits up to timeoutMs for new pixels or a pointer change; a timeout of 0 makes one pass. The
// image points into the segment itself, so a later acquire overwrites it, and a consumer that
// needs the pixels longer has to copy them.
HRESULT DesktopDuplication::AcquireNextFrame(uint32_t timeoutMs, DuplicationFrameInfo* info,
                                             DesktopImage* image) {
  if (frameHeld_)
    return DXGI_ERROR_INVALID_CALL;
  *info = DuplicationFrameInfo();
  *image = DesktopImage();
  Display* display = x_->connection->display();
  const int64_t deadline = performanceCounterNowNs() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    if (!drainEvents())
      return DXGI_ERROR_ACCESS_LOST;
    const int64_t now = performanceCounterNowNs();
    DuplicationFrameInfo frame;
    bool new_image = false;
    if (fullImagePending_ || damagePending_) {
      const int64_t seen = fullImagePending_ ? now : damageSeenAt_;
      copyDamage();
      if (lost())
        return DXGI_ERROR_ACCESS_LOST;
      new_image = !dirty_.empty();
      if (new_image) {
        // In desktop duplication a present time of zero means that the image did not change, so a
        // real update reports at least 1.
        frame.LastPresentTime = std::max<int64_t>(seen, 1);
        frame.AccumulatedFrames = std::max<uint32_t>(damageEvents_, 1);
        frame.TotalMetadataBufferSize =
            dirtyKnown_ ? static_cast<uint32_t>(dirty_.size() * sizeof(DuplicationRect)) : 0;
      }
      // Cleared even if nothing on this monitor changed. Events that arrived during the copy are
      // still queued and set the flags again at the next drain.
      fullImagePending_ = false;
      damagePending_ = false;
      damageEvents_ = 0;
    }
    updatePointer(now, &frame);
    if (lost())
      return DXGI_ERROR_ACCESS_LOST;
    if (new_image || frame.LastMouseUpdateTime != 0) {
      if (frame.PointerShapeBufferSize != 0)
        shapeReported_ = true;
      if (!new_image)
        dirty_.clear();
      *info = frame;
      image->data = reinterpret_cast<const uint8_t*>(x_->shm.shmaddr);
      image->pitch = x_->pitch;
      image->width = output_.width;
      image->height = output_.height;
      frameHeld_ = true;
      return S_OK;
    }
    const int64_t remaining_ns = deadline - performanceCounterNowNs();
    if (remaining_ns <= 0)
      return DXGI_ERROR_WAIT_TIMEOUT;
    // Requests still buffered in Xlib must reach the server before sleeping, or the events they
    // lead to would not come.
    XFlush(display);
    // Round trips above may have moved events from the socket into Xlib's queue. poll would not
    // see those and would sleep despite them.
    if (XEventsQueued(display, QueuedAlready) > 0)
      continue;
    // poll counts whole milliseconds: rounded down, a wait of the last millisecond would return
    // at once, again and again until the deadline.
    const int poll_ms = static_cast<int>((remaining_ns + 999999) / 1000000);
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    // An interrupted or expired wait goes round again; the deadline check after one more pass ends
    // the loop.
    if (poll(&entry, 1, poll_ms) < 0 && errno != EINTR)
      return DXGI_ERROR_ACCESS_LOST;
  }
}

// The pixels stay in the segment, because the next acquire copies only the changes on top of them.
HRESULT DesktopDuplication::ReleaseFrame() {
  if (!frameHeld_)
    return DXGI_ERROR_INVALID_CALL;
  frameHeld_ = false;
  dirty_.clear();
  return S_OK;
}

// Damage carries no notion of moved content, so the list is empty and a scroll shows up as dirty
// rectangles.
HRESULT DesktopDuplication::GetFrameMoveRects(uint32_t, DuplicationMoveRect*,
                                              uint32_t* requiredBytes) {
  if (!frameHeld_)
    return DXGI_ERROR_INVALID_CALL;
  *requiredBytes = 0;
  return S_OK;
}

// A caller may first pass a size of 0 to learn the bytes needed. Zero bytes with S_OK after a full
// copy means the list is unknown, not that nothing changed; nothing is written to `rects` then.
HRESULT DesktopDuplication::GetFrameDirtyRects(uint32_t bufferBytes, DuplicationRect* rects,
                                               uint32_t* requiredBytes) {
  if (!frameHeld_)
    return DXGI_ERROR_INVALID_CALL;
  *requiredBytes = dirtyKnown_ ? static_cast<uint32_t>(dirty_.size() * sizeof(DuplicationRect)) : 0;
  if (bufferBytes < *requiredBytes)
    return DXGI_ERROR_MORE_DATA;
  if (*requiredBytes != 0)
    std::memcpy(rects, dirty_.data(), *requiredBytes);
  return S_OK;
}

// The last shape is kept between frames, so it can be fetched from any held frame, even one that
// announces no new shape. A 24x24 cursor needs 2304 bytes.
HRESULT DesktopDuplication::GetFramePointerShape(uint32_t bufferBytes, void* buffer,
                                                 uint32_t* requiredBytes,
                                                 DuplicationPointerShapeInfo* info) {
  if (!frameHeld_)
    return DXGI_ERROR_INVALID_CALL;
  *requiredBytes = static_cast<uint32_t>(shapePixels_.size() * 4);
  if (shapePixels_.empty())
    return DXGI_ERROR_NOT_FOUND;
  if (bufferBytes < *requiredBytes)
    return DXGI_ERROR_MORE_DATA;
  std::memcpy(buffer, shapePixels_.data(), *requiredBytes);
  *info = shapeInfo_;
  return S_OK;
}

bool DesktopDuplication::refreshRate(uint64_t* numerator, uint64_t* denominator) {
  return monitorRefreshRate(*x_->connection, output_, numerator, denominator);
}

// Checks the server over a short-lived connection. It creates no segment, so duplicate() can still
// fail after a true result, for instance when the server may not attach.
bool desktopDuplicationSupported() {
  if (g_shm_forced_off.load())
    return false;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection)
    return false;
  DuplicationServerSupport support;
  return checkServer(*connection, &support);
}

void forceShmUnavailableForTesting(bool unavailable) {
  g_shm_forced_off.store(unavailable);
}

}  // namespace halvo::internal
