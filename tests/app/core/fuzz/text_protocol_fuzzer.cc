// Fuzz entry point of the controller-host text protocol: every message of the input (zero-byte
// separated; a data-channel text cannot hold a zero byte) goes through the router of an
// authorised call twice, once at a host with its real command handlers and once at a controller
// with its real reply handlers. The host system, the library and the session window are inert
// fakes; replies are dropped.
//
// "kbd:caps=" is left out: its handler reads nothing but the flag and starts a thread per message
// that checks the key 150 ms later, which would pile up threads under the fuzzer.
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <string_view>

#include "app/core/controller_replies.h"
#include "app/core/host_side.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"

namespace {

constexpr const char* kPeer = "7";

HalvoScreenInfo screen(int id, int x, int width, bool primary) {
  HalvoScreenInfo info{};
  info.screen_id = id;
  info.x = x;
  info.width = width;
  info.height = 1080;
  info.is_primary = primary ? 1 : 0;
  return info;
}

void installFakes() {
  tvl::resetHostSide();
  tvl::HostSideHooks& hooks = tvl::hostSideHooks();
  hooks.send = [](std::string_view) { return true; };
  hooks.post = [](std::function<void()>) {};
  hooks.postUnlockOutcome = [](bool, const std::string&, tvl::UnlockStart) {};
  hooks.startTimer = [](int, uint32_t) {};
  hooks.killTimer = [](int) {};
  hooks.log = [](const std::string&) {};
  hooks.logAppLine = [](const std::string&) {};
  hooks.autoLockOnEnd = [] { return false; };
  hooks.runningAsSystem = [] { return false; };
  hooks.startScreenCapture = [](uint64_t, int id, const HalvoScreenCaptureOptions&) { return id < 2 ? 0 : -5; };
  hooks.stopScreenCapture = [](uint64_t) { return 0; };
  hooks.availableScreens = [](uint64_t) {
    return std::vector<HalvoScreenInfo>{screen(0, 0, 1920, true), screen(1, 1920, 1280, false)};
  };
  hooks.setEncoderConfiguration = [](uint64_t, const HalvoVideoEncoderConfiguration&) { return 0; };

  tvl::HostSystemOps& ops = tvl::hostSystemOps();
  ops.keyEvent = [](uint16_t, bool) {};
  ops.typeText = [](std::u16string_view, const tvl::InputInjector::TypingGate&) { return true; };
  ops.capsLockOn = [] { return false; };
  ops.listLayouts = [] { return tvl::Json::parse(R"([{"id":"00000409","name":"English","cur":true}])"); };
  ops.switchLayout = [](const std::string&) { return true; };
  ops.switchToNextLayout = [] {};
  // No monitor under the screens: a window move answers at once, without its worker thread.
  ops.monitors = [] { return std::vector<platform::MonitorArea>(); };
  ops.moveForegroundWindow = [](const platform::ScreenRect&, const platform::ScreenRect&) { return std::string("ok"); };
  ops.hasUnlockSecret = [] { return true; };
  ops.canTypeOnLockScreen = [] { return true; };
  ops.sessionLocked = [] { return false; };
  ops.lockWorkstation = [] { return true; };
  ops.startRemoteUnlock = [](std::function<bool(uint16_t, bool)>,
                             std::function<bool(uint16_t, size_t, const std::function<bool()>&)>,
                             std::function<void(bool, const std::string&)>) {};
  ops.waitUnlocksFinished = [](uint32_t) { return true; };
  ops.switchToVirtualDisplayOnly = [](int, int) { return std::string("ok"); };
  ops.restoreDisplayLayout = [] { return true; };
  ops.restoreMarkerExists = [] { return false; };
  ops.startInputBlocker = [] { return true; };
  ops.stopInputBlocker = [] { return uint32_t{0}; };
  ops.virtualDisplayRect = [] { return std::optional<platform::ScreenRect>(); };
  ops.virtualDisplayState = [] { return 0; };
  ops.setVirtualDisplayEnabled = [](bool) { return false; };
  ops.hasActiveRealDisplay = [] { return true; };
  ops.unplugLeftoverVirtualDisplay = [] { return true; };
  ops.plugVirtualDisplayIfHeadless = [] { return false; };
  tvl::installHostCommandHandlers();

  tvl::ControllerReplyUi& ui = tvl::controllerReplyUi();
  ui = tvl::ControllerReplyUi();
  ui.sendMessage = [](std::string_view) { return true; };
  // What the session window does with a screen list.
  ui.applyRemoteScreenList = [](std::string_view argument) {
    int current = -1;
    tvl::parseRemoteScreenList(argument, &tvl::hostView().screens, &current);
    if (current >= 0) tvl::hostView().screenId = current;
  };
  tvl::installControllerReplyHandlers();
  tvl::resetHostView();

  tvl::SessionState& state = tvl::sessionState();
  state = tvl::SessionState();
  state.engineHandle = 7;
  state.inCall = true;
  state.transportUp = true;
  state.authorised = true;
  state.peerId = std::string(kPeer);
  tvl::textRouterHooks().transfer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installFakes();
  tvl::SessionState& state = tvl::sessionState();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view text = input.substr(start, end - start);
    start = end + 1;
    if (text.starts_with("kbd:caps=")) continue;
    state.isController = false;
    tvl::data_channel_router(kPeer, text);
    state.isController = true;
    tvl::data_channel_router(kPeer, text);
  }
  return 0;
}
