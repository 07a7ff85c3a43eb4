// A host side whose library, timers and host system are fakes, on the program's own session
// record (an authorised host call with the transport up) and input gate: replies and log lines are
// recorded, timers run on a manual millisecond clock, and worker results arrive on a queue the
// test drains.
#ifndef TESTS_APP_CORE_HOST_SIDE_FIXTURE_H_
#define TESTS_APP_CORE_HOST_SIDE_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/host_side.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"

namespace tvl_test {

inline HalvoScreenInfo screenInfo(int id, const char* name, int x, int y, int w, int h, bool primary) {
  HalvoScreenInfo screen;
  memset(&screen, 0, sizeof(screen));
  screen.screen_id = id;
  strncpy(screen.name, name, sizeof(screen.name) - 1);
  screen.x = x;
  screen.y = y;
  screen.width = w;
  screen.height = h;
  screen.is_primary = primary ? 1 : 0;
  return screen;
}

// Whether another thread finds the input lock taken.
inline bool inputLockHeldElsewhere() {
  bool taken = false;
  std::thread([&taken] {
    taken = tvl::inputLock().try_lock();
    if (taken) tvl::inputLock().unlock();
  }).join();
  return !taken;
}

struct FakeWorld {
  struct Timer {
    uint64_t deadline = 0;
    uint32_t period = 0;
  };

  uint64_t now = 1000000;
  bool auto_lock_setting = false;
  bool running_as_system = true;
  std::vector<std::string> sent, logs, app_lines;
  std::map<int, Timer> timers;
  std::deque<std::function<void()>> posted;

  std::vector<HalvoScreenInfo> engine_screens;
  std::map<int, int> capture_results;
  std::vector<int> captures;
  HalvoScreenCaptureOptions last_options{};
  int capture_stops = 0;
  int encoder_result = 0;
  std::vector<HalvoVideoEncoderConfiguration> encoder_configs;

  std::vector<std::pair<uint16_t, bool>> keys;
  bool caps_on = false;
  std::vector<std::u16string> typed_texts;
  tvl::Json layouts;
  std::vector<std::string> layout_switches;
  std::vector<platform::MonitorArea> monitors;
  std::vector<platform::ScreenRect> moved_to;
  std::string move_word = "ok";

  bool unlock_secret = true;
  bool can_type_on_lock_screen = true;
  bool session_locked = false;
  bool lock_works = true;
  int lock_requests = 0;
  std::function<bool(uint16_t, bool)> unlock_key;
  std::function<bool(uint16_t, size_t, const std::function<bool()>&)> unlock_erase;
  std::function<void(bool, const std::string&)> unlock_outcome;
  bool unlock_worker_running = false;  // what waitUnlocksFinished finds
  std::vector<uint32_t> unlock_waits;  // the bounds it was given

  std::string switch_status = "ok";
  std::vector<std::pair<int, int>> privacy_switches;
  bool restore_works = true;
  int restores = 0;
  bool marker_exists = false;
  bool blocker_works = true;
  uint32_t blocked_events = 0;
  std::optional<platform::ScreenRect> vdd_rect;
  int vdd_state = 1;
  bool vdd_enable_works = true;
  std::vector<bool> vdd_enables;
  bool real_display_active = true;
  int vdd_unplugs = 0;
  bool plugged_if_headless = false;
  int lid_sleep_disabled = 0;
  int lid_action_restored = 0;
};

class HostSideTest : public ::testing::Test, protected FakeWorld {
 protected:
  void SetUp() override {
    tvl::resetHostSide();
    tvl::installHostCommandHandlers();
    tvl::SessionState& session = tvl::sessionState();
    session = tvl::SessionState();
    session.engineHandle = 7;
    session.inCall = true;
    session.isController = false;
    session.authorised = true;
    session.transportUp = true;
    session.peerNumber = 42;
    session.peerId = "42";
    tvl::HostSideHooks& hooks = tvl::hostSideHooks();
    hooks.send = [this](std::string_view text) {
      sent.emplace_back(text);
      return true;
    };
    hooks.post = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(post_mutex);
      posted.push_back(std::move(task));
      post_cv.notify_all();
    };
    hooks.startTimer = [this](int id, uint32_t ms) { timers[id] = {now + ms, ms}; };
    hooks.killTimer = [this](int id) { timers.erase(id); };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    hooks.logAppLine = [this](const std::string& line) { app_lines.push_back(line); };
    hooks.autoLockOnEnd = [this] { return auto_lock_setting; };
    hooks.runningAsSystem = [this] { return running_as_system; };
    hooks.startScreenCapture = [this](uint64_t, int id, const HalvoScreenCaptureOptions& options) {
      captures.push_back(id);
      last_options = options;
      auto found = capture_results.find(id);
      return found == capture_results.end() ? 0 : found->second;
    };
    hooks.stopScreenCapture = [this](uint64_t) {
      ++capture_stops;
      return 0;
    };
    hooks.availableScreens = [this](uint64_t) { return engine_screens; };
    hooks.setEncoderConfiguration = [this](uint64_t, const HalvoVideoEncoderConfiguration& config) {
      encoder_configs.push_back(config);
      return encoder_result;
    };

