// Shared set-up of the controller-session tests: a connected controller session whose library
// calls and host messages are recorded, and the process-wide records reset around each test.
#ifndef TESTS_APP_UI_SESSION_SESSION_FIXTURE_H_
#define TESTS_APP_UI_SESSION_SESSION_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/callback_bindings.h"
#include "app/core/controller_replies.h"
#include "app/core/session_state.h"
#include "app/ui/session/session_input.h"
#include "app/ui/session/session_library.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_paste.h"
#include "app/ui/session/session_window.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "platform/user_context.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"

namespace tvl {

struct KeySent {
  uint16_t key;
  bool down;
  uint8_t modifiers;
  bool operator==(const KeySent& o) const { return key == o.key && down == o.down && modifiers == o.modifiers; }
};

inline std::ostream& operator<<(std::ostream& out, const KeySent& k) {
  return out << "{" << std::hex << k.key << std::dec << (k.down ? " down " : " up ") << int(k.modifiers) << "}";
}

class SessionRecorder {
 public:
  SessionRecorder() {
    resetAll();
    SessionState& state = sessionState();
    state.engineHandle = 7;
    state.inCall = true;
    state.isController = true;
    state.transportUp = true;
    state.authorised = true;
    state.peerId = "peer-1";
    controllerReplyUi().sendMessage = [this](std::string_view text) {
      messages.emplace_back(text);
      return sendResult;
    };
    SessionLibrary& calls = sessionLibrary();
    calls.sendKeyboard = [this](uint64_t, const std::string&, uint16_t key, bool down, uint8_t modifiers) {
      keys.push_back({key, down, modifiers});
      return keyResult;
    };
    calls.sendMouseMove = [this](uint64_t, const std::string&, int x, int y, int w, int h) {
      moves.push_back(std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                      std::to_string(h));
      return 0;
    };
    calls.sendMouseButton = [this](uint64_t, const std::string&, int button, bool down) {
      buttons.push_back(std::to_string(button) + (down ? " down" : " up"));
      return 0;
    };
    calls.sendMouseScroll = [this](uint64_t, const std::string&, int dx, int dy) {
      scrolls.push_back(std::to_string(dx) + "," + std::to_string(dy));
      return 0;
    };
    calls.sendClipboard = [this](uint64_t, const std::string&, const std::string& text) {
      clipboardTexts.push_back(text);
      return 0;
    };
    calls.remoteRoundTrip = [this](uint64_t, const std::string&, double* rtt) {
      *rtt = rtt_;
      return rttResult;
    };
    keyGrabber() = KeyGrabberCalls();
    capsLockReader() = [this] { return capsOn; };
  }
  ~SessionRecorder() { resetAll(); }

  static void resetAll() {
    destroySessionWindow();
    hostView() = HostView();
    sessionState() = SessionState();
    controllerReplyUi() = ControllerReplyUi();
    sessionLibrary() = SessionLibrary();
    sessionHooks() = defaultSessionHooks();
    trayHooks() = TrayHooks();
    pasteClipboard() = PasteClipboard();
    sessionSwitches() = SessionSwitches();
    SessionInputState& input = sessionInput();
    input.pressed.clear();
    input.sent.clear();
    input.subclassed = false;
    SessionOverlayState& s = sessionOverlay();
    s.statusText.clear();
    s.toastText.clear();
    s.nativeSize = false;
    s.latencyMs = 0;
    s.privacy = PrivacyView();
    s.toolbarShown = s.panelShown = s.pinned = s.modalUiOpen = false;
    setMenuTrackerForTesting(nullptr);
    if (TransferManager* transfer = transferManager()) transfer->shutdown();
    destroyTransferManager();
    resetCallbackBindings();
  }

  std::vector<std::string> messages;
  std::vector<KeySent> keys;
  std::vector<std::string> moves, buttons, scrolls, clipboardTexts;
  bool sendResult = true;
  int keyResult = 0;
  double rtt_ = -1;
  int rttResult = 0;
  bool capsOn = false;
};

// An ordinary user, so that the per-user settings go to the temporary config folder also when the
// tests run as root.
class UserSettingsContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

// The session window on a real X server.
class SessionWindowFixture : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    platform::setUserContext(&user_);
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(1366, 768));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    rec_ = std::make_unique<SessionRecorder>();
    installSessionReplyUi();
    controllerReplyUi().sendMessage = [this](std::string_view text) {
      rec_->messages.emplace_back(text);
      return true;
    };
    sessionHooks().nowSeconds = [] { return 100.0; };
    ASSERT_TRUE(createSessionWindow(*system_, "办公室", {0, 0, 1366, 728}, 96));
    sessionOverlay().window->show();
    pump([] { return sessionOverlay().window->width() == 1120; });
  }
  void TearDown() override {
    rec_.reset();
    loop_.runOnce(0);
    system_.reset();
    platform::setUserContext(nullptr);
    TempKnownFolders::TearDown();
  }

  // The call events learnt the remote picture's size; the window fits its video surface to it.
  void remotePicture(int width, int height) {
    sessionState().remoteVideoWidth = width;
    sessionState().remoteVideoHeight = height;
    fitVideoSurface();
  }

  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.runOnce(20);
    }
    return true;
  }

  UserSettingsContext user_;
  UiLoop loop_;
  test_support::XvfbDisplay display_;
  std::unique_ptr<WindowSystem> system_;
  std::unique_ptr<SessionRecorder> rec_;
};

}  // namespace tvl

#endif  // TESTS_APP_UI_SESSION_SESSION_FIXTURE_H_
