/*
 * Lists the windows that can be captured and copies the contents of one of them into BGRA frames.
 * Enumeration walks the root window's children, finds the application's window inside each, and
 * filters out shell, helper, untitled and hidden ones. WindowCapturerWin binds to one window in
 * initialize(); every capture() then checks that it exists and is not minimised, refreshes its
 * size and position, and reads its off-screen pixmap or, failing that, its area of the root
 * window. Private helpers expect mutex_ to be held, and X requests that may hit a vanished window
 * run inside an XErrorScope.
 */
#include "platform/linux/capture/window_capturer_win.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/linux/capture/x_connection.h"
#include "platform/linux/capture/x_image.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {
namespace {

constexpr size_t kMaxTitleUnits = 255;  // UTF-16 units, as a 256-unit title buffer holds
constexpr size_t kMaxTextBytes = 511;   // UTF-8 bytes of a title or class name
constexpr size_t kMaxProcessNameBytes = 255;

// Shell and helper class names that are never offered as capture sources.
constexpr const char* kShellClasses[] = {"Progman",       "WorkerW",
                                         "Shell_TrayWnd", "Shell_SecondaryTrayWnd",
                                         "DV2ControlHost", "Windows.UI.Core.CoreWindow"};

// Window types of desktops, panels and transient helpers: the X counterparts of shell windows and
// tool windows.
constexpr const char* kSkippedWindowTypes[] = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",      "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",      "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};

// Cuts UTF-8 text after `max_units` UTF-16 units and `max_bytes` bytes, never inside a character.
std::string cutUtf8(const std::string& text, size_t max_units, size_t max_bytes) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length: 0x41 means one byte, 0xC3 two, 0xE2 three and 0xF0
    // four.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Characters of four UTF-8 bytes lie above U+FFFF and take a surrogate pair in UTF-16.
    const size_t char_units = length == 4 ? 2 : 1;
    // Tested before anything is added, so i stays on a character boundary. With 254 of 255 units
    // used, a two-unit character no longer fits and the text ends there. A character cut short at
    // the end of the input is dropped too.
    if (units + char_units > max_units || i + length > max_bytes || i + length > text.size())
      break;
    units += char_units;
    i += length;
  }
  return text.substr(0, i);
}

struct Atoms {
  // Each lookup is a round trip to the server, so enumeration builds one Atoms and reuses it for
  // all windows. False creates names that do not exist yet, which gives every field an id to
  // compare with.
  explicit Atoms(Display* display)
      : wmState(XInternAtom(display, "WM_STATE", False)),
        netWmName(XInternAtom(display, "_NET_WM_NAME", False)),
        utf8String(XInternAtom(display, "UTF8_STRING", False)),
        netWmPid(XInternAtom(display, "_NET_WM_PID", False)),
        netWmState(XInternAtom(display, "_NET_WM_STATE", False)),
        netWmStateHidden(XInternAtom(display, "_NET_WM_STATE_HIDDEN", False)),
        netWmWindowType(XInternAtom(display, "_NET_WM_WINDOW_TYPE", False)) {}

  Atom wmState;
  Atom netWmName;
  Atom utf8String;
  Atom netWmPid;
  Atom netWmState;
  Atom netWmStateHidden;
  Atom netWmWindowType;
};

// Items of a window property; empty when the window or the property is missing.
template <typename T>
std::vector<T> readProperty(Display* display, Window window, Atom property, Atom type) {
  std::vector<T> items;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 262144 bytes are read and anything beyond is
  // ignored. A property of another type reports no items and gives an empty result.
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                         &count, &remaining, &data) != Success) {
    return items;
  }
  if (data && count > 0) {
    if (format == 8) {
      items.assign(reinterpret_cast<const unsigned char*>(data),
                   reinterpret_cast<const unsigned char*>(data) + count);
    } else if (format == 32) {
      // Format-32 items are longs in Xlib's memory layout.
      const long* values = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i)
        items.push_back(static_cast<T>(values[i]));
    }
  }
  // Xlib can allocate the buffer even when it holds no items, so freeing does not depend on count.
  if (data)
    XFree(data);
  return items;
}

