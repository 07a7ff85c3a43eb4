#include "app/core/engine_lifecycle.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "app/core/app_config.h"
#include "app/core/app_log.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/call_events.h"
#include "app/core/engine_hooks.h"
#include "app/core/host_service_status.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/pairing_flow.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "tovrela.h"

namespace tvl {

namespace {

bool g_host_service_known = false;
bool g_host_service_running = false;
uint64_t g_host_service_checked_at = 0;

void setEngineHandle(uint64_t handle) {
  sessionState().engineHandle = handle;
}

void destroyCurrentEngine() {
  SessionState& s = sessionState();
  if (s.engineHandle == 0) return;
  InputInjector::setEngine(0);
  tovrela_engine_destroy(s.engineHandle);
  setEngineHandle(0);
}

void shownCode(const char* text, int code) {
  callLogAppLine(text + std::to_string(code));
}

}  // namespace

uint64_t engineStartBackoffMs(uint32_t attempts) {
  const uint32_t exponent = std::min<uint32_t>(attempts, 5);
  return std::min<uint64_t>(2000ull << exponent, 60000);
}

void engine_start(const std::string& serverAddress, const std::string& apiKey, const std::string& peerName) {
  SessionState& s = sessionState();
  if (!serverAddress.empty()) {
    s.serverAddress = serverAddress;
    s.apiKey = apiKey;
    s.peerNameOverride = peerName;
  }
  if (s.online || s.signInPending) return;

  if (s.pendingCallPeer < 0 && !s.apiKey.empty() && isHostServiceRunning()) {
    s.parked = true;
    s.engineWanted = false;
    callLogAppLine("常驻服务在线待命（本窗口发起远程时再连接）");
    appLog("GUI parked: TovrelaHostService hosts this device; signing in only for outgoing calls");
    if (HomePort* home = homePort()) home->rebuildViewState();
    return;
  }

  s.parked = false;
  s.engineWanted = true;
  const uint32_t attempts = s.startAttempts++;
  s.nextStartAt = engineNow() + engineStartBackoffMs(attempts);

  if (s.serverAddress.empty() || s.apiKey.empty()) {
    s.engineWanted = false;
    callLogAppLine("离线：缺少登录凭据");
    return;
  }
  const std::string name = !s.peerNameOverride.empty() ? s.peerNameOverride : localDeviceName();

  destroyCurrentEngine();
  const uint64_t engine = tovrela_engine_create();
  if (engine == 0) {
    callLogAppLine("创建引擎失败");
    return;
  }
  setEngineHandle(engine);

  const AppConfig& config = appConfig();
  const std::string logDir = appLogFolder();
  std::vector<HalvoIceServer> ice;
  if (!config.stunUrl.empty()) ice.push_back({config.stunUrl.c_str(), nullptr, nullptr});
  if (!config.turnUrl.empty()) {
    ice.push_back({config.turnUrl.c_str(), config.turnUsername.c_str(), config.turnPassword.c_str()});
  }
  HalvoEngineConfig engineConfig;
  memset(&engineConfig, 0, sizeof(engineConfig));
  engineConfig.app_id = "tovrela-windows";
  engineConfig.signaling_url = "";
  engineConfig.reserved_mode = 3;
  engineConfig.log_dir = logDir.c_str();
  engineConfig.log_max_size_mb = config.maxLogFileSizeMb > 0 ? config.maxLogFileSizeMb : 10;
  engineConfig.tarvik_enabled = 0;
  engineConfig.ice_servers = ice.empty() ? nullptr : ice.data();
  engineConfig.ice_server_count = static_cast<int32_t>(ice.size());
  const int initialized = tovrela_engine_initialize(engine, &engineConfig);
  if (initialized != 0) {
    shownCode("初始化引擎失败, 错误码: ", initialized);
    return;
  }

  applyEncoderSettings(s.encoder);
  if (!s.peerId.empty()) applyRemoteAudioMute();

  const HalvoEngineEventCallbacks events = engineEventCallbacks();
  const HalvoPeerServerCallbacks peers = peerServerCallbacks();
  tovrela_engine_set_callbacks(engine, &events);
  tovrela_engine_set_peer_server_callbacks(engine, &peers);
  tovrela_engine_configure_peer_server(engine, s.deviceId.c_str());
  tovrela_engine_set_camera_enabled(engine, false);
  tovrela_engine_set_microphone_enabled(engine, false);
  InputInjector::setEngine(engine);
  tovrela_engine_set_input_event_callback(engine, onEngineInputEvent, nullptr);
  tovrela_engine_set_data_callback(engine, onEngineData, nullptr);
  tovrela_engine_set_remote_video_frame_callback(engine, onEngineRemoteFrame, nullptr);

  const int connected = tovrela_engine_connect_peer_server(engine, s.serverAddress.c_str(), name.c_str(),
                                                           s.apiKey.c_str());
  if (connected != 0) {
    shownCode("连接服务器失败, 错误码: ", connected);
    return;
  }
  s.signInPending = true;
  s.signInDeadline = engineNow() + kSignInTimeoutMs;
  callLogAppLine("正在连接服务器...");
}

bool startEngineFromHome(const std::string& serverAddress, const std::string& apiKey, const std::string& peerName) {
  SessionState& s = sessionState();
  s.startAttempts = 0;
  s.nextStartAt = 0;
  engine_start(serverAddress, apiKey, peerName);
  return s.engineWanted || s.online || s.signInPending;
}

bool placeCall(int peerNumber, const std::string& name) {
  SessionState& s = sessionState();
  const uint64_t now = engineNow();
  if (s.parked && !s.online && s.pendingCallPeer < 0 && !s.inCall) {
    s.pendingCallPeer = peerNumber;
    s.pendingCallName = name;
    s.isController = true;
    s.connectDeadline = now + kConnectTimeoutMs;
    s.startAttempts = 0;
    s.nextStartAt = 0;
    appLog("GUI unparking for outgoing call to peer " + std::to_string(peerNumber));
    // The host service answers "running" while it runs; the pending call lets the start pass.
    engine_start("", "", "");
    callLogAppLine("正在连接 " + name + "...");
    return true;
  }
  if (s.engineHandle == 0 || !s.online || s.inCall) return false;

  s.peerNumber = peerNumber;
  s.peerId = std::to_string(peerNumber);
  s.peerName = name;
  applyRemoteAudioMute();
  s.isController = true;
  beginPairing(true);
  s.connectDeadline = engineNow() + kConnectTimeoutMs;
  revokeHostInput();
  tovrela_engine_set_camera_enabled(s.engineHandle, false);
  tovrela_engine_set_microphone_enabled(s.engineHandle, false);
  tovrela_engine_stop_screen_capture(s.engineHandle);
  tovrela_engine_set_audio_source_type(s.engineHandle, 0);

  const int called = tovrela_engine_call_peer(s.engineHandle, peerNumber);
  if (called != 0) {
    shownCode("呼叫失败, 错误码: ", called);
    s.peerNumber = -1;
    s.peerId.clear();
    s.isController = false;
    s.connectDeadline = 0;
    return false;
  }
  s.inCall = true;
  if (auto hook = engineHooks().createSessionWindow) hook(name);
  HalvoWindowHandle surface = 0;
  if (auto hook = engineHooks().videoSurfaceWindow) surface = hook();
  tovrela_engine_setup_remote_video(s.engineHandle, s.peerId.c_str(), surface);
  if (auto hook = engineHooks().startKeyGrab) hook();
  callLogAppLine("正在连接 " + name + "...");
  return true;
}

void detachRemoteVideo() {
  const SessionState& s = sessionState();
  if (s.engineHandle == 0 || !s.isController || s.peerId.empty()) return;
  tovrela_engine_clear_remote_video_ex(s.engineHandle, "", s.peerId.c_str());
}

void applyRemoteAudioMute() {
  const SessionState& s = sessionState();
  if (s.engineHandle == 0 || s.peerId.empty()) return;
  tovrela_engine_mute_remote_audio(s.engineHandle, s.peerId.c_str(), s.remoteAudioMuted);
}

bool isHostServiceRunning() {
  if (isHostMode()) return false;
  const uint64_t now = engineNow();
  if (g_host_service_known && now - g_host_service_checked_at < kHostServiceAnswerMs) return g_host_service_running;
  auto query = engineHooks().queryHostServiceRunning;
  g_host_service_running = query ? query() : hostServiceStatus().running;
  g_host_service_known = true;
  g_host_service_checked_at = now;
  return g_host_service_running;
}

void forgetHostServiceAnswer() {
  g_host_service_known = false;
}

void engineTick() {
  SessionState& s = sessionState();
  const uint64_t now = engineNow();
  if (s.engineWanted && s.signInPending && !s.online && !s.inCall && now >= s.signInDeadline) {
    appLog("signaling registration timed out; restarting the idle engine");
    s.signInPending = false;
  }
  if (s.engineWanted && !s.online && !s.signInPending && now >= s.nextStartAt) engine_start("", "", "");
  if (isHostMode()) return;
  if (s.inCall) s.lastInCallAt = now;
  if (s.online && !s.inCall && s.pendingCallPeer < 0 && now - s.lastInCallAt > kParkAfterCallMs &&
      isHostServiceRunning()) {
    goOffline();
    engine_start("", "", "");
  }
  if (s.parked && !s.online && s.pendingCallPeer < 0 && !isHostServiceRunning()) {
    appLog("TovrelaHostService no longer running, GUI goes back online");
    s.parked = false;
    s.startAttempts = 0;
    s.nextStartAt = 0;
    engine_start("", "", "");
  }
}

void onEngineSignedIn() {
  SessionState& s = sessionState();
  s.startAttempts = 0;
  s.online = true;
  s.signInPending = false;
}

void onEngineSignedOut() {
  SessionState& s = sessionState();
  if (!s.signInPending) s.signInDeadline = engineNow() + kSignInTimeoutMs;
  s.signInPending = s.engineWanted;
  s.online = false;
  s.inCall = false;
  s.peerNumber = -1;
  s.peerId.clear();
}

void onEngineError(int code, const std::string& message) {
  SessionState& s = sessionState();
  if (message.find("AUTH_REJECTED:") != std::string::npos) {
    s.engineWanted = false;
    s.signInPending = false;
  } else if (message.find("Failed to sign in") != std::string::npos ||
             message.find("DNS resolution failed") != std::string::npos) {
    s.signInPending = false;
  }
  HomePort* home = homePort();
  if (code == 400 || code == 401 || code == 403) {
    s.engineWanted = false;
    s.signInPending = false;
    if (home) home->requestSessionRefresh();
  } else if (!s.engineWanted && home) {
    home->requestSessionRefresh();
  }
}

void destroyEngine() {
  SessionState& s = sessionState();
  if (s.engineHandle != 0) {
    if (s.inCall) tovrela_engine_hangup_peer(s.engineHandle);
    if (s.online) tovrela_engine_disconnect_peer_server(s.engineHandle);
    destroyCurrentEngine();
  }
  s.inCall = false;
  s.online = false;
  s.peerId.clear();
  s.peerNumber = -1;
}

}  // namespace tvl
