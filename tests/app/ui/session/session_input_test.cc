#include "app/ui/session/session_input.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <chrono>

#include "app/host/input/controller_key_grabber.h"

#include "app/core/text_protocol.h"
#include "tests/app/ui/session/session_fixture.h"

namespace tvl {
namespace {

TEST(VideoPointMapping, Table) {
  struct Case {
    double x, y;
    int W, H, vw, vh;
    bool sent;
    int rx, ry, rw, rh;
  } cases[] = {
      // 1920 x 1080 in a 1920 x 1200 client: s = 1, top margin 60.
      {0, 59, 1920, 1200, 1920, 1080, false, 0, 0, 0, 0},
      {0, 60, 1920, 1200, 1920, 1080, true, 0, 0, 1920, 1080},
      {960, 600, 1920, 1200, 1920, 1080, true, 959, 539, 1920, 1080},
      {1920, 1140, 1920, 1200, 1920, 1080, true, 1919, 1079, 1920, 1080},
      {0, 1141, 1920, 1200, 1920, 1080, false, 0, 0, 0, 0},
      // Unknown remote size: the client size, x from 0 to W - 1.
      {0, 0, 800, 600, 0, 0, true, 0, 0, 800, 600},
      {800, 600, 800, 600, 0, -1, true, 799, 599, 800, 600},
      // Pillarbox: a 1000 x 1000 picture in 1200 x 1000 has 100 on each side.
      {99, 500, 1200, 1000, 1000, 1000, false, 0, 0, 0, 0},
      {100, 500, 1200, 1000, 1000, 1000, true, 0, 499, 1000, 1000},
      {1100, 0, 1200, 1000, 1000, 1000, true, 999, 0, 1000, 1000},
      {1101, 0, 1200, 1000, 1000, 1000, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto p = mapVideoPoint(c.x, c.y, c.W, c.H, c.vw, c.vh);
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " in " + std::to_string(c.W) + "x" +
                 std::to_string(c.H));
    ASSERT_EQ(p.has_value(), c.sent);
    if (!p) continue;
    EXPECT_EQ(p->x, c.rx);
    EXPECT_EQ(p->y, c.ry);
    EXPECT_EQ(p->width, c.rw);
    EXPECT_EQ(p->height, c.rh);
  }
}

TEST(VideoPointMapping, ModifierBits) {
  struct Case {
    std::set<uint16_t> pressed;
    uint8_t bits;
  } cases[] = {
      {{}, 0},       {{0x10}, 1},   {{0xA1}, 1},          {{0x11}, 2},        {{0xA3}, 2},
      {{0xA4}, 4},   {{0x5C}, 8},   {{0xA0, 0xA2, 0xA5, 0x5B}, 15}, {{0x41, 0x5D}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(modifierBits(c.pressed), c.bits);
}

class VideoInputTest : public SessionWindowFixture {
 protected:
  void SetUp() override {
    SessionWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startKeyGrab();
    ASSERT_TRUE(sessionInput().subclassed);
    remotePicture(1120, 696);
  }

  NativeWindow& surface() { return *sessionOverlay().videoSurface; }

  void key(uint16_t vk, bool down, bool extended = false, uint16_t scan = 0) {
    WindowMessage m;
    m.kind = down ? MessageKind::kKeyDown : MessageKind::kKeyUp;
    m.vk = vk;
    m.extended = extended;
    m.scanCode = scan;
    surface().send(m);
  }
  void mouse(MessageKind kind, int button, int x, int y) {
    WindowMessage m;
    m.kind = kind;
    m.button = button;
    m.x = x;
    m.y = y;
    surface().clientToScreen(x, y, &m.screenX, &m.screenY);
    surface().send(m);
  }
};

TEST_F(VideoInputTest, ModifierKeysAreSidedAndCarryTheirOwnBit) {
  key(0x11, true, true);
  key(0x11, false, true);
  key(0x10, true, false, 0x36);
  key(0x10, false, false, 0x36);
  key(0x12, true);
  key(0x41, true);
  key(0x41, false);
  key(0x12, false);
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0xA3, true, 2},
                                              {0xA3, false, 0},
                                              {0xA1, true, 1},
                                              {0xA1, false, 0},
                                              {0xA4, true, 4},
                                              {0x41, true, 4},
                                              {0x41, false, 4},
                                              {0xA4, false, 0}}));
  EXPECT_TRUE(sessionInput().sent.empty());
}

TEST_F(VideoInputTest, CtrlAltHomeTogglesTheToolbarWithoutSendingHome) {
  for (int round = 0; round < 2; ++round) {
    key(0xA2, true);
    key(0xA4, true);
    key(0x24, true);
    key(0x24, false);
    key(0xA4, false);
    key(0xA2, false);
    EXPECT_EQ(sessionOverlay().toolbarShown, round == 0);
  }
  for (const KeySent& k : rec_->keys) EXPECT_NE(k.key, 0x24);
  EXPECT_EQ(rec_->keys.size(), 8u);
}

