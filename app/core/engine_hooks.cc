#include "app/core/engine_hooks.h"

#include "app/core/app_log.h"
#include "app/core/tick_clock.h"

namespace tvl {

namespace {
HomePort* g_home = nullptr;
std::function<uint64_t()>& clockSlot() {
  static std::function<uint64_t()>* const clock = new std::function<uint64_t()>();
  return *clock;
}
}  // namespace

EngineHooks& engineHooks() {
  static EngineHooks* const hooks = new EngineHooks();
  return *hooks;
}

HomePort* homePort() {
  return g_home;
}

void setHomePort(HomePort* home) {
  g_home = home;
}

uint64_t engineNow() {
  const std::function<uint64_t()>& clock = clockSlot();
  return clock ? clock() : tickCountMs();
}

void setEngineClock(std::function<uint64_t()> clock) {
  clockSlot() = std::move(clock);
}

void callLogAppLine(const std::string& text) {
  auto hook = engineHooks().logAppLine;
  if (hook) {
    hook(text);
  } else {
    appLog(text);
  }
}

void callSetStatusText(const std::string& text) {
  auto hook = engineHooks().setStatusText;
  if (hook) {
    hook(text);
  } else {
    callLogAppLine(text);
  }
}

}  // namespace tvl
