// The engine's presence on the peer server of one-to-one calls.
#include <utility>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr char kSignInFailed[] = "Failed to sign in to PeerServer";

bool validDeviceId(const std::string& id) {
  if (id.empty() || id.size() > InteractiveEngineImpl::kMaxDeviceIdBytes) return false;
  for (unsigned char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

int InteractiveEngineImpl::configurePeerServer(const std::string& deviceId) {
  if (!validDeviceId(deviceId)) return ERR_INVALID_ARGUMENT;
  postToControlQueue([this, deviceId] { deviceId_ = deviceId; });
  return ERR_OK;
}

int InteractiveEngineImpl::connectPeerServer(const std::string& serverUrl, const std::string& clientName,
                                             const std::string& apiKey) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  postToControlQueue([this, serverUrl, clientName, apiKey] { signInToPeerServer(serverUrl, clientName, apiKey); });
  return ERR_OK;
}

int InteractiveEngineImpl::disconnectPeerServer() {
  postToControlQueue([this] { signOutOfPeerServer(); });
  return ERR_OK;
}

void InteractiveEngineImpl::signInToPeerServer(const std::string& serverUrl, const std::string& clientName,
                                               const std::string& apiKey) {
  if (peerServer_ && peerServer_->isSignedIn()) {
    RTC_LOG(LS_WARNING) << "Already connected to PeerServer";
    return;
  }
  RTC_LOG(LS_INFO) << "Connecting to PeerServer: " << serverUrl << " name=" << clientName;
  // A client still retrying on its own is replaced.
  peerServer_.reset();
  peerServer_ = std::make_unique<PcServerClient>();
  peerServer_->setCallbacks(
      [this](int ownId) {
        RTC_LOG(LS_INFO) << "PeerServer connected, myPeerId=" << ownId;
        if (!hasEngineHandler()) return;
        raiseEngineWide([ownId](IEngineEventHandler* handler) { handler->onPeerServerConnected(ownId); });
      },
      [this] {
        postToControlQueue([this] { endPeerCall(0); });
        RTC_LOG(LS_INFO) << "PeerServer disconnected";
        if (!hasEngineHandler()) return;
        raiseEngineWide([](IEngineEventHandler* handler) { handler->onPeerServerDisconnected(); });
      },
      [this](const std::vector<PeerInfo>& peers) {
        RTC_LOG(LS_INFO) << "PeerServer peer list: " << peers.size() << " peers";
        if (!hasEngineHandler()) return;
        std::vector<PeerServerInfo> list;
        list.reserve(peers.size());
        for (const PeerInfo& peer : peers) list.push_back(PeerServerInfo{peer.id, peer.name, peer.connected});
        raiseEngineWide([list = std::move(list)](IEngineEventHandler* handler) { handler->onPeerList(list); });
      },
      [this](int peerId, const std::string& message) {
        postToControlQueue([this, peerId, message] { onPeerServerMessage(peerId, message); });
      },
      [this](int peerId, const std::string& name, bool connected) {
        postToControlQueue([this, peerId, name, connected] {
          RTC_LOG(LS_INFO) << "Peer state: id=" << peerId << " name=" << name << " connected=" << (connected ? 1 : 0);
          if (!hasEngineHandler()) return;
          if (connected) {
            raiseEngineWide([peerId, name](IEngineEventHandler* handler) { handler->onPeerOnline(peerId, name); });
          } else {
            raiseEngineWide([peerId](IEngineEventHandler* handler) { handler->onPeerOffline(peerId); });
          }
        });
      },
      [this](int code, const std::string& text) {
        RTC_LOG(LS_ERROR) << "PeerServer error [" << code << "]: " << text;
        const bool refused = code == 400 || code == 401 || code == 403;
        reportConnectionError(defaultChannel(), ERR_CONNECTION_FAILED, refused ? "AUTH_REJECTED: " + text : text);
      });
  if (peerServer_->connect(serverUrl, clientName, apiKey, deviceId_) != 0) {
    RTC_LOG(LS_ERROR) << kSignInFailed;
    peerServer_.reset();
    reportConnectionError(defaultChannel(), ERR_CONNECTION_FAILED, kSignInFailed);
  }
}

void InteractiveEngineImpl::signOutOfPeerServer() {
  if (!peerServer_) return;
  RTC_LOG(LS_INFO) << "Disconnecting from PeerServer";
  // The "bye" still goes out while the client is signed in.
  endPeerCall(0);
  releaseWebRtcContext();
  peerServer_->disconnect();
  peerServer_.reset();
}

}  // namespace halvo
