/*
 * Replaces the surroundings of the engine code with recorders and puts process-wide state back to
 * its defaults around every test. SetUp installs the clock, poster, hooks and input backend; a
 * test then calls engine functions directly, and posted events wait in posted_ until pumpUntil
 * hands them to handleEngineEvent on the test's thread. Many window and host system calls end as
 * text lines in hooks_, which tests compare literally. The installed functions point into the
 * fixture, so TearDown has to take them out before the fixture is destroyed.
 */
#include "tests/app/core/engine_flow_fixture.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/callback_bindings.h"
#include "app/core/call_events.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/host_side.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/core/update_schedule.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "app/transfer/transfer_manager.h"
#include "tovrela.h"

namespace tvl_test {

using namespace tvl;

bool RecordingHome::has(const std::string& call) const {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The predicate runs with the mutex held, so it may read the log directly but must not lock the
// mutex itself. It is checked before the first wait, so a record that came earlier counts.
bool InputLog::waitFor(const std::function<bool()>& done, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool RecordingInputBackend::send(const InputRecord& record, int*) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->sent.push_back(record);
  log_->changed.notify_all();
  return true;
}

bool RecordingInputBackend::setClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_->mutex);
  log_->clipboard.push_back(text);
  return true;
}

// The folders and the user context come first because writeSetting below stores into them; the
// transfer manager comes last, once its hooks and settings are in place.
void EngineFlowTest::SetUp() {
  TempKnownFolders::SetUp();
  platform::setUserContext(&settingsContext_);
  // Kept for TearDown because a test may replace single router hooks, such as the clock, with
  // functions that capture the fixture.
  savedRouterHooks_ = textRouterHooks();
  sessionState() = SessionState();
  engineHooks() = EngineHooks();
  pairingSession().reset();
  updateScheduleState() = UpdateScheduleState();
  setHostMode(false);
  setHomePort(&homePage_);
  setEngineClock([this] { return now_; });
  setFrameClock([this] { return now_; });
  // The service answer is cached against the clock, and each test starts at the same 1000000, so
  // an answer left from an earlier test could still look fresh.
  forgetHostServiceAnswer();
  resetCallbackBindings();
  setAuthorisedControllerPeer(-1);
  thumbnailWanted().store(false);
  nextThumbnailAt().store(0);
  // The result is dropped; the call only clears away a picture left by an earlier test.
  takeThumbnail();
  InputInjector::setBackend(std::make_unique<RecordingInputBackend>(&input_));
  // Posting can happen on a library thread, so the queue has its own mutex and the event is
  // handled later, when the test pumps.
  setEngineEventPoster([this](int kind, std::shared_ptr<EngineEvent> event) {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back({kind, std::move(event)});
    posted_changed_.notify_all();
  });
  bindRecordingHooks();
  bindRecordingHostSide();
  writeSetting("AllowAccess", true);
  remakeTransferManager();
}

// The engine goes first, while the poster, hooks and clocks that it may still call are in place.
// The transfer manager is shut down before it is destroyed, and the folders go last, after
// everything that may use them.
void EngineFlowTest::TearDown() {
  destroyEngine();
  if (TransferManager* transfer = transferManager()) transfer->shutdown();
  destroyTransferManager();
  resetCallbackBindings();
  resetHostSide();
  hostCommandHandlers() = HostCommandHandlers{};
  setAuthorisedControllerPeer(-1);
  setEngineEventPoster(nullptr);
  setCapsLockNotice(nullptr);
  setUpdateChecker(nullptr);
  InputInjector::setBackend(nullptr);
  setHomePort(nullptr);
  setEngineClock(nullptr);
  setFrameClock(nullptr);
  engineHooks() = EngineHooks();
  pairingSession().reset();
  pairingSession().setCallbacks({});
  sessionState() = SessionState();
  setHostMode(false);
  textRouterHooks() = savedRouterHooks_;
  platform::setUserContext(nullptr);
  TempKnownFolders::TearDown();
}

