// The main window's procedure: the application's hub on the UI thread. It owns the window's
// timers (the one-second housekeeping tick among them), turns the window layer's messages into
// the core's actions, and runs the orderly shutdown that ends the UI loop with the process's
// exit code. The parts of the core that live elsewhere are reached through MainWindowHooks.
//
// A close from the window manager only hides the window; the shared-value close (ExitCloseCode,
// from the host service's terminate mode or the updater) and quit() destroy it.
//
// UI thread only.
#ifndef APP_SHELL_MAIN_WINDOW_H_
#define APP_SHELL_MAIN_WINDOW_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace tvl {

class KeepAwake;
class NativeWindow;
class UiHost;
class UiLoop;
struct WindowMessage;

inline constexpr uint32_t kHousekeepingTimerId = 49004;
inline constexpr uint32_t kHousekeepingPeriodMs = 1000;
inline constexpr int kMainClientWidth = 1120;
inline constexpr int kMainClientHeight = 760;

inline constexpr char kDeadlinePairingText[] = "配对未在时限内完成";
inline constexpr char kDeadlineReconnectText[] = "30 秒内未能恢复连接";
inline constexpr char kDeadlineConnectText[] = "30 秒内没建立连接(网络不通或对方没响应)";
inline constexpr char kDeadlineFailureText[] = "对方未在规定时间内响应，请确认设备在线后重试。";

// The call as the housekeeping tick sees it.
struct CallSnapshot {
  bool inCall = false;
  bool isController = false;
  bool transportUp = false;
  bool authorised = false;
  uint64_t connectDeadline = 0;  // absolute tick, 0 for none
};

// The text logged when the connection deadline of `call` passes.
std::string connectDeadlineText(const CallSnapshot& call);

// The program's wiring installs every hook (a test of the real wiring names any left empty); tests
// of the main window alone may leave some empty, which are then skipped (a bool one counts false).
struct MainWindowHooks {
  std::function<CallSnapshot()> call;
  bool hostMode = false;

  // The housekeeping tick, in order.
  std::function<void(uint64_t now)> privacyPoll;       // the controller's privacy polling
  std::function<void(uint64_t now)> pairingTick;       // in a call with the transport up
  std::function<void(uint64_t now)> engineRetry;       // sign-in time-out and start retry
  std::function<void(uint64_t now)> controllerSteps;   // update step, then parking rules
  std::function<void()> hostAnnounce;                  // host side, authorised, transport up
  std::function<void()> transferStep;                  // authorised, transport up
  std::function<void()> homeTick;
  // Host mode: polls the lid (logind announces no change of it).
  std::function<void()> lidPoll;
  // Host mode: forgets what a cancelled remote unlock left in the lock screen's field once the
  // session is seen unlocked (nobody announces it to the program).
  std::function<void()> lockPoll;

  // The connection deadline passed.
  std::function<void()> hangUp;
  std::function<void(const std::string& text)> logAppLine;
  std::function<void(const std::string& text)> showFailure;

  // Window events.
  std::function<void()> onDeactivate;     // hides a revealed connect code, drops a notice
  std::function<void()> onDisplayChange;  // the host's display-change handling
  std::function<void()> onDpiChanged;     // the view state is rebuilt
  // Another timer of the main window fired; true when it was handled.
  std::function<bool(uint32_t id)> onTimer;

  // Shutdown: the session and engine teardown between the tray and keep-awake steps.
  std::function<void()> removeTray;
  std::function<void()> teardown;
};

class MainWindow {
 public:
  // `ui` (may be null) sees each message first; `keep_awake` (may be null) is undone at destroy.
  MainWindow(UiLoop& loop, NativeWindow& window, UiHost* ui, KeepAwake* keep_awake, MainWindowHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  NativeWindow& window() { return window_; }
  MainWindowHooks& hooks() { return hooks_; }

  // Starts the housekeeping timer.
  void start();
  // One housekeeping pass (the timer's action).
  void housekeeping();

  // The window procedure; true when handled.
  bool handle(const WindowMessage& message);

  // Shows the window, restored and in front.
  void show();
  // 1120 x 760 DIPs of client area at `dpi`.
  void fitToDpi(float dpi);

  // The user's quit: asks the host service to stop (unless running as root), then destroys with
  // the user-quit exit code.
  void quit(const std::string& reason);
  // The shutdown sequence; ends the UI loop with the exit code. Runs once.
  void destroy();
  bool destroyed() const { return destroyed_; }
  int exitCode() const { return exit_code_; }
  void setExitCode(int code) { exit_code_ = code; }

 private:
  void checkConnectDeadline(uint64_t now);

  UiLoop& loop_;
  NativeWindow& window_;
  UiHost* ui_;
  KeepAwake* keep_awake_;
  MainWindowHooks hooks_;
  bool destroyed_ = false;
  int exit_code_ = 0;
};

class WindowSystem;

inline constexpr int kForcedUpdateButton = 1001;
inline constexpr int kForcedQuitButton = 1002;

// The dialog of a required update, on the main window and without a way to dismiss it: Esc and
// the close box bring it back, only "立即更新" (`start_updater` runs, `updater_running` is set
// and the main window is disabled until the updater gives up) or "退出 Tovrela" (the user's
// quit) end it. Not shown while it shows already, while the
// updater runs or while a call is up. Returns the button, or 0 when nothing was chosen.
int showForcedUpdateDialog(WindowSystem& system, MainWindow& main, const std::string& minimum_version,
                           bool* updater_running, bool call_up, const std::function<void()>& start_updater);

// The dialog's content text for `minimum_version`.
std::string forcedUpdateContent(const std::string& minimum_version);

}  // namespace tvl

#endif  // APP_SHELL_MAIN_WINDOW_H_
