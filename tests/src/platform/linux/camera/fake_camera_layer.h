#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAMERA_FAKE_CAMERA_LAYER_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAMERA_FAKE_CAMERA_LAYER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/camera/camera_device_layer.h"

namespace halvo::test {

// A scripted set of cameras: the test plugs and unplugs them, scripts their formats and
// failures, and feeds frames that carry their own capture time (the fake clock reads the time
// of the frame being delivered).
class FakeCameraLayer final : public internal::ICameraDeviceLayer {
 public:
  struct Camera {
    std::string id;
    std::string name;
    std::vector<Format> formats;
    int bytesPerLine = 0;       // 0: the format's natural row size
    int openError = 0;          // negative errno returned by open
    int streamError = 0;        // negative errno returned by startStreaming
    std::vector<uint32_t> refused;  // fourccs whose first setFormat is refused
  };

  void plug(const Camera& camera);
  // The camera leaves the list; a stream on it fails with -ENODEV.
  void unplug(const std::string& id);
  // Queues one frame of `size` bytes filled with `fill` on the camera's open stream.
  void feed(const std::string& id, size_t size, uint8_t fill, int64_t timeNs);
  // Waits until `count` frames in total were handed back by the capturer.
  bool waitReleased(int count, std::chrono::milliseconds timeout);
  // Waits until the camera streams.
  bool waitStreaming(const std::string& id, std::chrono::milliseconds timeout);
  // Waits until every opened handle was closed.
  bool waitAllClosed(std::chrono::milliseconds timeout);
  int released();
  int64_t frameTimeNs();
  uint32_t activeFourcc(const std::string& id);
  int opens(const std::string& id);
  void setListError(int error);

  int listDevices(std::vector<Device>* out) override;
  int open(const std::string& id) override;
  void close(int handle) override;
  std::vector<Format> formats(int handle) override;
  int setFormat(int handle, const Format& format, ActiveFormat* active) override;
  int startStreaming(int handle) override;
  void stopStreaming(int handle) override;
  int waitFrame(int handle, int timeoutMs, Frame* frame) override;
  void releaseFrame(int handle, const Frame& frame) override;
  void wake(int handle) override;

 private:
  struct State {
    Camera camera;
    bool present = true;
    bool streaming = false;
    uint32_t fourcc = 0;
    int opens = 0;
    std::vector<uint32_t> refused;
    std::deque<std::pair<std::vector<uint8_t>, int64_t>> queue;
  };
  State* byHandle(int handle);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::map<std::string, State> cameras_;
  std::map<int, std::string> handles_;
  std::map<int, std::vector<uint8_t>> lent_;
  int nextHandle_ = 3;
  int nextIndex_ = 0;
  int released_ = 0;
  int64_t frameTimeNs_ = 0;
  int listError_ = 0;
  bool woken_ = false;
};

}  // namespace halvo::test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAMERA_FAKE_CAMERA_LAYER_H_