// WM_STATE of a client window: 0 withdrawn, 1 normal, 3 iconic; -1 when it has none.
long wmState(Display* display, Window window, const Atoms& atoms) {
  // The property's type is the WM_STATE atom itself, hence the same atom twice. Its first item is
  // the state.
  std::vector<long> state = readProperty<long>(display, window, atoms.wmState, atoms.wmState);
  return state.empty() ? -1 : state[0];
}

// The client window inside a top-level window: the window itself or the first descendant that a
// window manager marked with WM_STATE; the window itself when nothing is marked.
Window findClient(Display* display, Window window, const Atoms& atoms, int depth = 0) {
  // Any state counts as a mark, including 0 for withdrawn; only -1 means unmarked.
  if (wmState(display, window, atoms) >= 0)
    return window;
  // Checked after the window itself, so windows up to three levels below the top one are examined.
  // The limit bounds the requests, as every window visited costs round trips.
  if (depth >= 3)
    return None;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    // Depth first: one child's subtree is searched to the limit before its next sibling.
    for (unsigned int i = 0; i < count && found == None; ++i)
      found = findClient(display, children[i], atoms, depth + 1);
    if (children)
      XFree(children);
  }
  // Only the outermost call falls back to its own window. Deeper calls report None, otherwise the
  // first unmarked child would end the search.
  return depth == 0 && found == None ? window : found;
}

std::string windowTitle(Display* display, Window window, const Atoms& atoms) {
  // _NET_WM_NAME is already UTF-8 and is preferred; the older WM_NAME below may use another
  // encoding and has to be converted.
  std::vector<unsigned char> name =
      readProperty<unsigned char>(display, window, atoms.netWmName, atoms.utf8String);
  if (!name.empty())
    return std::string(name.begin(), name.end());
  std::string title;
  // Zeroed so that the check before XFree holds even when XGetWMName fails without filling it.
  XTextProperty property{};
  if (XGetWMName(display, window, &property) && property.value && property.nitems > 0) {
    char** list = nullptr;
    int count = 0;
    // Negative results are errors, while a positive one counts characters that could not be
    // converted; such a title is still used.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
      if (count > 0 && list[0])
        title = list[0];
      XFreeStringList(list);
    }
  }
  if (property.value)
    XFree(property.value);
  return title;
}

std::string windowClass(Display* display, Window window) {
  std::string name;
  XClassHint hint{};
  // Xlib allocates both strings, so both are freed although only the class is used.
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class)
      name = hint.res_class;
    if (hint.res_name)
      XFree(hint.res_name);
    if (hint.res_class)
      XFree(hint.res_class);
  }
  return name;
}

bool skippedType(Display* display, Window window, const Atoms& atoms) {
  // A window may list several types, and one skipped type is enough to reject it. A window without
  // the property is kept.
  for (Atom type : readProperty<Atom>(display, window, atoms.netWmWindowType, XA_ATOM)) {
    char* name = XGetAtomName(display, type);
    if (!name)
      continue;
    const bool skipped = std::any_of(std::begin(kSkippedWindowTypes), std::end(kSkippedWindowTypes),
                                     [&](const char* skip) { return std::strcmp(skip, name) == 0; });
    XFree(name);
    if (skipped)
      return true;
  }
  return false;
}

// Hidden by the window manager: iconified, or unmapped while it keeps the window in the normal
// state, as window managers leave the windows of another workspace (and any window between their
// unmap and their state change). A window that its application hides is withdrawn instead: the
// window manager drops its normal state.
bool minimized(Display* display, Window window, const Atoms& atoms) {
  const long state = wmState(display, window, atoms);
  if (state == IconicState)
    return true;
  for (Atom net_state : readProperty<Atom>(display, window, atoms.netWmState, XA_ATOM)) {
    if (net_state == atoms.netWmStateHidden)
      return true;
  }
  XWindowAttributes attributes;
  // A window without WM_STATE fails the first test, so being unmapped does not make it minimised.
  // IsViewable also requires mapped ancestors, so a client inside an unmapped frame counts as
  // hidden.
  return state == NormalState && XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state != IsViewable;
}

