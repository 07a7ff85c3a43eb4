#ifndef TOVRELA_SRC_STREAMING_PUSHER_INTERFACE_H_
#define TOVRELA_SRC_STREAMING_PUSHER_INTERFACE_H_

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "halvo/audio_encoder.h"
#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"
#include "streaming/video/video_source.h"

namespace halvo::internal {

// Lifecycle state every pusher keeps.
enum PusherState : int32_t {
  UNINITIALIZED = 0,
  INITIALIZED = 1,
  PREVIEWING = 2,
  PUSHING = 3,
  PREVIEWING_AND_PUSHING = 4,
};

using StreamingExtras = std::map<std::string, std::any>;

// Receiver of a pusher's reports; called on the pusher's control queue, or on a capturer's or
// encoder's thread for their errors.
class IPusherListener {
 public:
  virtual ~IPusherListener() = default;
  virtual void onStateUpdate(StreamingState state, const std::string& message, const StreamingExtras& extras) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onStats(const StreamingStats& /*stats*/) {}
};

// Publishes one live stream (local video and audio) to a media server. The owner writes
// `listener` right after creating the pusher and clears it before dropping the pusher; the three
// callbacks serve only while `listener` is null.
class IPusher {
 public:
  using AudioPreviewCallback = std::function<void(const int16_t*, int, int, int)>;

  IPusherListener* listener = nullptr;
  std::function<void(StreamingState, const std::string&, const StreamingExtras&)> stateCallback;
  std::function<void(const StreamingError&)> errorCallback;
  std::function<void(const StreamingStats&)> statsCallback;

  virtual ~IPusher() = default;
  virtual bool initialize(const StreamingConfig& config) = 0;
  virtual void release() = 0;
  // `view` is the native window (X11 window id) the preview draws into.
  virtual bool startPreview(uintptr_t view) = 0;
  virtual void stopPreview() = 0;
  virtual bool isPreviewing() = 0;
  virtual bool startPush(const std::string& url, const std::string& tcUrl) = 0;
  virtual void stopPush() = 0;
  virtual bool isPushing() = 0;
  virtual bool hasLiveSession() = 0;
  virtual bool switchCamera() = 0;
  virtual void switchOrientation() = 0;
  virtual bool changeResolution(int width, int height) = 0;
  virtual void setPreviewMirror(bool first, bool second) = 0;
  virtual void setStreamMirror(bool first, bool second) = 0;
  virtual void setPreviewScaleMode(int mode) = 0;
  virtual void setPreviewRotation(int degrees) = 0;
  virtual bool setBitmapSource(const void* bitmap, int width, int height) = 0;
  virtual void restoreCameraSource() = 0;
  virtual void setExternalVideoSource(IVideoSource* source, bool restoreCamera) = 0;
  virtual bool pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual void setAudioPreviewCallback(AudioPreviewCallback callback) = 0;
  virtual void pushEncodedAudioFrame(const EncodedAudioFrame& /*frame*/) {}
  virtual void setVideoBitrateKbps(int kbps) = 0;
  virtual void setVideoFps(int fps) = 0;
  virtual void setVideoFrameInterceptor(void* processor) = 0;
  virtual void clearVideoFrameInterceptor() = 0;
  virtual void updateConfig(const StreamingConfig& config) = 0;
  virtual StreamingStats getStats() = 0;
};

// The RTMP publisher (FLV over RTMP); not initialised.
std::unique_ptr<IPusher> createRtmpPusher();
// The WebRTC publisher to a WHIP endpoint (WhipPusher); not initialised.
std::unique_ptr<IPusher> createWhipPusher();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PUSHER_INTERFACE_H_