TEST_F(VideoInputTest, FocusLossReleasesHeldKeys) {
  key(0x10, true, false, 0x2A);
  key(0x44, true);
  rec_->keys.clear();
  WindowMessage lost;
  lost.kind = MessageKind::kKillFocus;
  surface().send(lost);
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x44, false, 0}, {0xA0, false, 0}}));
  EXPECT_TRUE(sessionInput().sent.empty());
  EXPECT_TRUE(sessionInput().pressed.empty());

  // A failed send still counts the key as down, so the release is sent again later.
  rec_->keyResult = 4;
  key(0x45, true);
  rec_->keyResult = 0;
  rec_->keys.clear();
  endSessionInput();
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x45, false, 0}}));
  EXPECT_FALSE(sessionInput().subclassed);
}

TEST_F(VideoInputTest, CapsLockIsSyncedNotSent) {
  rec_->capsOn = true;
  key(0x14, true);
  key(0x14, false);
  EXPECT_TRUE(rec_->keys.empty());
  EXPECT_EQ(rec_->messages, std::vector<std::string>{"kbd:caps=1"});
  WindowMessage gained;
  gained.kind = MessageKind::kSetFocus;
  rec_->capsOn = false;
  surface().send(gained);
  EXPECT_EQ(rec_->messages.back(), "kbd:caps=0");
  // Dropped keys: 0, the IME processing key, codes of 256 and more.
  sendKeyToPeer(0, true);
  sendKeyToPeer(0xE5, true);
  sendKeyToPeer(0x100, true);
  EXPECT_TRUE(rec_->keys.empty());
}

TEST_F(VideoInputTest, GrabbedKeysComeOnlyThroughTheGrabMessage) {
  bool running = true;
  keyGrabber().running = [&running] { return running; };
  key(0x41, true);
  EXPECT_TRUE(rec_->keys.empty());
  WindowMessage grab;
  grab.kind = MessageKind::kUser;
  grab.userId = kGrabMessage;
  grab.userValue = 0x5B | 1 << 16;
  surface().send(grab);
  grab.userValue = 0x5B;
  surface().send(grab);
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x5B, true, 8}, {0x5B, false, 0}}));
}

TEST_F(VideoInputTest, MouseOnThePicture) {
  // 1920 x 1080 in the 1120 x 696 client: the surface is 1120 x 630, no margin inside it.
  remotePicture(1920, 1080);
  ASSERT_EQ(surface().height(), 630);
  mouse(MessageKind::kMouseMove, 0, 560, 315);
  mouse(MessageKind::kButtonDown, 3, 0, 0);
  mouse(MessageKind::kButtonUp, 3, 0, 0);
  mouse(MessageKind::kButtonDown, 2, 5, 5);
  mouse(MessageKind::kButtonUp, 2, 5, 5);
  // The extra buttons go without a position test, like the middle one.
  mouse(MessageKind::kButtonDown, 4, 5, 5);
  mouse(MessageKind::kButtonUp, 4, 5, 5);
  mouse(MessageKind::kButtonDown, 5, 5, 5);
  mouse(MessageKind::kButtonUp, 5, 5, 5);
  WindowMessage wheel;
  wheel.kind = MessageKind::kWheel;
  wheel.wheelDelta = -120;
  surface().send(wheel);
  wheel.horizontal = true;
  wheel.wheelDelta = 120;
  surface().send(wheel);
  EXPECT_EQ(rec_->moves, std::vector<std::string>{"959,539 1920x1080"});
  EXPECT_EQ(rec_->buttons, (std::vector<std::string>{"3 down", "3 up", "2 down", "2 up", "4 down", "4 up", "5 down",
                                                     "5 up"}));
  EXPECT_EQ(rec_->scrolls, (std::vector<std::string>{"0,-120", "120,0"}));

  // Native size larger than the client: still mapped through the surface's own size.
  rec_->buttons.clear();
  remotePicture(1000, 1000);  // surface 696 x 696: the picture fills it
  surface().setGeometry(0, 0, 800, 600);  // letterboxed: 600 x 600 with 100 on each side
  mouse(MessageKind::kButtonDown, 1, 50, 300);
  mouse(MessageKind::kButtonUp, 1, 50, 300);
  EXPECT_EQ(rec_->buttons, std::vector<std::string>{"1 up"});
}

