#ifndef HALVO_STREAMING_MANAGER_H_
#define HALVO_STREAMING_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvo/streaming_listener.h"
#include "halvo/streaming_session.h"
#include "halvo/streaming_types.h"
#include "tovrela_export.h"

namespace halvo {

// Declared with the video sources and the desktop capturer in the library's source tree.
struct ScreenCaptureOptions;
struct ScreenInfo;
struct WindowInfo;
struct StreamingSessionConfig;

// One recording or playback device as the streaming manager lists it.
struct StreamingAudioDevice {
  std::string deviceId;
  std::string name;
  int32_t kind = 0;  // 4 recording, 0 playback
  bool isDefault = false;
  bool isInput = false;
};

// An application's frame effect. The library calls only setEnabled and setBeautyLevel (which
// forwards to setLevel); the other operations are the effect's own.
class TOVRELA_API IBeautyEngine {
 public:
  virtual ~IBeautyEngine() = default;
  virtual bool initialize() = 0;
  virtual void release() = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setLevel(float level) = 0;
  virtual void setBeautyLevel(float level) { setLevel(level); }
  virtual float level() const = 0;
  virtual void setWhitening(float level) = 0;
  virtual void setSmoothing(float level) = 0;
  virtual void setRedness(float level) = 0;
  // Processes BGRA pixels in place; false leaves them unchanged.
  virtual bool processFrame(uint8_t* pixels, int width, int height, int stride) = 0;
};

// One live stream, previewed and published over RTMP or WHIP. The configuration comes through
// updateStreamConfig before initialize. Every operation may be called from any application thread;
// startStreaming returns at once and the listener reports how the connection goes. Results are
// HalvoErrorCode values. The order of the virtual operations is part of the exported class
// interface.
class TOVRELA_API IStreamingManager {
 public:
  static std::unique_ptr<IStreamingManager> create();

  // The library's rotating log files in `dir` (empty: beside the library), `maxFileSizeMB` MiB each;
  // false when the log cannot be opened.
  static bool initFileLogging(const std::string& dir, int maxFileSizeMB);
  static std::string getCurrentLogFilePath();
  static void stopFileLogging();

  virtual ~IStreamingManager() = default;
  virtual int initialize() = 0;
  virtual void release() = 0;
  virtual int startCapture() = 0;
  virtual int stopCapture() = 0;
  virtual void updateStreamConfig(const StreamingConfig& config) = 0;
  virtual StreamingConfig getConfig() = 0;
  // `view` is the X11 window the preview draws into.
  virtual int startPreview(uintptr_t view) = 0;
  virtual void stopPreview() = 0;
  virtual void pausePreview() = 0;
  virtual void resumePreview() = 0;
  virtual bool isPreviewing() = 0;
  virtual int startStreaming() = 0;
  virtual void stopStreaming() = 0;
  virtual bool isStreaming() = 0;
  virtual StreamingState getState() = 0;
  // 0 RTMP, 1 WHIP; refused (false) while streaming.
  virtual bool switchProtocol(int protocol) = 0;
  virtual int getProtocol() = 0;
  // 0 switched, 2 not initialised, 200 refused by the camera.
  virtual int switchCamera() = 0;
  // 1 front, 0 back.
  virtual int getCameraFacing() = 0;
  virtual void switchOrientation() = 0;
  // 0, 2 not initialised, 900 refused; the size is stored either way.
  virtual int changeResolution(int width, int height) = 0;
  virtual void setPreviewMirror(bool horizontal, bool vertical) = 0;
  virtual void setStreamMirror(bool horizontal, bool vertical) = 0;
  virtual void setPreviewScaleMode(int mode) = 0;
  virtual void setPreviewRotation(int degrees) = 0;
  // BGRA pixels published in place of the camera; false without a pusher.
  virtual bool setBitmapSource(const void* pixels, int width, int height) = 0;
  virtual void restoreCameraVideoSource() = 0;
  // Screen 0 at width x height; `handle` is carried, not read.
  virtual bool startScreenCapture(void* handle, int width, int height, int frameRate) = 0;
  // Back to the camera.
  virtual bool stopScreenCapture() = 0;
  // Stops the screen or window source without giving the camera back.
  virtual bool stopScreenCaptureSource() = 0;
  // Empty for a duplicate id or a session that cannot be initialised.
  virtual std::shared_ptr<IStreamingSession> createSession(const StreamingSessionConfig& config) = 0;
  virtual std::shared_ptr<IStreamingSession> getSession(const std::string& sessionId) = 0;
  virtual void removeSession(const std::string& sessionId) = 0;
  // In the byte order of their ids.
  virtual std::vector<std::shared_ptr<IStreamingSession>> getSessions() = 0;
  virtual std::vector<ScreenInfo> getScreens() = 0;
  virtual std::vector<WindowInfo> getWindows(bool includeMinimized) = 0;
  virtual bool startScreenCaptureSource(int screenIndex, const ScreenCaptureOptions& options) = 0;
  // `window` is an X11 window id.
  virtual bool startWindowCapture(uintptr_t window, const ScreenCaptureOptions& options) = 0;
  virtual VideoSourceType getVideoSourceType() = 0;
  // Any kind of source; 0, 2 not initialised, 900 the source could not be made.
  virtual int startCamera(const VideoSourceConfig& config) = 0;
  // Audio publishing switch; taken by each start.
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual bool isAudioEnabled() = 0;
  // AudioSourceType.
  virtual void setAudioSourceType(int type) = 0;
  virtual int getAudioSourceType() = 0;
  virtual int setAudioDevice(const std::string& deviceId) = 0;
  // 0 accepted, 1 refused (not an even-length hex text of at most 64 characters).
  virtual int setXorKey(const std::string& key) = 0;
  virtual std::string getXorKey() = 0;
  // 0 to 1.
  virtual void setAudioVolume(float volume) = 0;
  virtual float getAudioVolume() = 0;
  virtual std::vector<StreamingAudioDevice> getAudioDevices(bool input) = 0;
  virtual void setAudioPreviewEnabled(bool enabled) = 0;
  virtual bool isAudioPreviewEnabled() = 0;
  virtual void setAudioPreviewVolume(float volume) = 0;
  virtual float getAudioPreviewVolume() = 0;
  virtual void setAudioPreviewMuted(bool muted) = 0;
  virtual bool isAudioPreviewMuted() = 0;
  // Not owned; must outlive its use (release clears it).
  virtual void setBeautyEngine(IBeautyEngine* engine) = 0;
  virtual void setBeautyEnabled(bool enabled) = 0;
  virtual void setBeautyLevel(float level) = 0;
  virtual bool isBeautyEnabled() = 0;
  virtual void setVideoBitrateKbps(int kbps) = 0;
  virtual void onPause() = 0;
  virtual void onResume() = 0;
  // Null detaches; the listener must outlive its use (release clears it).
  virtual void setListener(IStreamingListener* listener) = 0;
  virtual StreamingStats getStats() = 0;
};

}  // namespace halvo

#endif  // HALVO_STREAMING_MANAGER_H_
