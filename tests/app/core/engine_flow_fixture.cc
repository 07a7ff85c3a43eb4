#include "tests/app/core/engine_flow_fixture.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "app/core/app_mode.h"
#include "app/core/call_events.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/core/update_schedule.h"
#include "app/host/input/input_injector.h"
#include "tovrela.h"

namespace tvl_test {

using namespace tvl;

bool RecordingHome::has(const std::string& call) const {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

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

void EngineFlowTest::SetUp() {
  TempKnownFolders::SetUp();
  savedRouterHooks_ = textRouterHooks();
  sessionState() = SessionState();
  engineHooks() = EngineHooks();
  pairingSession().reset();
  updateScheduleState() = UpdateScheduleState();
  setHostMode(false);
  setHomePort(&homePage_);
  setEngineClock([this] { return now_; });
  setFrameClock([this] { return now_; });
  forgetHostServiceAnswer();
  setTransferPeerId("");
  setAuthorisedControllerPeer(-1);
  thumbnailWanted().store(false);
  nextThumbnailAt().store(0);
  takeThumbnail();
  InputInjector::setBackend(std::make_unique<RecordingInputBackend>(&input_));
  setEngineEventPoster([this](int kind, std::shared_ptr<EngineEvent> event) {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back({kind, std::move(event)});
    posted_changed_.notify_all();
  });
  bindRecordingHooks();
}

void EngineFlowTest::TearDown() {
  destroyEngine();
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
  h.killDisplaySettleTimer = [note] { note("killDisplaySettleTimer"); };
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
  h.revokeHostInput = [note] { note("revokeHostInput"); };
  h.syncCapsLock = [note] { note("syncCapsLock"); };
  h.queryPrivacyState = [note] { note("queryPrivacyState"); };
  h.clearControllerPrivacy = [note] { note("clearControllerPrivacy"); };
  h.beginControllerSession = [note] { note("beginControllerSession"); };
  h.restoreLidAction = [note] { note("restoreLidAction"); };
  h.endPrivacy = [note](const char* reason) { note(std::string("endPrivacy:") + reason); };
  h.pauseCaptureForDisplaySwitch = [note](const char* reason) {
    note(std::string("pauseCaptureForDisplaySwitch:") + reason);
  };
  h.unplugLeftoverVirtualDisplay = [note] { note("unplugLeftoverVirtualDisplay"); };
  h.autoLockAfterSession = [note](const char* reason) { note(std::string("autoLockAfterSession:") + reason); };
  h.disableLidSleepForSession = [note] { note("disableLidSleepForSession"); };
  h.plugVirtualDisplayIfHeadless = [this] { return headless_; };
  h.plugVirtualDisplayForClosedLid = [] { return false; };
  h.startHostScreenCapture = [this, note](uint32_t screen) {
    note("startHostScreenCapture:" + std::to_string(screen));
    return captureWorks_;
  };
  h.sendLockCapability = [note] { note("sendLockCapability"); };
  h.sendLayoutList = [note](bool forced) { note(std::string("sendLayoutList:") + (forced ? "1" : "0")); };
  h.onUnlockFinished = [note](bool ok, const std::string& reason, uint32_t seq) {
    note("onUnlockFinished:" + std::to_string(ok) + ":" + reason + ":" + std::to_string(seq));
  };
  h.hasTransferManager = [this] { return transferManager_; };
  h.transferSessionStarted = [note](bool controller, const std::string& device) {
    note(std::string("transferSessionStarted:") + (controller ? "1" : "0") + ":" + device);
  };
  h.transferSessionEnded = [note] { note("transferSessionEnded"); };
  h.transferFileData = [note](const std::string& bytes) { note("transferFileData:" + bytes); };
  h.transferClipboardText = [note](const std::string& text) { note("transferClipboardText:" + text); };
  h.closeFileBrowser = [note] { note("closeFileBrowser"); };
  h.saveDeviceCardPicture = [note](const Thumbnail& thumbnail, const std::string& device) {
    note("saveDeviceCardPicture:" + device + ":" + std::to_string(thumbnail.width));
  };
  h.queryHostServiceRunning = [this] { return hostServiceRunning_; };
  h.readSettingBool = [this](const char* name, bool fallback) {
    return std::string(name) == "AllowAccess" ? allowAccess_ : fallback;
  };
  h.localDeviceName = [] { return std::string("test-pc"); };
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

bool EngineFlowTest::pumpUntil(int kind, int timeoutMs, bool handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    PostedEvent next;
    {
      std::unique_lock<std::mutex> lock(posted_mutex_);
      if (!posted_changed_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return false;
      next = posted_.front();
      posted_.pop_front();
    }
    if (handle || next.kind == kind) handleEngineEvent(next.kind, *next.event);
    if (next.kind == kind) return true;
  }
}

void EngineFlowTest::deliver(int kind, EngineEvent event) {
  handleEngineEvent(kind, event);
}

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
