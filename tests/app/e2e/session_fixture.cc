/*
 * Runs two simulated machines, a host and a controller, as real programs on their own virtual X
 * displays and drives them through synthetic mouse and keyboard input. SetUp starts the sound
 * server, displays and scripted service before prepare gives each machine its folder and
 * environment. The host is then set up once to learn its device id and connect code, started again
 * with --host, and called from the controller. Progress is read by polling windows, log files and
 * recorded requests through waitUntil. Positions to click come from the program's own layout code
 * or from fixed offsets measured in its menus and toolbar.
 */
#include "tests/app/e2e/session_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/ui/pages/main_scene.h"
#include "app/ui/toolkit/ui_scene.h"
#include "platform/host_exit.h"
#include "platform/registry_store.h"
#include "tests/support/x_pattern.h"
#include "tools/routing_proxy/test_certificate.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The result always holds a value. It is an optional so that buttonCentre and fieldCentre can
// return it directly beside their nullopt.
std::optional<std::pair<int, int>> centreOf(const tvl::UiRect& rect) {
  return std::make_pair(static_cast<int>(rect.x + rect.width / 2), static_cast<int>(rect.y + rect.height / 2));
}

// Compares two 0xRRGGBB colours channel by channel, so a large error in one channel is not
// averaged away by the others. A difference of 48 still passes: 0x800000 matches 0xB00000 (128
// against 176) but not 0xB10000.
bool closeTo(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 48) return false;
  }
  return true;
}

// Menus: a 4-DIP padding above the first item; the toolbar's tools and its scale.
constexpr int kMenuPadding = 4;
// Heights here are used as screen pixels without scaling, so the menu arithmetic holds while the
// program draws at one pixel per DIP.
constexpr int kMenuItemHeight = 30;
// Toolbar offsets are given for this width and multiplied by the real width divided by it. A
// toolbar 353 pixels wide gives a factor of 0.5, so a tool at 222 is clicked at 111.
constexpr double kToolbarDesignWidth = 706;

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// limit is looked at only between calls: a condition that itself waits, as the nested ones below
// do, can carry the total past it. Conditions may have side effects such as clicking again, and
// they are repeated about every 20 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

// Lays out the main scene in the test process from the given view and looks the button up by its
// action. The answer matches the real window only if the view describes the page the program is
// showing at that moment. The first button with the action wins, and nullopt means the page has
// none.
std::optional<std::pair<int, int>> buttonCentre(const tvl::Json& view, const std::string& action) {
  tvl::UiScene scene;
  tvl::buildMainScene(scene, view);
  for (const tvl::UiButton& button : scene.buttons) {
    if (button.action == action) return centreOf(button.rect);
  }
  return std::nullopt;
}

// Works as buttonCentre does, for text fields looked up by id. The point is relative to the
// window's top left corner, which is what clickIn and focusAt expect.
std::optional<std::pair<int, int>> fieldCentre(const tvl::Json& view, const std::string& id) {
  tvl::UiScene scene;
  tvl::buildMainScene(scene, view);
  for (const tvl::UiTextField& field : scene.textFields) {
    if (field.id == id) return centreOf(field.rect);
  }
  return std::nullopt;
}

// --- Screen ---------------------------------------------------------------------------------------

Screen::Screen(Display* display) : x_(display) {
  // A null display leaves an object that prepare can still detect through x(). The other methods
  // use the connection without checking it.
  if (!x_) return;
  // Key codes without any keysym, for characters no key gives.
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(x_, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (!map) return;
  // Searches from the highest key code down and stops at eight spares. The map is one flat array
  // with per_code entries for each key: with min_code 8 and per_code 7, key code 10 owns entries
  // 14 to 20, and it is spare only if all seven are NoSymbol.
  for (int code = max_code; code >= min_code && spare_keycodes_.size() < 8; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) spare_keycodes_.push_back(static_cast<unsigned char>(code));
  }
  XFree(map);
}

// The Screen owns the connection it was given, so nothing else may close it.
Screen::~Screen() {
  if (x_) XCloseDisplay(x_);
}

