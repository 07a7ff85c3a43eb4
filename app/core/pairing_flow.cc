#include "app/core/pairing_flow.h"

#include "app/core/app_config.h"
#include "app/core/app_log.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/callback_bindings.h"
#include "app/core/call_events.h"
#include "app/core/crypto_util.h"
#include "app/core/engine_hooks.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/core/trust_scope.h"
#include "app/core/trust_store.h"
#include "app/host/input/input_gate.h"
#include "tovrela.h"

namespace tvl {

namespace {

template <typename Hook, typename... Args>
void run(const Hook& hook, Args&&... args) {
  Hook copy = hook;
  if (copy) copy(std::forward<Args>(args)...);
}

std::string expectedPin() {
  if (HomePort* home = homePort()) return home->pairingPin();
  return appConfig().pairingPin;
}

// The text holds tokens, proofs, a PIN or a secret: the log names only why it did not go.
void sendPairingText(const std::string& text) {
  const SessionState& s = sessionState();
  const char* unsent = s.engineHandle == 0 ? "no engine"
                       : !s.inCall         ? "no call"
                       : !s.transportUp    ? "the peer connection is not up"
                       : s.peerId.empty()  ? "no peer"
                                           : nullptr;
  if (unsent != nullptr) {
    appLog(std::string("pairing: message not sent: ") + unsent);
    return;
  }
  const int result = tovrela_engine_send_message(s.engineHandle, s.peerId.c_str(), text.c_str());
  if (result != 0) appLog("pairing: the library did not send the message: " + std::to_string(result));
}

// The host's half of an authorised session; false when the call was ended.
bool admitController() {
  SessionState& s = sessionState();
  HomePort* home = homePort();
  if (!readSettingBool("AllowAccess", false) || home == nullptr || s.pinInForce.empty() ||
      s.pinInForce != home->pairingPin()) {
    hangUp();
    return false;
  }
  hostSystemOps().disableLidSleepForSession();
  refreshScreenList();
  if (hostSystemOps().plugVirtualDisplayIfHeadless()) {
    s.headlessVirtualDisplay = true;
    pauseCaptureForDisplaySwitch("headless");
  } else if (plugVirtualDisplayForClosedLid()) {
    pauseCaptureForDisplaySwitch("lid closed");
  } else if (startHostScreenCapture(currentCaptureScreen()) != 0) {
    hangUp();
    return false;
  }
  s.autoLockPending = true;
  if (s.engineHandle != 0) tovrela_engine_set_microphone_enabled(s.engineHandle, appConfig().shareAudio);
  admitControllerInput(s.peerNumber, "paired");
  ++s.sessionSeq;
  sendLockCapability();
  sendLayoutList(true);
  sendSessionMessage("win:cap=1");
  return true;
}

}  // namespace

void resetPairing() {
  pairingSession().reset();
  sessionState().authorised = false;
}

void beginPairing(bool asController) {
  SessionState& s = sessionState();
  s.transportUp = false;
  s.pinInForce = expectedPin();
  s.pairingTrustScope = trustScope();
  const std::string scope = s.pairingTrustScope;
  PairingCallbacks callbacks;
  callbacks.randomHex = [](size_t count) { return randomHex(count); };
  callbacks.hmac = [](const std::string& key, const std::string& message) { return hmacSha256Hex(key, message); };
  callbacks.readSecret = [scope](bool trusted, const std::string& peer) {
    return readTrustSecret(scope, trusted, peer);
  };
  callbacks.writeSecret = [scope](bool trusted, const std::string& peer, const std::string& secret) {
    return writeTrustSecret(scope, trusted, peer, secret);
  };
  callbacks.showPin = [](const std::string& pin) { onPairingCodeShown(pin); };
  callbacks.onPinRequired = [] {
    if (HomePort* home = homePort()) home->showPairingScreen();
  };
  callbacks.onPaired = [] { onPaired(); };
  callbacks.onFailed = [] { onPairingFailed(); };
  callbacks.send = sendPairingText;
  callbacks.log = [](const std::string& reason) { appLog(reason); };
  PairingSession& pairing = pairingSession();
  pairing.setCallbacks(std::move(callbacks));
  s.authorised = false;
  pairing.begin(asController, s.deviceId, s.pinInForce, engineNow());
}

void onPairingCodeShown(const std::string& pin) {
  const SessionState& s = sessionState();
  callSetStatusText("请在授权页面查看本次配对码");
  if (HomePort* home = homePort()) home->showHostPairing(pin, !s.pinInForce.empty());
  auto visible = engineHooks().isMainWindowVisible;
  if (isHostMode() || !visible || !visible()) {
    run(engineHooks().trayBalloon, std::string("有人请求连接本机"), std::string("请打开 Tovrela 查看配对码并确认。"));
  }
}

void onPairingFailed() {
  const SessionState& s = sessionState();
  const bool invalidFixedPin = !s.pinInForce.empty() && !isSixDigits(s.pinInForce);
  const bool wasController = s.isController;
  hangUp();
  callSetStatusText(invalidFixedPin ? "固定配对码配置无效：pairing_pin 必须是六位数字字符串"
                                    : "配对失败或已超时；连续失败后请等待一分钟重试");
  if (HomePort* home = homePort()) {
    if (wasController) {
      home->showPairError();
    } else {
      home->rebuildViewState();
    }
  }
}

void onPaired() {
  SessionState& s = sessionState();
  EngineHooks& hooks = engineHooks();
  if (!s.inCall || !s.transportUp) {
    hangUp();
    return;
  }
  s.authorised = true;
  s.connectDeadline = 0;
  if (!s.isController && !admitController()) return;
  callSetStatusText("设备配对验证通过，远程连接已授权");
  if (s.isController) {
    auto exists = hooks.sessionWindowExists;
    if (exists && exists()) run(hooks.presentSessionWindow);
    sendSessionMessage("scr:list");
    sendSessionMessage("cfg:get");
    run(hooks.queryPrivacyState);
    run(hooks.beginControllerSession);
    nextThumbnailAt().store(engineNow() + kThumbnailFirstDelayMs);
    thumbnailWanted().store(true);
  }
  setTransferPeer(s.engineHandle, s.peerId);
  ensureTransferManager();
  transferManager()->onSessionStarted(s.isController, s.peerName);
  if (HomePort* home = homePort()) home->goHome();
  if (isHostMode()) run(hooks.hideMainWindow);
}

bool clearPairingRecords() {
  hangUp();
  const bool cleared = clearTrustStore(trustScope());
  callSetStatusText(cleared ? "设备配对记录已清除" : "清除配对记录失败");
  return cleared;
}

bool isPeerTrusted(const std::string& deviceId) {
  return !readTrustSecret(trustScope(), false, deviceId).empty();
}

void editPairingCode(bool edit) {
  HomePort* home = homePort();
  const std::string pin = home ? home->pairingPin() : std::string();
  if (pin.empty()) edit = true;
  auto dialog = engineHooks().pairingCodeDialog;
  if (!dialog) return;
  const std::optional<std::string> code = dialog(pin, edit);
  if (code && edit && (home = homePort())) home->savePairingCode(*code);
}

}  // namespace tvl
