// What the engine's UI-thread code (lifecycle, call events, pairing, update schedule) needs of
// the windows of the application: the home controller, the main window, the session window and
// its input. The host side, the input gate and the transfer service it calls directly. The
// program's wiring binds every hook at start-up (a test of the real wiring names any it leaves
// empty); the machine facts at the end default to the real ones when empty.
//
// Everything here is used on the UI thread only.
#ifndef APP_CORE_ENGINE_HOOKS_H_
#define APP_CORE_ENGINE_HOOKS_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovrela.h"

namespace tvl {

struct Thumbnail;

// The home controller as the engine's code uses it; bindHomeController (home_port.h) adapts the
// real one.
class HomePort {
 public:
  virtual ~HomePort() = default;
  virtual void rebuildViewState() = 0;
  virtual void refresh() = 0;
  virtual void refreshDevices() = 0;
  virtual void showFailure(const std::string& text) = 0;
  virtual void onCallEnded(bool lost) = 0;
  virtual void closeHostPairing() = 0;
  virtual void onServerDisconnected(bool wasInCall) = 0;
  virtual void setPeerName(const std::string& name) = 0;
  virtual void showHostPairing(const std::string& pin, bool fixed) = 0;
  virtual void showPairingScreen() = 0;
  virtual void showPairError() = 0;
  virtual void goHome() = 0;
  virtual std::string pairingPin() const = 0;
  // Renews the account session.
  virtual void requestSessionRefresh() = 0;
  // The page action "savePairingCode" with the code as its string payload.
  virtual void savePairingCode(const std::string& code) = 0;
};

enum class MessageBoxIcon { kNone, kInformation, kWarning };

struct EngineHooks {
  // --- Lines, main window, tray ---
  // The latest application line (tray tooltip) and the application log; appLog when empty.
  std::function<void(const std::string& text)> logAppLine;
  // The session window's status text; logAppLine when empty.
  std::function<void(const std::string& text)> setStatusText;
  std::function<void()> showMainWindow;
  std::function<void()> hideMainWindow;
  std::function<bool()> isMainWindowVisible;
  std::function<void()> enableMainWindow;
  std::function<void(const std::string& title, const std::string& text, MessageBoxIcon icon)> messageBox;
  std::function<void(const std::string& title, const std::string& text)> trayBalloon;
  // The pairing-code dialog on the main window: the code entered with OK, nullopt on cancel.
  std::function<std::optional<std::string>(const std::string& pin, bool edit)> pairingCodeDialog;

  // --- Updates ---
  // Shows the forced-update dialog unless it is shown, the updater runs or a call is up.
  std::function<void()> showForcedUpdateDialog;
  // The updater's own check-with-UI-and-install flow for the main window.
  std::function<void()> installUpdateWithUi;

  // --- Session window and controller input ---
  std::function<bool(const std::string& peerName)> createSessionWindow;
  std::function<void()> destroySessionWindow;
  std::function<bool()> sessionWindowExists;
  // Shows it, brings it to the front, fits the video surface, refreshes the overlay and gives the
  // video surface the keyboard focus.
  std::function<void()> presentSessionWindow;
  std::function<void()> fitVideoSurface;
  std::function<void()> refreshSessionOverlay;
  std::function<void(bool allowed)> setGrabAllowed;
  std::function<HalvoWindowHandle()> videoSurfaceWindow;
  std::function<void()> startKeyGrab;
  // Closes the text-send window, stops the key grabber, releases stuck keys with `reason` and
  // gives the video surface its own window procedure back.
  std::function<void(const char* reason)> endControllerInput;
  std::function<void(const char* reason)> releaseStuckKeys;
  std::function<void()> endSessionInput;
  std::function<void()> syncCapsLock;
  std::function<void()> queryPrivacyState;
  // The controller's privacy fields all become false or 0.
  std::function<void()> clearControllerPrivacy;
  std::function<void()> beginControllerSession;

  // --- Device cards ---
  std::function<void(const Thumbnail& thumbnail, const std::string& deviceId)> saveDeviceCardPicture;

  // --- Machine facts ---
  std::function<bool()> queryHostServiceRunning;  // TovrelaHostService runs or starts
};

EngineHooks& engineHooks();

// The home controller, null when there is none. Not owned.
HomePort* homePort();
void setHomePort(HomePort* home);

// The UI thread's clock: the tick count unless a test replaced it.
uint64_t engineNow();
void setEngineClock(std::function<uint64_t()> clock);

// Call the hooks with their empty-hook rules.
void callLogAppLine(const std::string& text);
void callSetStatusText(const std::string& text);

}  // namespace tvl

#endif  // APP_CORE_ENGINE_HOOKS_H_
