/*
 * Talks to the kernel's V4L2 video devices and moves frames through memory-mapped buffers. A
 * handle is the device's file descriptor and also the key into devices_, which holds its wake
 * descriptor and mappings. The expected order is open(), setFormat(), startStreaming(), then
 * waitFrame() and releaseFrame() in turn, then stopStreaming() and close(). mutex_ guards the map
 * but is not held while waiting for a frame, so another thread can call wake(). Failures are
 * returned as negative errno values.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/camera/camera_device_layer.h"

namespace halvo::internal {

// Takes the negative errno values this layer returns. Anything without its own case, such as -EIO,
// becomes 1.
int cameraErrorKindOf(int negativeErrno) {
  switch (-negativeErrno) {
    case EBUSY: return 2;
    case EACCES: return 3;
    case ENODEV: return 4;
    default: return 1;
  }
}

namespace {

// Repeats a call that a signal interrupted, and turns the result into 0 or a negative errno.
int xioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = ioctl(fd, request, arg);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The by-id link of each /dev/videoN it points at.
std::map<std::string, std::string> byIdLinks() {
  std::map<std::string, std::string> links;
  const std::string folder = "/dev/v4l/by-id";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return links;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".." along with hidden entries.
    if (entry->d_name[0] == '.') continue;
    const std::string link = folder + "/" + entry->d_name;
    const std::string target = realPath(link);
    // A dangling link resolves to an empty path and is skipped. If several links lead to one
    // device, the first one read is kept.
    if (!target.empty() && links.count(target) == 0) links[target] = link;
  }
  closedir(dir);
  return links;
}

class V4l2CameraDeviceLayer final : public ICameraDeviceLayer {
 public:
  int listDevices(std::vector<Device>* out) override {
    out->clear();
    std::vector<std::pair<int, std::string>> nodes;
    DIR* dir = opendir("/dev");
    if (dir == nullptr) return -errno;
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, "video", 5) != 0) continue;
      char* end = nullptr;
      const long number = std::strtol(entry->d_name + 5, &end, 10);
      // Accepts "video" followed by digits alone: "video0" passes, while "video" and "video4x" do
      // not.
      if (end == entry->d_name + 5 || *end != '\0') continue;
      nodes.emplace_back(static_cast<int>(number), std::string("/dev/") + entry->d_name);
    }
    closedir(dir);
    // Sorting on the number puts video2 before video10, which sorting on the path would not. The
    // first camera found later serves as the default, so the order matters.
    std::sort(nodes.begin(), nodes.end());
    const std::map<std::string, std::string> links = byIdLinks();
    for (const auto& [number, path] : nodes) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // A node that cannot be opened, for example for lack of permission, is left out rather than
      // failing the whole list.
      if (fd < 0) continue;
      v4l2_capability caps{};
      const bool ok = xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
      ::close(fd);
      if (!ok) continue;
      // capabilities describes the whole physical device, device_caps this one node. A webcam may
      // expose a second node for metadata, which this distinction filters out.
      const uint32_t deviceCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
      if (!(deviceCaps & V4L2_CAP_VIDEO_CAPTURE) || !(deviceCaps & V4L2_CAP_STREAMING)) continue;
      const auto link = links.find(realPath(path));
      // The by-id link is preferred as id because the number in /dev/videoN can change when a
      // camera is replugged.
      out->push_back(Device{link != links.end() ? link->second : path,
                            std::string(reinterpret_cast<const char*>(caps.card),
                                        strnlen(reinterpret_cast<const char*>(caps.card), sizeof(caps.card)))});
    }
    return 0;
  }

  int open(const std::string& id) override {
    // O_NONBLOCK makes dequeuing return EAGAIN when no frame is ready, which waitFrame() depends
    // on.
    const int fd = ::open(id.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
      // Saved before ::close(), which may overwrite errno.
      const int error = -errno;
      ::close(fd);
      return error;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[fd].wakeFd = wakeFd;
    return fd;
  }

  void close(int handle) override {
    stopStreaming(handle);
    int wakeFd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = devices_.find(handle);
      if (found == devices_.end()) return;
      wakeFd = found->second.wakeFd;
      // The entry goes before the descriptor is closed. In the other order, a concurrent open()
      // could receive the same number and lose its new entry here.
      devices_.erase(found);
    }
    ::close(wakeFd);
    ::close(handle);
  }

  // Lists each pixel format with its frame sizes, counting indexes up until the driver reports an
  // error, which is how V4L2 marks the end.
  std::vector<Format> formats(int handle) override {
    std::vector<Format> list;
    for (uint32_t index = 0;; ++index) {
      v4l2_fmtdesc description{};
      description.index = index;
      description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(handle, VIDIOC_ENUM_FMT, &description) != 0) break;
      for (uint32_t sizeIndex = 0;; ++sizeIndex) {
        v4l2_frmsizeenum size{};
        size.index = sizeIndex;
        size.pixel_format = description.pixelformat;
        if (xioctl(handle, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        Format format;
        format.fourcc = description.pixelformat;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          format.width = static_cast<int>(size.discrete.width);
          format.height = static_cast<int>(size.discrete.height);
        } else {
          // A stepwise or continuous range has a single entry, so its largest size stands for it
          // and the loop over sizes ends below.
          format.width = static_cast<int>(size.stepwise.max_width);
          format.height = static_cast<int>(size.stepwise.max_height);
        }
        v4l2_frmivalenum interval{};
        interval.pixel_format = format.fourcc;
        interval.width = static_cast<uint32_t>(format.width);
        interval.height = static_cast<uint32_t>(format.height);
        // Asks for the first interval only. If it is not discrete, the rate keeps the defaults of
        // Format.
        if (xioctl(handle, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0 && interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          // An interval of n/d seconds is d/n frames per second.
          format.rateNumerator = static_cast<int>(interval.discrete.denominator);
          format.rateDenominator = static_cast<int>(interval.discrete.numerator);
        }
        list.push_back(format);
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
    return list;
  }

  // The driver writes what it really chose back into the request. A different size is accepted and
  // reported through active, but another pixel format is refused, as the caller would misread the
  // bytes.
  int setFormat(int handle, const Format& format, ActiveFormat* active) override {
    v4l2_format request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.fmt.pix.pixelformat = format.fourcc;
    request.fmt.pix.width = static_cast<uint32_t>(format.width);
    request.fmt.pix.height = static_cast<uint32_t>(format.height);
    request.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int error = xioctl(handle, VIDIOC_S_FMT, &request)) return error;
    if (request.fmt.pix.pixelformat != format.fourcc) return -EINVAL;
    if (format.rateNumerator > 0 && format.rateDenominator > 0) {
      v4l2_streamparm parameters{};
      parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Time per frame is the inverse of the rate, so the two parts swap: 30/1 frames per second
      // becomes 1/30 of a second.
      parameters.parm.capture.timeperframe.numerator = static_cast<uint32_t>(format.rateDenominator);
      parameters.parm.capture.timeperframe.denominator = static_cast<uint32_t>(format.rateNumerator);
      xioctl(handle, VIDIOC_S_PARM, &parameters);  // a driver without rate control keeps its own
    }
    active->fourcc = request.fmt.pix.pixelformat;
    active->width = static_cast<int>(request.fmt.pix.width);
    active->height = static_cast<int>(request.fmt.pix.height);
    active->bytesPerLine = static_cast<int>(request.fmt.pix.bytesperline);
    return 0;
  }

  int startStreaming(int handle) override {
    // Drops the buffers of an earlier run, since new ones are requested below.
    stopStreaming(handle);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int error = xioctl(handle, VIDIOC_REQBUFS, &request)) return error;
    // The driver may grant fewer buffers than requested. With a single one it would have nothing
    // to fill while that frame is being read.
    if (request.count < 2) return -ENOMEM;
    std::vector<Mapping> mappings;
    int error = 0;
    for (uint32_t index = 0; index < request.count && error == 0; ++index) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = index;
      if ((error = xioctl(handle, VIDIOC_QUERYBUF, &buffer)) != 0) break;
      void* data = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, buffer.m.offset);
      if (data == MAP_FAILED) {
        error = -errno;
        break;
      }
      // Recorded before queuing, so that a failure in the next call still leaves the mapping where
      // it gets unmapped.
      mappings.push_back(Mapping{static_cast<uint8_t*>(data), buffer.length});
      error = xioctl(handle, VIDIOC_QBUF, &buffer);
    }
    if (error == 0) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      error = xioctl(handle, VIDIOC_STREAMON, &type);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even after an error, because unmapLocked() finds the mappings through devices_.
    devices_[handle].mappings = std::move(mappings);
    devices_[handle].streaming = error == 0;
    if (error != 0) unmapLocked(handle);
    return error;
  }

  // Ends streaming and unmaps the buffers, so pointers from waitFrame() are invalid afterwards. An
  // unknown handle or a stopped stream is accepted.
  void stopStreaming(int handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(handle);
    if (found == devices_.end()) return;
    if (found->second.streaming) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(handle, VIDIOC_STREAMOFF, &type);
      found->second.streaming = false;
    }
    unmapLocked(handle);
  }

  // Returns 0 with a filled frame, 1 when there is none yet, or a negative errno. After 0 the
  // caller has to pass the frame to releaseFrame().
  int waitFrame(int handle, int timeoutMs, Frame* frame) override {
    int wakeFd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = devices_.find(handle);
      if (found == devices_.end()) return -EBADF;
      wakeFd = found->second.wakeFd;
    }
    pollfd fds[2] = {{handle, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) return errno == EINTR ? 1 : -errno;
    // A wake takes priority over a ready frame, which stays queued for a later call. Reading
    // resets the counter; otherwise every following poll() would return at once.
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!read(wakeFd, &count, sizeof(count));
      return 1;
    }
    if (ready == 0) return 1;
    if (fds[0].revents & POLLNVAL) return -EBADF;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // Other poll errors also end up here, so the caller receives the driver's own error, such as
    // -ENODEV for an unplugged camera.
    if (const int error = xioctl(handle, VIDIOC_DQBUF, &buffer)) return error == -EAGAIN ? 1 : error;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<Mapping>& mappings = devices_[handle].mappings;
    if (buffer.index >= mappings.size()) return -EIO;
    frame->index = static_cast<int>(buffer.index);
    frame->data = mappings[buffer.index].data;
    // Limits the size claimed by the driver to what is mapped, so readers stay inside the buffer.
    frame->bytesUsed = std::min<size_t>(buffer.bytesused, mappings[buffer.index].length);
    // Seconds and microseconds to nanoseconds: 12 s and 345678 us give 12345678000.
    frame->timestampNs = static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000000 +
                         static_cast<int64_t>(buffer.timestamp.tv_usec) * 1000;
    return 0;
  }

  // Queues the buffer for the driver to fill again. Frames that are not released drain the queue
  // until capture stalls.
  void releaseFrame(int handle, const Frame& frame) override {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = static_cast<uint32_t>(frame.index);
    xioctl(handle, VIDIOC_QBUF, &buffer);
  }

  // The counter stays readable until waitFrame() reads it, so a wake that arrives just before
  // poll() is not lost. Several wakes add up and are cleared by one read.
  void wake(int handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(handle);
    if (found == devices_.end()) return;
    const uint64_t one = 1;
    (void)!write(found->second.wakeFd, &one, sizeof(one));
  }

 private:
  struct Mapping {
    uint8_t* data = nullptr;
    size_t length = 0;
  };
  // State of one open device, created by open() and erased by close().
  struct Open {
    int wakeFd = -1;
    bool streaming = false;
    std::vector<Mapping> mappings;
  };

  // Requires mutex_ to be held. Unmapping comes first because a driver may refuse to free buffers
  // that are still mapped.
  void unmapLocked(int handle) {
    auto found = devices_.find(handle);
    if (found == devices_.end()) return;
    for (const Mapping& mapping : found->second.mappings) munmap(mapping.data, mapping.length);
    found->second.mappings.clear();
    v4l2_requestbuffers request{};
    // A count of 0 frees the driver's buffers; while they exist, changing the format can fail with
    // EBUSY.
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    xioctl(handle, VIDIOC_REQBUFS, &request);
  }

  std::mutex mutex_;
  std::map<int, Open> devices_;
};

}  // namespace

std::shared_ptr<ICameraDeviceLayer> createV4l2CameraDeviceLayer() {
  return std::make_shared<V4l2CameraDeviceLayer>();
}

}  // namespace halvo::internal