// Looks only at direct children of the root window, so a window placed inside another one is not
// found. A pid of 0 accepts windows of any process. The XSync first makes the server finish this
// connection's earlier requests, so the list reflects clicks already sent.
std::vector<Window> Screen::windowsOfClass(const std::string& name, pid_t pid) {
  std::vector<Window> found;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XSync(x_, False);
  if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    if (hasClass(children[i], name) && (pid == 0 || pidOf(children[i]) == pid)) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Returns the first viewable match, or 0 when there is none, which lets callers use it directly as
// a polling condition.
Window Screen::mappedWindowOfClass(const std::string& name, pid_t pid) {
  for (Window window : windowsOfClass(name, pid)) {
    if (mapped(window)) return window;
  }
  return 0;
}

std::vector<Window> Screen::mappedChildren(Window parent) {
  std::vector<Window> found;
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x_, parent, &root, &up, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    if (mapped(children[i])) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// IsViewable also requires every ancestor to be mapped, so a mapped child of a hidden window
// counts as not mapped. A window that has been destroyed makes the attribute request fail and
// gives false, provided the error handler from SetUp is installed; Xlib's default handler would
// end the process.
bool Screen::mapped(Window window) {
  XWindowAttributes attributes;
  return window && XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
}

// The attributes hold a position relative to the parent, so the window's own origin is translated
// to root coordinates instead. That makes the result usable for fake pointer events, which are
// placed on the screen, for nested windows as well as top-level ones.
bool Screen::geometry(Window window, Rect* rect) {
  XWindowAttributes attributes;
  Window child = 0;
  if (!XGetWindowAttributes(x_, window, &attributes)) return false;
  if (!XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &rect->x, &rect->y, &child)) return false;
  rect->width = attributes.width;
  rect->height = attributes.height;
  return true;
}

// True when the focus is on a descendant of the window; focus on the window itself does not count.
// It climbs from the focused window parent by parent and gives up at a top-level window, at no
// focus, or at PointerRoot, which is not a real window.
bool Screen::focusWithin(Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_, &focus, &revert);
  if (focus == window) return false;
  while (focus != 0 && focus != PointerRoot) {
    if (focus == window) return true;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // The children are not needed, but Xlib allocates the list on each step of the climb and it
    // has to be released.
    if (!XQueryTree(x_, focus, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// Tells whether the keyboard focus is in the descendant that covers the point, with x and y
// relative to the window. This separates two fields of one page: after a click on the password
// field it stays false while the email field still has the focus. The right and bottom edges are
// exclusive.
bool Screen::focusAt(Window window, int x, int y) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_, &focus, &revert);
  if (focus == window || !focusWithin(window)) return false;
  Rect outer;
  Rect field;
  if (!geometry(window, &outer) || !geometry(focus, &field)) return false;
  const int px = outer.x + x;
  const int py = outer.y + y;
  return px >= field.x && px < field.x + field.width && py >= field.y && py < field.y + field.height;
}

// Coordinates are on the root window, and -1 means the screen the pointer is already on. XSync
// waits until the server has processed the events, but the program under test may still be
// handling them, so callers wait for a visible effect.
void Screen::click(int x, int y, unsigned button) {
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x_, button, True, CurrentTime);
  XTestFakeButtonEvent(x_, button, False, CurrentTime);
  XSync(x_, False);
}

// A window that vanished is skipped silently, so a retry loop around this call simply tries again.
void Screen::clickIn(Window window, int x, int y, unsigned button) {
  Rect rect;
  if (geometry(window, &rect)) click(rect.x + x, rect.y + y, button);
}

// Shift is pressed when the key's unshifted symbol is not the wanted one. For XK_A the key's first
// level is XK_a, so Shift is held around the press; for XK_a or XK_Return it is not.
void Screen::key(KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(x_, keysym);
  const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != keysym;
  const KeyCode shift_code = XKeysymToKeycode(x_, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(x_, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(x_, shift_code, False, CurrentTime);
  XSync(x_, False);
}

// Control has to stay down across the whole press and release of the A key, so it is released only
// after key returns. Text typed next replaces what the field held.
void Screen::selectAll() {
  const KeyCode control = XKeysymToKeycode(x_, XK_Control_L);
  XTestFakeKeyEvent(x_, control, True, CurrentTime);
  key(XK_a);
  XTestFakeKeyEvent(x_, control, False, CurrentTime);
  XSync(x_, False);
}

// XStringToKeysym takes keysym names, not characters. Letters and digits are their own names, but
// punctuation has words such as "period", hence the separate cases. Another punctuation mark needs
// its own case here.
void Screen::type(const std::string& ascii) {
  for (char c : ascii) {
    switch (c) {
      case '@':
        key(XK_at);
        break;
      case '.':
        key(XK_period);
        break;
      case '-':
        key(XK_minus);
        break;
      case ' ':
        key(XK_space);
        break;
      default:
        key(XStringToKeysym(std::string(1, c).c_str()));
        break;
    }
  }
}

void Screen::typeCharacter(char32_t character) {
  if (spare_keycodes_.empty()) return;
  // The spares are taken in turn, so a client still reading the last press finds its key unchanged.
  const KeyCode code = spare_keycodes_[next_spare_++ % spare_keycodes_.size()];
  // Unicode characters have keysyms of 0x01000000 plus the code point, so U+4E2D becomes
  // 0x01004E2D. The same value is stored for both levels, so the Shift state does not change what
  // is typed.
  KeySym keysym = 0x01000000 | character;
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(x_, code, 2, syms, 1);
  XSync(x_, False);
  XTestFakeKeyEvent(x_, code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, False, CurrentTime);
  XSync(x_, False);
}

// Averages a 9 by 9 square centred on the point, so a few odd pixels do not decide the result. If
// nothing could be grabbed it returns magenta, which also keeps the division below from running
// with a count of zero.
uint32_t Screen::colourAround(int x, int y) {
  const test_support::ScreenImage image = test_support::grabScreenArea(x_, x - 4, y - 4, 9, 9);
  if (image.empty()) return 0xFF00FF;
  unsigned r = 0, g = 0, b = 0;
  for (uint32_t pixel : image.pixels) {
    r += (pixel >> 16) & 0xFF;
    g += (pixel >> 8) & 0xFF;
    b += pixel & 0xFF;
  }
  const unsigned n = static_cast<unsigned>(image.pixels.size());
  return (r / n) << 16 | (g / n) << 8 | (b / n);
}

// Compares the class part of WM_CLASS, not the instance name. Xlib allocates the two strings
// separately, so both are freed, and only after the comparison has used them.
bool Screen::hasClass(Window window, const std::string& name) {
  XClassHint hint = {};
  if (!XGetClassHint(x_, window, &hint)) return false;
  const bool match = hint.res_class && name == hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

pid_t Screen::pidOf(Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) == Success &&
      data && items == 1) {
    // Xlib hands back 32-bit property items as an array of longs, which are 8 bytes on 64-bit
    // Linux, so the item is read as unsigned long and then narrowed. Without the property the
    // result stays 0, which never equals the non-zero pid a caller filters by.
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// --- RecorderWindow and TrayManager ----------------------------------------------------------------

RecorderWindow::RecorderWindow(Display* display, const Rect& area, std::optional<uint32_t> solid)
    : x_(display), area_(area), solid_(solid) {
  // Override-redirect keeps a window manager from moving or framing the window, so it lies exactly
  // on the requested area and root coordinates can be compared with it. The events selected here
  // are the ones handleEvents understands.
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.event_mask = ExposureMask | ButtonPressMask | PointerMotionMask | KeyPressMask;
  window_ = XCreateWindow(x_, DefaultRootWindow(x_), area.x, area.y, area.width, area.height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(x_, window_);
  draw();
  XSync(x_, False);
}

RecorderWindow::~RecorderWindow() {
  // The window goes before the connection it belongs to. The recorder owns that connection, so it
  // needs one of its own and not the one a Screen holds.
  XDestroyWindow(x_, window_);
  XCloseDisplay(x_);
}

// Handles whatever events have arrived, then returns the whole history since construction, not
// just the new entries. The reference is to the live vector: it grows with later calls, so a
// caller that compares before and after should keep the size or a copy.
const std::vector<std::pair<int, int>>& RecorderWindow::presses() {
  handleEvents();
  return presses_;
}

const std::vector<std::pair<int, int>>& RecorderWindow::moves() {
  handleEvents();
  return moves_;
}

const std::vector<uint32_t>& RecorderWindow::keys() {
  handleEvents();
  return keys_;
}

// Key presses reach the recorder only while it has the focus, so this comes before typing that
// keys() is meant to see.
void RecorderWindow::focus() {
  XSetInputFocus(x_, window_, RevertToParent, CurrentTime);
  XSync(x_, False);
}

// Reads the queue until it is empty and never blocks. Nothing runs it in the background: exposed
// areas are repainted and input recorded only when presses, moves or keys is called.
void RecorderWindow::handleEvents() {
  while (XPending(x_) > 0) {
    XEvent event;
    XNextEvent(x_, &event);
    // The count is the number of Expose events still to follow, so a series of uncovered areas
    // leads to one repaint, after the last of them.
    if (event.type == Expose && event.xexpose.count == 0) draw();
    if (event.type == ButtonPress && event.xbutton.button == 1) {
      presses_.emplace_back(event.xbutton.x_root, event.xbutton.y_root);
    }
    if (event.type == MotionNotify) moves_.emplace_back(event.xmotion.x_root, event.xmotion.y_root);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type == KeyPress) {
      // A fresh keymap: the key code may have been remapped for one character just before.
      uint32_t keysym = 0;
      // XkbGetMap asks the server, so it sees a mapping that typeCharacter changed a moment ago.
      // The symbol is read at the first group and level whatever modifiers are held: Shift with
      // the A key is recorded as a lower-case a. A key with no groups is recorded as 0, so the
      // list keeps one entry per press.
      if (XkbDescPtr keymap = XkbGetMap(x_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        if (XkbKeyNumGroups(keymap, event.xkey.keycode) > 0) {
          keysym = static_cast<uint32_t>(XkbKeySymEntry(keymap, event.xkey.keycode, 0, 0));
        }
        XkbFreeKeyboard(keymap, 0, True);
      }
      keys_.push_back(keysym);
    }
  }
}

// Keysyms 0x20 to 0x7E and 0xA0 to 0xFF equal their Latin-1 code points, and those marked with
// 0x01 in the top byte carry a Unicode code point in the rest. So 0x48, 0x01004E2D and XK_Return
// become "H", U+4E2D and a newline. Other keys, such as Shift or a recorded 0, add nothing.
std::u32string textOfKeysyms(const std::vector<uint32_t>& keysyms) {
  std::u32string text;
  for (uint32_t keysym : keysyms) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
      text.push_back(keysym);
    } else if ((keysym & 0xFF000000) == 0x01000000) {
      text.push_back(keysym & 0x00FFFFFF);
    } else if (keysym == XK_Return) {
      text.push_back(U'\n');
    }
  }
  return text;
}

void RecorderWindow::draw() {
  if (solid_) {
    test_support::drawPattern(x_, window_, {{0, 0, area_.width, area_.height, *solid_}});
  } else {
    test_support::drawPattern(x_, window_, test_support::quadrantPattern(0, 0, area_.width, area_.height));
  }
}

// Takes the role of the desktop's system tray: it owns the tray selection of screen 0 and
// announces this to clients watching the root window with a MANAGER message. The owner window is
// never mapped and exists to hold the selection and receive docking requests.
TrayManager::TrayManager(Display* display) : x_(display) {
  const Window root = DefaultRootWindow(x_);
  owner_ = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
  opcode_ = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom tray = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(x_, tray, owner_, CurrentTime);
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = XInternAtom(x_, "MANAGER", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(tray);
  event.xclient.data.l[2] = static_cast<long>(owner_);
  XSendEvent(x_, root, False, StructureNotifyMask, &event);
  XFlush(x_);
}

TrayManager::~TrayManager() {
  XDestroyWindow(x_, owner_);
  XCloseDisplay(x_);
}

// Picks up docking requests sent to the owner window; opcode 0 in the second data field is the
// request to dock, and the third field names the icon. The icon is moved and mapped but not
// embedded in another window. It is remembered, so later calls return it without a new request,
// and the position is applied only when a request is read.
Window TrayManager::poll(int x, int y) {
  while (XPending(x_) > 0) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode_ || event.xclient.data.l[1] != 0) continue;
    icon_ = static_cast<Window>(event.xclient.data.l[2]);
    XMoveWindow(x_, icon_, x, y);
    XMapRaised(x_, icon_);
    XSync(x_, False);
  }
  return icon_;
}

// --- Machine and SessionView -------------------------------------------------------------------------

std::string Machine::logOf(const std::string& run) const {
  return "--- " + name + " " + run + ":\n" + test_support::fileTail(folder->file(run + ".log")) + "--- app.log:\n" +
         test_support::fileTail(folder->file("data/Tovrela/logs/app.log"));
}

std::string Machine::appLog() const {
  return test_support::readFile(folder->file("data/Tovrela/logs/app.log"));
}

// Maps a host pixel to the controller's screen, assuming the picture is scaled evenly and centred
// with bars on the longer side. A 1920x1080 host on a 960x600 surface at the origin gives scale
// 0.5 and a 30 pixel bar on top, so host point (100, 100) appears at (50, 80).
std::pair<int, int> SessionView::onController(int hx, int hy) const {
  const double scale = std::min(static_cast<double>(surface.width) / remoteWidth,
                                static_cast<double>(surface.height) / remoteHeight);
  const double left = surface.x + (surface.width - remoteWidth * scale) / 2;
  const double top = surface.y + (surface.height - remoteHeight * scale) / 2;
  return {static_cast<int>(left + hx * scale), static_cast<int>(top + hy * scale)};
}

// --- SessionTest ---------------------------------------------------------------------------------------

test_support::StartStatus SessionTest::startHostDisplay() {
  // The size comes from host_width_ and host_height_, so a test that wants another host screen has
  // to set them before SetUp reaches this call. quitFromTray places the icon by the same width.
  auto display = std::make_unique<test_support::XvfbDisplay>();
  test_support::StartStatus status = display->start(host_width_, host_height_);
  host_.display = std::move(display);
  return status;
}

void SessionTest::SetUp() {
  // Windows of the programs come and go while they are looked at; such errors mean "gone".
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  TOVRELA_START_OR_SKIP(pulse_.start());
  TOVRELA_START_OR_SKIP(startHostDisplay());
  auto controller_display = std::make_unique<test_support::XvfbDisplay>();
  TOVRELA_START_OR_SKIP(controller_display->start(kScreenWidth, kScreenHeight));
  controller_.display = std::move(controller_display);

  // The test authority issues the service's certificate, and the authority's own certificate path
  // is handed to both programs through their environment.
  const std::string pki = pki_.makeSubdir("pki");
  std::string error;
  auto authority = tovrela_tools::makeTestAuthority(pki, "test-authority", &error);
  ASSERT_TRUE(authority) << error;
  auto certificate = tovrela_tools::issueCertificate(*authority, pki, {}, &error);
  ASSERT_TRUE(certificate) << error;
  peer_server::PeerServerOptions peer;
  peer.apiKey = kSignalingKey;
  ASSERT_TRUE(service_.start(*certificate, &error, peer)) << error;
  service_.scriptAccount(kEmail, kSignalingKey);
  authority_ = authority->certificatePemPath;

  host_.name = "host";
  controller_.name = "controller";
  // The two machines share this one's processors, and a host that captures raises itself to nice
  // -10. On machines of their own the controller would not run below it: it starts at that level,
  // so that its own deadlines (the copied-file reader's 4 s, started from its UI thread) are not
  // held by the host's threads.
  controller_.nice = -10;
  // prepare comes last because it writes the service's address into each configuration and needs
  // the displays and the authority. A failed ASSERT only leaves the function it is in, so the
  // failure has to be checked here to stop SetUp as well.
  for (Machine* machine : {&host_, &controller_}) {
    prepare(*machine, authority_);
    if (HasFatalFailure()) return;
  }
}

void SessionTest::TearDown() {
  // Connections of the test close before their servers stop.
  for (Machine* machine : {&host_, &controller_}) machine->screen.reset();
}

// Builds everything one machine owns under its own temporary folder, so the two programs share no
// settings, data or runtime files. The folder, display and service have to exist before start is
// called with this machine. Failures are reported by ASSERT, so callers check HasFatalFailure
// afterwards.
void SessionTest::prepare(Machine& machine, const std::string& authority) {
  machine.folder = std::make_unique<test_support::TempDir>("tovrela-e2e-" + machine.name);
  test_support::TempDir& folder = *machine.folder;
  machine.screen = std::make_unique<Screen>(machine.display->openConnection());
  ASSERT_NE(machine.screen->x(), nullptr);
  const std::string program = folder.makeSubdir("program");
  ASSERT_FALSE(program.empty());
  // The binary is copied rather than linked so that it lies in the machine's own program folder,
  // next to the configuration writeClientConfig puts there. The resources are the same for both
  // machines and a link is enough.
  std::filesystem::copy_file(TOVRELA_APP_BINARY, program + "/Tovrela");
  std::filesystem::create_directory_symlink(TOVRELA_APP_RESOURCES, program + "/resources");
  writeClientConfig(machine, "0");
  if (HasFatalFailure()) return;
  machine.program = program + "/Tovrela";
  for (const char* name : {"home", "home/.config", "data", "run", "tmp", "programdata"}) {
    ASSERT_FALSE(folder.makeSubdir(name).empty());
  }
  machine.env = machine.display->clientEnv();
  machine.env["HOME"] = folder.file("home");
  machine.env["XDG_CONFIG_HOME"] = folder.file("home/.config");
  machine.env["XDG_DATA_HOME"] = folder.file("data");
  machine.env["XDG_RUNTIME_DIR"] = folder.file("run");
  machine.env["TMPDIR"] = folder.file("tmp");
  machine.env["TOVRELA_PROGRAMDATA"] = folder.file("programdata");
  // Describes a console session that belongs to the user running the test and whose home is the
  // machine's folder, not the real one. TOVRELA_CONSOLE_SESSION_FILE points the program to it.
  ASSERT_TRUE(folder.writeFile("console-session", "id=1\nuid=" + std::to_string(geteuid()) + "\nhome=" +
                                                      folder.file("home") + "\n"));
  machine.env["TOVRELA_CONSOLE_SESSION_FILE"] = folder.file("console-session");
  machine.env["TOVRELA_EXTRA_CA_FILE"] = authority;
  // Both machines use the one sound server, unlike their displays and folders, which are separate.
  machine.env["PULSE_SERVER"] = pulse_.serverAddress();
}

// Composes the whole document, so a later call has to repeat the sections it wants to keep. The
// extra sections are raw JSON members without a leading comma, for example "name": {"key": "1"};
// the comma is added here when the text is not empty.
void SessionTest::writeClientConfig(Machine& machine, const std::string& share_audio,
                                    const std::string& library_sections) {
  // Booleans are written as strings: the program's reader takes a JSON boolean as absent.
  ASSERT_TRUE(machine.folder->writeFile(
      "program/remote_client.json",
      R"({"account": {"api_base_url": ")" + service_.origin() + R"("}, "resident": {"keep_awake": "0", "share_audio": ")" +
          share_audio + R"("})" + (library_sections.empty() ? "" : ", " + library_sections) + "}"));
}

