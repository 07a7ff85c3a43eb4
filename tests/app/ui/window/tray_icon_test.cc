/*
 * Plays a panel's system tray on a second X connection and checks that TrayIcon asks it to dock,
 * both when the tray first appears and after it is replaced. Manager and icon share one thread, so
 * waitForDock alternates between reading the manager's events and running the icon's loop.
 */
#include "app/ui/window/tray_icon.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>

#include <chrono>
#include <functional>
#include <memory>

#include "app/ui/window/ui_loop.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

// A tray manager as a panel runs it: owns the tray selection and announces itself.
class TrayManagerFixture {
 public:
  explicit TrayManagerFixture(const test_support::TestDisplay& display)
      : display_(display.openConnection()) {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    tray_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    // The selection is taken before the announcement, so a client that reacts to MANAGER already
    // finds an owner.
    XSetSelectionOwner(display_, tray_, window_, CurrentTime);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(tray_);
    event.xclient.data.l[2] = static_cast<long>(window_);
    // Reaches the clients that selected structure events on the root window.
    XSendEvent(display_, root, False, StructureNotifyMask, &event);
    XFlush(display_);
  }
  ~TrayManagerFixture() {
    // Destroying the owner window also gives up the selection, which leaves it free for the next
    // manager.
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // The icon window of a dock request received since the last call, or 0.
  unsigned long dockRequest() {
    // XPending keeps XNextEvent from blocking on an empty queue. Other events are dropped on the
    // way, and those behind a match stay for the next call.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
          event.xclient.data.l[1] == 0)
        return static_cast<unsigned long>(event.xclient.data.l[2]);
    }
    return 0;
  }

 private:
  Display* display_;
  Window window_ = 0;
  Atom tray_ = 0;
  Atom opcode_ = 0;
};

// Returns 0 after 20 seconds without a request; this can't equal a real window id, so the
// comparison in the test fails.
unsigned long waitForDock(UiLoop& loop, TrayManagerFixture& manager) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const unsigned long window = manager.dockRequest()) return window;
    loop.runOnce(20);
  }
  return 0;
}

TEST(TrayIconTest, DocksIntoTheManagerAndAgainAfterItRestarts) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  UiLoop loop;
  auto system = WindowSystem::open(loop, display.name());
  ASSERT_TRUE(system);
  // The surface is destroyed after the block, so it outlives the TrayIcon made from it.
  cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  {
    TrayIcon tray(*system, icon, "Tovrela");
    EXPECT_FALSE(tray.dock());  // no tray yet

    auto manager = std::make_unique<TrayManagerFixture>(display);
    // The test doesn't call dock() again: the icon has to react to the announcement by itself.
    EXPECT_EQ(waitForDock(loop, *manager), tray.window().id());

    // The panel restarts: a new manager announces itself and the icon docks again.
    manager.reset();
    // Lets the icon's side handle the loss of the old manager before the new one appears.
    loop.runOnce(0);
    // The new manager has a fresh connection with its own queue, so a request found there can't be
    // left over from the first docking.
    manager = std::make_unique<TrayManagerFixture>(display);
    EXPECT_EQ(waitForDock(loop, *manager), tray.window().id());
  }
  cairo_surface_destroy(icon);
  system.reset();
}

}  // namespace
}  // namespace tvl