// The file name of the process's executable; empty when it cannot be read.
std::string processName(int32_t pid) {
  // Enumeration passes 0 for a window that names no process.
  if (pid <= 0)
    return {};
  char path[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink() adds no terminator, so the string is built from the returned length. It fails when
  // the process is gone or its link may not be read, and the name is then empty.
  const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
  if (length <= 0)
    return {};
  std::string image(path, static_cast<size_t>(length));
  const size_t slash = image.rfind('/');
  // "/usr/bin/editor" becomes "editor". SIZE_MAX switches the unit limit off, leaving only the
  // byte limit.
  return cutUtf8(slash == std::string::npos ? image : image.substr(slash + 1), SIZE_MAX,
                 kMaxProcessNameBytes);
}

}  // namespace

std::vector<WindowInfo> enumerateCapturableWindows(bool includeMinimized) {
  std::vector<WindowInfo> windows;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection)
    return windows;
  Display* display = connection->display();
  const Atoms atoms(display);
  // Windows may vanish while they are read; their requests then fail and they are skipped.
  XErrorScope trap(*connection);
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, connection->root(), &root, &parent, &children, &count))
    return windows;
  // The server lists children bottom to top; the list is topmost first.
  for (unsigned int i = count; i-- > 0;) {
    const Window top = children[i];
    XWindowAttributes attributes;
    // InputOnly windows receive events but have no pixels.
    if (!XGetWindowAttributes(display, top, &attributes) || attributes.c_class == InputOnly)
      continue;
    // With a reparenting window manager the top-level window is a frame. Title, class and process
    // come from the client inside it, position and size from the frame.
    const Window client = findClient(display, top, atoms);
    const bool is_minimized = minimized(display, client, atoms);
    // A minimised window is unmapped, so it would fail the map test on its own; it is let through
    // here and then depends on includeMinimized.
    const bool visible = attributes.map_state == IsViewable || is_minimized;
    if (!visible || (is_minimized && !includeMinimized))
      continue;
    const std::string title = cutUtf8(windowTitle(display, client, atoms), kMaxTitleUnits, kMaxTextBytes);
    if (title.empty())
      continue;
    const std::string class_name = cutUtf8(windowClass(display, client), kMaxTitleUnits, kMaxTextBytes);
    if (std::any_of(std::begin(kShellClasses), std::end(kShellClasses),
                    [&](const char* shell) { return class_name == shell; }) ||
        skippedType(display, client, atoms)) {
      continue;
    }
    WindowInfo info;
    info.hwnd = client;
    info.title = title;
    info.className = class_name;
    std::vector<long> pid = readProperty<long>(display, client, atoms.netWmPid, XA_CARDINAL);
    info.processId = pid.empty() ? 0 : static_cast<int32_t>(pid[0]);
    info.processName = processName(info.processId);
    info.x = attributes.x;
    info.y = attributes.y;
    // X reports the size without the border, which lies on both sides: a width of 800 with a
    // border of 2 takes up 804.
    info.width = attributes.width + 2 * attributes.border_width;
    info.height = attributes.height + 2 * attributes.border_width;
    // Also true for minimised entries, matching isValid().
    info.isVisible = true;
    info.isMinimized = is_minimized;
    if (info.width > 0 && info.height > 0)
      windows.push_back(std::move(info));
  }
  if (children)
    XFree(children);
  return windows;
}

bool isExistingWindow(WindowHandle window) {
  if (window == 0)
    return false;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection)
    return false;
  // A stale id makes the server send an error, which Xlib's default handler answers by ending the
  // process; the trap turns it into a return value.
  XErrorScope trap(*connection);
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(connection->display(), window, &attributes) != 0;
  return trap.finish() == 0 && exists;
}

WindowCapturerWin::WindowCapturerWin() = default;

WindowCapturerWin::~WindowCapturerWin() {
  release();
}

