#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAMERA_CAMERA_DEVICE_LAYER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAMERA_CAMERA_DEVICE_LAYER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvo::internal {

// The few camera-device calls the camera capturer makes, so that tests can stand a scripted
// camera behind it. Failures are negative errno values. A handle is only used by one thread at a
// time, except wake(), which may come from any thread.
class ICameraDeviceLayer {
 public:
  struct Device {
    std::string id;    // the /dev/v4l/by-id link, else the /dev/videoN path
    std::string name;  // the driver's card name, may be empty
  };
  // One capture format the device offers, in the device's order.
  struct Format {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int rateNumerator = 0;  // frames per second as a fraction; 0/0 when unknown
    int rateDenominator = 0;
  };
  // What the device agreed to deliver.
  struct ActiveFormat {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
  };
  // A filled buffer, valid until releaseFrame.
  struct Frame {
    int index = -1;
    const uint8_t* data = nullptr;
    size_t bytesUsed = 0;
    int64_t timestampNs = 0;
  };

  virtual ~ICameraDeviceLayer() = default;
  // Video-capture devices in a stable order; an empty list when there are none.
  virtual int listDevices(std::vector<Device>* out) = 0;
  // A handle (>= 0) or a negative errno.
  virtual int open(const std::string& id) = 0;
  virtual void close(int handle) = 0;
  virtual std::vector<Format> formats(int handle) = 0;
  virtual int setFormat(int handle, const Format& format, ActiveFormat* active) = 0;
  // Maps the buffers, queues them and starts streaming.
  virtual int startStreaming(int handle) = 0;
  virtual void stopStreaming(int handle) = 0;
  // 0 with a frame, 1 when nothing came within the time-out or wake() was called, else a
  // negative errno (-ENODEV once the device is gone).
  virtual int waitFrame(int handle, int timeoutMs, Frame* frame) = 0;
  virtual void releaseFrame(int handle, const Frame& frame) = 0;
  // Makes a waitFrame in progress on the handle return 1 soon.
  virtual void wake(int handle) = 0;
};

// The kernel's V4L2 devices.
std::shared_ptr<ICameraDeviceLayer> createV4l2CameraDeviceLayer();

// The camera error kind of a negative errno: EBUSY 2, EACCES 3, ENODEV 4, else 1.
int cameraErrorKindOf(int negativeErrno);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAMERA_CAMERA_DEVICE_LAYER_H_
