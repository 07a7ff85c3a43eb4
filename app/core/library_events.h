// The media library's C callbacks. Each one copies its arguments into an EngineEvent and posts it
// to the UI thread, where handleEngineEvent acts on it; only the input-event callback works on the
// library's input thread itself, injecting the authorised controller's input. The remote-frame
// callback turns a frame now and then into a thumbnail of the peer's screen.
#ifndef APP_CORE_LIBRARY_EVENTS_H_
#define APP_CORE_LIBRARY_EVENTS_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovrela.h"

namespace tvl {

enum EngineEventKind : int {
  kEventJoinedChannel = 1,
  kEventLeftChannel = 2,
  kEventConnectionState = 3,
  kEventUserJoined = 4,
  kEventUserLeft = 5,
  kEventError = 6,
  kEventFirstRemoteFrame = 7,
  kEventSignedIn = 8,
  kEventSignedOut = 9,
  kEventPeerList = 10,
  kEventPeerOnline = 11,
  kEventPeerOffline = 12,
  kEventIncomingCall = 13,
  kEventMessage = 14,
  kEventRemoteVideoSize = 15,
  // 16: none. The remote unlock's outcome comes through HostSideHooks::postUnlockOutcome, with
  // what the unlock began under.
  kEventData = 17,
  kEventClipboardText = 18,
  kEventThumbnail = 19,
};

// One library event on its way to the UI thread. Null texts arrive as empty ones.
struct EngineEvent {
  std::string subject;  // peer id, user id, channel, error message or peer name
  std::string payload;  // user id, message text, data bytes or clipboard text
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
  std::vector<HalvoPeerServerInfo> peers;  // kind 10 only
};

// Longest text message passed on; longer ones are dropped.
inline constexpr size_t kMaxEngineMessageBytes = 1048576;

// Receives every posted event, on the posting thread. The default hands it to postToUi and then
// to handleEngineEvent; tests replace it. Any thread.
using EngineEventPoster = std::function<void(int kind, std::shared_ptr<EngineEvent> event)>;
void setEngineEventPoster(EngineEventPoster poster);
void postEngineEvent(int kind, std::shared_ptr<EngineEvent> event);

// The tables and functions engine_start installs, all with a null user pointer.
HalvoEngineEventCallbacks engineEventCallbacks();
HalvoPeerServerCallbacks peerServerCallbacks();
void onEngineData(void* user, const char* peer_id, const void* data, uint32_t length);
void onEngineInputEvent(void* user, const char* peer_id, int type, const void* event);
void onEngineRemoteFrame(void* user, const char* peer_id, int width, int height, const uint8_t* y, int y_stride,
                         const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int64_t timestamp_ms);

// The input-event callback injects only the input of the controller the input gate admits
// (app/host/input/input_gate.h), under the gate's lock.
// Where the Caps Lock log line goes; the default posts it to the UI thread's application log.
void setCapsLockNotice(std::function<void(bool down)> notice);

// --- Thumbnails ---
// Pixels of 4 bytes: blue, green, red, alpha.
struct Thumbnail {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

inline constexpr int kThumbnailMaxWidth = 672;
inline constexpr uint64_t kThumbnailIntervalMs = 15000;

// The thumbnail of an I420 frame; null when the frame is too small (under 64 in either side) or
// dark (mean sampled luma below 20).
std::unique_ptr<Thumbnail> makeThumbnail(int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                                         int u_stride, const uint8_t* v, int v_stride);
std::atomic<bool>& thumbnailWanted();
std::atomic<uint64_t>& nextThumbnailAt();
// Takes the pending thumbnail out of its slot; null when none.
std::unique_ptr<Thumbnail> takeThumbnail();
// The remote-frame thread's clock (the tick count unless a test replaced it).
void setFrameClock(std::function<uint64_t()> clock);

}  // namespace tvl

#endif  // APP_CORE_LIBRARY_EVENTS_H_