bool WindowCapturerWin::windowExists() {
  // Checked here so that callers can use connection_ freely once this returns true.
  if (!connection_ || connection_->broken() || window_ == 0)
    return false;
  XErrorScope trap(*connection_);
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(connection_->display(), window_, &attributes) != 0;
  return trap.finish() == 0 && exists;
}

bool WindowCapturerWin::updateClientArea() {
  if (!connection_ || connection_->broken())
    return false;
  Display* display = connection_->display();
  XErrorScope trap(*connection_);
  XWindowAttributes attributes;
  // Members are written only after every request has succeeded, so a failure leaves the previous
  // geometry intact.
  if (!XGetWindowAttributes(display, window_, &attributes))
    return false;
  int x = 0;
  int y = 0;
  Window child = None;
  // The attributes give a position relative to the parent, often a frame, so the window's origin
  // is translated to root coordinates for the fallback read in capture().
  if (!XTranslateCoordinates(display, window_, connection_->root(), 0, 0, &x, &y, &child))
    return false;
  if (trap.finish() != 0 || attributes.width <= 0 || attributes.height <= 0)
    return false;
  clientX_ = x;
  clientY_ = y;
  // Kept for capture(), which puts them into images read from a pixmap.
  if (attributes.visual) {
    redMask_ = attributes.visual->red_mask;
    greenMask_ = attributes.visual->green_mask;
    blueMask_ = attributes.visual->blue_mask;
  }
  if (attributes.width == width_ && attributes.height == height_)
    return true;
  width_ = attributes.width;
  height_ = attributes.height;
  // Empty during initialize(), which allocates the buffer itself. Later the buffer has to follow
  // the window's size, because capture() copies width_ x height_ pixels into it.
  if (!pixels_.empty())
    pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  return true;
}

bool WindowCapturerWin::minimizedLocked() {
  if (!connection_ || connection_->broken() || window_ == 0)
    return false;
  XErrorScope trap(*connection_);
  const Atoms atoms(connection_->display());
  return minimized(connection_->display(), window_, atoms);
}

int WindowCapturerWin::initialize(WindowHandle window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Calling this again rebinds the capturer: the old window and connection are dropped first, even
  // if the new window then proves invalid.
  if (initialized_.load())
    releaseLocked();
  connection_ = XConnection::open();
  if (!connection_) {
    RTC_LOG(LS_ERROR) << "Failed to get window DC";
    return -3;
  }
  // Set before the check because windowExists() reads it; releaseLocked() clears it again on
  // failure.
  window_ = window;
  if (window == 0 || !windowExists()) {
    RTC_LOG(LS_ERROR) << "Invalid window handle";
    releaseLocked();
    return -1;
  }
  if (!updateClientArea()) {
    RTC_LOG(LS_ERROR) << "Failed to get window size";
    releaseLocked();
    return -2;
  }
  if (width_ <= 0 || height_ <= 0) {
    RTC_LOG(LS_ERROR) << "Failed to create DIB section";
    releaseLocked();
    return -5;
  }
  pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // XCompositeNameWindowPixmap needs Composite 0.2, so 0.1 is refused. The flag says that the
  // extension is usable, not that a compositing manager is running.
  compositorOn_ = XCompositeQueryExtension(display, &event_base, &error_base) &&
                  XCompositeQueryVersion(display, &major, &minor) &&
                  (major > 0 || minor >= 2);
  if (compositorOn_) {
    // Keeps the window's contents in an off-screen pixmap while this connection lives, so a
    // covered window still gives its own pixels. Alongside a compositing manager this adds
    // nothing; without one the server composites the window itself.
    XErrorScope trap(*connection_);
    XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
    // The result is not needed: if the redirection was refused, naming the pixmap fails in
    // capture() and the root window is read instead.
    trap.finish();
  }
  initialized_.store(true);
  RTC_LOG(LS_INFO) << "Window capturer initialized: hwnd=" << window_ << ", " << width_ << "x"
                   << height_;
  return 0;
}

