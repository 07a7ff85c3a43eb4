// The host's screen lock commands, the remote unlock's outcome, the lock at the end of a session
// and the laptop lid.
#include <errno.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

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

// How long the exit waits for an unlock: once the session's input grant has ended a worker
// stops at its next key, or, with Enter already down, after its 16 lock checks of 500 ms.
constexpr uint32_t kUnlockWaitAtExitMs = 10000;

std::string autoLockHead(const std::string& reason) {
  return "auto lock after remote session (" + reason + "): ";
}

void lockAfterSession(const std::string& reason) {
  HostSideHooks& hooks = hostSideHooks();
  errno = 0;
  if (hostSystemOps().lockWorkstation()) {
    hooks.log(autoLockHead(reason) + "ok");
  } else {
    hooks.log(autoLockHead(reason) + "FAILED err=" + std::to_string(errno));
  }
}

// The unlock's erase: its check and every tap under one hold of the input lock, so that no key
// of a controller lands between them, nor between the check and the first tap (a controller's
// Enter that unlocked the session there would send the taps into the focused window). Every
// injected event and grant change waits for that hold, and the check asks the session manager,
// which may never answer: it answers on a thread of its own, and one that has not answered in
// kUnlockEraseCheckMs counts as "not locked", so what was typed stays in the field rather than
// going to a window (the next unlock erases it first). Begun under the hold, its answer is no
// older than the hold.
bool eraseUnderInputLock(uint16_t vk, size_t count, const std::function<bool()>& check) {
  std::packaged_task<bool()> ask(check);
  std::future<bool> answer = ask.get_future();
  std::lock_guard<std::mutex> lock(inputLock());
  try {
    // Left running when it does not answer in time; the task owns its copy of the check.
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (answer.wait_for(std::chrono::milliseconds(kUnlockEraseCheckMs)) != std::future_status::ready) return false;
  if (!answer.get()) return false;
  HostSystemOps& ops = hostSystemOps();
  for (size_t i = 0; i < count; ++i) {
    ops.keyEvent(vk, true);
    ops.keyEvent(vk, false);
  }
  return true;
}

// The word of "lock:err=" (see onUnlockFinished): only a drop of the connection since the unlock
// began turns the worker's "cancelled" into "dropped".
std::string unlockErrorWord(const std::string& reason, const UnlockStart& start) {
  if (reason.empty()) return "failed";
  if (reason != "cancelled" && reason != "cancelled-cleared") return reason;
  if (sessionState().transportDrops == start.transportDrops) return reason;
  return reason == "cancelled" ? "dropped" : "dropped-cleared";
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
  const UnlockStart start{sessionState().sessionSeq, sessionState().transportDrops};
  std::optional<uint64_t> grant;
  {
    std::lock_guard<std::mutex> lock(inputLock());
    grant = inputGrantLocked();
  }
  auto post_outcome = hooks.postUnlockOutcome;
  SessionState& state = sessionState();
  // Counted before the worker starts: its outcome comes back through the UI thread, never sooner.
  ++state.unlocksInFlight;
  try {
    // The password is typed only while this session's input grant lasts: once the session ends,
    // and before its auto-lock, the unlock cannot type into the lock screen any more.
    ops.startRemoteUnlock([grant](uint16_t vk, bool down) { return injectKeyUnderGrant(grant, vk, down); },
                          eraseUnderInputLock,
                          [start, post_outcome](bool ok, const std::string& reason) {
                            post_outcome(ok, reason, start);
                          });
  } catch (...) {
    --state.unlocksInFlight;
    throw;
  }
}

void onUnlockFinished(bool ok, const std::string& reason, UnlockStart start) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  hooks.log("remote unlock: " + (ok ? std::string("unlocked") : reason));
  if (state.unlocksInFlight > 0) --state.unlocksInFlight;
  if (state.unlocksInFlight == 0 && state.autoLockAfterUnlock) {
    const std::string waiting = *state.autoLockAfterUnlock;
    state.autoLockAfterUnlock.reset();
    if (state.autoLockPending) {
      // A session authorised since then locks at its own end; until then the screen is its
      // controller's.
      hooks.log(autoLockHead(waiting) + "left to the session authorised since");
    } else {
      lockAfterSession(waiting);
    }
  }
  if (start.seq != state.sessionSeq || !authorisedHostCall()) return;
  reply(ok ? "lock:ok=unlock" : "lock:err=" + unlockErrorWord(reason, start));
}

void autoLockAfterSession(const std::string& reason) {
  HostSideHooks& hooks = hostSideHooks();
  SessionState& state = sessionState();
  if (!state.autoLockPending) return;
  state.autoLockPending = false;
  if (!hooks.autoLockOnEnd()) return;
  if (!hooks.runningAsSystem()) {
    hooks.log(autoLockHead(reason) +
              "SKIPPED, host is not running as SYSTEM (TovrelaHostService stopped?) and could not serve the "
              "lock screen remotely");
    return;
  }
  if (state.unlocksInFlight > 0) {
    state.autoLockAfterUnlock = reason;
    hooks.log(autoLockHead(reason) + "waits for the remote unlock in progress");
    return;
  }
  lockAfterSession(reason);
}

void finishAutoLockAtExit() {
  SessionState& state = sessionState();
  if (!state.autoLockAfterUnlock) return;
  const std::string reason = *state.autoLockAfterUnlock;
  state.autoLockAfterUnlock.reset();
  if (!hostSystemOps().waitUnlocksFinished(kUnlockWaitAtExitMs)) {
    hostSideHooks().log(autoLockHead(reason) + "the remote unlock did not finish in time");
  }
  lockAfterSession(reason);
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
