// The host's side of a session: the commands the controller sends ("kbd:", "ime:", "win:",
// "scr:", "cfg:", "prv:", "lock:"), the screen capture start, the privacy screen with the
// display-switch pause, the screen lock, auto-lock and the lid.
//
// The host's session is the one record, sessionState(): the call fields say whether this side is
// the host of an authorised call, the host fields hold screens, capture, encoder, privacy, lock
// and lid. Everything but the typing worker, the window-move and caps workers and the unlock
// worker runs on the UI thread; those workers hand their results back through HostSideHooks::post
// together with the session sequence number they started under, and a result of an earlier
// session is dropped. The typing and unlock workers inject each key through the input gate
// under the grant they started with, so none of their keys lands once that session's grant has
// ended (the cleanup at the end of a session ends it before the auto-lock); only a cancelled
// unlock's erase of what it typed into the lock screen's field comes after. The program reaches
// the library and the main window's timers through HostSideHooks and the host system through
// HostSystemOps; both default to the real thing (the timers excepted, which the wiring installs)
// and tests replace them.
#ifndef APP_CORE_HOST_SIDE_H_
#define APP_CORE_HOST_SIDE_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/text_protocol.h"
#include "app/host/input/input_injector.h"
#include "platform/ewmh_windows.h"
#include "tovrela.h"

namespace tvl {

// Main-window timers driven by the host side.
inline constexpr int kDisplayChangeTimer = 49008;   // 1500 ms, one shot
inline constexpr int kDisplaysSettledTimer = 49011;  // 1500 ms, one shot
inline constexpr int kRestoreRetryTimer = 49012;     // 5000 ms, repeating
inline constexpr uint32_t kDisplaySwitchPauseMs = 1500;
inline constexpr uint32_t kRestoreRetryMs = 5000;

// How long a cancelled unlock's erase waits, holding the input lock, for the lock screen to say
// it is still there; a later answer counts as "not locked".
inline constexpr uint32_t kUnlockEraseCheckMs = 500;

// The library's "Invalid state": what the capture and encoder calls give without an engine.
inline constexpr int kNoEngineResult = 6;

// What an unlock's outcome is judged against: the session it began under and how many times
// that call's connection had gone down by then (SessionState::transportDrops).
struct UnlockStart {
  uint32_t seq = 0;
  uint32_t transportDrops = 0;
};

// What the host side needs of the rest of the program. The host's session itself is
// sessionState(); the input lock and the controller's grant are the input gate's.
struct HostSideHooks {
  // A text to the peer (default: sendSessionMessage).
  std::function<bool(std::string_view)> send;
  // Any thread: runs the task on the UI thread later (default: postToUi).
  std::function<void(std::function<void()>)> post;
  // Any thread: hands the remote unlock's outcome, with what it began under, to the UI thread,
  // which runs onUnlockFinished (default: post of that call).
  std::function<void(bool ok, const std::string& reason, UnlockStart start)> postUnlockOutcome;
  // Main-window timers; the program's wiring installs them (the main window is the shell's).
  std::function<void(int id, uint32_t ms)> startTimer;
  std::function<void(int id)> killTimer;
  // Diagnostic line (default: appLog) and the user-visible log line (default: appLog of the text).
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> logAppLine;
  // The per-user "AutoLockOnEnd" setting (default: readSettingBool, false).
  std::function<bool()> autoLockOnEnd;
  // This process stands in for LocalSystem (default: isRunningAsSystem).
  std::function<bool()> runningAsSystem;

