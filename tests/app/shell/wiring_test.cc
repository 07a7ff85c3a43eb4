// The program's real wiring, built as the entry builds it on an X display: every hook of every
// table the program's modules call through is installed, and each one left empty is named.
#include "app/shell/wiring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_client.h"
#include "app/account/signaling_relay.h"
#include "app/core/app_config.h"
#include "app/core/callback_bindings.h"
#include "app/core/controller_replies.h"
#include "app/core/engine_hooks.h"
#include "app/core/host_side.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/core/trust_scope.h"
#include "app/home/home_controller.h"
#include "app/shell/main_window.h"
#include "app/ui/session/session_input.h"
#include "app/ui/session/session_library.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_paste.h"
#include "app/ui/session/session_window.h"
#include "app/ui/toolkit/text_field.h"
#include "app/ui/window/balloon_notifier.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/tray_icon.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"
#include "app/ui/window/window_system.h"
#include "platform/clipboard.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

using Hooks = std::vector<std::pair<const char*, bool>>;

// Each table below holds hooks only (and the flags named); a member added to one fails here until
// it is listed.
constexpr size_t kHook = sizeof(std::function<void()>);
static_assert(sizeof(EngineHooks) == 29 * kHook);
static_assert(sizeof(HostSideHooks) == 13 * kHook);
static_assert(sizeof(HostSystemOps) == 27 * kHook);
static_assert(sizeof(CallbackBindingHooks) == 10 * kHook);
static_assert(sizeof(SessionHooks) == 10 * kHook);
static_assert(sizeof(SessionLibrary) == 6 * kHook);
static_assert(sizeof(TrayHooks) == 16 * kHook + alignof(std::function<void()>));  // + iconPresent
static_assert(sizeof(MainWindowHooks) == 19 * kHook + alignof(std::function<void()>));  // + hostMode
static_assert(sizeof(TextRouterHooks) == 3 * kHook);
static_assert(sizeof(ControllerReplyUi) == 10 * kHook);
static_assert(sizeof(ControllerCommandHandlers) == 11 * kHook);
static_assert(sizeof(HostCommandHandlers) == 17 * kHook);
static_assert(sizeof(HomeControllerCallbacks) == 23 * kHook);
static_assert(sizeof(PasteClipboard) == 6 * kHook);
static_assert(sizeof(KeyGrabberCalls) == 4 * kHook);

#define HOOK(table, member) {#member, static_cast<bool>((table).member)}

void expectInstalled(const char* table, const Hooks& hooks) {
  std::string empty;
  for (const auto& [name, installed] : hooks) {
    if (!installed) empty += std::string(empty.empty() ? "" : ", ") + name;
  }
  EXPECT_TRUE(empty.empty()) << table << ": left empty by the program's wiring: " << empty;
}

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(1280, 1024));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    WindowOptions options;
    options.title = "Tovrela";
    options.className = "TovrelaMainWindow";
    options.width = kMainClientWidth;
    options.height = kMainClientHeight;
    window_ = std::make_unique<NativeWindow>(*system_, options);
    main_ = std::make_unique<MainWindow>(loop_, *window_, nullptr, nullptr, MainWindowHooks());
    savedRouter_ = textRouterHooks();
    app_.loop = &loop_;
    app_.system = system_.get();
    app_.mainWindow = window_.get();
    app_.main = main_.get();
    app_.home = &home_;
    app_.tray = &tray_;
    app_.relay = &relay_;
    app_.account = &account_;
    app_.balloon = &balloon_;
    app_.deviceId = "wiring-device";
  }

  void TearDown() override {
    engineHooks() = EngineHooks();
    resetHostSide();
    resetCallbackBindings();
    sessionHooks() = defaultSessionHooks();
    sessionLibrary() = sdkSessionLibrary();
    trayHooks() = TrayHooks();
    textRouterHooks() = savedRouter_;
    controllerReplyUi() = ControllerReplyUi();
    controllerCommandHandlers() = ControllerCommandHandlers();
    hostCommandHandlers() = HostCommandHandlers();
    pasteClipboard() = PasteClipboard();
    setAccountSessionReader(nullptr);
    setTextFieldClipboard({});
    app_.textFieldClipboard.reset();
    main_.reset();
    window_.reset();
    system_.reset();
  }

  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<HomeController> home_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<SignalingRelay> relay_;
  std::unique_ptr<AccountClient> account_;
  BalloonNotifier balloon_;
  TextRouterHooks savedRouter_;
  AppContext app_;
};

