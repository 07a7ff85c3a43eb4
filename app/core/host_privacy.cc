// The host's privacy screen (virtual display alone, local input blocked) and the pause that every
// change of the display topology goes through before capture resumes.
#include <string.h>

#include "app/core/host_side.h"
#include "app/core/session_state.h"

namespace tvl {

namespace {

const char* bit(bool value) {
  return value ? "1" : "0";
}

void reply(const std::string& text) {
  hostSideHooks().send(text);
}

void stopCapture() {
  const uint64_t engine = sessionState().engineHandle;
  if (engine != 0) hostSideHooks().stopScreenCapture(engine);
}

bool sameScreen(const HalvoScreenInfo& a, const HalvoScreenInfo& b) {
  return strncmp(a.name, b.name, sizeof(a.name)) == 0 && a.width == b.width && a.height == b.height &&
         a.x == b.x && a.y == b.y;
}

const HalvoScreenInfo* findScreen(const std::vector<HalvoScreenInfo>& screens, uint32_t id) {
  for (const HalvoScreenInfo& screen : screens) {
    if (static_cast<uint32_t>(screen.screen_id) == id) return &screen;
  }
  return nullptr;
}

}  // namespace

std::string privacyStateMessage() {
  return sessionState().privacyOn ? "prv:cur=1" : "prv:cur=0";
}

void pauseCaptureForDisplaySwitch(const std::string& reason) {
  HostSideHooks& hooks = hostSideHooks();
  hooks.log("display switch (" + reason + "): capture paused until displays settle");
  sessionState().displaySwitchPending = true;
  hooks.killTimer(kDisplaysSettledTimer);
  hooks.startTimer(kDisplaysSettledTimer, kDisplaySwitchPauseMs);
}

bool endPrivacy(const std::string& reason) {
  SessionState& state = sessionState();
  HostSystemOps& ops = hostSystemOps();
  if (!state.privacyOn && !ops.restoreMarkerExists()) return true;
  const uint32_t dropped = ops.stopInputBlocker();
  const bool restored = ops.restoreDisplayLayout();
  state.privacyOn = false;
  hostSideHooks().log("privacy off (" + reason + "): layout restored=" + bit(restored) +
                      ", local input events dropped=" + std::to_string(dropped));
  if (!restored) hostSideHooks().startTimer(kRestoreRetryTimer, kRestoreRetryMs);
  return restored;
}

void setPrivacy(bool wanted) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  HostSystemOps& ops = hostSystemOps();
  if (state.displaySwitchPending) {
    reply("prv:err=busy");
    return;
  }
  if (wanted == state.privacyOn) {
    reply(privacyStateMessage());
    return;
  }
  stopCapture();
  if (!wanted) {
    if (!endPrivacy("controller")) reply("prv:err=restore-failed");
    hooks.logAppLine("隐私屏已关闭");
    pauseCaptureForDisplaySwitch("privacy off");
    return;
  }
  int width = 0;
  int height = 0;
  for (const HalvoScreenInfo& screen : state.screens) {
    if (!screen.is_primary) continue;
    width = screen.width;
    height = screen.height;
  }
  const std::string status = ops.switchToVirtualDisplayOnly(width, height);
  if (status != "ok") {
    hooks.log("privacy on failed: " + status);
    reply("prv:err=" + status);
    pauseCaptureForDisplaySwitch("privacy on");
    return;
  }
  if (ops.startInputBlocker()) {
    state.privacyOn = true;
    hooks.logAppLine("隐私屏已开启");
    pauseCaptureForDisplaySwitch("privacy on");
    return;
  }
  hooks.log("privacy on failed: low-level input hooks refused");
  ops.restoreDisplayLayout();
  reply("prv:err=input-block-failed");
  pauseCaptureForDisplaySwitch("privacy rollback");
}

void onDisplaysSettled() {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  state.displaySwitchPending = false;
  hooks.killTimer(kDisplayChangeTimer);
  if (!authorisedHostCall()) return;
  refreshScreenList();
  uint32_t chosen = 0;
  bool found = false;
  if (state.privacyOn || state.headlessVirtualDisplay) {
    if (const std::optional<platform::ScreenRect> rect = hostSystemOps().virtualDisplayRect()) {
      for (const HalvoScreenInfo& screen : state.screens) {
        if (screen.x == rect->left && screen.y == rect->top) {
          chosen = static_cast<uint32_t>(screen.screen_id);
          found = true;
          break;
        }
      }
    }
  }
  if (!found) {
    for (const HalvoScreenInfo& screen : state.screens) {
      if (screen.is_primary) {
        chosen = static_cast<uint32_t>(screen.screen_id);
        found = true;
        break;
      }
    }
  }
  if (!found && !state.screens.empty()) chosen = static_cast<uint32_t>(state.screens.front().screen_id);
  hooks.log("display switch settled: " + std::to_string(state.screens.size()) + " screen(s), capturing " +
            std::to_string(chosen) + " privacy=" + bit(state.privacyOn) +
            " headlessVdd=" + bit(state.headlessVirtualDisplay));
  startHostScreenCapture(chosen);
  reply(hostScreenListMessage());
  reply(privacyStateMessage());
}

void onDisplayLayoutChanged() {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  const uint64_t engine = state.engineHandle;
  if (engine == 0) return;
  std::vector<HalvoScreenInfo> fresh = hooks.availableScreens(engine);
  if (fresh.empty()) return;
  const uint32_t old_id = state.capturedScreen;
  const HalvoScreenInfo* before = findScreen(state.screens, old_id);
  const HalvoScreenInfo* after = findScreen(fresh, old_id);
  const bool unchanged = before && after && sameScreen(*before, *after);
  const bool gone = after == nullptr;
  const bool count_changed = fresh.size() != state.screens.size();
  state.screens = std::move(fresh);
  if (!unchanged || count_changed) {
    const uint32_t next = currentCaptureScreen();
    hooks.log("display change: captured screen " + std::to_string(old_id) + (gone ? " gone" : " changed") +
              ", restarting capture on " + std::to_string(next) + " (" + std::to_string(state.screens.size()) +
              " screen(s))");
    if (startHostScreenCapture(next) == 0) reply("scr:cur=" + std::to_string(state.capturedScreen));
  }
  reply(hostScreenListMessage());
}

void hostOnDisplayChange() {
  HostSideHooks& hooks = hostSideHooks();
  if (!authorisedHostCall()) return;
  hooks.killTimer(kDisplayChangeTimer);
  hooks.startTimer(kDisplayChangeTimer, kDisplaySwitchPauseMs);
}

bool hostOnTimer(int id) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  switch (id) {
    case kDisplayChangeTimer:
      hooks.killTimer(kDisplayChangeTimer);
      if (!authorisedHostCall() || state.displaySwitchPending) return true;
      if (state.privacyOn || !hostSystemOps().plugVirtualDisplayIfHeadless()) {
        onDisplayLayoutChanged();
      } else {
        state.headlessVirtualDisplay = true;
        stopCapture();
        pauseCaptureForDisplaySwitch("last display gone");
      }
      return true;
    case kDisplaysSettledTimer:
      hooks.killTimer(kDisplaysSettledTimer);
      onDisplaysSettled();
      return true;
    case kRestoreRetryTimer:
      if (!state.privacyOn && hostSystemOps().restoreMarkerExists() && !hostSystemOps().restoreDisplayLayout()) {
        return true;
      }
      hooks.killTimer(kRestoreRetryTimer);
      hooks.log("privacy restore retry finished");
      return true;
    default:
      return false;
  }
}

}  // namespace tvl
