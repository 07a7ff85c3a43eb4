// The host's handlers of the controller's commands: keys, typing, layouts, window moves, encoder
// settings and screen choice.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "app/core/host_side.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

namespace {

constexpr uint16_t kCapsLockKey = 20;

// Texts waiting for the typing worker, each with the session it was sent in.
struct TypingQueue {
  struct Entry {
    std::u16string text;
    uint64_t grant = 0;        // the input grant it arrived under
    uint64_t revocations = 0;  // revokes begun when it arrived
  };
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Entry> texts;
  bool running = false;
};

TypingQueue& typingQueue() {
  static TypingQueue* queue = new TypingQueue;  // the detached worker may outlive statics
  return *queue;
}

void wipe(std::u16string& text) {
  volatile char16_t* units = text.data();
  for (size_t i = 0; i < text.size(); ++i) units[i] = 0;
  text.clear();
}

// The gate of one text: each character is typed under the input lock, and only while the grant
// the text arrived under lasts and no revoke has begun since, so a revoke stops the text before its
// next character even while it still waits for the lock.
InputInjector::TypingGate typingGate(uint64_t grant, uint64_t revocations) {
  return [grant, revocations] {
    if (inputRevocationsBegun() != revocations) return std::unique_lock<std::mutex>();
    std::unique_lock<std::mutex> lock(inputLock());
    if (inputGrantLocked() != grant || inputRevocationsBegun() != revocations) lock.unlock();
    return lock;
  };
}

void typingWorker(std::function<bool(std::u16string_view, const InputInjector::TypingGate&)> type) {
  TypingQueue& queue = typingQueue();
  for (;;) {
    TypingQueue::Entry entry;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (queue.texts.empty()) {
        queue.running = false;
        queue.idle.notify_all();
        return;
      }
      entry = std::move(queue.texts.front());
      queue.texts.pop_front();
    }
    type(entry.text, typingGate(entry.grant, entry.revocations));
    wipe(entry.text);
  }
}

bool sessionStillCurrent(uint32_t seq) {
  return seq == sessionState().sessionSeq && authorisedHostCall();
}

void reply(const std::string& text) {
  hostSideHooks().send(text);
}

std::string onOff(bool on) {
  return on ? "on" : "off";
}

}  // namespace

std::string capsCheckLogLine(bool wanted, bool before, bool ui_view, bool after) {
  std::string line = "[input] kbd:caps=" + std::string(wanted ? "1" : "0") + ": host was " + onOff(before);
  if (ui_view != before) line += " (UI thread's stale copy said " + onOff(ui_view) + ")";
  line += wanted == before ? ", unchanged" : ", toggled";
  line += ", now " + onOff(after);
  if (after != wanted) line += " -- MISMATCH";
  return line;
}

bool injectKeyUnderGrant(std::optional<uint64_t> grant, uint16_t vk, bool down) {
  std::lock_guard<std::mutex> lock(inputLock());
  if (!grant || inputGrantLocked() != grant) return false;
  hostSystemOps().keyEvent(vk, down);
  return true;
}

bool tapKeyUnderGrant(uint16_t vk) {
  std::lock_guard<std::mutex> lock(inputLock());
  if (!inputGrantLocked()) return false;
  hostSystemOps().keyEvent(vk, true);
  hostSystemOps().keyEvent(vk, false);
  return true;
}

void handleCapsCommand(std::string_view flag) {
  HostSystemOps& ops = hostSystemOps();
  const bool wanted = isFlagOn(flag);
  const bool before = ops.capsLockOn();
  // X keeps no per-thread key state: the UI thread's view is the same toggle read once more.
  const bool ui_view = ops.capsLockOn();
  // The tap is the controller's input like any key: while no controller holds the input grant
  // (a revoke that left the call authorised) it is not injected, and there is nothing to check.
  if (wanted != before && !tapKeyUnderGrant(kCapsLockKey)) {
    hostSideHooks().log("[input] kbd:caps dropped: no controller holds the input grant");
    return;
  }
  auto caps_on = ops.capsLockOn;
  auto post = hostSideHooks().post;
  std::thread([wanted, before, ui_view, caps_on, post] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const bool after = caps_on();
    post([wanted, before, ui_view, after] {
      hostSideHooks().log(capsCheckLogLine(wanted, before, ui_view, after));
    });
  }).detach();
}

void sendLayoutList(bool force) {
  SessionState& state = sessionState();
  const std::string text = hostSystemOps().listLayouts().dump();
  if (!force && state.lastLayoutList && *state.lastLayoutList == text) return;
  state.lastLayoutList = text;
  reply("ime:list=" + text);
}

void moveWindowToScreen(std::string_view argument) {
  HostSideHooks& hooks = hostSideHooks();
  const SessionState& state = sessionState();
  int64_t number = 0;
  const bool parsed = parseWholeNumber(argument, &number);
  refreshScreenList();
  const HalvoScreenInfo* target = nullptr;
  if (parsed) {
    for (const HalvoScreenInfo& screen : state.screens) {
      if (screen.screen_id == number) target = &screen;
    }
  }
  if (!target) {
    reply("win:err=badscreen");
    return;
  }
  const int cx = target->x + target->width / 2;
  const int cy = target->y + target->height / 2;
  std::optional<platform::MonitorArea> area;
  for (const platform::MonitorArea& monitor : hostSystemOps().monitors()) {
    if (cx >= monitor.monitor.left && cx < monitor.monitor.right && cy >= monitor.monitor.top &&
        cy < monitor.monitor.bottom) {
      area = monitor;
      break;
    }
  }
  if (!area) {
    reply("win:err=badscreen");
    return;
  }
  const uint32_t seq = state.sessionSeq;
  const int id = target->screen_id;
  auto move = hostSystemOps().moveForegroundWindow;
  auto post = hooks.post;
  std::thread([seq, id, area = *area, move, post] {
    const std::string word = move(area.monitor, area.work);
    post([seq, id, word] {
      hostSideHooks().log("move front window to screen " + std::to_string(id) + ": " + word);
      if (!sessionStillCurrent(seq)) return;
      reply(word == "ok" ? "win:moved=" + std::to_string(id) : "win:err=" + word);
    });
  }).detach();
}

