#ifndef TOVRELA_SRC_STREAMING_VIDEO_CAMERA_DEVICE_SELECTION_H_
#define TOVRELA_SRC_STREAMING_VIDEO_CAMERA_DEVICE_SELECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/video_capturer.h"

namespace halvo::internal {

// A camera capturer that follows the process-wide camera choice.
class ICameraDeviceSink {
 public:
  virtual ~ICameraDeviceSink() = default;
  // Called on the choosing thread whenever a camera is chosen; the result is ignored.
  virtual int applyCameraDevice(const std::string& cameraId) = 0;
};

// The process-wide choice of camera (empty: the first camera), pushed to every registered
// capturer. Any thread may call; no lock but a capturer's own slot lock is held while it runs.
class CameraDeviceSelection {
 public:
  using Enumerator = std::function<std::vector<CameraDeviceInfo>()>;

  // Created on first use, never destroyed; lists cameras with enumerateCameras().
  static CameraDeviceSelection& instance();

  // An empty enumerator lists cameras with enumerateCameras().
  explicit CameraDeviceSelection(Enumerator enumerator = {});
  CameraDeviceSelection(const CameraDeviceSelection&) = delete;
  CameraDeviceSelection& operator=(const CameraDeviceSelection&) = delete;

  // 0, or 1 for a camera that is not in the list (nothing changes then).
  int selectCamera(const std::string& cameraId);
  // Selects the first camera other than `lostId`; whether one was selected.
  bool onCameraLost(const std::string& lostId);
  // Token 0 for null. The capturer reads selectedCamera() itself when it opens.
  uint64_t registerCapturer(ICameraDeviceSink* sink);
  // Once it returns the sink is not called any more. Unknown tokens and 0 are ignored.
  void unregisterCapturer(uint64_t token);
  std::string selectedCamera();
  std::vector<CameraDeviceInfo> cameras();

 private:
  struct Slot {
    std::mutex mutex;  // held while the sink runs
    ICameraDeviceSink* sink = nullptr;
  };

  Enumerator enumerator_;
  std::mutex mutex_;
  std::string selected_;
  uint64_t nextToken_ = 1;
  std::map<uint64_t, std::shared_ptr<Slot>> slots_;
};

// The cameras of a freshly made platform capturer; empty when there is none.
std::vector<CameraDeviceInfo> enumerateCameras();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_CAMERA_DEVICE_SELECTION_H_
