// Two machines on two virtual displays, each with a program folder of its own (a Tovrela copy
// beside remote_client.json) and its own XDG and ProgramData folders, one PulseAudio server and
// the account-service fixture between them. The host machine is set up the way a person does it
// (sign in, allow access, set the pairing code, quit from the tray), then runs as `Tovrela --host`;
// the controller signs in, calls it by its connect code and pairs by PIN.
//
// Everything is driven through XTest at the places the program's own layouts give, relative to
// the windows the program maps; every wait has an ample limit.
#ifndef TESTS_APP_E2E_SESSION_FIXTURE_H_
#define TESTS_APP_E2E_SESSION_FIXTURE_H_

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/json.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tools/account_service/account_service.h"

typedef struct _XDisplay Display;
typedef unsigned long Window;
typedef unsigned long KeySym;

namespace e2e {

using test_support::ChildProcess;

inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;
inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kSignalingKey[] = "signaling-key-1";
inline constexpr char kPin[] = "246810";
// What the host shows when a call asks it for the PIN, and when pairing failed.
inline constexpr char kPinAsked[] = "请在授权页面查看本次配对码";
inline constexpr char kPairingFailed[] = "配对失败";

// Polls `done` until it holds; false after a generous limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90));

// Where the main window's page puts the button of `action` or the field `id`, in pixels of the
// window (it runs at 96 DPI).
std::optional<std::pair<int, int>> buttonCentre(const tvl::Json& view, const std::string& action);
std::optional<std::pair<int, int>> fieldCentre(const tvl::Json& view, const std::string& id);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

// One connection to a display: finding the program's windows, reading pixels and XTest input.
class Screen {
 public:
  explicit Screen(Display* display);
  ~Screen();
  Display* x() const { return x_; }

  // The top-level windows of class `name`, of process `pid` when it is not 0.
  std::vector<Window> windowsOfClass(const std::string& name, pid_t pid = 0);
  Window mappedWindowOfClass(const std::string& name, pid_t pid = 0);
  // Mapped children of `parent` (child windows carry no class of their own).
  std::vector<Window> mappedChildren(Window parent);
  bool mapped(Window window);
  // The window's client area in root coordinates.
  bool geometry(Window window, Rect* rect);
  // Whether the keyboard focus is on one of `window`'s descendants.
  bool focusWithin(Window window);
  // Whether the keyboard focus is on a descendant of `window` that covers (x, y) of its client area.
  bool focusAt(Window window, int x, int y);

  void click(int x, int y, unsigned button = 1);
  // Clicks at (x, y) of `window`'s client area.
  void clickIn(Window window, int x, int y, unsigned button = 1);
  void key(KeySym keysym);
  // Ctrl+A: a text field selects its whole text, which the next typing replaces.
  void selectAll();
  // Letters, digits, space and the few signs of the e-mail address.
  void type(const std::string& ascii);
  // A character no key of the keymap gives, on a spare key code mapped to it for the purpose.
  void typeCharacter(char32_t character);
  // Average colour of a small square around (x, y) of the root window.
  uint32_t colourAround(int x, int y);

 private:
  bool hasClass(Window window, const std::string& name);
  pid_t pidOf(Window window);

  Display* x_;
  std::vector<unsigned char> spare_keycodes_;
  size_t next_spare_ = 0;
};

// A window over an area of a display that shows a four-colour pattern (or one colour) and records
// the left-button presses, pointer moves and key presses it gets; served from the test's thread.
class RecorderWindow {
 public:
  RecorderWindow(Display* display, const Rect& area, std::optional<uint32_t> solid = std::nullopt);
  ~RecorderWindow();
  // Handles what arrived, redraws what was uncovered; the presses so far in root coordinates.
  const std::vector<std::pair<int, int>>& presses();
  // The pointer positions it saw, in root coordinates.
  const std::vector<std::pair<int, int>>& moves();
  // The keys pressed while it had the focus: their keysyms as the keymap read then.
  const std::vector<uint32_t>& keys();
  // Takes the keyboard focus.
  void focus();

 private:
  void handleEvents();
  void draw();

  Display* x_;
  Rect area_;
  std::optional<uint32_t> solid_;
  Window window_ = 0;
  std::vector<std::pair<int, int>> presses_;
  std::vector<std::pair<int, int>> moves_;
  std::vector<uint32_t> keys_;
};

// Text of keysyms as typed: Latin-1 and Unicode keysyms, Return as a line break.
std::u32string textOfKeysyms(const std::vector<uint32_t>& keysyms);

// A tray as a panel runs one: owns the tray selection and maps a docking icon at a place of its own.
class TrayManager {
 public:
  explicit TrayManager(Display* display);
  ~TrayManager();
  // The icon docked last, mapped at (x, y); 0 while none asked.
  Window poll(int x, int y);