void queueTypedText(std::string_view utf8) {
  std::u16string text = utf8ToWide(std::string(utf8));
  if (text.empty()) return;
  hostSideHooks().log("[input] typing " + std::to_string(text.size()) + " UTF-16 chars");
  HostSideHooks& hooks = hostSideHooks();
  std::optional<uint64_t> grant;
  uint64_t revocations = 0;
  {
    std::lock_guard<std::mutex> lock(inputLock());
    grant = inputGrantLocked();
    revocations = inputRevocationsBegun();
  }
  if (!grant) {
    hooks.log("[input] typing dropped: no controller holds the input grant");
    wipe(text);
    return;
  }
  TypingQueue& queue = typingQueue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.texts.push_back({std::move(text), *grant, revocations});
  if (queue.running) return;
  queue.running = true;
  std::thread(typingWorker, hostSystemOps().typeText).detach();
}

bool waitTypingIdle(uint32_t timeout_ms) {
  TypingQueue& queue = typingQueue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  return queue.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !queue.running; });
}

void handleEncoderCommand(std::string_view argument) {
  EncoderSettings settings;
  if (!parseEncoderSettings(argument, &settings) || !isValidEncoderRequest(settings)) {
    reply("cfg:err=1");
    return;
  }
  const int result = applyEncoderSettings(settings);
  if (result != 0) {
    reply("cfg:err=" + std::to_string(result));
    return;
  }
  const EncoderSettings& encoder = sessionState().encoder;
  reply("cfg:cur=" + formatEncoderSettings(encoder));
  const std::string label = encoder.width == 0 && encoder.height == 0
                                ? std::string("原始分辨率")
                                : std::to_string(encoder.width) + "x" + std::to_string(encoder.height);
  hostSideHooks().logAppLine("编码档已改为 " + label + "@" + std::to_string(encoder.fps) + "fps / " +
                             std::to_string(encoder.kbps) + "kbps");
}

void handleScreenSelect(std::string_view argument) {
  const SessionState& state = sessionState();
  const uint32_t id = static_cast<uint32_t>(parseLeadingNumber(argument));
  if (id == state.capturedScreen) {
    reply("scr:cur=" + std::to_string(id));
    return;
  }
  const uint32_t previous = state.capturedScreen;
  const int result = startHostScreenCapture(id);
  if (result != 0) {
    startHostScreenCapture(previous);
    reply("scr:err=" + std::to_string(result));
    reply("scr:cur=" + std::to_string(state.capturedScreen));
    return;
  }
  reply("scr:cur=" + std::to_string(id));
  hostSideHooks().logAppLine("已切换到屏幕 " + std::to_string(id));
}

void installHostCommandHandlers() {
  HostCommandHandlers& handlers = hostCommandHandlers();
  handlers.kbdCaps = [](std::string_view, std::string_view flag) { handleCapsCommand(flag); };
  handlers.imeGet = [](std::string_view, std::string_view) { sendLayoutList(true); };
  handlers.imeNext = [](std::string_view, std::string_view) {
    hostSystemOps().switchToNextLayout();
    sessionState().lastLayoutList.reset();
  };
  handlers.imeSet = [](std::string_view, std::string_view id) {
    hostSystemOps().switchLayout(std::string(id));
    sessionState().lastLayoutList.reset();
  };
  handlers.lockGet = [](std::string_view, std::string_view) { sendLockCapability(); };
  handlers.winMove = [](std::string_view, std::string_view argument) { moveWindowToScreen(argument); };
  handlers.scrMulti = [](std::string_view, std::string_view) { reply("win:cap=1"); };
  handlers.lockScreen = [](std::string_view text, std::string_view) { handleLockCommand(text); };
  handlers.lockUnlock = [](std::string_view text, std::string_view) { handleLockCommand(text); };
  handlers.cfgFit = [](std::string_view text, std::string_view) {
    reply(text == "cfg:fit=off" ? "cfg:fit=off" : "cfg:err=被控端暂不支持跟随本机分辨率");
  };
  handlers.kbdText = [](std::string_view, std::string_view text) { queueTypedText(text); };
  handlers.prvSet = [](std::string_view, std::string_view flag) { setPrivacy(isFlagOn(flag)); };
  handlers.prvGet = [](std::string_view, std::string_view) { reply(privacyStateMessage()); };
  handlers.cfgEnc = [](std::string_view, std::string_view argument) { handleEncoderCommand(argument); };
  handlers.cfgGet = [](std::string_view, std::string_view) {
    reply("cfg:cur=" + formatEncoderSettings(sessionState().encoder));
  };
  handlers.scrList = [](std::string_view, std::string_view) { reply(hostScreenListMessage()); };
  handlers.scrSet = [](std::string_view, std::string_view argument) { handleScreenSelect(argument); };
}

}  // namespace tvl
