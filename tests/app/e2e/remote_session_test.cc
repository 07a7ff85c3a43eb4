// Two machines on two virtual displays, each with a program folder of its own (a Tovrela copy
// beside remote_client.json) and its own XDG and ProgramData folders, one PulseAudio server and
// the account-service fixture between them. The host machine is set up the way a person does it
// (sign in, allow access, set the pairing code, quit from the tray), then runs as `Tovrela --host`;
// the controller calls it by its connect code, pairs by PIN, sees the host's screen and works a
// window there; hanging up ends both sides and the next call needs no PIN.
//
// Everything is driven through XTest at the places the program's own page layouts give, relative
// to the windows the program maps; every wait has an ample limit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/json.h"
#include "app/ui/pages/main_scene.h"
#include "app/ui/toolkit/ui_scene.h"
#include "platform/host_exit.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"
#include "tools/account_service/account_service.h"
#include "tools/routing_proxy/test_certificate.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using test_support::ChildOptions;
using test_support::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kHostWidth = 1920;
constexpr int kHostHeight = 1080;
constexpr char kEmail[] = "ann@example.com";
constexpr char kSignalingKey[] = "signaling-key-1";
constexpr char kPin[] = "246810";

// Polls `done` until it holds; false after a generous limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

// Where the main window's page puts the button of `action` (with `payload` when given), in DIPs
// of the window; the window runs at 96 DPI, so DIPs are pixels.
std::optional<std::pair<int, int>> buttonCentre(const tvl::Json& view, const std::string& action) {
  tvl::UiScene scene;
  tvl::buildMainScene(scene, view);
  for (const tvl::UiButton& button : scene.buttons) {
    if (button.action != action) continue;
    return std::make_pair(static_cast<int>(button.rect.x + button.rect.width / 2),
                          static_cast<int>(button.rect.y + button.rect.height / 2));
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> fieldCentre(const tvl::Json& view, const std::string& id) {
  tvl::UiScene scene;
  tvl::buildMainScene(scene, view);
  for (const tvl::UiTextField& field : scene.textFields) {
    if (field.id != id) continue;
    return std::make_pair(static_cast<int>(field.rect.x + field.rect.width / 2),
                          static_cast<int>(field.rect.y + field.rect.height / 2));
  }
  return std::nullopt;
}

// One connection to a display: finding the program's windows, reading pixels and XTest input.
class Screen {
 public:
  explicit Screen(Display* display) : x_(display) {}
  ~Screen() {
    if (x_) XCloseDisplay(x_);
  }
  Display* x() const { return x_; }

  // The top-level windows of class `name`, of process `pid` when it is not 0.
  std::vector<Window> windowsOfClass(const std::string& name, pid_t pid = 0) {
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
  Window mappedWindowOfClass(const std::string& name, pid_t pid = 0) {
    for (Window window : windowsOfClass(name, pid)) {
      if (mapped(window)) return window;
    }
    return 0;
  }
  // Mapped children of `parent` (child windows carry no class of their own).
  std::vector<Window> mappedChildren(Window parent) {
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
  bool mapped(Window window) {
    XWindowAttributes attributes;
    return window && XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
  }
  // The window's client area in root coordinates.
  bool geometry(Window window, int* x, int* y, int* width, int* height) {
    XWindowAttributes attributes;
    Window child = 0;
    if (!XGetWindowAttributes(x_, window, &attributes)) return false;
    if (!XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, x, y, &child)) return false;
    *width = attributes.width;
    *height = attributes.height;
    return true;
  }
  // Whether the keyboard focus is on one of `window`'s descendants (a text field has it).
  bool focusWithin(Window window) {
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
      if (!XQueryTree(x_, focus, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      focus = parent;
    }
    return false;
  }

  // Whether the keyboard focus is on a descendant of `window` that covers (x, y) of its client
  // area: the text field there has it.
  bool focusAt(Window window, int x, int y) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    if (focus == window || !focusWithin(window)) return false;
    int left = 0, top = 0, width = 0, height = 0;
    int field_left = 0, field_top = 0, field_width = 0, field_height = 0;
    if (!geometry(window, &left, &top, &width, &height) ||
        !geometry(focus, &field_left, &field_top, &field_width, &field_height))
      return false;
    const int px = left + x;
    const int py = top + y;
    return px >= field_left && px < field_left + field_width && py >= field_top && py < field_top + field_height;
  }
  void click(int x, int y, unsigned button = 1) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, button, True, CurrentTime);
    XTestFakeButtonEvent(x_, button, False, CurrentTime);
    XSync(x_, False);
  }
  // Clicks at (x, y) of `window`'s client area.
  void clickIn(Window window, int x, int y, unsigned button = 1) {
    int left = 0, top = 0, width = 0, height = 0;
    if (geometry(window, &left, &top, &width, &height)) click(left + x, top + y, button);
  }
  void key(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(x_, keysym);
    const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != keysym;
    const KeyCode shift_code = XKeysymToKeycode(x_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(x_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x_, shift_code, False, CurrentTime);
    XSync(x_, False);
  }
  // Ctrl+A: a text field selects its whole text, which the next typing replaces.
  void selectAll() {
    const KeyCode control = XKeysymToKeycode(x_, XK_Control_L);
    XTestFakeKeyEvent(x_, control, True, CurrentTime);
    key(XK_a);
    XTestFakeKeyEvent(x_, control, False, CurrentTime);
    XSync(x_, False);
  }
  void type(const std::string& ascii) {
    for (char c : ascii) {
      key(c == '@' ? XK_at : c == '.' ? XK_period : c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str()));
    }
  }

  // Average colour of a small square around (x, y) of the root window.
  uint32_t colourAround(int x, int y) {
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

 private:
  bool hasClass(Window window, const std::string& name) {
    XClassHint hint = {};
    if (!XGetClassHint(x_, window, &hint)) return false;
    const bool match = hint.res_class && name == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
  }
  pid_t pidOf(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data && items == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  Display* x_;
};

// What a window on the host display received: left-button presses with their place.
struct Recorded {
  std::vector<std::pair<int, int>> presses;
};

// A window over the whole host screen that shows a four-colour pattern and records the pointer
// presses it gets; it owns a connection of its own and is served from the test's thread.
class RecorderWindow {
 public:
  explicit RecorderWindow(Display* display) : x_(display) {
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask;
    window_ = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, kHostWidth, kHostHeight, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(x_, window_);
    draw();
    XSync(x_, False);
  }
  ~RecorderWindow() {
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  Window id() const { return window_; }

  // Handles what arrived; redraws what was uncovered.
  const Recorded& poll() {
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == Expose && event.xexpose.count == 0) draw();
      if (event.type == ButtonPress && event.xbutton.button == 1) {
        recorded_.presses.emplace_back(event.xbutton.x, event.xbutton.y);
      }
    }
    return recorded_;
  }

 private:
  void draw() { test_support::drawPattern(x_, window_, test_support::quadrantPattern(0, 0, kHostWidth, kHostHeight)); }

  Display* x_;
  Window window_ = 0;
  Recorded recorded_;
};

// A tray as a panel runs one: owns the tray selection and, when an icon asks to dock, maps it at a
// place of its own on the root window.
class TrayManager {
 public:
  explicit TrayManager(Display* display) : x_(display) {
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
  ~TrayManager() {
    XDestroyWindow(x_, owner_);
    XCloseDisplay(x_);
  }
  // The icon docked last, mapped at (x, y); 0 while none asked.
  Window poll(int x, int y) {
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

 private:
  Display* x_;
  Window owner_ = 0;
  Atom opcode_ = 0;
  Window icon_ = 0;
};

// One machine: a display and the folders the program keeps its files in.
struct Machine {
  std::string name;
  test_support::XvfbDisplay display;
  std::unique_ptr<test_support::TempDir> folder;
  std::unique_ptr<Screen> screen;
  std::string program;
  std::map<std::string, std::optional<std::string>> env;

  std::string logOf(const std::string& run) const {
    return "--- " + name + " " + run + ":\n" + test_support::fileTail(folder->file(run + ".log")) + "--- app.log:\n" +
           test_support::fileTail(folder->file("data/Tovrela/logs/app.log"));
  }
};

class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows of the programs come and go while they are looked at; such errors mean "gone".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    TOVRELA_START_OR_SKIP(pulse_.start());
    TOVRELA_START_OR_SKIP(host_.display.start(kHostWidth, kHostHeight));
    TOVRELA_START_OR_SKIP(controller_.display.start(kHostWidth, kHostHeight));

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

    host_.name = "host";
    controller_.name = "controller";
    for (Machine* machine : {&host_, &controller_}) {
      prepare(*machine, authority->certificatePemPath);
      if (HasFatalFailure()) return;
    }
  }

  void prepare(Machine& machine, const std::string& authority) {
    machine.folder = std::make_unique<test_support::TempDir>("tovrela-e2e-" + machine.name);
    test_support::TempDir& folder = *machine.folder;
    machine.screen = std::make_unique<Screen>(machine.display.openConnection());
    ASSERT_NE(machine.screen->x(), nullptr);
    const std::string program = folder.makeSubdir("program");
    ASSERT_FALSE(program.empty());
    std::filesystem::copy_file(TOVRELA_APP_BINARY, program + "/Tovrela");
    std::filesystem::create_directory_symlink(TOVRELA_APP_RESOURCES, program + "/resources");
    // Booleans are written as strings: the file's reader takes a JSON boolean as absent.
    ASSERT_TRUE(folder.writeFile("program/remote_client.json",
                                 R"({"account": {"api_base_url": ")" + service_.origin() +
                                     R"("}, "resident": {"keep_awake": "0"}, "share_audio": "0"})"));
    machine.program = program + "/Tovrela";
    for (const char* name : {"home", "home/.config", "data", "run", "tmp", "programdata"}) {
      ASSERT_FALSE(folder.makeSubdir(name).empty());
    }
    machine.env = machine.display.clientEnv();
    machine.env["HOME"] = folder.file("home");
    machine.env["XDG_CONFIG_HOME"] = folder.file("home/.config");
    machine.env["XDG_DATA_HOME"] = folder.file("data");
    machine.env["XDG_RUNTIME_DIR"] = folder.file("run");
    machine.env["TMPDIR"] = folder.file("tmp");
    machine.env["TOVRELA_PROGRAMDATA"] = folder.file("programdata");
    ASSERT_TRUE(folder.writeFile("console-session", "id=1\nuid=" + std::to_string(geteuid()) + "\nhome=" +
                                                        folder.file("home") + "\n"));
    machine.env["TOVRELA_CONSOLE_SESSION_FILE"] = folder.file("console-session");
    machine.env["TOVRELA_EXTRA_CA_FILE"] = authority;
    machine.env["PULSE_SERVER"] = pulse_.serverAddress();
  }

  void start(Machine& machine, ChildProcess& child, const std::vector<std::string>& args, const std::string& run) {
    ChildOptions options;
    options.argv = {machine.program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = machine.env;
    options.log_path = machine.folder->file(run + ".log");
    std::string error;
    ASSERT_TRUE(child.start(options, &error)) << error;
  }

  // How often the output of `machine`'s run `run` holds `text`.
  static size_t countInLog(const Machine& machine, const std::string& run, const std::string& text) {
    const std::string log = test_support::readFile(machine.folder->file(run + ".log"));
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

  static int exitCodeAfter(ChildProcess& child) {
    if (!child.waitForExit(std::chrono::seconds(60))) return -1;
    const std::optional<int> status = child.waitStatus();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
  }

  // The main window of `pid` once it is mapped; 0 after the limit.
  Window mappedMainWindow(Machine& machine, pid_t pid) {
    Window window = 0;
    waitUntil([&] { return (window = machine.screen->mappedWindowOfClass("TovrelaMainWindow", pid)) != 0; });
    return window;
  }

  // Clicks the page's button of `action` in `window`.
  void clickButton(Machine& machine, Window window, const tvl::Json& view, const std::string& action) {
    const auto centre = buttonCentre(view, action);
    ASSERT_TRUE(centre) << action;
    machine.screen->clickIn(window, centre->first, centre->second);
  }

  // Clicks the text field at (x, y) of `window` and waits until it has the keyboard focus: the
  // program moves the focus when it handles the click, and keys sent before that go to the field
  // that had it.
  bool focusField(Machine& machine, Window window, int x, int y) {
    machine.screen->clickIn(window, x, y);
    return waitUntil([&] { return machine.screen->focusAt(window, x, y); }, std::chrono::seconds(5));
  }

  // Signs in on the login page that the entry page's button leads to; each round is repeated
  // until the fixture saw the password, so a click made before the page was drawn is made again;
  // each round replaces what an earlier one typed.
  void signIn(Machine& machine, Window window) {
    const tvl::Json entry{{"screen", "entry"}};
    const tvl::Json login{{"screen", "login"}};
    const size_t before = service_.requests("POST /v1/auth/password").size();
    const auto email = fieldCentre(login, "email");
    const auto password = fieldCentre(login, "password");
    ASSERT_TRUE(email && password);
    bool signed_in = false;
    for (int attempt = 0; attempt < 20 && !signed_in; ++attempt) {
      clickButton(machine, window, entry, "authNavigate");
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

  // Opens the tray icon's menu with a right click and chooses its last item, "退出".
  void quitFromTray(TrayManager& tray, ChildProcess& setup) {
    Screen& host_screen = *host_.screen;
    Window icon = 0;
    ASSERT_TRUE(waitUntil([&] { return (icon = tray.poll(kHostWidth - 40, 4)) != 0 && host_screen.mapped(icon); }))
        << host_.logOf("setup");
    // The menu is the window of the program's plain class that the right click maps.
    auto plain_windows = [&] {
      std::vector<Window> mapped;
      for (Window candidate : host_screen.windowsOfClass("Tovrela")) {
        if (host_screen.mapped(candidate)) mapped.push_back(candidate);
      }
      return mapped;
    };
    const std::vector<Window> before = plain_windows();
    auto new_window = [&] {
      for (Window candidate : plain_windows()) {
        if (std::find(before.begin(), before.end(), candidate) == before.end()) return candidate;
      }
      return Window(0);
    };
    Window menu = 0;
    ASSERT_TRUE(waitUntil([&] {
      if ((menu = new_window()) != 0) return true;
      host_screen.clickIn(icon, 12, 12, 3);
      return waitUntil([&] { return (menu = new_window()) != 0; }, std::chrono::seconds(2));
    })) << host_.logOf("setup");
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(host_screen.geometry(menu, &x, &y, &width, &height));
    host_screen.click(x + width / 2, y + height - 4 - 15);
    EXPECT_EQ(exitCodeAfter(setup), platform::kUserQuitExitCode) << host_.logOf("setup");
  }

  test_support::PulseServer pulse_;
  test_support::TempDir pki_{"tovrela-e2e-pki"};
  tovrela_tools::AccountServiceFixture service_;
  Machine host_;
  Machine controller_;
};

TEST_F(RemoteSessionTest, PairsByPinShowsTheHostAndForwardsInputUntilHungUp) {
  Screen& host_screen = *host_.screen;
  Screen& controller_screen = *controller_.screen;

  // --- The host machine is set up in controller mode on its own folders. ---
  std::string host_device;
  std::string host_code;
  {
    TrayManager tray(host_.display.openConnection());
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
    host_screen.type(std::string(kPin).substr(0, 5));
    host_screen.key(XK_Return);
    host_screen.type(std::string(kPin).substr(5));
    host_screen.key(XK_Return);
    ASSERT_TRUE(waitUntil([&] { return host_screen.mappedWindowOfClass("TovrelaPairingCode") == 0; })) << host_.logOf("setup");

    // Access allowed: the device tells the service it is reachable.
    clickButton(host_, window, home, "toggleAccess");
    ASSERT_TRUE(waitUntil([&] {
      const auto beats = service_.requests("POST /v1/devices/heartbeat");
      return !beats.empty() && tvl::Json::parse(beats.back().body).getBool("allow_access", false);
    })) << host_.logOf("setup");
    const tvl::Json registration = tvl::Json::parse(service_.requests("POST /v1/devices/heartbeat").back().body);
    host_device = registration.get("device_id").asString();
    host_code = registration.get("connect_code").asString();
    ASSERT_FALSE(host_device.empty());
    ASSERT_EQ(host_code.size(), 6u);

    // Quit from the tray icon's menu, its last item. A run as root stands in for the system
    // account, whose menu has no quit: it is ended the way the system ends it.
    if (geteuid() == 0) {
      kill(setup.pid(), SIGTERM);
      EXPECT_EQ(exitCodeAfter(setup), 0) << host_.logOf("setup");
    } else {
      quitFromTray(tray, setup);
    }
  }

  // --- The host comes online with the stored account session. ---
  RecorderWindow recorder(host_.display.openConnection());
  ChildProcess host;
  start(host_, host, {"--host"}, "host");
  ASSERT_TRUE(waitUntil([&] { return service_.peerServer().peerIdOfDevice(host_device) != 0; })) << host_.logOf("host");

  // --- The controller signs in and calls the host by its code. ---
  ChildProcess controller;
  start(controller_, controller, {}, "controller");
  const Window main = mappedMainWindow(controller_, controller.pid());
  ASSERT_NE(main, 0u) << controller_.logOf("controller");
  signIn(controller_, main);
  if (HasFatalFailure()) return;
  const tvl::Json home{{"screen", "home"}, {"user", tvl::Json{{"email", kEmail}}}};
  const auto code_field = fieldCentre(home, "directoryCode");
  ASSERT_TRUE(code_field);
  // Calls once the controller is online and has the host in its list: the host shows the
  // pairing page (its main window) or, once trusted, the session starts.
  auto call = [&] {
    controller_screen.clickIn(main, code_field->first, code_field->second);
    for (int i = 0; i < 6; ++i) controller_screen.key(XK_BackSpace);
    controller_screen.type(host_code);
    clickButton(controller_, main, home, "connectCode");
  };
  // The host asks for the PIN (it shows its pairing page) once per call that needs one.
  constexpr char kPinAsked[] = "请在授权页面查看本次配对码";
  constexpr char kPairingFailed[] = "配对失败";
  auto pin_asked = [&] { return countInLog(host_, "host", kPinAsked); };
  ASSERT_TRUE(waitUntil([&] {
    if (pin_asked() >= 1) return true;
    call();
    return waitUntil([&] { return pin_asked() >= 1; }, std::chrono::seconds(5));
  })) << controller_.logOf("controller") << host_.logOf("host");

  // A wrong PIN ends on the pairing-error page, whose first button calls again. Typing starts
  // once the pairing page's field has the focus.
  const auto pin_field = fieldCentre(tvl::Json{{"screen", "pairing"}}, "pin");
  ASSERT_TRUE(pin_field);
  auto pin_focused = [&] { return controller_screen.focusAt(main, pin_field->first, pin_field->second); };
  ASSERT_TRUE(waitUntil(pin_focused)) << controller_.logOf("controller");
  controller_screen.type("135791");
  controller_screen.key(XK_Return);
  ASSERT_TRUE(waitUntil([&] { return countInLog(host_, "host", kPairingFailed) >= 1; }))
      << controller_.logOf("controller") << host_.logOf("host");
  EXPECT_EQ(controller_screen.mappedWindowOfClass("TovrelaDesktopWindow"), 0u);
  ASSERT_TRUE(waitUntil([&] {
    if (pin_asked() >= 2) return true;
    clickButton(controller_, main, tvl::Json{{"screen", "pairError"}}, "retryCall");
    return waitUntil([&] { return pin_asked() >= 2; }, std::chrono::seconds(5));
  })) << controller_.logOf("controller") << host_.logOf("host");

  // The right PIN opens the session window with the host's screen.
  ASSERT_TRUE(waitUntil(pin_focused)) << controller_.logOf("controller");
  controller_screen.type(kPin);
  controller_screen.key(XK_Return);
  Window session = 0;
  ASSERT_TRUE(waitUntil([&] {
    return (session = controller_screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0;
  })) << "the PIN field " << (pin_focused() ? "still has" : "no longer has") << " the keyboard focus\n"
      << controller_.logOf("controller") << host_.logOf("host");
  // The video surface: the session window's largest child.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  ASSERT_TRUE(waitUntil([&] {
    for (Window child : controller_screen.mappedChildren(session)) {
      int x = 0, y = 0, w = 0, h = 0;
      if (controller_screen.geometry(child, &x, &y, &w, &h) && w * h > sw * sh) sx = x, sy = y, sw = w, sh = h;
    }
    return sw > 0 && sh > 0;
  })) << controller_.logOf("controller");
  // The picture keeps the host's aspect, centred in the surface.
  const double scale = std::min(static_cast<double>(sw) / kHostWidth, static_cast<double>(sh) / kHostHeight);
  const double left = sx + (sw - kHostWidth * scale) / 2;
  const double top = sy + (sh - kHostHeight * scale) / 2;
  auto on_controller = [&](int hx, int hy) {
    return std::make_pair(static_cast<int>(left + hx * scale), static_cast<int>(top + hy * scale));
  };
  const auto pattern = test_support::quadrantPattern(0, 0, kHostWidth, kHostHeight);
  auto close_to = [](uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 48) return false;
    }
    return true;
  };
  auto shows_pattern = [&] {
    recorder.poll();  // redraws what the host's own windows uncovered
    for (const auto& quadrant : pattern) {
      const auto point = on_controller(quadrant.x + quadrant.width / 2, quadrant.y + quadrant.height / 2);
      if (!close_to(controller_screen.colourAround(point.first, point.second), quadrant.rgb)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitUntil(shows_pattern)) << controller_.logOf("controller") << host_.logOf("host");
  // The first picture is reported once, with the stream's own size (not the view's, nor none).
  const std::string controller_log = controller_.folder->file("data/Tovrela/logs/app.log");
  const std::string first_frame = "收到远程视频 " + std::to_string(kHostWidth) + "x" + std::to_string(kHostHeight);
  EXPECT_TRUE(waitUntil([&] { return test_support::readFile(controller_log).find(first_frame) != std::string::npos; }))
      << controller_.logOf("controller");

  // A click lands on the host's window at the mapped place.
  const int target_x = 1500;
  const int target_y = 300;
  const auto point = on_controller(target_x, target_y);
  ASSERT_TRUE(waitUntil([&] {
    if (!recorder.poll().presses.empty()) return true;
    controller_screen.click(point.first, point.second);
    return waitUntil([&] { return !recorder.poll().presses.empty(); }, std::chrono::seconds(3));
  })) << host_.logOf("host");
  const auto press = recorder.poll().presses.front();
  const int tolerance = static_cast<int>(1 / scale) + 2;
  EXPECT_NEAR(press.first, target_x, tolerance);
  EXPECT_NEAR(press.second, target_y, tolerance);
  // Keys made with XTest count as injected: the controller's keyboard grab leaves them alone and
  // the video surface leaves keys to the grab. The grab always starts here (Xvfb cannot turn
  // XInput off) and Xvfb has no key source but XTest, so typed keys cannot be driven from here.

  // "断开" on the session window's toolbar (the dock's tab shows it) ends both sides.
  auto hang_up = [&] {
    Window toolbar = 0;
    int tx = 0, ty = 0, tw = 0, th = 0;
    ASSERT_TRUE(waitUntil([&] {
      for (Window overlay : controller_screen.mappedChildren(session)) {
        if (controller_screen.geometry(overlay, &tx, &ty, &tw, &th) && th == 69) toolbar = overlay;
      }
      if (toolbar) return true;
      int wx = 0, wy = 0, ww = 0, wh = 0;
      controller_screen.geometry(session, &wx, &wy, &ww, &wh);
      controller_screen.click(wx + ww / 2, wy + 8);
      return false;
    })) << controller_.logOf("controller");
    const double m = tw / 706.0;
    controller_screen.click(tx + static_cast<int>(664 * m), ty + 34);
    // It asks first; "断开" is the dialog's right-most button (88 wide at least, 24 from the
    // edge, 20 above the bottom).
    Window dialog = 0;
    ASSERT_TRUE(waitUntil([&] { return (dialog = controller_screen.mappedWindowOfClass("Tovrela")) != 0; }))
        << controller_.logOf("controller");
    int dx = 0, dy = 0, dw = 0, dh = 0;
    ASSERT_TRUE(controller_screen.geometry(dialog, &dx, &dy, &dw, &dh));
    controller_screen.click(dx + dw - 24 - 30, dy + dh - 20 - 17);
    ASSERT_TRUE(waitUntil([&] { return !controller_screen.mapped(session); })) << controller_.logOf("controller");
  };
  hang_up();
  if (HasFatalFailure()) return;

  // The next call needs no PIN: the session window comes back without the host's pairing page.
  ASSERT_TRUE(waitUntil([&] {
    if ((session = controller_screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0) return true;
    call();
    return waitUntil([&] {
      return (session = controller_screen.mappedWindowOfClass("TovrelaDesktopWindow")) != 0;
    }, std::chrono::seconds(10));
  })) << controller_.logOf("controller") << host_.logOf("host");
  EXPECT_EQ(pin_asked(), 2u);
  hang_up();
  if (HasFatalFailure()) return;
  // Each report has the stream's size (the second call may end before its first picture). No
  // focus was asked for a window that could not take it (BadMatch on SetInputFocus, request 42).
  const std::string refused_focus = "(BadMatch (invalid parameter attributes)) on request 42";
  const std::string log_text = test_support::readFile(controller_log);
  size_t reports = 0;
  for (size_t at = log_text.find("收到远程视频 "); at != std::string::npos; at = log_text.find("收到远程视频 ", at + 1)) {
    ++reports;
    EXPECT_EQ(log_text.compare(at, first_frame.size(), first_frame), 0) << log_text.substr(at, 40);
  }
  EXPECT_GE(reports, 1u) << log_text;
  EXPECT_EQ(log_text.find(refused_focus), std::string::npos) << log_text;
  EXPECT_EQ(test_support::readFile(host_.folder->file("data/Tovrela/logs/app.log")).find(refused_focus),
            std::string::npos)
      << host_.logOf("host");

  kill(host.pid(), SIGTERM);
  kill(controller.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(host), 0) << host_.logOf("host");
  EXPECT_EQ(exitCodeAfter(controller), 0) << controller_.logOf("controller");
}

TEST_F(RemoteSessionTest, StartedMinimisedTheMainWindowWaitsForTheTrayIcon) {
  Screen& screen = *host_.screen;
  TrayManager tray(host_.display.openConnection());
  ChildProcess program;
  start(host_, program, {"--minimized"}, "minimized");
  // The icon docks once the program is up; its main window exists and stays unmapped.
  Window icon = 0;
  ASSERT_TRUE(waitUntil([&] { return (icon = tray.poll(kHostWidth - 40, 4)) != 0 && screen.mapped(icon); }))
      << host_.logOf("minimized");
  ASSERT_FALSE(screen.windowsOfClass("TovrelaMainWindow", program.pid()).empty());
  EXPECT_EQ(screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()), 0u);

  // A left click on the icon shows it.
  ASSERT_TRUE(waitUntil([&] {
    if (screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()) != 0) return true;
    screen.clickIn(icon, 12, 12);
    return waitUntil([&] { return screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()) != 0; },
                     std::chrono::seconds(2));
  })) << host_.logOf("minimized");
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(program), 0) << host_.logOf("minimized");
}

}  // namespace