 private:
  Display* x_;
  Window owner_ = 0;
  unsigned long opcode_ = 0;
  Window icon_ = 0;
};

// One machine: a display and the folders the program keeps its files in.
struct Machine {
  std::string name;
  std::unique_ptr<test_support::TestDisplay> display;
  std::unique_ptr<test_support::TempDir> folder;
  std::unique_ptr<Screen> screen;
  std::string program;
  std::map<std::string, std::optional<std::string>> env;
  // The program's nice value at start; nullopt keeps the test's.
  std::optional<int> nice;

  std::string logOf(const std::string& run) const;
  // The program's own log (app.log).
  std::string appLog() const;
};

// The session window of the controller and the picture of the host in it.
struct SessionView {
  Window window = 0;
  Rect surface;  // the video surface, in root coordinates of the controller's display
  int remoteWidth = kScreenWidth;
  int remoteHeight = kScreenHeight;

  // The controller's point that shows host pixel (hx, hy): the picture keeps the host's aspect,
  // centred in the surface.
  std::pair<int, int> onController(int hx, int hy) const;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host's display, of host_width_ by host_height_; a two-output host replaces it.
  virtual test_support::StartStatus startHostDisplay();

  void prepare(Machine& machine, const std::string& authority);
  // The program's remote_client.json: the account service, no keep-awake, and "share_audio" as
  // given ("0" unless a test writes it again before the program starts). The file is the library's
  // internal configuration too: `library_sections`, when given, are members of it for the library
  // (`"diag": {...}`).
  void writeClientConfig(Machine& machine, const std::string& share_audio, const std::string& library_sections = "");
  void start(Machine& machine, ChildProcess& child, const std::vector<std::string>& args, const std::string& run);
  static size_t countInLog(const Machine& machine, const std::string& run, const std::string& text);
  static size_t countInAppLog(const Machine& machine, const std::string& text);
  static int exitCodeAfter(ChildProcess& child);
  Window mappedMainWindow(Machine& machine, pid_t pid);
  void clickButton(Machine& machine, Window window, const tvl::Json& view, const std::string& action);
  bool focusField(Machine& machine, Window window, int x, int y);
  void signIn(Machine& machine, Window window);
  void quitFromTray(TrayManager& tray, ChildProcess& setup);

  // The host machine set up by hand: signed in, pairing code kPin, access allowed, quit from the
  // tray. Fills host_device_ and host_code_.
  void setUpHostMachine();
  // A per-user setting of `machine`, as its settings page stores it (before the program starts).
  void writeUserSetting(Machine& machine, const std::string& name, uint32_t value);
  // `Tovrela --host`, online once the peer server has it signed in.
  void startHost(ChildProcess& host, const std::string& run = "host");
  // The controller's main window, signed in.
  Window startController(ChildProcess& controller, const std::string& run = "controller");
  // Types the host's code and calls it.
  void callHost(Window main);
  size_t pinAsked() const;
  // How often the controller read the device list from the account service.
  size_t controllerDeviceLists() const;
  // Calls until the host asks for the PIN, types `pin` and waits for the session window; a wrong
  // PIN waits for the pairing failure instead and gives 0.
  // `confirmed_at`, when given, gets the steady time (seconds, as test_support::steadySeconds())
  // at which the PIN was confirmed: where the session starts for the user.
  Window callAndPair(Window main, const std::string& pin, double* confirmed_at = nullptr);
  // The same once the host asked for the PIN of the current call.
  Window enterPin(Window main, const std::string& pin, double* confirmed_at = nullptr);
  // Calls a host that trusts this controller already: the session window comes without a PIN.
  Window callTrusted(Window main);
  // The video surface once it is mapped and shows the host's pattern (`pattern` over the host's
  // screen at host pixels).
  SessionView waitForPicture(Window session, int remote_width = kScreenWidth, int remote_height = kScreenHeight);
  bool showsPattern(const SessionView& view, RecorderWindow* recorder, const Rect& pattern_area);
  // The toolbar, opened from the tab dock; its rectangle.
  Rect openToolbar(Window session);
  // Clicks toolbar tool `index` (0 显示器, 1 画质, 2 键盘, 3 文件, 4 声音, 5 更多) and waits for the
  // pop-up menu it opens; the menu's rectangle.
  Rect openToolbarMenu(Window session, int index);
  // Clicks the item of the open menu whose top edge lies `top` DIPs below the menu's content top.
  void clickMenuItemAt(const Rect& menu, int top);
  // Opens the session panel (quality menu, "高级画质…") and gives its rectangle.
  Rect openPanel(Window session);
  // "断开" on the toolbar, confirmed: the session window goes.
  void hangUp(Window session);

  test_support::PulseServer pulse_;
  test_support::TempDir pki_{"tovrela-e2e-pki"};
  tovrela_tools::AccountServiceFixture service_;
  int host_width_ = kScreenWidth;
  int host_height_ = kScreenHeight;
  Machine host_;
  Machine controller_;
  std::string authority_;
  std::string host_device_;
  std::string host_code_;
};

}  // namespace e2e

#endif  // TESTS_APP_E2E_SESSION_FIXTURE_H_
