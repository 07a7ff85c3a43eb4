// The controller's session window: the remote picture on a video surface with five overlay
// children drawn by the toolkit (tab dock, session panel, toolbar, toast, move-window bar), the
// session view state they are drawn from, their layout, the action dispatcher their buttons call,
// and the status, toast and log routines every session feature uses. UI thread only.
#ifndef APP_UI_SESSION_SESSION_WINDOW_H_
#define APP_UI_SESSION_SESSION_WINDOW_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/session_tab_dock.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/window_system.h"

namespace tvl {

class SessionTabDockView;

// Timers of the session window.
inline constexpr uint32_t kToastTimerId = 49010;
inline constexpr uint32_t kDockAnimationTimerId = 49014;
inline constexpr uint32_t kNoticeTimerId = 49015;
inline constexpr uint32_t kDeferredPasteTimerId = 49016;
inline constexpr uint32_t kLatencyTimerId = 49017;

inline constexpr float kToolbarWidth = 706;
inline constexpr float kToolbarHeight = 69;
inline constexpr float kPanelWidth = 350;
inline constexpr float kPanelHeight = 728;
inline constexpr float kToastWidth = 396;
inline constexpr float kToastHeight = 48;
inline constexpr float kMoveBarWidth = 460;
inline constexpr float kMoveBarHeight = 34;

// The controller's privacy-screen picture; its replies and deadlines are handled with the host's
// privacy screen.
struct PrivacyView {
  bool available = false;
  bool known = false;
  bool on = false;
  uint64_t pendingDeadline = 0;
  uint64_t queryDeadline = 0;
  int queryTries = 0;
};

struct SessionOverlayState {
  std::unique_ptr<NativeWindow> window;
  std::unique_ptr<NativeWindow> videoSurface;
  std::unique_ptr<SessionTabDockView> dock;
  std::unique_ptr<NativeWindow> panel;
  std::unique_ptr<NativeWindow> toolbar;
  std::unique_ptr<NativeWindow> toast;
  std::unique_ptr<NativeWindow> moveBar;
  UiHost panelHost;
  UiHost toolbarHost;
  UiHost toastHost;
  UiHost moveBarHost;

  std::string peerName;  // UTF-8
  bool toolbarShown = false;
  bool panelShown = false;
  bool pinned = false;
  bool modalUiOpen = false;
  bool fullscreen = false;
  bool nativeSize = false;
  // Read by the keyboard grabber's thread.
  std::atomic<bool> grabAllowed{false};
  int latencyMs = 0;
  double lastRoundTrip = 0;
  std::string openMenu;
  float toolbarWidth = 0;
  std::string statusText;
  std::string toastText;
  PrivacyView privacy;

  SessionTabDockState dockPlacement;
  std::string cachedTabTitle;
  float cachedTabDpi = 0;
  // Tab dock drag.
  bool dockAnimationsOff = false;
  std::string latestAppLine;
};

SessionOverlayState& sessionOverlay();

// What the session needs of the rest of the application. The program's wiring installs every
// member (a test of the real wiring names any it leaves empty); the clocks and the settings store
// have their real defaults.
struct SessionHooks {
  // The user confirms ending the session.
  std::function<bool(NativeWindow* owner)> confirmDisconnect;
  // Ends the current session (hang up).
  std::function<void()> endSession;
  std::function<bool()> remoteAudioMuted;
  // Stores the flag and applies it to the remote audio.
  std::function<void(bool muted)> setRemoteAudioMuted;
  std::function<NativeWindow*()> mainWindow;
  // The "peerPlatform" of the home controller's view state.
  std::function<std::string()> peerPlatform;
  // Seconds of the performance counter, for the tab dock's animation; a steady clock by default.
  std::function<double()> nowSeconds;
  // The tick count in milliseconds, for request deadlines; tickCountMs by default.
  std::function<uint64_t()> nowMs;
  // The per-user "SessionTabDock" setting; the settings store by default.
  std::function<std::optional<std::string>()> readDockSetting;
  std::function<void(const std::string& text)> writeDockSetting;
};

SessionHooks& sessionHooks();
// The hooks' defaults (clock and settings store), for resetting them.
SessionHooks defaultSessionHooks();

// --- Creation and layout ---------------------------------------------------------------------

struct SessionWindowGeometry {
  ScreenRect window;  // pixels on the screen
  int clientWidth = 0;
  int clientHeight = 0;
};
// Client size min(1120, work width) x min(728, work height - 32) at the DPI, centred in the work
// area. X draws no frame of ours, so window and client rectangle are the same.
SessionWindowGeometry sessionWindowGeometry(const ScreenRect& work_area, float dpi);

// Where the video surface goes in a client area of `client_w` x `client_h` pixels. The remote
// picture's size is the session record's (sessionState()), which the call events keep.
ScreenRect fitVideoRect(int client_w, int client_h, int remote_w, int remote_h, bool native_size);

struct OverlayRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct OverlayLayout {
  SessionTabDockState::Rect tab;
  float toolbarWidth = 0;
  OverlayRect toolbar;
  OverlayRect panel;
  OverlayRect toast;
  OverlayRect moveBar;
};

// Positions in DIPs for a dock placement whose width and height hold the client size in DIPs.
OverlayLayout computeOverlayLayout(const SessionTabDockState& dock, bool toolbar_shown);

// Tab length for a title `measured` DIPs wide.
double tabLengthForTitle(double measured);

// The per-user "SessionTabDock" text, applied when it is valid.
void applyDockSetting(SessionTabDockState& dock, const std::optional<std::string>& text);

// Creates the session window (shown later, when the session is authorised) and its overlays.
bool createSessionWindow(WindowSystem& system, const std::string& peer_name,
                         const ScreenRect& work_area, float dpi);
// The same on the work area of the monitor that holds the main window (SessionHooks::mainWindow),
// the primary monitor when there is none, at the desktop's DPI.
bool createSessionWindow(WindowSystem& system, const std::string& peer_name);
// The work area of the monitor holding screen point (x, y); the primary one when none does.
ScreenRect workAreaAt(const std::vector<MonitorInfo>& monitors, int x, int y, const ScreenRect& fallback);
void initSessionOverlay();
std::unique_ptr<NativeWindow> createOverlayChild(NativeWindow& parent, UiHost& host, float width,
                                                 float height, float radius);
void destroySessionWindow();
void fitVideoSurface();
void layoutSessionOverlay();

// --- View state, refresh and feedback --------------------------------------------------------

Json buildSessionViewState();
void refreshSessionOverlay();
void setStatusText(const std::string& text);
void showToast(const std::string& text);
void logAppLine(const std::string& text);
void setToolbarShown(bool shown);
void handleSessionAction(const std::string& action, const Json& payload);
void applyRemoteScreenList(std::string_view argument);
void showForegroundNotice(int screen_id, const std::string& window_title);
void pollLatency();
// The tick count in milliseconds (SessionHooks::nowMs).
uint64_t sessionNowMs();
// The peer is authorised, in a call with the media connection up.
bool sessionConnected();
// Fills the controller reply hooks and the transfer bindings' session-window hooks with the
// session window's routines, and takes the "prv:" slot.
void installSessionReplyUi();

// Start-up wiring of the controller's session: the reply handlers, the session window's feedback
// routines, the clipboard of `system`'s display for pasting, and the keyboard grabber's posts to
// the video surface. `system` must outlive the session.
void installControllerSession(WindowSystem& system);

// A left press at screen pixel (x, y): starts a tab-dock drag when it is on the tab. True when the
// press was taken.
bool beginTabDockDrag(int screen_x, int screen_y);

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_WINDOW_H_
