#ifndef HALVO_STREAMING_MANAGER_H_
#define HALVO_STREAMING_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "halvo/streaming_listener.h"
#include "halvo/streaming_types.h"
#include "tovrela_export.h"

namespace halvo {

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
  // Audio publishing switch; taken by each start.
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual bool isAudioEnabled() = 0;
  // 0 accepted, 1 refused (not an even-length hex text of at most 64 characters).
  virtual int setXorKey(const std::string& key) = 0;
  virtual std::string getXorKey() = 0;
  virtual void setVideoBitrateKbps(int kbps) = 0;
  virtual void onPause() = 0;
  virtual void onResume() = 0;
  // Null detaches; the listener must outlive its use (release clears it).
  virtual void setListener(IStreamingListener* listener) = 0;
  virtual StreamingStats getStats() = 0;
};

}  // namespace halvo

#endif  // HALVO_STREAMING_MANAGER_H_