// The output of the process goes to a log named after the run. countInLog and logOf have to be
// given the same run name to read it.
void SessionTest::start(Machine& machine, ChildProcess& child, const std::vector<std::string>& args,
                        const std::string& run) {
  test_support::ChildOptions options;
  options.argv = {machine.program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = machine.env;
  options.log_path = machine.folder->file(run + ".log");
  options.nice = machine.nice;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The text must not be empty, or the search would never move forward.
size_t SessionTest::countInLog(const Machine& machine, const std::string& run, const std::string& text) {
  const std::string log = test_support::readFile(machine.folder->file(run + ".log"));
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

size_t SessionTest::countInAppLog(const Machine& machine, const std::string& text) {
  const std::string log = machine.appLog();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Negative results cannot be mistaken for an exit code: -1 means the process was still running
// after 60 seconds, -2 that it ended without a normal exit, for instance by a signal.
int SessionTest::exitCodeAfter(ChildProcess& child) {
  if (!child.waitForExit(std::chrono::seconds(60))) return -1;
  const std::optional<int> status = child.waitStatus();
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
}

// Returns 0 when no window appeared in time; reporting that is left to the caller, which knows the
// run's name. The pid keeps a window of another run on the same display from being taken.
Window SessionTest::mappedMainWindow(Machine& machine, pid_t pid) {
  Window window = 0;
  waitUntil([&] { return (window = machine.screen->mappedWindowOfClass("TovrelaMainWindow", pid)) != 0; });
  return window;
}

void SessionTest::clickButton(Machine& machine, Window window, const tvl::Json& view, const std::string& action) {
  const auto centre = buttonCentre(view, action);
  ASSERT_TRUE(centre) << action;
  machine.screen->clickIn(window, centre->first, centre->second);
}

// The click alone proves nothing, since the page may not be shown yet or the field may not exist.
// Success means the focus really arrived in the field at this point within 5 seconds.
bool SessionTest::focusField(Machine& machine, Window window, int x, int y) {
  machine.screen->clickIn(window, x, y);
  return waitUntil([&] { return machine.screen->focusAt(window, x, y); }, std::chrono::seconds(5));
}

// Goes from the entry page to the login page and submits the form. It cannot see which page the
// program is on, so it repeats the whole sequence until the service has received a new password
// request. Success means that the request arrived, not that the program has moved on to its home
// page.
void SessionTest::signIn(Machine& machine, Window window) {
  const tvl::Json entry{{"screen", "entry"}};
  const tvl::Json login{{"screen", "login"}};
  // Earlier sign-ins, such as the host's before the controller's, have left requests of the same
  // kind, so only a count above this one shows that this attempt worked.
  const size_t before = service_.requests("POST /v1/auth/password").size();
  const auto email = fieldCentre(login, "email");
  const auto password = fieldCentre(login, "password");
  ASSERT_TRUE(email && password);
  bool signed_in = false;
  for (int attempt = 0; attempt < 20 && !signed_in; ++attempt) {
    clickButton(machine, window, entry, "authNavigate");
    // Without the focus, typed characters would be lost or land in the other field, so the attempt
    // starts over. The select-all before typing clears what an earlier attempt left behind.
    if (!focusField(machine, window, email->first, email->second)) continue;
    machine.screen->selectAll();
    machine.screen->type(kEmail);
    if (!focusField(machine, window, password->first, password->second)) continue;
    machine.screen->selectAll();
    machine.screen->type("secret-password");
    machine.screen->key(XK_Return);
    signed_in = service_.waitForRequests("POST /v1/auth/password", before + 1, std::chrono::seconds(3));
  }
  ASSERT_TRUE(signed_in) << machine.logOf("setup");
}

// Ends the set-up run the way a user does, and checks that it exits with the code for a user's
// quit. The tray object must have existed since before the program docked its icon, because poll
// reads the request from its queue.
void SessionTest::quitFromTray(TrayManager& tray, ChildProcess& setup) {
  Screen& host_screen = *host_.screen;
  Window icon = 0;
  ASSERT_TRUE(waitUntil([&] { return (icon = tray.poll(host_width_ - 40, 4)) != 0 && host_screen.mapped(icon); }))
      << host_.logOf("setup");
  // The menu is the window of the program's plain class that the right click maps.
  auto plain_windows = [&] {
    std::vector<Window> mapped;
    for (Window candidate : host_screen.windowsOfClass("Tovrela")) {
      if (host_screen.mapped(candidate)) mapped.push_back(candidate);
    }
    return mapped;
  };
  // The program may already show other windows of this class, so the menu is recognised by not
  // being in this list. The list has to be taken before the first right click.
  const std::vector<Window> before = plain_windows();
  auto new_window = [&] {
    for (Window candidate : plain_windows()) {
      if (std::find(before.begin(), before.end(), candidate) == before.end()) return candidate;
    }
    return Window(0);
  };
  Window menu = 0;
  // Looks for the menu before clicking, so that one which appeared late is used and not disturbed
  // by another click. After each right click it gets 2 seconds to show.
  ASSERT_TRUE(waitUntil([&] {
    if ((menu = new_window()) != 0) return true;
    host_screen.clickIn(icon, 12, 12, 3);
    return waitUntil([&] { return (menu = new_window()) != 0; }, std::chrono::seconds(2));
  })) << host_.logOf("setup");
  Rect rect;
  ASSERT_TRUE(host_screen.geometry(menu, &rect));
  // The middle of the last item lies 19 pixels above the menu's lower edge: 4 of padding and half
  // of an item's 30.
  host_screen.click(rect.x + rect.width / 2, rect.y + rect.height - 4 - 15);
  EXPECT_EQ(exitCodeAfter(setup), platform::kUserQuitExitCode) << host_.logOf("setup");
}

// Runs the program once with its window to sign in, set the pairing code and allow access, then
// ends it. It leaves host_device_ and host_code_ filled, which startHost, callHost and
// controllerDeviceLists depend on, so it has to run before them.
void SessionTest::setUpHostMachine() {
  Screen& host_screen = *host_.screen;
  // Created before the program starts, so a tray is already there when the program looks for one
  // to hold its icon.
  TrayManager tray(host_.display->openConnection());
  ChildProcess setup;
  start(host_, setup, {}, "setup");
  const Window window = mappedMainWindow(host_, setup.pid());
  ASSERT_NE(window, 0u) << host_.logOf("setup");
  signIn(host_, window);
  ASSERT_TRUE(service_.waitForRequests("POST /v1/devices/register", 1, std::chrono::seconds(60))) << host_.logOf("setup");
  const tvl::Json home{{"screen", "home"}, {"user", tvl::Json{{"email", kEmail}}}};

  // The pairing code is set in its dialog; five digits leave it open.
  clickButton(host_, window, home, "editPairingCode");
  if (HasFatalFailure()) return;
  Window dialog = 0;
  ASSERT_TRUE(waitUntil([&] { return (dialog = host_screen.mappedWindowOfClass("TovrelaPairingCode")) != 0; }))
      << host_.logOf("setup");
  // Typing starts once the dialog's field has the keyboard focus.
  ASSERT_TRUE(waitUntil([&] { return host_screen.focusWithin(dialog); })) << host_.logOf("setup");
  // Return is pressed once with five digits to show that an incomplete code is refused. The rest
  // is then typed into the same open dialog, which must close on the second Return.
  host_screen.type(std::string(kPin).substr(0, 5));
  host_screen.key(XK_Return);
  host_screen.type(std::string(kPin).substr(5));
  host_screen.key(XK_Return);
  ASSERT_TRUE(waitUntil([&] { return host_screen.mappedWindowOfClass("TovrelaPairingCode") == 0; }))
      << host_.logOf("setup");

  // Access allowed: the device tells the service it is reachable.
  clickButton(host_, window, home, "toggleAccess");
  // Only the latest heartbeat counts, since earlier ones may have been sent before access was
  // switched on.
  ASSERT_TRUE(waitUntil([&] {
    const auto beats = service_.requests("POST /v1/devices/heartbeat");
    return !beats.empty() && tvl::Json::parse(beats.back().body).getBool("allow_access", false);
  })) << host_.logOf("setup");
  const tvl::Json registration = tvl::Json::parse(service_.requests("POST /v1/devices/heartbeat").back().body);
  host_device_ = registration.get("device_id").asString();
  host_code_ = registration.get("connect_code").asString();
  ASSERT_FALSE(host_device_.empty());
  // callHost relies on this length: it presses BackSpace six times to clear a code typed earlier.
  ASSERT_EQ(host_code_.size(), 6u);

  // Quit from the tray icon's menu, its last item. A run as root stands in for the system
  // account, whose menu has no quit: it is ended the way the system ends it.
  if (geteuid() == 0) {
    kill(setup.pid(), SIGTERM);
    EXPECT_EQ(exitCodeAfter(setup), 0) << host_.logOf("setup");
  } else {
    quitFromTray(tray, setup);
  }
  // The server forgets the set-up run, as a real one does when it stops answering.
  peer_server::PeerServer& server = service_.peerServer();
  // The lookup is repeated after each drop because the device may be listed under more than one
  // peer; 0 means none is left. With the old entries gone, startHost cannot take one of them for
  // the new run.
  for (int peer = server.peerIdOfDevice(host_device_); peer != 0; peer = server.peerIdOfDevice(host_device_)) {
    server.dropPeer(peer);
  }
}

void SessionTest::writeUserSetting(Machine& machine, const std::string& name, uint32_t value) {
  // The program's per-user settings key, in its configuration folder (the console user's when it
  // runs as root, which is the same folder here).
  std::unique_ptr<platform::RegistryStore> store;
  // The path has to agree with the XDG_CONFIG_HOME that prepare sets, or the program would read a
  // different store. Each of the three calls reports success with 0.
  ASSERT_EQ(platform::RegistryStore::openFile(machine.folder->file("home/.config/tovrela/registry.db"), &store), 0);
  ASSERT_EQ(store->createKey("SOFTWARE\\Tovrela"), 0);
  ASSERT_EQ(store->setDword("SOFTWARE\\Tovrela", name, value), 0);
}

void SessionTest::startHost(ChildProcess& host, const std::string& run) {
  // The set-up run may still be listed until the server notices it left.
  const int before = service_.peerServer().peerIdOfDevice(host_device_);
  start(host_, host, {"--host"}, run);
  if (HasFatalFailure()) return;
  // A peer id alone is not enough, because it may belong to the run before. The host counts as
  // started when its device is listed under an id that differs from the earlier one.
  ASSERT_TRUE(waitUntil([&] {
    const int peer = service_.peerServer().peerIdOfDevice(host_device_);
    return peer != 0 && peer != before;
  })) << host_.logOf(run);
}

// Returns the main window after signing in, or 0 if the process or its window did not come up.
// Returning a value rules out ASSERT here, and a failed sign-in still returns the window, so
// callers should look at HasFatalFailure too.
Window SessionTest::startController(ChildProcess& controller, const std::string& run) {
  start(controller_, controller, {}, run);
  if (HasFatalFailure()) return 0;
  const Window main = mappedMainWindow(controller_, controller.pid());
  EXPECT_NE(main, 0u) << controller_.logOf(run);
  if (main == 0) return 0;
  signIn(controller_, main);
  return main;
}

void SessionTest::callHost(Window main) {
  Screen& screen = *controller_.screen;
  const tvl::Json home{{"screen", "home"}, {"user", tvl::Json{{"email", kEmail}}}};
  const auto code_field = fieldCentre(home, "directoryCode");
  ASSERT_TRUE(code_field);
  screen.clickIn(main, code_field->first, code_field->second);
  // An earlier attempt may have left its code in the field, and typing would add to it. Six
  // presses remove a full code and do no harm in an empty field.
  for (int i = 0; i < 6; ++i) screen.key(XK_BackSpace);
  screen.type(host_code_);
  clickButton(controller_, main, home, "connectCode");
}

// Both machines use the same account, so the path alone does not tell whose request it was. The
// controller's registration is the one with a device id other than the host's, and its
// Authorization header picks out its list requests. If there are several registrations the last
// counts; without one the result is 0.
size_t SessionTest::controllerDeviceLists() const {
  // The controller's requests carry the session it registered its device with.
  std::string authorization;
  for (const tovrela_tools::ScriptedRequest& request : service_.requests("POST /v1/devices/register")) {
    if (tvl::Json::parse(request.body).get("device_id").asString() != host_device_) {
      authorization = request.header("Authorization");
    }
  }
  size_t count = 0;
  for (const tovrela_tools::ScriptedRequest& request : service_.requests("GET /v1/devices")) {
    if (!authorization.empty() && request.header("Authorization") == authorization) ++count;
  }
  return count;
}

// Reads the log of the run named "host", so startHost has to be given that name for the pairing
// helpers to work.
size_t SessionTest::pinAsked() const {
  return countInLog(host_, "host", kPinAsked);
}

// Calls again every 5 seconds until the host's log shows a new PIN request, then enters the PIN.
// The count is compared with its value at the start, so requests from earlier calls are not taken
// for this one. The result is that of enterPin, or 0 if the host never asked.
Window SessionTest::callAndPair(Window main, const std::string& pin, double* confirmed_at) {
  // The host asks for the PIN (it shows its pairing page) once per call that needs one.
  const size_t asked = pinAsked();
  const bool called = waitUntil([&] {
    if (pinAsked() > asked) return true;
    callHost(main);
    return waitUntil([&] { return pinAsked() > asked; }, std::chrono::seconds(5));
  });
  EXPECT_TRUE(called) << controller_.logOf("controller") << host_.logOf("host");
  if (!called) return 0;
  return enterPin(main, pin, confirmed_at);
}

// A PIN other than kPin is expected to be refused: the method waits for a new failure line in the
// host's log and returns 0 with no test failure. With the right PIN it returns the session window.
// So a 0 has to be read together with the PIN that was passed.
Window SessionTest::enterPin(Window main, const std::string& pin, double* confirmed_at) {
  Screen& screen = *controller_.screen;
  const auto pin_field = fieldCentre(tvl::Json{{"screen", "pairing"}}, "pin");
  EXPECT_TRUE(pin_field);
  if (!pin_field) return 0;
  // Typing starts once the pairing page's field has the focus.
  auto pin_focused = [&] { return screen.focusAt(main, pin_field->first, pin_field->second); };
  EXPECT_TRUE(waitUntil(pin_focused)) << controller_.logOf("controller");
  // Counted before typing, so a refusal written right after Return cannot slip in before the count
  // is taken.
  const size_t failed = countInLog(host_, "host", kPairingFailed);
  screen.type(pin);
  // The time is taken after the digits and just before Return, in seconds of the steady clock. It
  // can only be compared with other readings of that clock, not with the time of day.
  if (confirmed_at != nullptr) {
    *confirmed_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  screen.key(XK_Return);
  if (pin != kPin) {
    EXPECT_TRUE(waitUntil([&] { return countInLog(host_, "host", kPairingFailed) > failed; }))
        << controller_.logOf("controller") << host_.logOf("host");
    return 0;
  }
  Window session = 0;
  EXPECT_TRUE(waitUntil([&] { return (session = screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0; }))
      << controller_.logOf("controller") << host_.logOf("host");
  return session;
}

// For a controller the host no longer asks for a PIN: the session window itself is the sign of
// success. It is looked for before each call, so a window that opened after the 10 second wait is
// used instead of calling again.
Window SessionTest::callTrusted(Window main) {
  Screen& screen = *controller_.screen;
  Window session = 0;
  EXPECT_TRUE(waitUntil([&] {
    if ((session = screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0) return true;
    callHost(main);
    return waitUntil([&] { return (session = screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0; },
                     std::chrono::seconds(10));
  })) << controller_.logOf("controller") << host_.logOf("host");
  return session;
}

// Fills a SessionView once the surface has the picture's proportions; until then a window of
// another shape would put every mapped point in the wrong place. For a 1920x1080 host the aspect
// is 1.778, so a 1280x720 surface passes and a 1280x727 one, at 1.761, does not. On a timeout the
// view keeps the last surface seen.
SessionView SessionTest::waitForPicture(Window session, int remote_width, int remote_height) {
  Screen& screen = *controller_.screen;
  SessionView view;
  view.window = session;
  view.remoteWidth = remote_width;
  view.remoteHeight = remote_height;
  // The video surface: the session window's largest child, once it has the picture's aspect.
  const double aspect = static_cast<double>(remote_width) / remote_height;
  EXPECT_TRUE(waitUntil([&] {
    Rect largest;
    for (Window child : screen.mappedChildren(session)) {
      Rect rect;
      if (screen.geometry(child, &rect) && rect.width * rect.height > largest.width * largest.height) largest = rect;
    }
    view.surface = largest;
    return !largest.empty() && std::abs(static_cast<double>(largest.width) / largest.height - aspect) < 0.01;
  })) << "surface " << view.surface.width << "x" << view.surface.height << "\n"
      << controller_.logOf("controller");
  return view;
}

// Checks the controller's screen once and does not wait, so callers poll it while the picture
// travels. One point in the middle of each quadrant is compared, away from the borders where
// colours mix. The area is in host pixels, and the recorder may be null if nothing on the host
// needs repainting.
bool SessionTest::showsPattern(const SessionView& view, RecorderWindow* recorder, const Rect& area) {
  if (recorder) recorder->presses();  // redraws what the host's own windows uncovered
  for (const auto& quadrant : test_support::quadrantPattern(area.x, area.y, area.width, area.height)) {
    const auto point = view.onController(quadrant.x + quadrant.width / 2, quadrant.y + quadrant.height / 2);
    if (!closeTo(controller_.screen->colourAround(point.first, point.second), quadrant.rgb)) return false;
  }
  return true;
}

// Recognises the open toolbar by its height of 69 pixels among the session window's mapped
// children. While there is none it clicks the tab again on each poll. An empty rectangle means it
// did not open, and the test has then already been marked as failed.
Rect SessionTest::openToolbar(Window session) {
  Screen& screen = *controller_.screen;
  Rect toolbar;
  EXPECT_TRUE(waitUntil([&] {
    for (Window overlay : screen.mappedChildren(session)) {
      Rect rect;
      if (screen.geometry(overlay, &rect) && rect.height == 69) toolbar = rect;
    }
    if (!toolbar.empty()) return true;
    // The dock's tab at the top centre opens it.
    Rect window;
    screen.geometry(session, &window);
    screen.click(window.x + window.width / 2, window.y + 8);
    return false;
  })) << controller_.logOf("controller");
  return toolbar;
}

Rect SessionTest::openToolbarMenu(Window session, int index) {
  Screen& screen = *controller_.screen;
  const Rect toolbar = openToolbar(session);
  if (toolbar.empty()) return {};
  const double m = toolbar.width / kToolbarDesignWidth;
  // The index counts tools from 0, spaced 64 apart in the design, and 29 reaches into the tool
  // from its left edge. Index 1 gives 129 + 64 + 29 = 222, which is then scaled to the real width.
  const int x = toolbar.x + static_cast<int>((129 + 64 * index + 29) * m);
  auto plain_windows = [&] {
    std::vector<Window> mapped;
    for (Window candidate : screen.windowsOfClass("Tovrela")) {
      if (screen.mapped(candidate)) mapped.push_back(candidate);
    }
    return mapped;
  };
  const std::vector<Window> before = plain_windows();
  Window menu = 0;
  auto new_window = [&] {
    for (Window candidate : plain_windows()) {
      if (std::find(before.begin(), before.end(), candidate) == before.end()) return candidate;
    }
    return Window(0);
  };
  // As in quitFromTray, the menu is the window that was not there before, and it is looked for
  // before each click so that a slow menu is not clicked shut.
  EXPECT_TRUE(waitUntil([&] {
    if ((menu = new_window()) != 0) return true;
    screen.click(x, toolbar.y + 34);
    return waitUntil([&] { return (menu = new_window()) != 0; }, std::chrono::seconds(3));
  })) << controller_.logOf("controller");
  Rect rect;
  // If no menu appeared the rectangle stays empty, which openPanel uses to try again.
  if (menu) screen.geometry(menu, &rect);
  return rect;
}

// The top is the item's distance from the first item's upper edge, so padding and half an item are
// added here. A top of 60, the third item in a menu without separators, is clicked 4 + 60 + 15 =
// 79 pixels below the menu's edge.
void SessionTest::clickMenuItemAt(const Rect& menu, int top) {
  controller_.screen->click(menu.x + menu.width / 2, menu.y + kMenuPadding + top + kMenuItemHeight / 2);
}

Rect SessionTest::openPanel(Window session) {
  Screen& screen = *controller_.screen;
  Rect panel;
  auto find_panel = [&] {
    for (Window overlay : screen.mappedChildren(session)) {
      Rect rect;
      // The panel has no class name to search for here, so its exact size identifies it. A change
      // to the panel's size has to be made here as well.
      if (screen.geometry(overlay, &rect) && rect.width == 350 && rect.height == 728) panel = rect;
    }
    return !panel.empty();
  };
  EXPECT_TRUE(waitUntil([&] {
    if (find_panel()) return true;
    // The quality menu's last item, "高级画质…", after its three profiles and a separator.
    const Rect menu = openToolbarMenu(session, 1);
    if (menu.empty()) return false;
    // Three items of 30 and 9 for the separator put the fourth item's top at 99, so the click
    // lands 118 pixels below the menu's upper edge.
    clickMenuItemAt(menu, 3 * kMenuItemHeight + 9);
    return waitUntil(find_panel, std::chrono::seconds(3));
  })) << controller_.logOf("controller");
  return panel;
}

// Ends the session through the toolbar and the confirmation dialog, and returns when the session
// window is no longer visible. Failures are raised by ASSERT, so a caller that goes on needs to
// check for them.
void SessionTest::hangUp(Window session) {
  Screen& screen = *controller_.screen;
  const Rect toolbar = openToolbar(session);
  ASSERT_FALSE(toolbar.empty());
  const double m = toolbar.width / kToolbarDesignWidth;
  // The program's menus share the dialog's class: the dialog is the window of that class that
  // the click mapped.
  std::vector<Window> before;
  // Taken before the click on the toolbar; a later snapshot could already contain the dialog,
  // which would then never be found as new.
  for (Window candidate : screen.windowsOfClass("Tovrela")) {
    if (screen.mapped(candidate)) before.push_back(candidate);
  }
  screen.click(toolbar.x + static_cast<int>(664 * m), toolbar.y + 34);
  // It asks first; "断开" is the dialog's right-most button (88 wide at least, 24 from the edge,
  // 20 above the bottom).
  Window dialog = 0;
  ASSERT_TRUE(waitUntil([&] {
    for (Window candidate : screen.windowsOfClass("Tovrela")) {
      if (screen.mapped(candidate) && std::find(before.begin(), before.end(), candidate) == before.end()) {
        dialog = candidate;
        return true;
      }
    }
    return false;
  })) << controller_.logOf("controller");
  // A click that came before the dialog had laid out its buttons is made again, once a second.
  Clock::time_point next_click = Clock::now();
  ASSERT_TRUE(waitUntil([&] {
    // The session window decides the end, not the dialog: the dialog closes first, and from then
    // on the loop only waits.
    if (!screen.mapped(session)) return true;
    Rect rect;
    if (Clock::now() >= next_click && screen.mapped(dialog) && screen.geometry(dialog, &rect)) {
      // The point is 54 pixels from the right edge and 37 above the bottom. A button at least 88
      // wide that starts 24 from the edge covers 24 to 112, so the click hits it even if a longer
      // label makes it wider.
      screen.click(rect.x + rect.width - 24 - 30, rect.y + rect.height - 20 - 17);
      next_click = Clock::now() + std::chrono::seconds(1);
    }
    return false;
  })) << controller_.logOf("controller");
}

}  // namespace e2e
