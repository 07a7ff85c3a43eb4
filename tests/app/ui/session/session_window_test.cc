/*
 * Tests the session window from its pure numbers up to a live window on an X display. The
 * SessionWindowNumbers tests run tables through the layout functions. SessionStateTest drives
 * actions, reply parsing and polling without creating a window, and compares the messages its
 * recorder collected. SessionWindowTest works on a window the fixture has already opened, calling
 * actions or handing it messages directly. State is shared through sessionOverlay(), hostView()
 * and sessionState(), so a test sets the fields it depends on before it acts.
 */
#include "app/ui/session/session_window.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "app/core/app_settings.h"
#include "app/core/text_protocol.h"
#include "app/transfer/transfer_manager.h"
#include "app/ui/session/session_tab_dock_view.h"
#include "app/ui/session/text_send_window.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "tests/app/ui/session/session_fixture.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

// The client takes 1120 by 728 at 96 DPI, cut to the work area's width and to its height less 32,
// and is then centred. The first row gives 728 - 32 = 696, x = (1366 - 1120) / 2 = 123 and y =
// (728 - 696) / 2 = 16. In the third row the work area's own origin counts too: y = 50 + (600 -
// 568) / 2 = 66. At 192 DPI the preferred size doubles to 2240 by 1456.
TEST(SessionWindowNumbers, WindowGeometry) {
  struct Case {
    ScreenRect work;
    float dpi;
    int clientW, clientH, x, y;
  } cases[] = {
      {{0, 0, 1366, 728}, 96, 1120, 696, 123, 16},
      {{0, 0, 1920, 1080}, 96, 1120, 728, 400, 176},
      {{100, 50, 1000, 600}, 96, 1000, 568, 100, 66},
      {{0, 0, 3840, 2160}, 192, 2240, 1456, 800, 352},
  };
  for (const Case& c : cases) {
    const SessionWindowGeometry g = sessionWindowGeometry(c.work, c.dpi);
    EXPECT_EQ(g.clientWidth, c.clientW) << c.work.width;
    EXPECT_EQ(g.clientHeight, c.clientH) << c.work.width;
    EXPECT_EQ(g.window.x, c.x) << c.work.width;
    EXPECT_EQ(g.window.y, c.y) << c.work.width;
  }
}

// Without native scale the smaller of the two ratios wins: 1120 / 1920 gives a height of 630,
// centred at (696 - 630) / 2 = 33. Native scale keeps the remote size, so a larger picture gets a
// negative origin: (1120 - 1920) / 2 = -400. The portrait row fixes the rounding: 1080 * 696 /
// 1920 = 391.5 is cut to 391, and the origin 364.5 to 364.
TEST(SessionWindowNumbers, VideoSurfaceFit) {
  struct Case {
    int clientW, clientH, remoteW, remoteH;
    bool native;
    int x, y, w, h;
  } cases[] = {
      {1120, 696, 1920, 1080, false, 0, 33, 1120, 630},
      {1120, 696, 1920, 1080, true, -400, -192, 1920, 1080},
      {1120, 696, 0, 1080, false, 0, 0, 1120, 696},   // unknown size fills the client
      {1120, 696, 1080, 1920, false, 364, 0, 391, 696},  // portrait: pillarboxed
      {800, 600, 800, 600, false, 0, 0, 800, 600},
  };
  for (const Case& c : cases) {
    const ScreenRect r = fitVideoRect(c.clientW, c.clientH, c.remoteW, c.remoteH, c.native);
    EXPECT_EQ(r.x, c.x) << c.remoteW << "x" << c.remoteH;
    EXPECT_EQ(r.y, c.y) << c.remoteW << "x" << c.remoteH;
    EXPECT_EQ(r.width, c.w) << c.remoteW << "x" << c.remoteH;
    EXPECT_EQ(r.height, c.h) << c.remoteW << "x" << c.remoteH;
  }
}