TEST_F(WiringTest, EveryHookTheProgramCallsIsInstalled) {
  wireProgram(app_, main_->hooks());
  const HomeControllerCallbacks home = homeControllerHooks(app_);

  const EngineHooks& e = engineHooks();
  expectInstalled("EngineHooks",
                  {HOOK(e, logAppLine), HOOK(e, setStatusText), HOOK(e, showMainWindow), HOOK(e, hideMainWindow),
                   HOOK(e, isMainWindowVisible), HOOK(e, enableMainWindow), HOOK(e, messageBox),
                   HOOK(e, trayBalloon), HOOK(e, pairingCodeDialog), HOOK(e, showForcedUpdateDialog),
                   HOOK(e, installUpdateWithUi), HOOK(e, createSessionWindow), HOOK(e, destroySessionWindow),
                   HOOK(e, sessionWindowExists), HOOK(e, presentSessionWindow), HOOK(e, fitVideoSurface),
                   HOOK(e, refreshSessionOverlay), HOOK(e, setGrabAllowed), HOOK(e, videoSurfaceWindow),
                   HOOK(e, startKeyGrab), HOOK(e, endControllerInput), HOOK(e, releaseStuckKeys),
                   HOOK(e, endSessionInput), HOOK(e, syncCapsLock), HOOK(e, queryPrivacyState),
                   HOOK(e, clearControllerPrivacy), HOOK(e, beginControllerSession),
                   HOOK(e, saveDeviceCardPicture), HOOK(e, queryHostServiceRunning)});

  const HostSideHooks& h = hostSideHooks();
  expectInstalled("HostSideHooks",
                  {HOOK(h, send), HOOK(h, post), HOOK(h, postUnlockOutcome), HOOK(h, startTimer), HOOK(h, killTimer),
                   HOOK(h, log), HOOK(h, logAppLine), HOOK(h, autoLockOnEnd), HOOK(h, runningAsSystem),
                   HOOK(h, startScreenCapture), HOOK(h, stopScreenCapture), HOOK(h, availableScreens),
                   HOOK(h, setEncoderConfiguration)});

  const HostSystemOps& o = hostSystemOps();
  expectInstalled("HostSystemOps",
                  {HOOK(o, keyEvent), HOOK(o, typeText), HOOK(o, capsLockOn), HOOK(o, listLayouts),
                   HOOK(o, switchLayout), HOOK(o, switchToNextLayout), HOOK(o, monitors),
                   HOOK(o, moveForegroundWindow), HOOK(o, hasUnlockSecret), HOOK(o, canTypeOnLockScreen),
                   HOOK(o, sessionLocked), HOOK(o, lockWorkstation), HOOK(o, startRemoteUnlock),
                   HOOK(o, waitUnlocksFinished),
                   HOOK(o, switchToVirtualDisplayOnly), HOOK(o, restoreDisplayLayout),
                   HOOK(o, restoreMarkerExists), HOOK(o, startInputBlocker), HOOK(o, stopInputBlocker),
                   HOOK(o, virtualDisplayRect), HOOK(o, virtualDisplayState), HOOK(o, setVirtualDisplayEnabled),
                   HOOK(o, hasActiveRealDisplay), HOOK(o, unplugLeftoverVirtualDisplay),
                   HOOK(o, plugVirtualDisplayIfHeadless), HOOK(o, disableLidSleepForSession),
                   HOOK(o, restoreLidAction)});

  const CallbackBindingHooks& b = callbackBindingHooks();
  expectInstalled("CallbackBindingHooks",
                  {HOOK(b, isControllerInCall), HOOK(b, sessionWindowExists), HOOK(b, sessionWindowForeground),
                   HOOK(b, showSessionToast), HOOK(b, setStatusText), HOOK(b, chooseReceiveDirectory), HOOK(b, log),
                   HOOK(b, sendMessage), HOOK(b, sendData), HOOK(b, sendClipboard)});

  const SessionHooks& s = sessionHooks();
  expectInstalled("SessionHooks",
                  {HOOK(s, confirmDisconnect), HOOK(s, endSession), HOOK(s, remoteAudioMuted),
                   HOOK(s, setRemoteAudioMuted), HOOK(s, mainWindow), HOOK(s, peerPlatform), HOOK(s, nowSeconds),
                   HOOK(s, nowMs), HOOK(s, readDockSetting), HOOK(s, writeDockSetting)});

  const SessionLibrary& l = sessionLibrary();
  expectInstalled("SessionLibrary", {HOOK(l, sendMouseMove), HOOK(l, sendMouseButton), HOOK(l, sendMouseScroll),
                                     HOOK(l, sendKeyboard), HOOK(l, sendClipboard), HOOK(l, remoteRoundTrip)});

  const TrayHooks& t = trayHooks();
  expectInstalled("TrayHooks",
                  {HOOK(t, showMainWindow), HOOK(t, hasHomeController), HOOK(t, connectCode), HOOK(t, navigate),
                   HOOK(t, homeAction), HOOK(t, setClipboardText), HOOK(t, balloon), HOOK(t, checkForUpdatesManually),
                   HOOK(t, quit), HOOK(t, allowAccess), HOOK(t, signedIn), HOOK(t, runningAsSystem),
                   HOOK(t, hostModeStart), HOOK(t, deviceId), HOOK(t, setIconPresent), HOOK(t, setTooltip)});

  const MainWindowHooks& m = main_->hooks();
  expectInstalled("MainWindowHooks",
                  {HOOK(m, call), HOOK(m, privacyPoll), HOOK(m, pairingTick), HOOK(m, engineRetry),
                   HOOK(m, controllerSteps), HOOK(m, hostAnnounce), HOOK(m, transferStep), HOOK(m, homeTick),
                   HOOK(m, lidPoll), HOOK(m, lockPoll), HOOK(m, hangUp), HOOK(m, logAppLine), HOOK(m, showFailure),
                   HOOK(m, onDeactivate), HOOK(m, onDisplayChange), HOOK(m, onDpiChanged), HOOK(m, onTimer),
                   HOOK(m, removeTray), HOOK(m, teardown)});

  const TextRouterHooks& r = textRouterHooks();
  expectInstalled("TextRouterHooks", {HOOK(r, pairing), HOOK(r, transfer), HOOK(r, clock)});

  const ControllerReplyUi& u = controllerReplyUi();
  expectInstalled("ControllerReplyUi",
                  {HOOK(u, setStatusText), HOOK(u, showToast), HOOK(u, messageBox), HOOK(u, refreshOverlay),
                   HOOK(u, showForegroundNotice), HOOK(u, stopFocusNoticeTimer), HOOK(u, applyRemoteScreenList),
                   HOOK(u, updateRemoteCursor), HOOK(u, capsLockOn), HOOK(u, sendMessage)});

  const ControllerCommandHandlers& c = controllerCommandHandlers();
  expectInstalled("ControllerCommandHandlers",
                  {HOOK(c, cursor), HOOK(c, cpos), HOOK(c, ime), HOOK(c, dlg), HOOK(c, lock), HOOK(c, scrFocus),
                   HOOK(c, scr), HOOK(c, win), HOOK(c, cfgFit), HOOK(c, cfg), HOOK(c, prv)});

  const HostCommandHandlers& hc = hostCommandHandlers();
  expectInstalled("HostCommandHandlers",
                  {HOOK(hc, kbdCaps), HOOK(hc, imeGet), HOOK(hc, imeNext), HOOK(hc, imeSet), HOOK(hc, lockGet),
                   HOOK(hc, winMove), HOOK(hc, scrMulti), HOOK(hc, lockScreen), HOOK(hc, lockUnlock),
                   HOOK(hc, cfgFit), HOOK(hc, kbdText), HOOK(hc, prvSet), HOOK(hc, prvGet), HOOK(hc, cfgEnc),
                   HOOK(hc, cfgGet), HOOK(hc, scrList), HOOK(hc, scrSet)});

  expectInstalled("HomeControllerCallbacks",
                  {HOOK(home, goOnline), HOOK(home, goOffline), HOOK(home, callPeer), HOOK(home, endSession),
                   HOOK(home, submitPairingPin), HOOK(home, clearTrustedDevices), HOOK(home, trustedDeviceIds),
                   HOOK(home, isTrusted), HOOK(home, isOnline), HOOK(home, isInCall), HOOK(home, isController),
                   HOOK(home, isPeerReachable), HOOK(home, showMainWindow), HOOK(home, copyToClipboard),
                   HOOK(home, setStatusText), HOOK(home, checkForUpdates), HOOK(home, editPairingCode),
                   HOOK(home, applyTurnServers), HOOK(home, refreshTray), HOOK(home, editRemoteUnlock),
                   HOOK(home, chooseReceiveDirectory), HOOK(home, hasRemoteUnlockSecret),
                   HOOK(home, receiveDirectoryLabel)});

  const PasteClipboard& p = pasteClipboard();
  expectInstalled("PasteClipboard", {HOOK(p, hasFiles), HOOK(p, hasText), HOOK(p, hasImage), HOOK(p, readText),
                                     HOOK(p, fileList), HOOK(p, sequenceNumber)});

  const KeyGrabberCalls& k = keyGrabber();
  expectInstalled("KeyGrabberCalls", {HOOK(k, start), HOOK(k, stop), HOOK(k, running), HOOK(k, setActive)});
}

