#include "c_api/engine_routines.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "c_api/engine_session.h"
#include "c_api/input_payload.h"
#include "engine/interactive_engine_impl.h"

namespace halvo::capi {
namespace {

// The input senders check the zero handle themselves and leave the refusal log to
// SendInputEventImpl.
template <typename Event, typename Encode>
int sendInput(SessionHandle handle, const char* connectionId, const char* peerId, const Event* event,
              Encode encode, bool reliable, bool latestOnly) {
  if (handle == 0 || peerId == nullptr || event == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
  try {
    const Event copy = *event;
    return SendInputEventImpl(handle, connectionId, peerId, encode(copy), reliable, latestOnly);
  } catch (...) {
    return HALVO_ERROR_INTERNAL;
  }
}

void copyText(char* field, size_t fieldSize, const std::string& text) {
  const size_t count = std::min(text.size(), fieldSize - 1);
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

}  // namespace

std::string viewKey(const std::string& connectionId, const std::string& peerId) {
  std::string key = connectionId;
  key.push_back('\x1F');
  key += peerId;
  return key;
}

int SendDataImpl(SessionHandle handle, const char* connectionId, const void* data, int32_t length,
                 const char* peerId, bool reliable) {
  const EngineRef session = acquireEngineSession(handle, "SendDataImpl");
  if (!session || data == nullptr || length <= 0) return HALVO_ERROR_INVALID_ARGUMENT;
  InteractiveEngineImpl* engine = session->ownEngine();
  if (engine == nullptr) return HALVO_ERROR_INTERNAL;
  return engine->sendData(static_cast<const uint8_t*>(data), static_cast<size_t>(length), textOrEmpty(peerId),
                          reliable, textOrEmpty(connectionId));
}

int SendInputEventImpl(SessionHandle handle, const char* connectionId, const char* peerId,
                       const std::string& payload, bool reliable, bool latestOnly) {
  const EngineRef session = acquireEngineSession(handle, "SendInputEventImpl");
  if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
  InteractiveEngineImpl* engine = session->ownEngine();
  if (engine == nullptr) return HALVO_ERROR_INTERNAL;
  return engine->sendInputEvent(textOrEmpty(peerId), payload, textOrEmpty(connectionId), reliable, latestOnly);
}

int sendClipboardEvent(SessionHandle handle, const char* connectionId, const char* peerId, const char* text) {
  if (handle == 0 || peerId == nullptr || text == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
  try {
    return SendInputEventImpl(handle, connectionId, peerId, encodeClipboard(text), true, false);
  } catch (...) {
    return HALVO_ERROR_INTERNAL;
  }
}

int sendKeyboardEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                      const HalvoKeyboardEvent* event) {
  return sendInput(handle, connectionId, peerId, event, encodeKeyboard, true, false);
}

int sendMouseButtonEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                         const HalvoMouseButtonEvent* event) {
  return sendInput(handle, connectionId, peerId, event, encodeMouseButton, true, false);
}

int sendMouseMoveEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                       const HalvoMouseMoveEvent* event) {
  return sendInput(handle, connectionId, peerId, event, encodeMouseMove, false, true);
}

int sendMouseScrollEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                         const HalvoMouseScrollEvent* event) {
  return sendInput(handle, connectionId, peerId, event, encodeMouseScroll, false, false);
}

int64_t DataBufferedAmountImpl(SessionHandle handle, const char* connectionId, const char* peerId) {
  const EngineRef session = acquireEngineSession(handle, "DataBufferedAmountImpl");
  if (!session) return -2;
  InteractiveEngineImpl* engine = session->ownEngine();
  if (engine == nullptr) return -2;
  return engine->dataBufferedAmount(textOrEmpty(peerId), textOrEmpty(connectionId));
}

int SetRemoteVideoScaleModeImpl(SessionHandle handle, const char* connectionId, const char* peerId, int mode) {
  const EngineRef session = acquireEngineSession(handle, "SetRemoteVideoScaleModeImpl");
  if (!session || peerId == nullptr || (mode != 0 && mode != 1)) return HALVO_ERROR_INVALID_ARGUMENT;
  if (session->ownEngine() == nullptr) return HALVO_ERROR_INTERNAL;
  std::shared_ptr<IVideoRenderer> renderer;
  {
    std::lock_guard<std::mutex> lock(session->viewsMutex);
    const auto it = session->remoteViews.find(viewKey(textOrEmpty(connectionId), peerId));
    if (it != session->remoteViews.end()) renderer = it->second->renderer();
  }
  if (!renderer) return HALVO_ERROR_INVALID_STATE;
  renderer->setScaleMode(mode == 1 ? 1 : 0);
  return HALVO_SUCCESS;
}

int SetupRemoteVideoImpl(SessionHandle handle, const char* connectionId, const char* peerId,
                         HalvoWindowHandle window) {
  const EngineRef session = acquireEngineSession(handle, "SetupRemoteVideoImpl");
  if (!session || peerId == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
  if (session->ownEngine() == nullptr) return HALVO_ERROR_INTERNAL;
  const std::string connection = textOrEmpty(connectionId);
  const std::string key = viewKey(connection, peerId);
  int result = session->engine->setupRemoteVideo(peerId, nullptr, connection);
  std::shared_ptr<IVideoRenderer> renderer;
  {
    std::lock_guard<std::mutex> lock(session->viewsMutex);
    if (window != 0) {
      std::unique_ptr<RendererLease>& lease = session->remoteViews[key];
      if (!lease) lease = std::make_unique<RendererLease>();
      lease->setWindow(window);
      renderer = lease->renderer();
    } else {
      session->remoteViews.erase(key);
    }
  }
  if (renderer) result = session->engine->setupRemoteVideo(peerId, renderer, connection);
  return result;
}

HalvoStreamStats toHalvoStreamStats(const StreamStats& stats) {
  HalvoStreamStats out;
  std::memset(&out, 0, sizeof(out));
  out.width = stats.width;
  out.height = stats.height;
  out.fps = stats.fps;
  out.video_bitrate_kbps = stats.videoBitrateKbps;
  out.audio_bitrate_kbps = stats.audioBitrateKbps;
  out.rtt_ms = stats.rttMs;
  out.packet_loss = stats.lossRate;
  copyText(out.video_codec, sizeof(out.video_codec), stats.videoCodec);
  copyText(out.audio_codec, sizeof(out.audio_codec), stats.audioCodec);
  return out;
}

void deliverPeerList(const HalvoPeerServerCallbacks& callbacks, const std::vector<PeerServerInfo>& peers) {
  if (callbacks.on_peer_list == nullptr) return;
  std::vector<HalvoPeerServerInfo> list(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    HalvoPeerServerInfo& info = list[i];
    std::memset(&info, 0, sizeof(info));
    info.peer_id = peers[i].id;
    copyText(info.name, sizeof(info.name), peers[i].name);
    info.connected = peers[i].connected ? 1 : 0;
  }
  callbacks.on_peer_list(callbacks.user_data, list.empty() ? nullptr : list.data(), static_cast<int>(list.size()));
}

}  // namespace halvo::capi