TEST_F(VideoInputTest, NothingIsForwardedOutsideAConnectedControllerSession) {
  struct Case {
    const char* name;
    std::function<void(SessionState&)> change;
  } cases[] = {
      {"no call", [](SessionState& s) { s.inCall = false; }},
      {"no peer", [](SessionState& s) { s.peerId.clear(); }},
      {"host side", [](SessionState& s) { s.isController = false; }},
      {"not authorised", [](SessionState& s) { s.authorised = false; }},
      {"media down", [](SessionState& s) { s.transportUp = false; }},
  };
  for (const Case& c : cases) {
    const SessionState saved = sessionState();
    c.change(sessionState());
    key(0x41, true);
    key(0x41, false);
    mouse(MessageKind::kMouseMove, 0, 10, 10);
    mouse(MessageKind::kButtonDown, 1, 10, 10);
    EXPECT_TRUE(rec_->keys.empty()) << c.name;
    EXPECT_TRUE(rec_->moves.empty()) << c.name;
    EXPECT_TRUE(rec_->buttons.empty()) << c.name;
    sessionState() = saved;
  }
  sessionSwitches().keyboardControl = false;
  sessionSwitches().mouseControl = false;
  key(0x41, true);
  mouse(MessageKind::kMouseMove, 0, 10, 10);
  EXPECT_TRUE(rec_->keys.empty());
  EXPECT_TRUE(rec_->moves.empty());
}

TEST_F(VideoInputTest, KeyGrabStartsForTheControllerWithTheGrabPredicate) {
  endSessionInput();
  unsigned long target = 0;
  uint32_t message = 0;
  std::function<bool()> predicate;
  int stops = 0;
  keyGrabber().start = [&](unsigned long t, uint32_t m, std::function<bool()> p) {
    target = t;
    message = m;
    predicate = std::move(p);
    return true;
  };
  keyGrabber().stop = [&stops] { ++stops; };
  startKeyGrab();
  EXPECT_EQ(target, surface().id());
  EXPECT_EQ(message, 52039u);
  ASSERT_TRUE(predicate);
  buildSessionViewState();
  EXPECT_TRUE(predicate());
  endSessionInput();
  EXPECT_FALSE(predicate());
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

std::string base64Of(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

class RemoteCursorTest : public SessionWindowFixture {};

TEST_F(RemoteCursorTest, ShapeFromTheHostShowsOverTheVideo) {
  installControllerReplyHandlers();
  SessionOverlayState& s = sessionOverlay();
  Display* x = display_.connection();
  int sx = 0;
  int sy = 0;
  s.videoSurface->clientToScreen(300, 300, &sx, &sy);
  XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, sx, sy);
  XSync(x, False);

  // A 5 x 7 opaque red shape with its hotspot at (2, 3).
  std::string pixels;
  for (int i = 0; i < 5 * 7; ++i) pixels += std::string("\x00\x00\xff\xff", 4);
  controller_command_dispatcher("cursor:0|0|1|42|5|7|2|3|" + base64Of(pixels));
  ASSERT_EQ(hostView().cursorShapeId, 42);
  XFixesCursorImage* image = nullptr;
  ASSERT_TRUE(pump([&] {
    if (image) XFree(image);
    image = XFixesGetCursorImage(x);
    return image && image->width == 5 && image->height == 7;
  }));
  EXPECT_EQ(image->xhot, 2);
  EXPECT_EQ(image->yhot, 3);
  EXPECT_EQ(image->pixels[0] & 0xFFFFFFFF, 0xFFFF0000u);
  XFree(image);
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// The system-wide grab on a real X server: a key typed on the keyboard reaches the peer through
// the grabber's post to the video surface.
class SystemKeyGrabTest : public SessionWindowFixture {
 protected:
  void TearDown() override {
    endSessionInput();
    ControllerKeyGrabber::setPoster(nullptr);
    ControllerKeyGrabber::setCountXTestAsPhysical(false);
    SessionWindowFixture::TearDown();
  }
};

TEST_F(SystemKeyGrabTest, TypedKeyArrivesThroughTheGrab) {
  using namespace std::chrono_literals;
  installControllerSession(*system_);
  ControllerKeyGrabber::setCountXTestAsPhysical(true);
  keyGrabber() = systemKeyGrabber();
  buildSessionViewState();
  ASSERT_TRUE(sessionOverlay().grabAllowed.load());
  startKeyGrab();
  ASSERT_TRUE(ControllerKeyGrabber::isRunning());
  Display* x = display_.connection();
  XSetInputFocus(x, sessionOverlay().videoSurface->id(), RevertToParent, CurrentTime);
  XSync(x, False);
  ASSERT_TRUE(pump([] { return sessionOverlay().videoSurface->hasFocus(); }));
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));

  const KeyCode a = XKeysymToKeycode(x, XK_a);
  XTestFakeKeyEvent(x, a, True, CurrentTime);
  XTestFakeKeyEvent(x, a, False, CurrentTime);
  XSync(x, False);
  ASSERT_TRUE(pump([this] { return rec_->keys.size() >= 2; }));
  EXPECT_EQ(rec_->keys[0], (KeySent{0x41, true, 0}));
  EXPECT_EQ(rec_->keys[1], (KeySent{0x41, false, 0}));
}

}  // namespace
}  // namespace tvl
