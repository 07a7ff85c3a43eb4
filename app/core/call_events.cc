#include "app/core/call_events.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "app/core/app_config.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/callback_bindings.h"
#include "app/core/engine_hooks.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/host_side.h"
#include "app/core/pairing_flow.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "app/transfer/file_browser_window.h"
#include "app/transfer/transfer_manager.h"
#include "tovrela.h"

namespace tvl {

namespace {

enum ConnectionState { kDisconnected = 0, kConnecting = 1, kConnected = 2, kReconnecting = 3, kFailed = 4 };

template <typename Hook, typename... Args>
void run(const Hook& hook, Args&&... args) {
  Hook copy = hook;
  if (copy) copy(std::forward<Args>(args)...);
}

bool ask(const std::function<bool()>& hook) {
  auto copy = hook;
  return copy && copy();
}

void hideMainWindowInHostMode() {
  if (isHostMode()) run(engineHooks().hideMainWindow);
}

void onLeft(const EngineEvent& event) {
  SessionState& s = sessionState();
  if (s.inCall && !event.subject.empty() && event.subject != s.peerId) {
    revokeHostInput();
    return;
  }
  if (s.inCall) {
    // A host ends the call after a wrong PIN without saying why: a controller that was asked for
    // the PIN and is not paired yet shows the pairing error rather than a lost connection.
    const PairingSession& pairing = pairingSession();
    if (s.isController && pairing.active() && pairing.isController() && pairing.pinAsked() && !pairing.done()) {
      onPairingFailed();
    } else {
      endCall();
    }
  }
  revokeHostInput();
}

void onConnectionState(const EngineEvent& event) {
  SessionState& s = sessionState();
  if (!s.inCall) return;
  EngineHooks& hooks = engineHooks();
  switch (event.value1) {
    case kConnected: {
      const bool reconnected = s.authorised && !s.transportUp;
      s.transportUp = true;
      s.connectDeadline = s.authorised ? 0 : pairingSession().deadline();
      if (s.authorised && !s.isController) setAuthorisedControllerPeer(s.peerNumber);
      run(hooks.setGrabAllowed, s.authorised && s.isController);
      if (s.authorised && s.isController) run(hooks.syncCapsLock);
      if (reconnected) {
        if (s.isController) run(hooks.queryPrivacyState);
        callSetStatusText("P2P 连接已恢复");
      } else {
        callLogAppLine("P2P 连接已建立");
        run(hooks.refreshSessionOverlay);
      }
      break;
    }
    case kReconnecting:
      if (!s.transportUp) break;
      s.transportUp = false;
      ++s.transportDrops;
      run(hooks.setGrabAllowed, false);
      run(hooks.releaseStuckKeys, "transport lost");
      revokeHostInput();
      if (!s.isController && s.privacyOn) {
        endPrivacy("reconnecting");
        pauseCaptureForDisplaySwitch("reconnecting");
      }
      run(hooks.clearControllerPrivacy);
      if (s.authorised) s.connectDeadline = engineNow() + kConnectTimeoutMs;
      callSetStatusText("网络中断，正在重连…");
      break;
    case kDisconnected:
      endCall();
      break;
    case kFailed: {
      const bool wasController = s.isController;
      callLogAppLine("P2P 连接失败(网络不通)");
      hangUp();
      if (HomePort* home = homePort()) {
        if (wasController) {
          home->showFailure("P2P 连接失败，请检查双方网络后重试。");
          run(hooks.showMainWindow);
        } else {
          home->rebuildViewState();
        }
      }
      break;
    }
    default:
      break;
  }
}

void onSignedIn() {
  SessionState& s = sessionState();
  if (!s.engineWanted) return;
  onEngineSignedIn();
  callLogAppLine("设备在线待命（空闲不采集）");
  if (HomePort* home = homePort()) home->refresh();
  if (s.pendingCallPeer < 0) return;
  const int peer = s.pendingCallPeer;
  const std::string name = s.pendingCallName;
  s.pendingCallPeer = -1;
  s.pendingCallName.clear();
  s.isController = false;
  s.lastInCallAt = engineNow();
  // The connection deadline set when the call was asked for keeps running.
  const uint64_t deadline = s.connectDeadline;
  if (placeCall(peer, name)) {
    if (deadline != 0) s.connectDeadline = deadline;
    return;
  }
  s.connectDeadline = 0;
  if (HomePort* home = homePort()) {
    home->showFailure("连接请求未能发出，请刷新设备列表后重试。");
    run(engineHooks().showMainWindow);
  }
}

void onSignedOut() {
  SessionState& s = sessionState();
  EngineHooks& hooks = engineHooks();
  const bool wasInCall = s.inCall;
  resetPairing();
  s.transportUp = false;
  s.connectDeadline = 0;
  revokeHostInput();
  if (s.engineHandle != 0) {
    tovrela_engine_stop_screen_capture(s.engineHandle);
    tovrela_engine_set_camera_enabled(s.engineHandle, false);
    tovrela_engine_set_microphone_enabled(s.engineHandle, false);
  }
  if (!s.isController) hostSessionCleanup("server disconnected");
  onEngineSignedOut();
  InputInjector::releaseHeldInput("server disconnected");
  s.online = false;
  s.inCall = false;
  s.peerId.clear();
  s.peerNumber = -1;
  s.onlinePeers.clear();
  run(hooks.endSessionInput);
  run(hooks.destroySessionWindow);
  callLogAppLine("与服务器断开连接");
  if (HomePort* home = homePort()) {
    home->closeHostPairing();
    home->onServerDisconnected(wasInCall);
  }
  hideMainWindowInHostMode();
}

void onPeerOffline(int number) {
  SessionState& s = sessionState();
  std::erase_if(s.onlinePeers, [number](const OnlinePeer& peer) { return peer.number == number; });
  HomePort* home = homePort();
  if (s.inCall && number == s.peerNumber) {
    const bool wasController = s.isController;
    hangUp();
    callLogAppLine("对方设备已下线, 通话结束");
    home = homePort();
    if (home) {
      home->onCallEnded(true);
      if (wasController) run(engineHooks().showMainWindow);
    }
  }
  if ((home = homePort())) home->refreshDevices();
}

void onIncomingCall(const EngineEvent& event) {
  SessionState& s = sessionState();
  const int number = event.value1;
  HomePort* home = homePort();
  const bool refuse = s.inCall || !s.engineWanted || !readSettingBool("AllowAccess", false) ||
                      isHostServiceRunning() || home == nullptr || home->pairingPin().empty();
  if (refuse) {
    tovrela_engine_answer_peer_call(s.engineHandle, number, false);
    return;
  }
  s.inCall = true;
  s.isController = false;
  s.peerNumber = number;
  s.peerId = std::to_string(number);
  s.peerName = event.subject;
  s.connectDeadline = engineNow() + kConnectTimeoutMs;
  home->setPeerName(event.subject);
  beginPairing(false);
  tovrela_engine_set_camera_enabled(s.engineHandle, false);
  tovrela_engine_set_microphone_enabled(s.engineHandle, false);
  // The desktop's sound goes out as the loopback source, which the library sends with the screen
  // whatever the microphone switch says; without "share_audio" the host's source is the
  // microphone, which stays switched off, so none of the host's sound leaves the machine.
  tovrela_engine_set_audio_source_type(s.engineHandle, appConfig().shareAudio ? 1 : 0);
  tovrela_engine_answer_peer_call(s.engineHandle, number, true);
  InputInjector::releaseHeldInput("grant");
  callLogAppLine("收到来电: " + event.subject + " (ID: " + std::to_string(number) + ") - 等待配对验证");
}

// A picture report of the current call's peer; one that arrives after its call ended (the
// library's queue drains after the hang-up) would count for the next call.
bool fromCurrentPeer(const EngineEvent& event) {
  const SessionState& s = sessionState();
  return s.inCall && (event.subject.empty() || event.subject == s.peerId);
}

// Reports the call's first remote picture, once, with the picture's size.
void logFirstRemoteFrame(SessionState& s) {
  s.firstFramePending = false;
  if (s.firstFrameLogged) return;
  s.firstFrameLogged = true;
  callLogAppLine("收到远程视频 " + std::to_string(s.remoteVideoWidth) + "x" + std::to_string(s.remoteVideoHeight));
}

// The library reports a peer's first picture twice: from its receive statistics without a size
// (0 x 0) and from the view with the view's own size. The picture's size is the stream's frame
// size in the receive statistics; until they have it, the size event brings it and the report
// waits for that.
void onFirstRemoteFrame(const EngineEvent& event) {
  SessionState& s = sessionState();
  if (!fromCurrentPeer(event)) return;
  HalvoStreamStats stats;
  memset(&stats, 0, sizeof(stats));
  if (s.engineHandle != 0 && tovrela_engine_get_remote_stats(s.engineHandle, event.subject.c_str(), &stats) == 0 &&
      stats.width > 0 && stats.height > 0 &&
      (stats.width != s.remoteVideoWidth || stats.height != s.remoteVideoHeight)) {
    s.remoteVideoWidth = stats.width;
    s.remoteVideoHeight = stats.height;
    run(engineHooks().fitVideoSurface);
  }
  if (s.remoteVideoWidth < 1 || s.remoteVideoHeight < 1) {
    s.firstFramePending = true;
    return;
  }
  logFirstRemoteFrame(s);
}

void onThumbnail() {
  std::unique_ptr<Thumbnail> thumbnail = takeThumbnail();
  const SessionState& s = sessionState();
  const std::string& device = pairingSession().peerId();
  if (!thumbnail || !thumbnailWanted().load() || !s.isController || !s.authorised || device.empty()) return;
  run(engineHooks().saveDeviceCardPicture, *thumbnail, device);
  if (ask(engineHooks().isMainWindowVisible)) {
    if (HomePort* home = homePort()) home->rebuildViewState();
  }
}

}  // namespace

void handleEngineEvent(int kind, const EngineEvent& event) {
  SessionState& s = sessionState();
  EngineHooks& hooks = engineHooks();
  switch (kind) {
    case kEventLeftChannel:
    case kEventUserLeft:
      onLeft(event);
      break;
    case kEventConnectionState:
      onConnectionState(event);
      break;
    case kEventError:
      onEngineError(event.value1, event.subject);
      callLogAppLine("错误 [" + std::to_string(event.value1) + "]: " + event.subject);
      break;
    case kEventFirstRemoteFrame:
      onFirstRemoteFrame(event);
      break;
    case kEventSignedIn:
      onSignedIn();
      break;
    case kEventSignedOut:
      onSignedOut();
      break;
    case kEventPeerList:
      s.onlinePeers.clear();
      for (const HalvoPeerServerInfo& peer : event.peers) {
        if (peer.connected == 0) continue;
        s.onlinePeers.push_back({peer.peer_id, std::string(peer.name, strnlen(peer.name, sizeof(peer.name)))});
      }
      if (HomePort* home = homePort()) home->refreshDevices();
      break;
    case kEventPeerOnline:
      s.onlinePeers.push_back({event.value1, event.subject});
      if (HomePort* home = homePort()) home->refreshDevices();
      break;
    case kEventPeerOffline:
      onPeerOffline(event.value1);
      break;
    case kEventIncomingCall:
      onIncomingCall(event);
      break;
    case kEventMessage:
      data_channel_router(event.subject, event.payload);
      break;
    case kEventRemoteVideoSize:
      if (!fromCurrentPeer(event)) break;
      if (event.value1 >= 1 && event.value2 >= 1 &&
          (event.value1 != s.remoteVideoWidth || event.value2 != s.remoteVideoHeight)) {
        s.remoteVideoWidth = event.value1;
        s.remoteVideoHeight = event.value2;
        run(hooks.fitVideoSurface);
      }
      if (s.firstFramePending && s.remoteVideoWidth >= 1 && s.remoteVideoHeight >= 1) logFirstRemoteFrame(s);
      break;
    case kEventData:
      if (TransferManager* transfer = transferManager(); transfer && s.inCall && s.authorised &&
                                                         event.subject == s.peerId) {
        transfer->onFileData(event.payload.data(), event.payload.size());
      }
      break;
    case kEventClipboardText:
      if (!s.isController && s.authorised && event.subject == s.peerId) {
        if (TransferManager* transfer = transferManager()) {
          transfer->applyPeerClipboardText(event.payload);
        } else {
          InputInjector::setClipboardText(event.payload, 0);
        }
      }
      break;
    case kEventThumbnail:
      onThumbnail();
      break;
    default:
      break;
  }
}

void hangUp() {
  SessionState& s = sessionState();
  EngineHooks& hooks = engineHooks();
  thumbnailWanted().exchange(false);
  ++s.sessionSeq;
  s.lastLayoutList.reset();
  s.lastLockCap.reset();
  closeFileBrowser();
  setTransferPeer(0, "");
  if (TransferManager* transfer = transferManager()) transfer->onSessionEnded();
  s.pendingCallPeer = -1;
  s.pendingCallName.clear();
  s.lastInCallAt = engineNow();
  resetPairing();
  s.transportUp = false;
  revokeHostInput();
  if (HomePort* home = homePort()) home->closeHostPairing();
  s.connectDeadline = 0;
  hideMainWindowInHostMode();
  if (s.engineHandle == 0) return;
  run(hooks.setGrabAllowed, false);
  run(hooks.endControllerInput, "session end");
  // The renderer draws into the session window on a thread of its own: it stops before the
  // window goes (the hang-up below only queues the call's end).
  detachRemoteVideo();
  tovrela_engine_hangup_peer(s.engineHandle);
  InputInjector::releaseHeldInput("hangup");
  s.peerId.clear();
  s.inCall = false;
  s.peerNumber = -1;
  s.remoteVideoWidth = 0;
  s.remoteVideoHeight = 0;
  s.firstFrameLogged = false;
  s.firstFramePending = false;
  run(hooks.destroySessionWindow);
  tovrela_engine_stop_screen_capture(s.engineHandle);
  tovrela_engine_set_camera_enabled(s.engineHandle, false);
  tovrela_engine_set_microphone_enabled(s.engineHandle, false);
  if (!s.isController) hostSessionCleanup("hangup");
  s.isController = false;
  callLogAppLine("已挂断");
  if (HomePort* home = homePort()) home->rebuildViewState();
}

void endCall() {
  const bool wasController = sessionState().isController;
  hangUp();
  if (HomePort* home = homePort()) {
    home->onCallEnded(true);
    if (wasController) run(engineHooks().showMainWindow);
  }
}

void endCallConfirmed() {
  hangUp();
  if (HomePort* home = homePort()) home->onCallEnded(false);
  run(engineHooks().showMainWindow);
}

void goOffline() {
  SessionState& s = sessionState();
  EngineHooks& hooks = engineHooks();
  s.parked = false;
  s.pendingCallPeer = -1;
  s.pendingCallName.clear();
  s.transportUp = false;
  s.engineWanted = false;
  s.signInPending = false;
  resetPairing();
  s.connectDeadline = 0;
  revokeHostInput();
  if (HomePort* home = homePort()) home->closeHostPairing();
  hideMainWindowInHostMode();
  if (s.engineHandle == 0) return;
  run(hooks.setGrabAllowed, false);
  run(hooks.endControllerInput, "session end");
  tovrela_engine_stop_screen_capture(s.engineHandle);
  if (!s.isController) hostSessionCleanup("disconnect");
  InputInjector::releaseHeldInput("disconnect");
  if (s.inCall) tovrela_engine_hangup_peer(s.engineHandle);
  tovrela_engine_disconnect_peer_server(s.engineHandle);
  s.peerId.clear();
  s.inCall = false;
  s.online = false;
  s.peerNumber = -1;
  s.onlinePeers.clear();
  run(hooks.destroySessionWindow);
  callLogAppLine("已断开连接");
  if (HomePort* home = homePort()) home->rebuildViewState();
}

}  // namespace tvl