// The program's way out locks a host whose auto-lock still waits for a remote unlock: no later
// turn of the UI loop brings the unlock's outcome.
TEST_F(WiringTest, TheExitLocksWhatAnAutoLockStillWaitsToLock) {
  wireProgram(app_, main_->hooks());
  std::vector<std::string> calls;
  HostSystemOps& ops = hostSystemOps();
  ops.waitUnlocksFinished = [&calls](uint32_t) {
    calls.push_back("waitUnlocksFinished");
    return true;
  };
  ops.lockWorkstation = [&calls] {
    calls.push_back("lockWorkstation");
    return true;
  };
  hostSideHooks().log = [](const std::string&) {};
  SessionState& state = sessionState();
  const SessionState saved = state;
  state.isController = true;  // no host session of its own to end
  state.unlocksInFlight = 1;
  state.autoLockAfterUnlock = "hangup";
  main_->hooks().teardown();
  EXPECT_EQ(calls, (std::vector<std::string>{"waitUnlocksFinished", "lockWorkstation"}));
  state = saved;
}

// A connection to the loopback `port`; -1 when nothing listens there.
int connectToLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool listensOn(uint16_t port) {
  const int fd = connectToLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The host's session ends before the relay stops: a relay handler still reading a request holds
// the relay's stop for its socket's time-out, and the privacy screen's end and the auto-lock do
// not wait for it. Each step notes whether the relay still ran when it came; the lock lets the
// held connection go, so that the stop after it has nothing to wait for.
TEST_F(WiringTest, TheExitEndsTheHostSessionBeforeItStopsTheRelay) {
  relay_ = std::make_unique<SignalingRelay>();
  std::string error;
  ASSERT_TRUE(relay_->start("https://relay.test", &error)) << error;
  const uint16_t port = static_cast<uint16_t>(std::stoi(relay_->localUrl().substr(relay_->localUrl().rfind(':') + 1)));
  int held = connectToLoopback(port);
  ASSERT_GE(held, 0);
  // A head not yet ended: its handler waits for the rest.
  const std::string part = "GET /wait?peer_id=1 HTTP/1.0\r\n";
  ASSERT_EQ(::send(held, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));

  wireProgram(app_, main_->hooks());
  std::vector<std::pair<std::string, bool>> steps;  // (step, the relay still ran)
  HostSystemOps& ops = hostSystemOps();
  ops.restoreLidAction = [] {};
  ops.restoreMarkerExists = [] { return false; };
  ops.stopInputBlocker = [] { return 0u; };
  ops.restoreDisplayLayout = [&steps, port] {
    steps.emplace_back("restoreDisplayLayout", listensOn(port));
    return true;
  };
  ops.lockWorkstation = [&steps, &held, port] {
    steps.emplace_back("lockWorkstation", listensOn(port));
    ::close(held);
    held = -1;
    return true;
  };
  HostSideHooks& hooks = hostSideHooks();
  hooks.log = [](const std::string&) {};
  hooks.autoLockOnEnd = [] { return true; };
  hooks.runningAsSystem = [] { return true; };
  SessionState& state = sessionState();
  const SessionState saved = state;
  state.isController = false;
  state.privacyOn = true;
  state.autoLockPending = true;
  main_->hooks().teardown();
  if (held >= 0) ::close(held);
  state = saved;
  using Steps = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(steps, (Steps{{"restoreDisplayLayout", true}, {"lockWorkstation", true}}))
      << "a step that found the relay stopped waited for its handlers";
  EXPECT_FALSE(listensOn(port)) << "the exit left the relay running";
}

// Pairing records are kept per signed-in account: the trust scope reads the account client's session.
TEST_F(WiringTest, TheTrustScopeIsTheSignedInAccounts) {
  account_ = std::make_unique<AccountClient>("https://accounts.test", OAuthClientConfig(), "wiring-device",
                                             [] { return std::string("wiring-pc"); });
  account_->session = Json::parse(R"({"signaling": {"api_key": "wired-key"}})");
  wireProgram(app_, main_->hooks());
  EXPECT_EQ(trustScope(), trustScopeFor("wired-key", appConfig().apiBaseUrl));
  account_.reset();
  EXPECT_EQ(trustScope(), trustScopeFor("", appConfig().apiBaseUrl));
}

// Text fields copy and paste through the system clipboard, as other programs do.
TEST_F(WiringTest, TextFieldsPasteFromTheSystemClipboard) {
  wireProgram(app_, main_->hooks());
  std::unique_ptr<platform::Clipboard> other_program = platform::Clipboard::open(display_.name());
  ASSERT_TRUE(other_program);
  ASSERT_TRUE(other_program->setText("从别的程序复制"));
  TextField field(*window_, "", TextFieldStyle());
  WindowMessage paste;
  paste.kind = MessageKind::kKeyDown;
  paste.vk = kVkV;
  paste.modifiers = kModControl;
  field.window().send(paste);
  EXPECT_EQ(field.text(), "从别的程序复制");
}

}  // namespace
}  // namespace tvl
