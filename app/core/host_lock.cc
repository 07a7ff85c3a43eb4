// The host's screen lock commands, the remote unlock's outcome, the lock at the end of a session
// and the laptop lid.
#include <errno.h>

#include "app/core/host_side.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"

namespace tvl {

namespace {

void reply(const std::string& text) {
  hostSideHooks().send(text);
}

void stopCapture() {
  const uint64_t engine = sessionState().engineHandle;
  if (engine != 0) hostSideHooks().stopScreenCapture(engine);
}

}  // namespace

bool hostLockCapable() {
  HostSystemOps& ops = hostSystemOps();
  return ops.hasUnlockSecret() && ops.canTypeOnLockScreen();
}

void sendLockCapability() {
  const bool capable = hostLockCapable();
  sessionState().lastLockCap = capable;
  reply(capable ? "lock:cap=1" : "lock:cap=0");
}

void handleLockCommand(std::string_view text) {
  HostSideHooks& hooks = hostSideHooks();
  HostSystemOps& ops = hostSystemOps();
  if (!hostLockCapable()) {
    hooks.log("controller asked " + std::string(text) +
              ", remote lock is not enabled here (or no SYSTEM host)");
    reply("lock:err=disabled");
    return;
  }
  if (text == "lock:screen") {
    hooks.log("controller asked to lock the screen");
    // A lock that fails is answered as done all the same; the log keeps the failure.
    if (!ops.sessionLocked() && !ops.lockWorkstation()) hooks.log("lock screen request failed");
    reply("lock:ok=screen");
    return;
  }
  hooks.log("controller asked to unlock the screen");
  const uint32_t seq = sessionState().sessionSeq;
  std::optional<uint64_t> grant;
  {
    std::lock_guard<std::mutex> lock(inputLock());
    grant = inputGrantLocked();
  }
  auto post_outcome = hooks.postUnlockOutcome;
  // The password is typed only while this session's input grant lasts: once the session ends,
  // and before its auto-lock, the unlock cannot type into the lock screen any more.
  ops.startRemoteUnlock([grant](uint16_t vk, bool down) { return injectKeyUnderGrant(grant, vk, down); },
                        [seq, post_outcome](bool ok, const std::string& reason) { post_outcome(ok, reason, seq); });
}

void onUnlockFinished(bool ok, const std::string& reason, uint32_t seq) {
  HostSideHooks& hooks = hostSideHooks();
  hooks.log("remote unlock: " + (ok ? std::string("unlocked") : reason));
  if (seq != sessionState().sessionSeq || !authorisedHostCall()) return;
  reply(ok ? "lock:ok=unlock" : "lock:err=" + (reason.empty() ? std::string("failed") : reason));
}

void autoLockAfterSession(const std::string& reason) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  if (!state.autoLockPending) return;
  state.autoLockPending = false;
  if (!hooks.autoLockOnEnd()) return;
  const std::string head = "auto lock after remote session (" + reason + "): ";
  if (!hooks.runningAsSystem()) {
    hooks.log(head +
              "SKIPPED, host is not running as SYSTEM (TovrelaHostService stopped?) and could not serve the "
              "lock screen remotely");
    return;
  }
  errno = 0;
  if (hostSystemOps().lockWorkstation()) {
    hooks.log(head + "ok");
  } else {
    hooks.log(head + "FAILED err=" + std::to_string(errno));
  }
}

bool plugVirtualDisplayForClosedLid() {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  HostSystemOps& ops = hostSystemOps();
  if (!state.lidClosed || state.privacyOn || state.headlessVirtualDisplay) return false;
  switch (ops.virtualDisplayState()) {
    case 1:
      if (ops.setVirtualDisplayEnabled(true)) {
        hooks.log("[lid] lid closed, internal panel is dark: virtual display plugged in");
        state.headlessVirtualDisplay = true;
        return true;
      }
      hooks.log("[lid] lid closed, plugging in the virtual display failed");
      return false;
    case 2:
      hooks.log("[lid] virtual display already enabled, waiting for Windows to show it");
      return false;
    default:
      hooks.log("[lid] virtual display driver not installed");
      return false;
  }
}

void onLidSwitch(bool closed) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  const bool previous = state.lidClosed;
  state.lidClosed = closed;
  const bool repeat = closed == previous;
  hooks.log(std::string(closed ? "[lid] lid closed" : "[lid] lid opened") + (repeat ? " (repeat)" : ""));
  if ((repeat && !closed) || !authorisedHostCall() || state.displaySwitchPending) return;
  if (closed) {
    stopCapture();
    plugVirtualDisplayForClosedLid();
    pauseCaptureForDisplaySwitch("lid closed");
    return;
  }
  HostSystemOps& ops = hostSystemOps();
  if (!state.headlessVirtualDisplay || state.privacyOn || !ops.hasActiveRealDisplay()) return;
  stopCapture();
  ops.unplugLeftoverVirtualDisplay();
  state.headlessVirtualDisplay = false;
  hooks.log("[lid] lid opened, internal panel back: virtual display unplugged");
  pauseCaptureForDisplaySwitch("lid opened");
}

}  // namespace tvl
