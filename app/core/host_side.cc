// The host side's hooks and their defaults, the screen list, the encoder, the screen capture start
// and the cleanup at the end of a session.
#include "app/core/host_side.h"

#include <string.h>

#include <algorithm>

#include "app/account/ui_dispatch.h"
#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/host/display/privacy_layout.h"
#include "app/host/display/virtual_display.h"
#include "app/host/display/window_move.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "app/host/input/keyboard_layouts.h"
#include "app/host/input/local_input_blocker.h"
#include "app/host/lock/remote_unlock.h"
#include "app/host/lock/screen_lock.h"
#include "app/host/power/lid_action.h"

namespace tvl {

namespace {

HostSideHooks defaultHooks() {
  HostSideHooks hooks;
  hooks.send = [](std::string_view text) { return sendSessionMessage(text); };
  hooks.post = [](std::function<void()> task) { postToUi(std::move(task)); };
  hooks.postUnlockOutcome = [](bool ok, const std::string& reason, UnlockStart start) {
    hostSideHooks().post([ok, reason, start] { onUnlockFinished(ok, reason, start); });
  };
  hooks.log = [](const std::string& line) { appLog(line); };
  hooks.logAppLine = [](const std::string& line) { appLog(line); };
  hooks.autoLockOnEnd = [] { return readSettingBool("AutoLockOnEnd", false); };
  hooks.runningAsSystem = [] { return isRunningAsSystem(); };
  hooks.startScreenCapture = [](uint64_t engine, int screen_id, const HalvoScreenCaptureOptions& options) {
    return tovrela_engine_start_screen_capture(engine, screen_id, &options);
  };
  hooks.stopScreenCapture = [](uint64_t engine) { return tovrela_engine_stop_screen_capture(engine); };
  hooks.availableScreens = [](uint64_t engine) {
    std::vector<HalvoScreenInfo> screens;
    const int count = tovrela_engine_get_available_screens(engine, nullptr, 0);
    if (count <= 0) return screens;
    screens.resize(static_cast<size_t>(count));
    const int filled = tovrela_engine_get_available_screens(engine, screens.data(), count);
    screens.resize(filled < 1 ? 0 : static_cast<size_t>(std::min(filled, count)));
    return screens;
  };
  hooks.setEncoderConfiguration = [](uint64_t engine, const HalvoVideoEncoderConfiguration& config) {
    return tovrela_engine_set_video_encoder_configuration(engine, &config);
  };
  return hooks;
}

HostSystemOps defaultOps() {
  HostSystemOps ops;
  ops.keyEvent = [](uint16_t vk, bool down) { InputInjector::keyEvent(vk, down); };
  ops.typeText = [](std::u16string_view text, const InputInjector::TypingGate& gate) {
    return InputInjector::typeText(text, 0, gate);
  };
  ops.capsLockOn = [] { return isCapsLockOn(); };
  ops.listLayouts = [] { return listKeyboardLayouts(); };
  ops.switchLayout = [](const std::string& id) { return switchKeyboardLayout(id); };
  ops.switchToNextLayout = [] { switchToNextKeyboardLayout(); };
  ops.monitors = [] {
    std::unique_ptr<platform::EwmhWindows> windows = platform::EwmhWindows::open();
    return windows ? windows->monitors() : std::vector<platform::MonitorArea>{};
  };
  ops.moveForegroundWindow = [](const platform::ScreenRect& monitor, const platform::ScreenRect& work) {
    return moveForegroundWindowToScreen(monitor, work);
  };
  ops.hasUnlockSecret = [] { return hasRemoteUnlockSecret(); };
  ops.canTypeOnLockScreen = [] { return canTypeOnLockScreen(); };
  ops.sessionLocked = [] { return isSessionLocked(); };
  ops.lockWorkstation = [] { return lockWorkstation(); };
  ops.startRemoteUnlock = [](std::function<bool(uint16_t, bool)> key,
                             std::function<bool(uint16_t, size_t, const std::function<bool()>&)> erase,
                             std::function<void(bool, const std::string&)> outcome) {
    startRemoteUnlock(std::move(key), std::move(erase), std::move(outcome));
  };
  ops.waitUnlocksFinished = [](uint32_t timeout_ms) { return waitRemoteUnlocksFinished(timeout_ms); };
  ops.switchToVirtualDisplayOnly = [](int width, int height) -> std::string {
    const PrivacyDisplayStatus status = switchToVirtualDisplayOnly(width, height);
    return status == PrivacyDisplayStatus::Ok ? "ok" : privacyDisplayStatusName(status);
  };
  ops.restoreDisplayLayout = [] { return restoreDisplayLayout(); };
  ops.restoreMarkerExists = [] { return privacyRestoreMarkerExists(); };
  ops.startInputBlocker = [] { return LocalInputBlocker::start(); };
  ops.stopInputBlocker = [] { return LocalInputBlocker::stop(); };
  ops.virtualDisplayRect = []() -> std::optional<platform::ScreenRect> {
    DisplayRect rect;
    if (!findVirtualDisplayRect(&rect)) return std::nullopt;
    return platform::ScreenRect{rect.left, rect.top, rect.right, rect.bottom};
  };
  ops.virtualDisplayState = [] { return static_cast<int>(virtualDisplayState()); };
  ops.setVirtualDisplayEnabled = [](bool enable) { return setVirtualDisplayEnabled(enable); };
  ops.hasActiveRealDisplay = [] { return hasActiveRealDisplay(); };
  ops.unplugLeftoverVirtualDisplay = [] { return unplugLeftoverVirtualDisplay(); };
  ops.plugVirtualDisplayIfHeadless = [] { return plugVirtualDisplayIfHeadless(); };
  ops.disableLidSleepForSession = [] { disableLidSleepForSession(); };
  ops.restoreLidAction = [] { restoreLidAction(); };
  return ops;
}

HalvoScreenCaptureOptions captureOptions() {
  HalvoScreenCaptureOptions options;
  memset(&options, 0, sizeof(options));
  options.frame_rate = 60;
  options.capture_cursor = 1;
  options.prefer_dxgi = 1;
  return options;
}

ScreenListEntry listEntry(const HalvoScreenInfo& screen) {
  ScreenListEntry entry;
  entry.id = screen.screen_id;
  entry.width = screen.width;
  entry.height = screen.height;
  entry.primary = screen.is_primary != 0;
  entry.name.assign(screen.name, strnlen(screen.name, sizeof(screen.name)));
  return entry;
}

}  // namespace

HostSideHooks& hostSideHooks() {
  static HostSideHooks hooks = defaultHooks();
  return hooks;
}

HostSystemOps& hostSystemOps() {
  static HostSystemOps ops = defaultOps();
  return ops;
}

void resetHostSide() {
  hostSideHooks() = defaultHooks();
  hostSystemOps() = defaultOps();
}

bool authorisedHostCall() {
  const SessionState& state = sessionState();
  return state.inCall && !state.isController && state.authorised;
}

int startHostScreenCapture(uint32_t screen_id) {
  HostSideHooks& hooks = hostSideHooks();
  const uint64_t engine = sessionState().engineHandle;
  if (engine == 0) return kNoEngineResult;
  const int result = hooks.startScreenCapture(engine, static_cast<int>(screen_id), captureOptions());
  if (result == 0) {
    sessionState().capturedScreen = screen_id;
    return 0;
  }
  hooks.logAppLine("启动屏幕采集失败 (屏幕 " + std::to_string(screen_id) + "), 错误码: " + std::to_string(result));
  return result;
}

uint32_t currentCaptureScreen() {
  const SessionState& state = sessionState();
  for (const HalvoScreenInfo& screen : state.screens) {
    if (static_cast<uint32_t>(screen.screen_id) == state.capturedScreen) return state.capturedScreen;
  }
  if (state.screens.empty()) return 0;
  for (const HalvoScreenInfo& screen : state.screens) {
    if (screen.is_primary) return static_cast<uint32_t>(screen.screen_id);
  }
  return static_cast<uint32_t>(state.screens.front().screen_id);
}

void refreshScreenList() {
  SessionState& state = sessionState();
  state.screens.clear();
  if (state.engineHandle == 0) return;
  state.screens = hostSideHooks().availableScreens(state.engineHandle);
}

int applyEncoderSettings(const EncoderSettings& settings) {
  const uint64_t engine = sessionState().engineHandle;
  if (engine == 0) return kNoEngineResult;
  HalvoVideoEncoderConfiguration config;
  memset(&config, 0, sizeof(config));
  config.width = settings.width;
  config.height = settings.height;
  config.frame_rate = settings.fps;
  config.min_bitrate_kbps = 0;
  config.max_bitrate_kbps = settings.kbps;
  const int result = hostSideHooks().setEncoderConfiguration(engine, config);
  if (result == 0) sessionState().encoder = settings;
  return result;
}

std::string hostScreenListMessage() {
  const SessionState& state = sessionState();
  std::vector<ScreenListEntry> entries;
  entries.reserve(state.screens.size());
  for (const HalvoScreenInfo& screen : state.screens) entries.push_back(listEntry(screen));
  return formatScreenListMessage(entries, state.capturedScreen);
}

void hostOnceASecond() {
  const SessionState& state = sessionState();
  if (!authorisedHostCall() || !state.transportUp) return;
  sendLayoutList(false);
  if (!state.lastLockCap || *state.lastLockCap != hostLockCapable()) sendLockCapability();
}

void hostSessionCleanup(const std::string& reason) {
  SessionState& state = sessionState();
  HostSystemOps& ops = hostSystemOps();
  // The exit reaches here with the grant still standing; an unlock typing its password after the
  // auto-lock below would leave the machine open.
  revokeHostInput();
  ops.restoreLidAction();
  if (state.displaySwitchPending) {
    hostSideHooks().killTimer(kDisplaysSettledTimer);
    state.displaySwitchPending = false;
  }
  endPrivacy(reason);
  if (state.headlessVirtualDisplay) {
    ops.unplugLeftoverVirtualDisplay();
    state.headlessVirtualDisplay = false;
  }
  autoLockAfterSession(reason);
}

}  // namespace tvl
