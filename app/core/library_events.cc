#include "app/core/library_events.h"

#include <string.h>

#include <algorithm>

#include "app/account/ui_dispatch.h"
#include "app/core/app_log.h"
#include "app/core/call_events.h"
#include "app/core/tick_clock.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"

namespace tvl {

namespace {

constexpr uint16_t kCapsLockKey = 20;

std::mutex g_poster_mutex;
EngineEventPoster g_poster;  // guarded by g_poster_mutex

std::mutex g_notice_mutex;
std::function<void(bool)> g_caps_notice;  // guarded by g_notice_mutex

std::mutex g_frame_clock_mutex;
std::function<uint64_t()> g_frame_clock;  // guarded by g_frame_clock_mutex

std::mutex g_thumbnail_mutex;
std::unique_ptr<Thumbnail> g_thumbnail;  // guarded by g_thumbnail_mutex

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

void post(int kind, std::shared_ptr<EngineEvent> event) {
  postEngineEvent(kind, std::move(event));
}

std::shared_ptr<EngineEvent> event() {
  return std::make_shared<EngineEvent>();
}

void onJoinChannelSuccess(void*, const char* channel, const char* user_id, int elapsed) {
  auto e = event();
  e->subject = text(channel);
  e->payload = text(user_id);
  e->value1 = elapsed;
  post(kEventJoinedChannel, e);
}

void onLeaveChannel(void*, int reason) {
  auto e = event();
  e->value1 = reason;
  post(kEventLeftChannel, e);
}

void onConnectionStateChanged(void*, int state, int reason) {
  auto e = event();
  e->value1 = state;
  e->value2 = reason;
  post(kEventConnectionState, e);
}

void onUserJoined(void*, const char* user_id, int elapsed) {
  auto e = event();
  e->subject = text(user_id);
  e->value1 = elapsed;
  post(kEventUserJoined, e);
}

void onUserLeave(void*, const char* user_id, int reason) {
  auto e = event();
  e->subject = text(user_id);
  e->value1 = reason;
  post(kEventUserLeft, e);
}

void onError(void*, int code, const char* message) {
  auto e = event();
  e->subject = text(message);
  e->value1 = code;
  post(kEventError, e);
}

void onFirstRemoteVideoFrame(void*, const char* user_id, int width, int height, int elapsed) {
  auto e = event();
  e->subject = text(user_id);
  e->value1 = width;
  e->value2 = height;
  e->value3 = elapsed;
  post(kEventFirstRemoteFrame, e);
}

void onMessageReceived(void*, const char* user_id, const char* message) {
  if (user_id == nullptr || message == nullptr) return;
  const size_t length = strnlen(message, kMaxEngineMessageBytes + 1);
  if (length > kMaxEngineMessageBytes) return;
  auto e = event();
  e->subject = user_id;
  e->payload.assign(message, length);
  post(kEventMessage, e);
}

void onRemoteVideoSizeChanged(void*, const char* user_id, int width, int height) {
  auto e = event();
  e->subject = text(user_id);
  e->value1 = width;
  e->value2 = height;
  post(kEventRemoteVideoSize, e);
}

void onPeerServerConnected(void*, int own_peer_id) {
  auto e = event();
  e->value1 = own_peer_id;
  post(kEventSignedIn, e);
}

void onPeerServerDisconnected(void*) {
  post(kEventSignedOut, event());
}

void onPeerList(void*, const HalvoPeerServerInfo* peers, int count) {
  auto e = event();
  e->value1 = count;
  if (peers != nullptr && count > 0) e->peers.assign(peers, peers + count);
  post(kEventPeerList, e);
}

void onPeerOnline(void*, int peer_id, const char* name) {
  auto e = event();
  e->subject = text(name);
  e->value1 = peer_id;
  post(kEventPeerOnline, e);
}

void onPeerOffline(void*, int peer_id) {
  auto e = event();
  e->value1 = peer_id;
  post(kEventPeerOffline, e);
}

void onIncomingCall(void*, int peer_id, const char* caller) {
  auto e = event();
  e->subject = text(caller);
  e->value1 = peer_id;
  post(kEventIncomingCall, e);
}

void capsLockNotice(bool down) {
  std::function<void(bool)> notice;
  {
    std::lock_guard<std::mutex> lock(g_notice_mutex);
    notice = g_caps_notice;
  }
  if (notice) {
    notice(down);
    return;
  }
  postToUi([down] {
    appLog(std::string("[input] Caps Lock key ") + (down ? "down" : "up") + " from the controller");
  });
}

uint64_t frameNow() {
  std::lock_guard<std::mutex> lock(g_frame_clock_mutex);
  return g_frame_clock ? g_frame_clock() : tickCountMs();
}

uint8_t clampByte(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

void setEngineEventPoster(EngineEventPoster poster) {
  std::lock_guard<std::mutex> lock(g_poster_mutex);
  g_poster = std::move(poster);
}

void postEngineEvent(int kind, std::shared_ptr<EngineEvent> event) {
  EngineEventPoster poster;
  {
    std::lock_guard<std::mutex> lock(g_poster_mutex);
    poster = g_poster;
  }
  if (poster) {
    poster(kind, std::move(event));
    return;
  }
  postToUi([kind, event = std::move(event)] { handleEngineEvent(kind, *event); });
}

HalvoEngineEventCallbacks engineEventCallbacks() {
  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_join_channel_success = onJoinChannelSuccess;
  callbacks.on_leave_channel = onLeaveChannel;
  callbacks.on_connection_state_changed = onConnectionStateChanged;
  callbacks.on_user_joined = onUserJoined;
  callbacks.on_user_leave = onUserLeave;
  callbacks.on_error = onError;
  callbacks.on_first_remote_video_frame = onFirstRemoteVideoFrame;
  callbacks.on_message_received = onMessageReceived;
  callbacks.on_remote_video_size_changed = onRemoteVideoSizeChanged;
  return callbacks;
}

HalvoPeerServerCallbacks peerServerCallbacks() {
  HalvoPeerServerCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_peer_server_connected = onPeerServerConnected;
  callbacks.on_peer_server_disconnected = onPeerServerDisconnected;
  callbacks.on_peer_list = onPeerList;
  callbacks.on_peer_online = onPeerOnline;
  callbacks.on_peer_offline = onPeerOffline;
  callbacks.on_incoming_call = onIncomingCall;
  return callbacks;
}

void onEngineData(void*, const char* peer_id, const void* data, uint32_t length) {
  if (peer_id == nullptr || data == nullptr || length == 0) return;
  auto e = event();
  e->subject = peer_id;
  e->payload.assign(static_cast<const char*>(data), length);
  post(kEventData, e);
}

void onEngineInputEvent(void*, const char* peer_id, int type, const void* input) {
  std::lock_guard<std::mutex> lock(inputLock());
  const int controller = authorisedControllerPeerLocked();
  if (peer_id == nullptr || controller < 0 || std::to_string(controller) != peer_id) return;
  if (input == nullptr) return;
  switch (type) {
    case HALVO_INPUT_MOUSE_MOVE: {
      const auto* move = static_cast<const HalvoMouseMoveEvent*>(input);
      InputInjector::mouseMove(move->x, move->y, move->w, move->h);
      break;
    }
    case HALVO_INPUT_MOUSE_BUTTON: {
      const auto* button = static_cast<const HalvoMouseButtonEvent*>(input);
      InputInjector::mouseButton(button->button, button->down != 0);
      break;
    }
    case HALVO_INPUT_MOUSE_SCROLL: {
      const auto* scroll = static_cast<const HalvoMouseScrollEvent*>(input);
      InputInjector::mouseWheel(scroll->dx, scroll->dy);
      break;
    }
    case HALVO_INPUT_KEYBOARD: {
      const auto* key = static_cast<const HalvoKeyboardEvent*>(input);
      if (key->key == kCapsLockKey) capsLockNotice(key->down != 0);
      InputInjector::keyEvent(key->key, key->down != 0);
      break;
    }
    case HALVO_INPUT_CLIPBOARD: {
      auto e = event();
      e->subject = peer_id;
      e->payload = static_cast<const char*>(input);
      post(kEventClipboardText, e);
      break;
    }
    default:
      break;
  }
}

std::unique_ptr<Thumbnail> makeThumbnail(int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                                         int u_stride, const uint8_t* v, int v_stride) {
  if (width < 64 || height < 64 || y == nullptr || u == nullptr || v == nullptr) return nullptr;
  auto thumbnail = std::make_unique<Thumbnail>();
  const int out_width = std::min(width, kThumbnailMaxWidth);
  const int out_height = std::max(1, static_cast<int>(static_cast<int64_t>(height) * out_width / width));
  thumbnail->width = out_width;
  thumbnail->height = out_height;
  thumbnail->pixels.resize(static_cast<size_t>(out_width) * out_height * 4);
  uint64_t luma_sum = 0;
  uint8_t* out = thumbnail->pixels.data();
  for (int i = 0; i < out_height; ++i) {
    const int row = static_cast<int>(static_cast<int64_t>(i) * height / out_height);
    for (int j = 0; j < out_width; ++j) {
      const int column = static_cast<int>(static_cast<int64_t>(width) * j / out_width);
      const int luma = y[static_cast<size_t>(row) * y_stride + column];
      const int cb = u[static_cast<size_t>(row / 2) * u_stride + column / 2];
      const int cr = v[static_cast<size_t>(row / 2) * v_stride + column / 2];
      luma_sum += static_cast<uint64_t>(luma);
      const int c = 298 * luma;
      *out++ = clampByte((c + 516 * cb - 70688) >> 8);
      *out++ = clampByte((c - 208 * cr - 100 * cb + 34784) >> 8);
      *out++ = clampByte((c + 409 * cr - 56992) >> 8);
      *out++ = 255;
    }
  }
  if (luma_sum < 20ull * static_cast<uint64_t>(out_width) * out_height) return nullptr;
  return thumbnail;
}

void onEngineRemoteFrame(void*, const char*, int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                         int u_stride, const uint8_t* v, int v_stride, int64_t) {
  if (!thumbnailWanted().load() || width < 64 || height < 64 || y == nullptr || u == nullptr || v == nullptr) {
    return;
  }
  const uint64_t now = frameNow();
  uint64_t due = nextThumbnailAt().load();
  if (now < due || !nextThumbnailAt().compare_exchange_strong(due, now + kThumbnailIntervalMs)) return;
  std::unique_ptr<Thumbnail> thumbnail = makeThumbnail(width, height, y, y_stride, u, u_stride, v, v_stride);
  if (!thumbnail) return;
  {
    std::lock_guard<std::mutex> lock(g_thumbnail_mutex);
    g_thumbnail = std::move(thumbnail);
  }
  post(kEventThumbnail, event());
}

void setCapsLockNotice(std::function<void(bool down)> notice) {
  std::lock_guard<std::mutex> lock(g_notice_mutex);
  g_caps_notice = std::move(notice);
}

std::atomic<bool>& thumbnailWanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

std::atomic<uint64_t>& nextThumbnailAt() {
  static std::atomic<uint64_t> at{0};
  return at;
}

std::unique_ptr<Thumbnail> takeThumbnail() {
  std::lock_guard<std::mutex> lock(g_thumbnail_mutex);
  return std::move(g_thumbnail);
}

void setFrameClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_frame_clock_mutex);
  g_frame_clock = std::move(clock);
}

}  // namespace tvl