// Builds a placement from an edge code, a position as fractions of the client, and the client size
// itself. In the table below the codes are 0 top, 1 right, 2 bottom, 3 left and 4 for the free
// ball.
SessionTabDockState dockAt(uint32_t edge, double fx, double fy, double w, double h) {
  SessionTabDockState d;
  d.edge = edge;
  d.fracX = fx;
  d.fracY = fy;
  d.width = w;
  d.height = h;
  return d;
}

// Along the top the toolbar is centred, (1120 - 706) / 2 = 207, and the move bar goes below it at
// 8 + 69 + 8 = 85; in the other rows the move bar stays at 40. On a side edge the toolbar is
// centred on the tab: 0.2 * 900 - 69 / 2 = 145.5. The panel shares the toolbar's x. It starts
// below the toolbar at 81 in the narrow row, where 81 + 728 fits into 900, and at 0 when the
// client is just 696 high.
TEST(SessionWindowNumbers, OverlayLayout) {
  struct Case {
    const char* name;
    SessionTabDockState dock;
    bool toolbarShown;
    OverlayRect toolbar, panel, moveBar;
  } cases[] = {
      {"top centre", dockAt(0, 0.5, 0, 1120, 696), true, {207, 8, 706, 69}, {207, 0, 350, 728}, {330, 85, 460, 34}},
      // The tab on the right edge: the toolbar hugs the right border, centred on the tab.
      {"right", dockAt(1, 1, 0.5, 1120, 696), true, {406, 313.5f, 706, 69}, {406, 0, 350, 728}, {330, 40, 460, 34}},
      // At the bottom the toolbar sits 77 above the tab's top (696 - 28 - 77).
      {"bottom", dockAt(2, 0.5, 1, 1120, 696), true, {207, 591, 706, 69}, {207, 0, 350, 728}, {330, 40, 460, 34}},
      {"left", dockAt(3, 0, 0.2, 1120, 900), true, {8, 145.5f, 706, 69}, {8, 0, 350, 728}, {330, 40, 460, 34}},
      // A narrow client: the toolbar is as wide as the client, at x = 0.
      {"narrow", dockAt(0, 0.5, 0, 600, 900), true, {0, 8, 600, 69}, {0, 81, 350, 728}, {70, 85, 460, 34}},
      // Ball in the upper half: the toolbar goes below it.
      {"ball", dockAt(4, 0.5, 0.2, 1120, 900), false, {207, 211, 706, 69}, {207, 0, 350, 728}, {330, 40, 460, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OverlayLayout l = computeOverlayLayout(c.dock, c.toolbarShown);
    EXPECT_NEAR(l.toolbar.x, c.toolbar.x, 0.01);
    EXPECT_NEAR(l.toolbar.y, c.toolbar.y, 0.01);
    EXPECT_NEAR(l.toolbar.width, c.toolbar.width, 0.01);
    EXPECT_NEAR(l.panel.x, c.panel.x, 0.01);
    EXPECT_NEAR(l.panel.y, c.panel.y, 0.01);
    EXPECT_NEAR(l.moveBar.x, c.moveBar.x, 0.01);
    EXPECT_NEAR(l.moveBar.y, c.moveBar.y, 0.01);
    // The toast depends on the client size alone, not on the dock's edge: a client of 1120 by 696
    // puts it at x = 362, y = 554.
    EXPECT_NEAR(l.toast.x, (c.dock.width - 396) / 2, 0.01);
    EXPECT_NEAR(l.toast.y, c.dock.height - 142, 0.01);
  }
  // A title of 100 gets 64 added. The same sum for 197 would be 261, so this pair also pins the
  // upper limit of 260.
  EXPECT_EQ(tabLengthForTitle(197), 260);
  EXPECT_EQ(tabLengthForTitle(100), 164);
}

// A stored placement is taken whole or not at all. The refused rows are a missing setting, an edge
// code of 5, a fraction above 1 and a text with one number too few; the dock then keeps its
// defaults.
TEST(SessionWindowNumbers, DockSettingOnlyWhenValid) {
  struct Case {
    std::optional<std::string> text;
    uint32_t edge;
    double fx;
  } cases[] = {
      {std::nullopt, 0, 0.5},
      {"5 0.5 0.5", 0, 0.5},
      {"1 1.2 0.5", 0, 0.5},
      {"1 0.5", 0, 0.5},
      {"2 0.25 1", 2, 0.25},
  };
  for (const Case& c : cases) {
    SessionTabDockState d;
    // The defaults have to be in place first, because applyDockSetting leaves the state alone when
    // it refuses the text. Edge 0 and fraction 0.5 in the table are these defaults.
    d.reset();
    applyDockSetting(d, c.text);
    EXPECT_EQ(d.edge, c.edge) << c.text.value_or("(none)");
    EXPECT_EQ(d.fracX, c.fx) << c.text.value_or("(none)");
  }
}

// Gives the state tests temporary known folders and a recorder for outgoing messages. The
// recorder's sendResult, rtt_ and rttResult let a test choose what the transport reports back.
class SessionStateTest : public test_support::TempKnownFolders {
 protected:
  SessionRecorder rec;
};

TEST_F(SessionStateTest, ViewState) {
  Json state = buildSessionViewState();
  EXPECT_EQ(state.get("status").asString(), "等待远端画面");
  EXPECT_TRUE(state.getBool("authorized", false));
  // Building the view state also writes grabAllowed, so the flag is up to date only after a build.
  // It is true here and false after the second build, made with the transport down.
  EXPECT_TRUE(sessionOverlay().grabAllowed.load());
  hostView().screens = {{3, "显示器 1"}};
  hostView().encoderWidth = 1920;
  hostView().encoderHeight = 1080;
  sessionOverlay().statusText = "hello";
  sessionOverlay().privacy.known = true;
  sessionOverlay().privacy.available = true;
  // A deadline other than 0 marks a privacy request as still pending. The view then reports
  // privacy as not available, although the available flag itself is set.
  sessionOverlay().privacy.pendingDeadline = 5;
  sessionState().transportUp = false;
  state = buildSessionViewState();
  EXPECT_EQ(state.get("status").asString(), "hello");
  EXPECT_EQ(state.get("resolution").asString(), "1920x1080");
  EXPECT_EQ(state.get("screens").items().at(0).get("value").number(), 3);
  // The fallback passed to getBool is the opposite of the expected value, so a key missing from
  // the view state fails the check instead of passing by default.
  EXPECT_FALSE(state.getBool("authorized", true));
  EXPECT_FALSE(sessionOverlay().grabAllowed.load());
  EXPECT_TRUE(state.getBool("privacyNext", false));
  EXPECT_FALSE(state.getBool("privacyAvailable", true));
  EXPECT_TRUE(state.getBool("privacyPending", false));
  // Pins the number of keys handed to the view. Adding or removing a key in buildSessionViewState
  // means changing this count as well.
  EXPECT_EQ(state.members().size(), 18u);
}

// An encoder message carries width, height, frame rate and bitrate together, so changing one value
// resends the other three from the host view: fps 60 gives 1920,1080,60,4000. A payload of the
// wrong type or form sends nothing. A fractional bitrate is cut, 8000.7 to 8000.
TEST_F(SessionStateTest, Actions) {
  struct Case {
    const char* name;
    const char* action;
    Json payload;
    // With fit active, choosing a resolution first sends cfg:fit=off and then the encoder
    // settings. The comparison of the whole list checks that order too.
    bool fitActive;
    std::vector<std::string> sent;
  } cases[] = {
      {"bad resolution", "resolution", Json("1920*1080"), false, {}},
      {"resolution not a string", "resolution", Json(1920), false, {}},
      {"resolution with fit", "resolution", Json("1280x720"), true, {"cfg:fit=off", "cfg:enc=1280,720,30,4000"}},
      {"fps", "fps", Json(60), false, {"cfg:enc=1920,1080,60,4000"}},
      {"fps not a number", "fps", Json("x"), false, {}},
      {"bitrate", "bitrate", Json(8000.7), false, {"cfg:enc=1920,1080,30,8000"}},
      {"select same screen", "selectScreen", Json(2), false, {}},
      {"select other", "selectScreen", Json(5), false, {"scr:set=5"}},
      {"select negative", "selectScreen", Json(-1), false, {}},
      {"next from last wraps", "nextScreen", Json(), false, {"scr:set=1"}},
      {"unknown", "whatever", Json(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.messages.clear();
    // The host view is filled in again for every row, so that a row does not depend on what the
    // action before it left behind.
    HostView& view = hostView();
    view.screens = {{1, "a"}, {2, "b"}};
    view.screenId = 2;
    view.encoderWidth = 1920;
    view.encoderHeight = 1080;
    view.encoderFps = 30;
    view.encoderKbps = 4000;
    view.fitActive = c.fitActive;
    handleSessionAction(c.action, c.payload);
    EXPECT_EQ(rec.messages, c.sent);
  }
  hostView().screenId = 9;  // not in the list: the first
  rec.messages.clear();
  handleSessionAction("nextScreen", Json());
  EXPECT_EQ(rec.messages, std::vector<std::string>{"scr:set=1"});

  // Not connected: the connected-only actions do nothing.
  sessionState().transportUp = false;
  rec.messages.clear();
  handleSessionAction("selectScreen", Json(1));
  EXPECT_TRUE(rec.messages.empty());
}

// A list without a current screen keeps the old choice. The latency poll rounds to whole
// milliseconds, 12.6 to 13 and 0.4 to 0, and reports 0 for a negative, NaN or infinite time or a
// failed call.
TEST_F(SessionStateTest, ScreenListAndLatency) {
  hostView().screenId = 4;
  applyRemoteScreenList("1,800,600,0,a;4,1920,1080,1,b");
  EXPECT_EQ(hostView().screenId, 4);  // no "|cur=": kept
  ASSERT_EQ(hostView().screens.size(), 2u);
  // The number in the label is the position in the list, not the screen's id: id 4 stands second
  // and becomes 2. The fourth field being 1 adds the main screen mark.
  EXPECT_EQ(hostView().screens[1].label, "显示器 2 (主屏)");

  struct Case {
    double rtt;
    int result;
    int latency;
  } cases[] = {
      {12.6, 0, 13}, {-1, 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0, 0}, {40, 3, 0}, {0.4, 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const Case& c : cases) {
    // A value no row expects, so a poll that leaves the old latency in place is noticed.
    sessionOverlay().latencyMs = 99;
    rec.rtt_ = c.rtt;
    rec.rttResult = c.result;
    pollLatency();
    EXPECT_EQ(sessionOverlay().latencyMs, c.latency) << c.rtt;
  }
}

// A request clears the known flag until the remote side answers, and blocks further requests while
// it is pending. When the send fails, the real state is asked for with prv:get.
TEST_F(SessionStateTest, PrivacyRequest) {
  sessionOverlay().privacy.available = true;
  sessionOverlay().privacy.known = true;
  sessionOverlay().privacy.on = false;
  handleSessionAction("privacy", Json(true));
  EXPECT_EQ(rec.messages, std::vector<std::string>{"prv:set=1"});
  EXPECT_EQ(sessionOverlay().statusText, "请求远端开启隐私屏...");
  EXPECT_FALSE(sessionOverlay().privacy.known);
  // Pending: a second request is refused.
  handleSessionAction("privacy", Json(true));
  EXPECT_EQ(rec.messages.size(), 1u);

  // Clearing the deadline ends the pending state by hand; otherwise the next request would be
  // refused like the one above.
  sessionOverlay().privacy.pendingDeadline = 0;
  rec.sendResult = false;
  rec.messages.clear();
  handleSessionAction("privacy", Json(false));
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"prv:set=0", "prv:get"}));
  EXPECT_EQ(sessionOverlay().statusText, "隐私屏指令发送失败，正在检测状态");
  EXPECT_EQ(sessionOverlay().privacy.queryTries, 2);
}

using SessionWindowTest = SessionWindowFixture;

// Follows one window through its life: initial sizes, picture scaling, toolbar and panel, toast,
// and destruction. The order matters, since the steps build on each other; the panel, for
// instance, is opened while the toolbar is already showing.
TEST_F(SessionWindowTest, CreatesSizedWindowWithOverlays) {
  SessionOverlayState& s = sessionOverlay();
  EXPECT_EQ(s.window->width(), 1120);
  EXPECT_EQ(s.window->height(), 696);
  ASSERT_TRUE(s.videoSurface && s.toolbar && s.panel && s.toast && s.moveBar && s.dock);
  EXPECT_EQ(s.toolbar->width(), 706);
  EXPECT_EQ(s.panel->height(), 728);
  EXPECT_FALSE(s.toolbar->visible());
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(system_->display(), s.window->id(), &hints, &supplied));
  EXPECT_EQ(hints.min_width, 820);
  EXPECT_EQ(hints.min_height, 730);

  remotePicture(1920, 1080);
  EXPECT_EQ(s.videoSurface->width(), 1120);
  EXPECT_EQ(s.videoSurface->height(), 630);

  handleSessionAction("scale", Json(true));
  EXPECT_EQ(s.videoSurface->width(), 1920);
  // A number is accepted as the flag here, and 0 turns native scale off, which brings back the
  // fitted width.
  handleSessionAction("scale", Json(0));
  EXPECT_EQ(s.videoSurface->width(), 1120);

  // The tab dock shows until the toolbar opens.
  EXPECT_TRUE(s.dock->window().visible());
  handleSessionAction("togglePanel", Json());
  EXPECT_TRUE(s.toolbar->visible());
  EXPECT_FALSE(s.dock->window().visible());
  EXPECT_EQ(s.toolbarWidth, 706);

  // The panel opens under the toolbar (it overlaps it in a short client area).
  handleSessionAction("advanced", Json());
  EXPECT_TRUE(s.panel->visible());
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // XQueryTree lists the children in stacking order with the topmost last, so a higher index means
  // nearer the front. The list belongs to the caller and is released with XFree.
  ASSERT_TRUE(XQueryTree(system_->display(), s.window->id(), &root, &parent, &children, &count));
  int panel_at = -1;
  int toolbar_at = -1;
  for (unsigned i = 0; i < count; ++i) {  // bottom to top
    if (children[i] == s.panel->id()) panel_at = static_cast<int>(i);
    if (children[i] == s.toolbar->id()) toolbar_at = static_cast<int>(i);
  }
  XFree(children);
  EXPECT_LT(panel_at, toolbar_at);
  handleSessionAction("advanced", Json());

  showToast("你好");
  EXPECT_TRUE(s.toast->visible());
  EXPECT_TRUE(loop_.hasTimer(s.window->id(), kToastTimerId));
  handleSessionAction("dismissToast", Json());
  EXPECT_FALSE(s.toast->visible());

  // The overlay state outlives the window, so the reference s stays usable here. Destroying the
  // window also puts the host view's screen id back to -1.
  destroySessionWindow();
  EXPECT_FALSE(s.window);
  EXPECT_EQ(hostView().screenId, -1);
}

// pinBar is a toggle. The same press is sent twice: pinned it leaves the toolbar open, unpinned it
// closes it.
TEST_F(SessionWindowTest, VideoClicksCloseTheToolbarUnlessPinned) {
  SessionOverlayState& s = sessionOverlay();
  setToolbarShown(true);
  handleSessionAction("pinBar", Json());
  WindowMessage press;
  press.kind = MessageKind::kButtonDown;
  press.button = 1;
  press.x = 500;
  press.y = 500;
  // The press is handed straight to the window rather than going through the X server, so its
  // screen coordinates have to be filled in to match the client ones.
  s.window->clientToScreen(500, 500, &press.screenX, &press.screenY);
  s.window->send(press);
  EXPECT_TRUE(s.toolbarShown);
  handleSessionAction("pinBar", Json());
  s.window->send(press);
  EXPECT_FALSE(s.toolbarShown);
  EXPECT_FALSE(s.toolbar->visible());
}

// After every action the video surface takes the focus while the session window is in front; an
// action that opened a window of its own has just taken the window out of front, though the
// activation messages saying so are still on their way.
TEST_F(SessionWindowTest, TheTextWindowKeepsTheFocusItWasOpenedWith) {
  SessionOverlayState& s = sessionOverlay();
  NativeWindow& window = *s.window;
  ASSERT_TRUE(pump([&] { return window.holdsFocusNow(); }));
  Display* x = window.system().display();
  // XSync brings in the events still under way and the pump then empties the queue. No activation
  // message left over from opening the session window can then be confused with one caused by
  // typeText.
  XSync(x, False);
  ASSERT_TRUE(pump([&] { return XEventsQueued(x, QueuedAlready) == 0; }));

  handleSessionAction("typeText", Json());
  ASSERT_NE(textSendInput(), nullptr);
  // The loop is not run between the action and these checks, so the focus is examined before the
  // window has handled any activation messages.
  EXPECT_TRUE(textSendInput()->window().holdsFocusNow());
  EXPECT_FALSE(window.holdsFocusNow());
  closeTextSendWindow();
}

// The hook runs while the question is open, which makes it the place to send a click in the middle
// of the modal state. Answering false must leave the session running and the toolbar open, and
// modalUiOpen has to be false again afterwards.
TEST_F(SessionWindowTest, TheDisconnectQuestionKeepsTheToolbarOpen) {
  SessionOverlayState& s = sessionOverlay();
  setToolbarShown(true);
  bool shown_during = false;
  bool ended = false;
  sessionHooks().confirmDisconnect = [&](NativeWindow*) {
    // A click on the video while the question is open.
    WindowMessage press;
    press.kind = MessageKind::kButtonDown;
    press.button = 1;
    press.x = 500;
    press.y = 500;
    s.window->clientToScreen(500, 500, &press.screenX, &press.screenY);
    s.window->send(press);
    shown_during = s.toolbarShown;
    return false;
  };
  sessionHooks().endSession = [&] { ended = true; };
  handleSessionAction("endCall", Json());
  EXPECT_TRUE(shown_during);
  EXPECT_TRUE(s.toolbarShown);
  EXPECT_FALSE(s.modalUiOpen);
  EXPECT_FALSE(ended);
}

// A press that moves just 2 pixels each way still counts as a click: it opens the toolbar and
// stores no placement. A longer drag snaps to an edge, is stored and leaves the toolbar closed.
TEST_F(SessionWindowTest, ShortDockDragIsAClick) {
  SessionOverlayState& s = sessionOverlay();
  const SessionTabDockState::Rect tab = s.dockPlacement.tabRect();
  WindowMessage m;
  m.button = 1;
  // Takes a point in the session window's client area and sends it to the dock window in screen
  // coordinates. The message's own x and y stay unset.
  auto at = [&](MessageKind kind, double x, double y) {
    m.kind = kind;
    s.window->clientToScreen(static_cast<int>(x), static_cast<int>(y), &m.screenX, &m.screenY);
    s.dock->window().send(m);
  };
  const double cx = tab.x + tab.width / 2;
  const double cy = tab.y + tab.height / 2;
  at(MessageKind::kButtonDown, cx, cy);
  at(MessageKind::kMouseMove, cx + 2, cy + 2);
  at(MessageKind::kButtonUp, cx + 2, cy + 2);
  EXPECT_FALSE(readSettingString("SessionTabDock"));
  EXPECT_TRUE(s.toolbarShown);

  // A real drag to the right edge snaps there and stores the placement, which the next session
  // window starts from.
  setToolbarShown(false);
  at(MessageKind::kButtonDown, cx, cy);
  at(MessageKind::kMouseMove, 1115, 300);
  at(MessageKind::kButtonUp, 1115, 300);
  EXPECT_EQ(s.dockPlacement.edge, SessionTabDockState::kRight);
  const std::optional<std::string> stored = readSettingString("SessionTabDock");
  ASSERT_TRUE(stored);
  // The setting starts with the edge code and the horizontal fraction: 1 for the right edge, and 1
  // because the tab lies against it. The vertical fraction follows and is checked below as 300 /
  // 696, about 0.43.
  EXPECT_EQ(stored->substr(0, 4), "1 1 ");
  EXPECT_FALSE(s.toolbarShown);
  EXPECT_FALSE(s.dock->window().hasCapture());

  destroySessionWindow();
  // The new window has to come up with the placement read from the setting, at the same client
  // height of 696.
  ASSERT_TRUE(createSessionWindow(*system_, "办公室", {0, 0, 1366, 728}, 96));
  EXPECT_EQ(sessionOverlay().dockPlacement.edge, SessionTabDockState::kRight);
  EXPECT_NEAR(sessionOverlay().dockPlacement.fracY, 300.0 / 696, 0.01);
}

// A notice needs a screen from the last list, since its text uses that screen's label. Id 7 is not
// listed and leaves the text empty; id 2 shows the move bar and starts its timer.
TEST_F(SessionWindowTest, ForegroundNoticeNeedsAKnownScreen) {
  SessionOverlayState& s = sessionOverlay();
  // The replies below reach the session through these handlers, so they are installed before the
  // first dispatch.
  installControllerReplyHandlers();
  controller_command_dispatcher("scr:list=1,800,600,1,a;2,800,600,0,b|cur=1");
  controller_command_dispatcher("scr:focus=7,x");
  EXPECT_TRUE(hostView().focusNoticeText.empty());
  controller_command_dispatcher("scr:focus=2,记事本");
  EXPECT_EQ(hostView().focusNoticeText, "「记事本」在「显示器 2」上 · 点击切过去");
  EXPECT_TRUE(s.moveBar->visible());
  EXPECT_TRUE(loop_.hasTimer(s.window->id(), kNoticeTimerId));
  handleSessionAction("focusSwitch", Json());
  EXPECT_EQ(rec_->messages.back(), "scr:set=2");
  EXPECT_FALSE(s.moveBar->visible());
  EXPECT_FALSE(loop_.hasTimer(s.window->id(), kNoticeTimerId));
  // Without a window title after the id, the notice uses a wording that names just the screen.
  controller_command_dispatcher("scr:focus=2");
  EXPECT_EQ(hostView().focusNoticeText, "对方正在操作的窗口在「显示器 2」 · 点击切过去");
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// Closing the window and the endCall action both ask confirmDisconnect first, and endSession runs
// only after a yes. The hooks capture local variables, which lets the test change the answer
// between the two attempts.
TEST_F(SessionWindowTest, WindowActionsAndTimers) {
  SessionOverlayState& s = sessionOverlay();
  int confirmations = 0;
  int ends = 0;
  bool confirm = false;
  sessionHooks().confirmDisconnect = [&](NativeWindow* owner) {
    EXPECT_EQ(owner, s.window.get());
    ++confirmations;
    return confirm;
  };
  sessionHooks().endSession = [&] { ++ends; };
  WindowMessage close;
  close.kind = MessageKind::kClose;
  s.window->send(close);
  EXPECT_EQ(confirmations, 1);
  EXPECT_EQ(ends, 0);
  confirm = true;
  handleSessionAction("endCall", Json());
  EXPECT_EQ(ends, 1);

  bool muted = false;
  sessionHooks().remoteAudioMuted = [&muted] { return muted; };
  sessionHooks().setRemoteAudioMuted = [&muted](bool m) { muted = m; };
  // mute changes the state through the hook and reports it in the status line and the toast. sound
  // then turns the audio back on.
  handleSessionAction("mute", Json());
  EXPECT_TRUE(muted);
  EXPECT_EQ(s.statusText, "已静音远端声音");
  EXPECT_EQ(s.toastText, "已静音对方声音");
  EXPECT_TRUE(buildSessionViewState().getBool("muted", false));
  handleSessionAction("sound", Json());
  EXPECT_FALSE(muted);
  EXPECT_EQ(s.toastText, "已打开对方声音");

  // The expiry is sent by hand, so there is no waiting for the real timer. Handling it clears the
  // toast and stops that timer, while the latency timer keeps running.
  WindowMessage timer;
  timer.kind = MessageKind::kTimer;
  timer.timerId = kToastTimerId;
  s.window->send(timer);
  EXPECT_TRUE(s.toastText.empty());
  EXPECT_FALSE(loop_.hasTimer(s.window->id(), kToastTimerId));
  EXPECT_TRUE(loop_.hasTimer(s.window->id(), kLatencyTimerId));

  handleSessionAction("fullscreen", Json());
  EXPECT_TRUE(s.fullscreen);
  EXPECT_TRUE(buildSessionViewState().getBool("fullscreen", false));
  handleSessionAction("fullscreen", Json());
  EXPECT_FALSE(s.fullscreen);
}

// The size sent is that of the whole monitor, 1366 by 768, not the work area of 728 in height.
TEST_F(SessionWindowTest, FollowLocalResolutionSendsTheMonitorSize) {
  rec_->sendResult = false;  // the toast shows all the same
  followLocalResolution();
  EXPECT_EQ(rec_->messages, std::vector<std::string>{"cfg:fit=1366,768"});
  EXPECT_EQ(sessionOverlay().toastText, "正在让对方匹配本机 1366 × 768…");
}

// The process's one transfer service, made once and bound to the session window's feedback.
TEST_F(SessionWindowTest, TransferServiceReportsThroughTheSession) {
  CallbackBindingHooks& bindings = callbackBindingHooks();
  TransferOptions options;
  options.useClipboard = false;
  ensureTransferManager(options);
  TransferManager* manager = transferManager();
  ASSERT_NE(manager, nullptr);
  ensureTransferManager(options);
  EXPECT_EQ(transferManager(), manager);  // never replaced
  manager->showStatus("开始发送");
  EXPECT_EQ(sessionOverlay().toastText, "开始发送");
  // The same call takes another route on the controlled side: the text goes to latestAppLine and
  // the toast keeps its old value.
  sessionState().isController = false;
  manager->showStatus("已收到");
  EXPECT_EQ(sessionOverlay().latestAppLine, "已收到");
  EXPECT_EQ(sessionOverlay().toastText, "开始发送");
  std::vector<std::string> clipboard;
  bindings.sendClipboard = [&clipboard](uint64_t, const std::string& peer, const std::string& text) {
    clipboard.push_back(peer + ":" + text);
    return 0;
  };
  // The peer has to be set before sending, as its id is what the hook receives along with the
  // text.
  setTransferPeer(sessionState().engineHandle, sessionState().peerId);
  manager->sendClipboardText("剪贴板");
  // One byte over the limit drops the text altogether instead of shortening it. With the text sent
  // after sync is switched off also dropped, one entry remains.
  manager->sendClipboardText(std::string(kMaxClipboardTextBytes + 1, 'x'));
  setClipboardSyncEnabled(false);
  manager->sendClipboardText("off");
  EXPECT_EQ(clipboard, std::vector<std::string>{"peer-1:剪贴板"});
  manager->shutdown();
  destroyTransferManager();
  EXPECT_EQ(transferManager(), nullptr);
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// A point belongs to a monitor by its full bounds, not its work area: (2000, 10) lies above the
// second work area, which starts at 28, and still selects it. Points outside both monitors get the
// primary one, here the second in the list.
TEST(SessionWindowNumbers, WorkAreaOfTheMainWindowsMonitor) {
  std::vector<MonitorInfo> monitors(2);
  monitors[0].bounds = {0, 0, 1920, 1080};
  monitors[0].workArea = {0, 0, 1920, 1040};
  monitors[1].bounds = {1920, 0, 1366, 768};
  monitors[1].workArea = {1920, 28, 1366, 740};
  monitors[1].primary = true;
  const ScreenRect fallback{0, 0, 800, 600};
  struct Case {
    int x, y;
    int workX;
  } cases[] = {{100, 100, 0}, {2000, 10, 1920}, {-1, -1, 1920}, {5000, 5000, 1920}};
  for (const Case& c : cases) EXPECT_EQ(workAreaAt(monitors, c.x, c.y, fallback).x, c.workX) << c.x;
  // With no monitors at all the fallback rectangle is returned.
  EXPECT_EQ(workAreaAt({}, 0, 0, fallback).width, 800);
}

}  // namespace
}  // namespace tvl