    tvl::HostSystemOps& ops = tvl::hostSystemOps();
    ops.keyEvent = [this](uint16_t vk, bool down) {
      std::lock_guard<std::mutex> lock(key_mutex);
      keys.emplace_back(vk, down);
      if (vk == 20 && down) caps_on = !caps_on;
    };
    // A text counts as typed when its gate lets its first character through.
    ops.typeText = [this](std::u16string_view text, const tvl::InputInjector::TypingGate& gate) {
      if (!gate().owns_lock()) return false;
      typed(text);
      return true;
    };
    ops.capsLockOn = [this] {
      std::lock_guard<std::mutex> lock(key_mutex);
      return caps_on;
    };
    ops.listLayouts = [this] { return layouts; };
    ops.switchLayout = [this](const std::string& id) {
      layout_switches.push_back(id);
      return id == "00000409";
    };
    ops.switchToNextLayout = [this] { layout_switches.push_back("next"); };
    ops.monitors = [this] { return monitors; };
    ops.moveForegroundWindow = [this](const platform::ScreenRect& monitor, const platform::ScreenRect&) {
      moved_to.push_back(monitor);
      return move_word;
    };
    ops.hasUnlockSecret = [this] { return unlock_secret; };
    ops.canTypeOnLockScreen = [this] { return can_type_on_lock_screen; };
    ops.sessionLocked = [this] { return session_locked; };
    ops.lockWorkstation = [this] {
      ++lock_requests;
      return lock_works;
    };
    ops.startRemoteUnlock = [this](std::function<bool(uint16_t, bool)> key,
                                   std::function<bool(uint16_t, size_t, const std::function<bool()>&)> erase,
                                   std::function<void(bool, const std::string&)> outcome) {
      unlock_key = std::move(key);
      unlock_erase = std::move(erase);
      unlock_outcome = std::move(outcome);
    };
    ops.waitUnlocksFinished = [this](uint32_t timeout_ms) {
      unlock_waits.push_back(timeout_ms);
      return !unlock_worker_running;
    };
    ops.switchToVirtualDisplayOnly = [this](int w, int h) {
      privacy_switches.emplace_back(w, h);
      return switch_status;
    };
    ops.restoreDisplayLayout = [this] {
      ++restores;
      return restore_works;
    };
    ops.restoreMarkerExists = [this] { return marker_exists; };
    ops.startInputBlocker = [this] { return blocker_works; };
    ops.stopInputBlocker = [this] { return blocked_events; };
    ops.virtualDisplayRect = [this] { return vdd_rect; };
    ops.virtualDisplayState = [this] { return vdd_state; };
    ops.setVirtualDisplayEnabled = [this](bool on) {
      vdd_enables.push_back(on);
      return vdd_enable_works;
    };
    ops.hasActiveRealDisplay = [this] { return real_display_active; };
    ops.unplugLeftoverVirtualDisplay = [this] {
      ++vdd_unplugs;
      return true;
    };
    ops.plugVirtualDisplayIfHeadless = [this] { return plugged_if_headless; };
    ops.disableLidSleepForSession = [this] { ++lid_sleep_disabled; };
    ops.restoreLidAction = [this] { ++lid_action_restored; };

    engine_screens = {screenInfo(0, "DP-1", 0, 0, 1920, 1080, true),
                      screenInfo(1, "HDMI-1", 1920, 0, 1280, 1024, false)};
    layouts = tvl::Json::parse(R"([{"id":"00000409","name":"英语（美国）","cur":true}])");
  }

  void TearDown() override {
    ASSERT_TRUE(tvl::waitTypingIdle(30000));
    tvl::resetHostSide();
    tvl::sessionState() = tvl::SessionState();
    tvl::setAuthorisedControllerPeer(-1);
    tvl::hostCommandHandlers() = tvl::HostCommandHandlers{};
  }

  // The router's host dispatch, as an authorised message arrives.
  void receive(std::string_view text) { tvl::host_command_dispatcher(text); }

  // Moves the clock on, firing due timers in deadline order (a repeating timer is re-armed by
  // the code under test only when it restarts it; here the restore retry re-arms itself).
  void advance(uint64_t ms) {
    const uint64_t end = now + ms;
    for (;;) {
      int due = 0;
      uint64_t at = end + 1;
      for (const auto& [id, timer] : timers) {
        if (timer.deadline <= end && timer.deadline < at) {
          due = id;
          at = timer.deadline;
        }
      }
      if (due == 0) break;
      now = at;
      if (due == tvl::kRestoreRetryTimer) timers[due].deadline = now + timers[due].period;
      tvl::hostOnTimer(due);
    }
    now = end;
  }

  // Waits (bounded) for `count` worker results and runs them as the UI thread would.
  bool runPosted(size_t count) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock<std::mutex> lock(post_mutex);
      if (!post_cv.wait_for(lock, std::chrono::seconds(30), [&] { return posted.size() >= count; })) {
        return false;
      }
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
    return true;
  }

  void grant(int peer) { tvl::setAuthorisedControllerPeer(peer); }

  std::vector<std::u16string> typedTexts() {
    std::lock_guard<std::mutex> lock(key_mutex);
    return typed_texts;
  }

  // Typing: records each text; a test may hold the worker inside typeText.
  virtual void typed(std::u16string_view text) {
    std::lock_guard<std::mutex> lock(key_mutex);
    typed_texts.emplace_back(text);
  }

  bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The case's fakes back at their defaults, with fresh hooks.
  void restart() {
    TearDown();
    static_cast<FakeWorld&>(*this) = FakeWorld{};
    SetUp();
  }

  std::mutex post_mutex;  // guards posted
  std::condition_variable post_cv;
  std::mutex key_mutex;  // guards keys, caps_on, typed_texts
};

}  // namespace tvl_test

#endif  // TESTS_APP_CORE_HOST_SIDE_FIXTURE_H_