std::shared_ptr<IVideoFrame> WindowCapturerWin::capture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load() || window_ == 0)
    return nullptr;
  // A null frame leaves the capturer initialised, so the caller decides whether to release it or
  // try again.
  if (!windowExists()) {
    RTC_LOG(LS_WARNING) << "Target window no longer exists";
    return nullptr;
  }
  // An unmapped window has no current contents to read.
  if (minimizedLocked()) {
    RTC_LOG(LS_VERBOSE) << "Target window is minimized";
    return nullptr;
  }
  // Runs for every frame, since the window may have moved or been resized since the last one.
  if (!updateClientArea())
    return nullptr;
  Display* display = connection_->display();
  XImage* image = nullptr;
  if (compositorOn_) {
    XErrorScope trap(*connection_);
    // Named afresh for each frame: the server allocates a new pixmap when the window is resized or
    // mapped again, and an old name would keep showing the old contents.
    const Pixmap pixmap = XCompositeNameWindowPixmap(display, window_);
    // Xlib picks the pixmap id on the client side, so it is not None even when the request failed;
    // the trap is what tells.
    if (trap.finish() == 0 && pixmap != None) {
      XErrorScope read_trap(*connection_);
      image = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(width_),
                        static_cast<unsigned>(height_), AllPlanes, ZPixmap);
      // The window can shrink after its size was read, which makes the read fail; clearing image
      // sends control to the root window below.
      if (read_trap.finish() != 0 && image) {
        XDestroyImage(image);
        image = nullptr;
      }
      if (image) {
        // A pixmap has no visual, so the image carries no colour masks: they are the window's.
        image->red_mask = redMask_;
        image->green_mask = greenMask_;
        image->blue_mask = blueMask_;
      }
      // Releases only this name for the pixmap. The image already holds its own copy of the
      // pixels.
      XFreePixmap(display, pixmap);
    }
  }
  if (!image) {
    XErrorScope trap(*connection_);
    // Reads what is on the screen, so windows lying on top show up in the frame. The rectangle
    // must lie wholly inside the root window, so a window partly off the screen fails here.
    image = XGetImage(display, connection_->root(), clientX_, clientY_,
                      static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes,
                      ZPixmap);
    const int error = trap.finish();
    if (!image || error != 0) {
      if (image)
        XDestroyImage(image);
      RTC_LOG(LS_ERROR) << "Failed to capture window: " << (error != 0 ? error : BadMatch);
      return nullptr;
    }
  }
  const bool copied = copyXImageToBgra(image, width_, height_, pixels_.data());
  // Destroyed before the result is tested, so both outcomes free it.
  XDestroyImage(image);
  if (!copied) {
    RTC_LOG(LS_ERROR) << "GetDIBits failed: " << BadMatch;
    return nullptr;
  }
  // Rows are packed without padding, so the stride is exactly four bytes per pixel.
  return VideoFrameImpl::createBGRA(pixels_.data(), width_, height_, width_ * 4, 0, 0,
                                    pixels_.size());
}

bool WindowCapturerWin::isValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also guarantees a live connection for the requests that follow.
  if (!windowExists())
    return false;
  bool viewable = false;
  {
    // The block ends this trap before minimizedLocked() opens its own.
    XErrorScope trap(*connection_);
    XWindowAttributes attributes;
    viewable = XGetWindowAttributes(connection_->display(), window_, &attributes) &&
               attributes.map_state == IsViewable;
  }
  // A minimised window is unmapped by the window manager but still counts as shown.
  return viewable || minimizedLocked();
}

bool WindowCapturerWin::isMinimized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return minimizedLocked();
}

void WindowCapturerWin::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

void WindowCapturerWin::releaseLocked() {
  const bool was_initialized = initialized_.exchange(false);
  // Closing the connection also ends the redirection it asked for.
  connection_.reset();
  // A zero window makes windowExists() and minimizedLocked() return false until the next
  // initialize().
  window_ = 0;
  width_ = 0;
  height_ = 0;
  pixels_.clear();
  pixels_.shrink_to_fit();
  if (was_initialized)
    RTC_LOG(LS_INFO) << "Window capturer released";
}

int WindowCapturerWin::clientWidth() const {
  // The size follows the window as of the last successful geometry update and is 0 after a
  // release.
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int WindowCapturerWin::clientHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

}  // namespace halvo::internal
