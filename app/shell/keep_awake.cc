#include "app/shell/keep_awake.h"

#include "app/core/app_log.h"
#include "app/ui/window/ui_loop.h"

namespace tvl {

KeepAwake::KeepAwake(UiLoop& loop, uint64_t timer_owner, KeepAwakeSystem system)
    : loop_(loop), owner_(timer_owner), system_(std::move(system)) {}

KeepAwake::~KeepAwake() { loop_.killTimer(owner_, kKeepAwakeTimerId); }

void KeepAwake::start(bool enabled) {
  if (running_) return;
  if (!enabled) {
    appLog("keep-awake disabled by remote_client.json");
    return;
  }
  const bool held = system_.acquire && system_.acquire();
  appLog(std::string("keep-awake on: display-required ") + (held ? "ok" : "FAILED"));
  running_ = true;
  nudge();
  loop_.setTimer(owner_, kKeepAwakeTimerId, kKeepAwakePeriodMs, [this] { nudge(); });
}

void KeepAwake::nudge() {
  if (system_.idleMs) {
    const std::optional<uint64_t> idle = system_.idleMs();
    if (idle && *idle < kKeepAwakeIdleMs) return;
  }
  if (system_.zeroMove) system_.zeroMove();
}

void KeepAwake::stop() {
  if (!running_) return;
  running_ = false;
  loop_.killTimer(owner_, kKeepAwakeTimerId);
  if (system_.zeroMove) system_.zeroMove();
  if (system_.release) system_.release();
  appLog("keep-awake off");
}

}  // namespace tvl
