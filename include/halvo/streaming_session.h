#ifndef HALVO_STREAMING_SESSION_H_
#define HALVO_STREAMING_SESSION_H_

#include <cstdint>
#include <string>

#include "halvo/streaming_types.h"
#include "tovrela_export.h"

namespace halvo {

// Declared with the video sources in the library's source tree.
struct VideoSourceConfig;
enum class VideoSourceType : int32_t;

enum class StreamingSessionState : int32_t {
  IDLE = 0,
  INITIALIZED = 1,
  PREVIEWING = 2,
  STREAMING = 3,
  RECONNECTING = 4,
  FAILED = 5
};

// "IDLE", "INITIALIZED", ...; "UNKNOWN" for other values.
TOVRELA_API const char* streamingSessionStateName(StreamingSessionState state);

// Receives a session's events on the thread that caused them (an application thread, a capture
// thread or a pusher thread).
class TOVRELA_API IStreamingSessionListener {
 public:
  virtual ~IStreamingSessionListener() = default;
  virtual void onSessionStateChanged(const std::string& sessionId, StreamingSessionState state) = 0;
  virtual void onSessionError(const std::string& sessionId, int code, const std::string& message) = 0;
  virtual void onVideoSourceChanged(const std::string& sessionId, VideoSourceType type) = 0;
  virtual void onSessionStats(const std::string& sessionId, const StreamingStats& stats) = 0;
};

// A named preview and capture unit handed out by the streaming manager: one video source of its
// own, rendered into a window, switched without a gap. Results are HalvoErrorCode values. The
// order of the virtual operations is part of the exported class interface.
class TOVRELA_API IStreamingSession {
 public:
  virtual ~IStreamingSession() = default;
  virtual std::string getSessionId() = 0;
  virtual void release() = 0;
  virtual VideoSourceType getVideoSourceType() = 0;
  virtual VideoSourceConfig getVideoSourceConfig() = 0;
  // 0, 6 (a switch is running), 900 (the new source failed).
  virtual int switchVideoSource(const VideoSourceConfig& config) = 0;
  // `view` is the X11 window to render into; 0 previews without rendering.
  virtual int startPreview(uintptr_t view) = 0;
  virtual void stopPreview() = 0;
  virtual bool isPreviewing() = 0;
  virtual int startStreaming() = 0;
  virtual void stopStreaming() = 0;
  virtual bool isStreaming() = 0;
  virtual StreamingSessionState getState() = 0;
  virtual void updateConfig(const StreamingConfig& config) = 0;
  virtual StreamingConfig getConfig() = 0;
  virtual void setPreviewMirror(bool horizontal, bool vertical) = 0;
  virtual void setStreamMirror(bool horizontal, bool vertical) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual bool isAudioEnabled() = 0;
  virtual void setVideoBitrateKbps(int kbps) = 0;
  virtual StreamingStats getStats() = 0;
  // Null detaches.
  virtual void setListener(IStreamingSessionListener* listener) = 0;
};

}  // namespace halvo

#endif  // HALVO_STREAMING_SESSION_H_