  // Library calls (defaults: the C interface).
  std::function<int(uint64_t engine, int screen_id, const HalvoScreenCaptureOptions&)> startScreenCapture;
  std::function<int(uint64_t engine)> stopScreenCapture;
  std::function<std::vector<HalvoScreenInfo>(uint64_t engine)> availableScreens;
  std::function<int(uint64_t engine, const HalvoVideoEncoderConfiguration&)> setEncoderConfiguration;
};

HostSideHooks& hostSideHooks();

// The host system calls made here. Defaults: the host system control layers.
struct HostSystemOps {
  // Keys and typing (the caller holds the input lock for keyEvent; typeText takes it through
  // the gate for each character, and false means the gate stopped the text).
  std::function<void(uint16_t vk, bool down)> keyEvent;
  std::function<bool(std::u16string_view, const InputInjector::TypingGate&)> typeText;
  std::function<bool()> capsLockOn;
  // Keyboard layouts.
  std::function<Json()> listLayouts;
  std::function<bool(const std::string&)> switchLayout;
  std::function<void()> switchToNextLayout;
  // Monitors of the desktop and the window move.
  std::function<std::vector<platform::MonitorArea>()> monitors;
  std::function<std::string(const platform::ScreenRect& monitor, const platform::ScreenRect& work)>
      moveForegroundWindow;
  // Screen lock and remote unlock.
  std::function<bool()> hasUnlockSecret;
  std::function<bool()> canTypeOnLockScreen;
  std::function<bool()> sessionLocked;
  std::function<bool()> lockWorkstation;
  // (key function, erase function, outcome function): the unlock worker; a key function that
  // refuses a key stops it, and it erases what it typed with the erase function, which taps only
  // when the check it is given holds, answered within kUnlockEraseCheckMs.
  std::function<void(std::function<bool(uint16_t, bool)>,
                     std::function<bool(uint16_t, size_t, const std::function<bool()>&)>,
                     std::function<void(bool, const std::string&)>)>
      startRemoteUnlock;
  // Waits (bounded, in ms) until no unlock worker runs; true when none does.
  std::function<bool(uint32_t)> waitUnlocksFinished;
  // Displays: privacy switch and restore, virtual display.
  std::function<std::string(int width, int height)> switchToVirtualDisplayOnly;  // "ok" or a word
  std::function<bool()> restoreDisplayLayout;
  std::function<bool()> restoreMarkerExists;
  std::function<bool()> startInputBlocker;
  std::function<uint32_t()> stopInputBlocker;
  std::function<std::optional<platform::ScreenRect>()> virtualDisplayRect;  // active only
  std::function<int()> virtualDisplayState;  // 0 not installed, 1 disabled, 2 enabled
  std::function<bool(bool)> setVirtualDisplayEnabled;
  std::function<bool()> hasActiveRealDisplay;
  std::function<bool()> unplugLeftoverVirtualDisplay;
  std::function<bool()> plugVirtualDisplayIfHeadless;  // true when it had to plug it in
  // The lid-close action for the length of a session, and back.
  std::function<void()> disableLidSleepForSession;
  std::function<void()> restoreLidAction;
};

HostSystemOps& hostSystemOps();

// Puts back every default of both tables (tests use it between cases).
void resetHostSide();

// In a call, this side the host, the session authorised (sessionState()).
bool authorisedHostCall();

// --- Screen capture start ------------------------------------------------------------------------

// kNoEngineResult without an engine; else the library's result; on 0 the screen is the captured one.
int startHostScreenCapture(uint32_t screen_id);
// The captured screen while it is listed, else the first primary, else the first, else 0.
uint32_t currentCaptureScreen();
// Refills the screen list from the engine (empty without one).
void refreshScreenList();
// Sets the engine's encoder (kNoEngineResult without one); on 0 the values become the encoder
// settings in force.
int applyEncoderSettings(const EncoderSettings& settings);
// "scr:list=...|cur=" of the stored screens.
std::string hostScreenListMessage();

// --- Commands --------------------------------------------------------------------------------------

// Fills hostCommandHandlers() with the handlers below.
void installHostCommandHandlers();

// Holds the input lock and, while a controller holds the input grant, taps the key (down, then
// up); false, and nothing injected, while none does.
bool tapKeyUnderGrant(uint16_t vk);
// Holds the input lock and injects one key while `grant` is still the input grant; false, and
// nothing injected, once it is not.
bool injectKeyUnderGrant(std::optional<uint64_t> grant, uint16_t vk, bool down);
// "kbd:text=": queues UTF-8 text for the typing worker, which types it one character at a time
// under the input lock while the input grant it arrived under lasts: a revoke (hang-up, lost
// connection, another controller) stops it before its next character.
void queueTypedText(std::string_view utf8);
// Waits (bounded) until the typing worker has nothing left; true when it went idle.
bool waitTypingIdle(uint32_t timeout_ms);
void sendLayoutList(bool force);
void moveWindowToScreen(std::string_view argument);
void handleCapsCommand(std::string_view flag);
void handleEncoderCommand(std::string_view argument);
void handleScreenSelect(std::string_view argument);
// The log line of the Caps Lock check made 150 ms after "kbd:caps=".
std::string capsCheckLogLine(bool wanted, bool before, bool ui_view, bool after);

// --- Privacy screen and display switching ----------------------------------------------------------

std::string privacyStateMessage();
void setPrivacy(bool wanted);
bool endPrivacy(const std::string& reason);
void pauseCaptureForDisplaySwitch(const std::string& reason);
void onDisplaysSettled();
void onDisplayLayoutChanged();
// The window system reported a display change: starts the display-change timer on the host side
// of an authorised call.
void hostOnDisplayChange();
// A main-window timer of the host side fired (49008, 49011, 49012); false for other ids.
bool hostOnTimer(int id);

// --- Screen lock, auto-lock and lid ----------------------------------------------------------------

bool hostLockCapable();
void sendLockCapability();
void handleLockCommand(std::string_view text);
// The unlock's outcome on the UI thread, answered to the session it began under while that
// session lasts. A cancelled unlock is answered "lock:err=dropped" when the call's connection
// went down meanwhile and "lock:err=cancelled" when the input was taken back with the connection
// up, each with "-cleared" when what it had typed was erased.
void onUnlockFinished(bool ok, const std::string& reason, UnlockStart start);
// The lock at the end of a session. While an unlock is still in flight it waits for that
// unlock's outcome: an Enter that went out just before the end would otherwise unlock the
// machine after it was locked.
void autoLockAfterSession(const std::string& reason);
// At exit no later outcome reaches the UI thread: an auto-lock still waiting for an unlock waits
// for its worker here (bounded) and then locks.
void finishAutoLockAtExit();
void onLidSwitch(bool closed);
bool plugVirtualDisplayForClosedLid();

// The host's cleanup when its session ends (hang-up, lost server, going offline, exit): the
// input grant ended (a text still being typed and a pending unlock stop there), lid action back,
// a pending display switch dropped, privacy off, a plugged virtual display unplugged, and the
// auto-lock.
void hostSessionCleanup(const std::string& reason);

// The main window's once-a-second step on an authorised host call with the transport up: the
// layout list when it changed, the lock capability when it changed.
void hostOnceASecond();

}  // namespace tvl

#endif  // APP_CORE_HOST_SIDE_H_