void EngineFlowTest::bindRecordingHooks() {
  EngineHooks& h = engineHooks();
  auto note = [this](const std::string& call) { hooks_.push_back(call); };
  h.logAppLine = [this](const std::string& text) { lines_.push_back(text); };
  h.setStatusText = [this](const std::string& text) { lines_.push_back(text); };
  h.showMainWindow = [note] { note("showMainWindow"); };
  h.hideMainWindow = [note] { note("hideMainWindow"); };
  h.isMainWindowVisible = [this] { return mainWindowVisible_; };
  h.enableMainWindow = [note] { note("enableMainWindow"); };
  h.messageBox = [note](const std::string& title, const std::string& text, MessageBoxIcon icon) {
    note("messageBox:" + title + ":" + text + ":" + std::to_string(static_cast<int>(icon)));
  };
  h.trayBalloon = [note](const std::string& title, const std::string&) { note("trayBalloon:" + title); };
  h.showForcedUpdateDialog = [note] { note("showForcedUpdateDialog"); };
  h.installUpdateWithUi = [note] { note("installUpdateWithUi"); };
  h.createSessionWindow = [note](const std::string& name) {
    note("createSessionWindow:" + name);
    return true;
  };
  h.destroySessionWindow = [note] { note("destroySessionWindow"); };
  h.sessionWindowExists = [] { return true; };
  h.presentSessionWindow = [note] { note("presentSessionWindow"); };
  h.fitVideoSurface = [note] { note("fitVideoSurface"); };
  h.refreshSessionOverlay = [note] { note("refreshSessionOverlay"); };
  h.setGrabAllowed = [note](bool allowed) { note(std::string("setGrabAllowed:") + (allowed ? "1" : "0")); };
  h.startKeyGrab = [note] { note("startKeyGrab"); };
  h.endControllerInput = [note](const char* reason) { note(std::string("endControllerInput:") + reason); };
  h.releaseStuckKeys = [note](const char* reason) { note(std::string("releaseStuckKeys:") + reason); };
  h.endSessionInput = [note] { note("endSessionInput"); };
  h.syncCapsLock = [note] { note("syncCapsLock"); };
  h.queryPrivacyState = [note] { note("queryPrivacyState"); };
  h.clearControllerPrivacy = [note] { note("clearControllerPrivacy"); };
  h.beginControllerSession = [note] { note("beginControllerSession"); };
  // A 256-pixel-wide picture for host-device gives saveDeviceCardPicture:host-device:256; the
  // pixels are not kept.
  h.saveDeviceCardPicture = [note](const Thumbnail& thumbnail, const std::string& device) {
    note("saveDeviceCardPicture:" + device + ":" + std::to_string(thumbnail.width));
  };
  h.queryHostServiceRunning = [this] { return hostServiceRunning_; };
}

void EngineFlowTest::bindRecordingHostSide() {
  resetHostSide();
  // Copied after the reset and before the recorders are put in, so that a test can put one real
  // library call back, as the encoder and screen list tests do.
  libraryHooks_ = hostSideHooks();
  installHostCommandHandlers();
  auto note = [this](const std::string& call) { hooks_.push_back(call); };
  HostSideHooks& h = hostSideHooks();
  h.send = [this](std::string_view text) {
    sent_.emplace_back(text);
    return true;
  };
  // Runs the task at once on the caller's thread, so a command's effects can be checked as soon as
  // the dispatcher returns.
  h.post = [](std::function<void()> task) { task(); };
  h.startTimer = [note](int id, uint32_t) { note("startTimer:" + std::to_string(id)); };
  h.killTimer = [note](int id) { note("killTimer:" + std::to_string(id)); };
  h.log = [this](const std::string& line) { hostLogs_.push_back(line); };
  h.logAppLine = [this](const std::string& line) { lines_.push_back(line); };
  h.runningAsSystem = [this] { return runningAsSystem_; };
  h.startScreenCapture = [this, note](uint64_t, int id, const HalvoScreenCaptureOptions&) {
    note("startScreenCapture:" + std::to_string(id));
    return captureWorks_ ? 0 : 5;
  };
  h.stopScreenCapture = [note](uint64_t) {
    note("stopScreenCapture");
    return 0;
  };
  h.availableScreens = [this](uint64_t) { return screens_; };
  // For example, setEncoder:1280x720@25/3000 stands for 1280 by 720 at 25 frames a second and 3000
  // kbps.
  h.setEncoderConfiguration = [note](uint64_t, const HalvoVideoEncoderConfiguration& config) {
    note("setEncoder:" + std::to_string(config.width) + "x" + std::to_string(config.height) + "@" +
         std::to_string(config.frame_rate) + "/" + std::to_string(config.max_bitrate_kbps));
    return 0;
  };

  HostSystemOps& ops = hostSystemOps();
  ops.keyEvent = [note](uint16_t vk, bool down) { note("key:" + std::to_string(vk) + (down ? ":down" : ":up")); };
  ops.typeText = [](std::u16string_view, const tvl::InputInjector::TypingGate&) { return true; };
  ops.capsLockOn = [] { return false; };
  ops.listLayouts = [] { return Json::parse(R"([{"id":"00000409","name":"英语（美国）","cur":true}])"); };
  ops.switchLayout = [](const std::string&) { return true; };
  ops.switchToNextLayout = [] {};
  ops.monitors = [] { return std::vector<platform::MonitorArea>{}; };
  ops.moveForegroundWindow = [](const platform::ScreenRect&, const platform::ScreenRect&) { return std::string("ok"); };
  ops.hasUnlockSecret = [] { return false; };
  ops.canTypeOnLockScreen = [] { return false; };
  ops.sessionLocked = [] { return false; };
  ops.lockWorkstation = [note] {
    note("lockWorkstation");
    return true;
  };
  // The callbacks are dropped, so an unlock started here never reports a result.
  ops.startRemoteUnlock = [](std::function<bool(uint16_t, bool)>,
                             std::function<bool(uint16_t, size_t, const std::function<bool()>&)>,
                             std::function<void(bool, const std::string&)>) {};
  ops.waitUnlocksFinished = [](uint32_t) { return true; };
  ops.switchToVirtualDisplayOnly = [](int, int) { return std::string("ok"); };
  ops.restoreDisplayLayout = [note] {
    note("restoreDisplayLayout");
    return true;
  };
  ops.restoreMarkerExists = [] { return false; };
  ops.startInputBlocker = [note] {
    note("startInputBlocker");
    return true;
  };
  ops.stopInputBlocker = [note] {
    note("stopInputBlocker");
    return 0u;
  };
  // Together these answers describe a machine with an active real display and no virtual one;
  // headless_ changes only the answer of plugVirtualDisplayIfHeadless.
  ops.virtualDisplayRect = [] { return std::optional<platform::ScreenRect>(); };
  ops.virtualDisplayState = [] { return 0; };
  ops.setVirtualDisplayEnabled = [](bool) { return false; };
  ops.hasActiveRealDisplay = [] { return true; };
  ops.unplugLeftoverVirtualDisplay = [note] {
    note("unplugLeftoverVirtualDisplay");
    return true;
  };
  ops.plugVirtualDisplayIfHeadless = [this] { return headless_; };
  ops.disableLidSleepForSession = [note] { note("disableLidSleepForSession"); };
  ops.restoreLidAction = [note] { note("restoreLidAction"); };

  callbackBindingHooks().log = [this](const std::string& line) { transferLogs_.push_back(line); };
}

