/*
 * Supplies the default behaviour of a puller and the shared path by which pullers report events.
 * The optional controls do nothing, log a warning or return a "not supported" value, so a concrete
 * puller overrides just what it can do. The notify methods log the event and pass it to the
 * listener that activeListener yields; state changes and errors fall back to a plain callback when
 * there is none. Reconnect and video size events are also compared with the last one sent, so
 * repeats are dropped.
 */
#include "streaming/puller_interface.h"

#include <utility>

#include "platform/linux/net/network_reachability_win.h"
#include "rtc_base/logging.h"

namespace halvo {

// Takes a plain int so that any value can be logged; numbers outside 0 to 7 give "UNKNOWN". The
// cases must stay in step with the numeric values of PullState, which notifyState casts.
const char* pullStateName(int state) {
  switch (state) {
    case 0: return "IDLE";
    case 1: return "CONNECTING";
    case 2: return "BUFFERING";
    case 3: return "PLAYING";
    case 4: return "RECONNECTING";
    case 5: return "PAUSED";
    case 6: return "STOPPED";
    case 7: return "FAILED";
    default: return "UNKNOWN";
  }
}

namespace internal {

// Allocated up front, so activeListener can use the pointer without a null check.
IPuller::IPuller() : listenerState(std::make_shared<ListenerState<IPullerListener>>()) {}

IPuller::~IPuller() = default;

int IPuller::setPlaybackDevice(const std::string&) { return -1; }
bool IPuller::ownsPlaybackDevice() const { return false; }
void IPuller::setPlaybackRate(double) {}

void IPuller::setStartPositionMs(int64_t positionMs) {
  RTC_LOG(LS_WARNING) << "IPuller: setStartPositionMs(" << positionMs
                      << ") IGNORED — this puller cannot start at an offset";
}

std::vector<HlsQuality> IPuller::hlsQualities() const { return {}; }
HlsQualityStatus IPuller::hlsQualityStatus() const { return HlsQualityStatus(); }
ErrorCode IPuller::selectHlsQuality(int) { return ERR_NOT_SUPPORTED; }

void IPuller::debugTriggerRebuild() {
  RTC_LOG(LS_WARNING) << "IPuller: debugTriggerRebuild() IGNORED — this puller has no rebuild path";
}

void IPuller::setReconnectPolicy(int attempts, int64_t intervalMs) {
  RTC_LOG(LS_WARNING) << "IPuller: setReconnectPolicy(" << attempts << ", " << intervalMs
                      << "ms) IGNORED — this puller does not implement reconnect";
}

// Zero means no reconnecting: RtmpPuller::readLoop asks for a reconnect only when this is above 0.
int IPuller::reconnectCount() const { return 0; }
int64_t IPuller::reconnectIntervalMs() const { return 0; }
void IPuller::setLoopEnabled(bool) {}
bool IPuller::isLoopEnabled() const { return false; }
void IPuller::setPaused(bool) {}
bool IPuller::isPaused() const { return false; }
void IPuller::seekTo(int64_t, bool) {}
// -1 stands for unknown, which differs from a valid position of 0.
int64_t IPuller::positionMs() const { return -1; }
int64_t IPuller::durationMs() const { return -1; }

// Returns null if the listener is inactive or unset, so every caller has to test the result.
// Callers load it once and use that one pointer for both the test and the call.
IPullerListener* IPuller::activeListener() const {
  if (!listenerState->active.load()) return nullptr;
  return listenerState->listener.load();
}

// The callback is a fallback, not an addition: with an active listener it is not called.
void IPuller::notifyState(PullState state, const std::string& message, const PullExtras& extras) {
  RTC_LOG(LS_INFO) << "[PULLER] state=" << pullStateName(static_cast<int>(state)) << ", msg=" << message;
  if (IPullerListener* listener = activeListener()) {
    listener->onStateChanged(state, message, extras);
  } else if (stateCallback) {
    stateCallback(state, message, extras);
  }
}

void IPuller::notifyError(const StreamingError& error) {
  RTC_LOG(LS_ERROR) << "[PULLER] error: " << error.message;
  if (IPullerListener* listener = activeListener()) {
    listener->onError(error);
  } else if (errorCallback) {
    errorCallback(error);
  }
}

void IPuller::notifyReconnect(bool active, int attempt, int maxAttempts, const char* protocol,
                              bool video, const std::string& detail) {
  // Clamped before the duplicate test, so attempts 6 and 7 of 5 both become 5 and the second is
  // dropped. A maximum of 0 or less means no clamp.
  if (maxAttempts > 0 && attempt > maxAttempts) attempt = maxAttempts;
  if (attempt == 0) return;
  const int32_t activeValue = active ? 1 : 0;
  // While active, a new attempt number gets through; while inactive, only the change itself does.
  // So IN 1, IN 1, IN 2, OUT 2, OUT 3 reports the first, third and fourth.
  if (activeValue == lastReconnectActive && (!active || attempt == lastReconnectAttempt)) return;
  lastReconnectActive = activeValue;
  lastReconnectAttempt = attempt;
  ReconnectInfo info;
  info.active = active;
  info.attempt = attempt;
  info.maxAttempts = maxAttempts;
  info.protocol = protocol != nullptr ? protocol : "";
  info.networkAvailable = WinNetworkReachability::instance().isAvailable();
  info.video = video;
  RTC_LOG(LS_INFO) << "[PULLER] reconnect " << (active ? "IN" : "OUT") << " " << attempt << "/"
                   << maxAttempts << " proto=" << info.protocol
                   << " net=" << (info.networkAvailable ? "1" : "0") << " video=" << (video ? "1" : "0")
                   << " detail=" << detail;
  if (IPullerListener* listener = activeListener()) listener->onReconnectStateChanged(info, detail);
}

void IPuller::notifyPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  RTC_LOG(LS_INFO) << "[PULLER] playback finished at " << positionMs << "ms of " << durationMs << "ms"
                   << (loopUnavailable ? " (loop unavailable)" : "");
  if (IPullerListener* listener = activeListener()) {
    listener->onPlaybackFinished(positionMs, durationMs, loopUnavailable);
  }
}

void IPuller::notifyStallState(bool stalled, const std::string& reason) {
  RTC_LOG(LS_WARNING) << (stalled ? "[PULLER] playback STALLED (" : "[PULLER] playback resumed (")
                      << reason << ")";
  if (IPullerListener* listener = activeListener()) listener->onPlaybackStallStateChanged(stalled, reason);
}

// Returns true only for a valid size that differs from the last one, whether or not a listener was
// there to hear it.
bool IPuller::notifyVideoSize(int width, int height, int rotation) {
  if (width <= 0 || height <= 0) return false;
  // Packs width from bit 40, height from bit 16 and rotation plus one in the low bits, so a change
  // in any of them gives a new key. Rotation 90 is stored as 91, and the added one keeps the key
  // from ever being 0.
  const int64_t key = ((static_cast<int64_t>(height) | (static_cast<int64_t>(width) << 24)) << 16) |
                      ((rotation & 511) + 1);
  if (key == lastVideoSizeKey) return false;
  lastVideoSizeKey = key;
  // A quarter turn swaps the sides: 1920x1080 at 90 degrees is displayed as 1080x1920.
  const bool swap = rotation == 90 || rotation == 270;
  const int displayWidth = swap ? height : width;
  const int displayHeight = swap ? width : height;
  RTC_LOG(LS_WARNING) << "[PULLER] video size: decoded " << width << "x" << height << ", rotation "
                      << rotation << " deg (renderer-corrected) -> display " << displayWidth << "x"
                      << displayHeight;
  if (IPullerListener* listener = activeListener()) {
    listener->onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
  }
  return true;
}

}  // namespace internal
}  // namespace halvo