void EngineFlowTest::writeSetting(const char* name, bool value) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->store->setDword(key->path, name, value ? 1 : 0), 0);
}

// Pointers and references to the earlier manager are dead after this call. The check for null
// covers the first call, when there may be no manager yet.
void EngineFlowTest::remakeTransferManager() {
  if (TransferManager* transfer = transferManager()) transfer->shutdown();
  destroyTransferManager();
  TransferOptions options;
  options.useClipboard = false;
  ensureTransferManager(options);
}

bool EngineFlowTest::hooked(const std::string& call) const {
  return std::find(hooks_.begin(), hooks_.end(), call) != hooks_.end();
}

std::vector<PostedEvent> EngineFlowTest::takePosted() {
  std::lock_guard<std::mutex> lock(posted_mutex_);
  std::vector<PostedEvent> events(posted_.begin(), posted_.end());
  posted_.clear();
  return events;
}

// The deadline is fixed once, in real time and not on the injected clock. Past it, events already
// queued are still taken, and false is returned only when the queue is empty.
bool EngineFlowTest::pumpUntil(int kind, int timeoutMs, bool handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    PostedEvent next;
    {
      // The lock ends with this block because handleEngineEvent may post a new event, and the
      // poster takes the same mutex.
      std::unique_lock<std::mutex> lock(posted_mutex_);
      if (!posted_changed_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return false;
      next = posted_.front();
      posted_.pop_front();
    }
    // The awaited event is handled in both modes; with handle false, the earlier ones are taken
    // off the queue and dropped.
    if (handle || next.kind == kind) handleEngineEvent(next.kind, *next.event);
    if (next.kind == kind) return true;
  }
}

// Bypasses the queue: the event is handled before the call returns, ahead of anything still in
// posted_.
void EngineFlowTest::deliver(int kind, EngineEvent event) {
  handleEngineEvent(kind, event);
}

// Writes the session state directly instead of placing a call. An engine already made is kept, so
// a test can restart the engine first and then enter a call on it.
void EngineFlowTest::enterCall(bool controller, int peer, bool authorised) {
  SessionState& s = sessionState();
  // An initialised engine that never signs in: the call's C calls run on it and change nothing.
  if (s.engineHandle == 0) {
    s.engineHandle = tovrela_engine_create();
    HalvoEngineConfig config;
    memset(&config, 0, sizeof(config));
    config.app_id = "flow-test";
    config.log_dir = logs_.path().c_str();
    EXPECT_EQ(tovrela_engine_initialize(s.engineHandle, &config), 0);
  }
  s.online = true;
  s.engineWanted = true;
  s.inCall = true;
  s.isController = controller;
  s.transportUp = true;
  s.authorised = authorised;
  s.peerNumber = peer;
  s.peerId = std::to_string(peer);
  s.peerName = "peer-pc";
}

}  // namespace tvl_test
