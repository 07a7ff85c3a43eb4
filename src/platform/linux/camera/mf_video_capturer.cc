/*
 * Runs a camera from opening to delivered frames, split over the caller's threads, a capture
 * thread and a worker thread. Control calls such as start(), switchCamera() and release() are
 * serialized by stateMutex_, while stop() works on atomics and the capture thread's own lock. A
 * frame goes from waitFrame() through convertFrame() and deliver() to the frame callback, and its
 * buffer is handed back after that. A read failure ends capture and sets needsReopen_, which the
 * next start() or the worker answers by opening a device again. Threads must be joined or detached
 * before the device closes, and the worker must be stopped before stateMutex_ is taken for
 * teardown.
 */
#include "platform/linux/camera/mf_video_capturer.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo {

const char* cameraErrorText(int kind) {
  switch (kind) {
    case kCameraErrorBusy: return "camera busy (in use elsewhere or the driver could not start streaming)";
    case kCameraErrorAccessDenied: return "camera access denied (Windows privacy settings)";
    case kCameraErrorDisconnected: return "camera disconnected or invalidated";
    default: return "camera capture failed";
  }
}

namespace {

// Upper bound on one wait for a frame. stop() normally cuts it short with wake(), but the capture
// loop also rechecks capturing_ at least this often when the camera delivers nothing.
constexpr int kWaitTimeoutMs = 200;

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* formatName(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: return "NV12";
    case V4L2_PIX_FMT_YUYV: return "YUY2";
    case V4L2_PIX_FMT_XBGR32: return "BGRA";
    default: return "none";
  }
}

// NV12 from YUYV: the luma of each pixel pair is bytes 0 and 2 of its group, the chroma comes
// from the even rows' bytes 1 (U) and 3 (V). Odd sizes keep their last column and row.
std::shared_ptr<IVideoFrame> yuyvToNv12(int width, int height, int stride, const uint8_t* data,
                                        int64_t timestampNs) {
  // A group is four bytes holding two pixels, so an odd width rounds up. For 5x3 there are 3
  // groups, a chroma stride of 6 and 2 chroma rows, which makes a buffer of 15 + 12 = 27 bytes.
  const int groups = (width + 1) / 2;
  const int chromaStride = groups * 2;
  const int chromaRows = (height + 1) / 2;
  std::vector<uint8_t> buffer(static_cast<size_t>(width) * height + static_cast<size_t>(chromaStride) * chromaRows);
  uint8_t* luma = buffer.data();
  uint8_t* chroma = luma + static_cast<size_t>(width) * height;
  for (int row = 0; row < height; ++row) {
    const uint8_t* source = data + static_cast<size_t>(row) * stride;
    uint8_t* lumaRow = luma + static_cast<size_t>(row) * width;
    // Chroma has half the rows of luma, so odd rows contribute luma only; rows 0 and 2 fill chroma
    // rows 0 and 1.
    uint8_t* chromaRow = (row % 2 == 0) ? chroma + static_cast<size_t>(row / 2) * chromaStride : nullptr;
    for (int k = 0; k < groups; ++k) {
      const uint8_t* group = source + 4 * k;
      lumaRow[2 * k] = group[0];
      // With an odd width the last group holds one visible pixel. Writing its second luma byte
      // would land in the next row, or in the chroma plane after the last row.
      if (2 * k + 1 < width) lumaRow[2 * k + 1] = group[2];
      if (chromaRow != nullptr) {
        chromaRow[2 * k] = group[1];
        chromaRow[2 * k + 1] = group[3];
      }
    }
  }
  return VideoFrameImpl::createNV12(width, height, luma, width, chroma, chromaStride, timestampNs, 0);
}

// "ENODEV" for -ENODEV; the number when the error has no name.
std::string codeName(int negativeErrno) {
  const char* name = strerrorname_np(-negativeErrno);
  return name != nullptr ? name : std::to_string(negativeErrno);
}

// Guesses the facing from the name, ignoring case: 0 for front, 1 for back or rear. A name with
// neither word gives 0 to the first camera listed and 1 to later ones, so two cameras named "USB
// Camera" get 0 and 1.
int facingFromName(const std::string& name, bool listEmpty) {
  std::string lower = name;
  // The lambda takes unsigned char because tolower() is undefined for negative values, which a
  // plain char holding a UTF-8 byte can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("front") != std::string::npos) return 0;
  if (lower.find("back") != std::string::npos || lower.find("rear") != std::string::npos) return 1;
  return listEmpty ? 0 : 1;
}

}  // namespace

MFVideoCapturer::MFVideoCapturer() : MFVideoCapturer(Deps{}) {}

// Fills in whatever the caller left null, so the other methods use layer, selection and nowNs
// without checking them.
MFVideoCapturer::MFVideoCapturer(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.layer) deps_.layer = internal::createV4l2CameraDeviceLayer();
  if (deps_.selection == nullptr) deps_.selection = &internal::CameraDeviceSelection::instance();
  if (!deps_.nowNs) deps_.nowNs = steadyNowNs;
  RTC_LOG(LS_VERBOSE) << "MFVideoCapturer created";
}

MFVideoCapturer::~MFVideoCapturer() {
  release();
  RTC_LOG(LS_VERBOSE) << "MFVideoCapturer destroyed";
}

std::string MFVideoCapturer::describe(int error) const {
  return "\"" + currentName() + "\": " + cameraErrorText(internal::cameraErrorKindOf(error)) + " (" +
         codeName(error) + ")";
}

std::string MFVideoCapturer::currentName() const { return currentName_; }

// True on the capture or worker thread, where release() must not join the thread it runs on. Both
// ids are reset when their thread ends or is detached, since the system may give an old id to a
// new thread.
bool MFVideoCapturer::onOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == captureThreadId_.load() || self == workerThreadId_.load();
}

// Replaces the list only after the layer has answered, so a failed enumeration leaves the caller's
// list as it was. Entries without an id are skipped, and the first one kept becomes the default.
bool MFVideoCapturer::enumerateCameraDevices(std::vector<CameraDeviceInfo>* out) {
  std::vector<internal::ICameraDeviceLayer::Device> devices;
  const int error = deps_.layer->listDevices(&devices);
  if (error != 0) {
    RTC_LOG(LS_ERROR) << "Camera enumeration failed: " << error;
    return false;
  }
  out->clear();
  for (const internal::ICameraDeviceLayer::Device& device : devices) {
    if (device.id.empty()) continue;
    CameraDeviceInfo info;
    info.id = device.id;
    info.name = device.name.empty() ? device.id : device.name;
    // Must run before the push_back below: an empty list is what marks this camera as the first.
    info.facing = facingFromName(info.name, out->empty());
    info.isDefault = out->empty();
    RTC_LOG(LS_VERBOSE) << "Found camera " << out->size() << ": " << info.name;
    out->push_back(std::move(info));
  }
  return true;
}

// Picks the configured camera, else the process-wide selection if it is present, else the first
// one listed. The device is opened here but does not stream until start(). A second call while
// initialized returns 0 and ignores the new configuration.
int MFVideoCapturer::initialize(const CameraCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << "MFVideoCapturer already initialized";
    return 0;
  }
  config_ = config;
  rate_.store(config.frameRate);
  if (!enumerateCameraDevices(&cameras_)) {
    RTC_LOG(LS_ERROR) << "Failed to enumerate cameras";
    return -1;
  }
  if (cameras_.empty()) {
    RTC_LOG(LS_ERROR) << "No cameras found";
    return -1;
  }
  // Fixed here for the whole session: a configured device id means that later selection changes
  // and unplugging do not move this capturer to another camera.
  followsSelection_.store(config.deviceId.empty());
  std::string id = config.deviceId;
  if (id.empty()) {
    const std::string selected = deps_.selection->selectedCamera();
    if (!selected.empty()) {
      const bool present = std::any_of(cameras_.begin(), cameras_.end(),
                                       [&](const CameraDeviceInfo& camera) { return camera.id == selected; });
      if (present) {
        id = selected;
      } else {
        RTC_LOG(LS_WARNING) << "MFVideoCapturer: selected camera not present, using default";
      }
    }
  }
  if (id.empty()) id = cameras_.front().id;
  if (!openCameraDevice(id)) {
    RTC_LOG(LS_ERROR) << "Failed to select camera";
    cameras_.clear();
    return -1;
  }
  initialized_.store(true);
  needsReopen_.store(false);
  errorKind_.store(0);
  if (followsSelection_.load()) {
    bool startWorker = false;
    {
      std::lock_guard<std::mutex> workerLock(workerMutex_);
      if (!workerRunning_) {
        // Set before the thread exists, because workerLoop() leaves as soon as it finds this
        // false. Stale flags from an earlier session are cleared along with it.
        workerRunning_ = true;
        selectionChanged_ = false;
        cameraLost_ = false;
        pendingLostText_.clear();
        startWorker = true;
      }
    }
    if (startWorker) {
      {
        std::lock_guard<std::mutex> workerLock(workerMutex_);
        workerDetached_ = std::make_shared<std::atomic<bool>>(false);
        // The worker gets its own reference to the flag, so it can still read it after the
        // capturer is gone. It blocks on workerMutex_ until worker_ is assigned, which lets
        // stopWorker() compare thread ids reliably.
        worker_ = std::thread([this, detached = workerDetached_] { workerLoop(detached); });
      }
      std::lock_guard<std::mutex> registrationLock(registrationMutex_);
      // Registered after the worker is running, since applyCameraDevice() discards a change when
      // workerRunning_ is false.
      token_ = deps_.selection->registerCapturer(this);
    }
  }
  RTC_LOG(LS_INFO) << "MFVideoCapturer initialized: \"" << currentName_ << "\" " << config_.width << "x"
                   << config_.height << " @ " << config_.frameRate << "fps";
  return 0;
}

// Opens a camera from cameras_ and negotiates its format. Any earlier device must already be
// closed, as handle_ is overwritten. On failure the index and name keep their old values; an id
// missing from the list also leaves errorKind_ alone.
bool MFVideoCapturer::openCameraDevice(const std::string& id) {
  auto found = std::find_if(cameras_.begin(), cameras_.end(),
                            [&](const CameraDeviceInfo& camera) { return camera.id == id; });
  if (found == cameras_.end()) {
    RTC_LOG(LS_ERROR) << "Camera not found: " << id;
    return false;
  }
  const int handle = deps_.layer->open(id);
  if (handle < 0) {
    errorKind_.store(internal::cameraErrorKindOf(handle));
    RTC_LOG(LS_ERROR) << "MFVideoCapturer: opening \"" << found->name << "\" failed: "
                      << cameraErrorText(errorKind_.load()) << " (" << codeName(handle) << ")";
    return false;
  }
  handle_ = handle;
  if (!chooseFormat()) RTC_LOG(LS_WARNING) << "Failed to set preferred media type, using default";
  currentIndex_ = static_cast<int>(found - cameras_.begin());
  currentName_ = found->name;
  return true;
}

// Tries the formats in order of preference, and within one pixel format in the order the driver
// listed them, until setFormat() accepts one. If none is accepted it falls back to the first
// format listed.
bool MFVideoCapturer::chooseFormat() {
  fourcc_ = 0;
  width_ = height_ = bytesPerLine_ = 0;
  const std::vector<internal::ICameraDeviceLayer::Format> formats = deps_.layer->formats(handle_);
  internal::ICameraDeviceLayer::ActiveFormat active;
  auto take = [&](const internal::ICameraDeviceLayer::Format& format) {
    if (deps_.layer->setFormat(handle_, format, &active) != 0) return false;
    // The driver may adjust the size it was asked for, so conversion has to use the values it
    // reports back rather than those of the request.
    fourcc_ = active.fourcc;
    width_ = active.width;
    height_ = active.height;
    bytesPerLine_ = active.bytesPerLine;
    return true;
  };
  for (uint32_t preferred : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_XBGR32}) {
    for (const internal::ICameraDeviceLayer::Format& format : formats) {
      if (format.fourcc != preferred || !take(format)) continue;
      RTC_LOG(LS_INFO) << "Capture format: " << width_ << "x" << height_ << " @ " << format.rateNumerator << "/"
                       << (format.rateDenominator == 0 ? 1 : format.rateDenominator)
                       << " fps, format=" << formatName(fourcc_) << " (encoder will scale to " << config_.width
                       << "x" << config_.height << ")";
      return true;
    }
  }
  return !formats.empty() && take(formats.front());
}

// Closes the device unless a detached capture thread still reads it, in which case that thread
// closes it. Either way handle_ becomes -1, so a repeated call does nothing.
void MFVideoCapturer::closeDevice() {
  if (handle_ < 0) return;
  bool threadCloses = false;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threadCloses = handle_ == detachedHandle_;
    // Forgotten once matched, because the system reuses descriptor numbers: a camera opened later
    // under the same number would otherwise be taken for the detached one and left open.
    if (threadCloses) detachedHandle_ = -1;
  }
  if (!threadCloses) deps_.layer->close(handle_);
  handle_ = -1;
}

// Starts delivery, first reopening the camera if an earlier failure marked it. Calling it while
// capturing returns 0. wantCapturing_ is set only after success, and it is what
// followCameraSelection() consults when deciding whether to resume.
int MFVideoCapturer::start() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (initialized_.load() && needsReopen_.load() && !capturing_.load() && !reopenCamera()) {
    RTC_LOG(LS_ERROR) << "MFVideoCapturer: reopening \"" << currentName_
                      << "\" failed: " << cameraErrorText(errorKind_.load());
    return -1;
  }
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Not initialized";
    return -1;
  }
  if (capturing_.load()) {
    RTC_LOG(LS_VERBOSE) << "Already capturing";
    return 0;
  }
  if (handle_ < 0) {
    RTC_LOG(LS_ERROR) << "Source reader not created";
    return -1;
  }
  if (beginCapture() != 0) return -1;
  wantCapturing_.store(true);
  RTC_LOG(LS_INFO) << "MFVideoCapturer started";
  return 0;
}

// Starts streaming on the open device and the thread that reads it. Called under the state lock.
int MFVideoCapturer::beginCapture() {
  // joinCaptureThread() returns at once on the capture thread itself, which would leave
  // captureThread_ joinable, and assigning over a joinable std::thread terminates the process.
  if (std::this_thread::get_id() == captureThreadId_.load()) {
    RTC_LOG(LS_ERROR) << "MFVideoCapturer: cannot restart capture from its own frame or error callback";
    return -1;
  }
  // A thread that ended through a read error still has to be joined before a new one can take its
  // place.
  joinCaptureThread();
  const int error = deps_.layer->startStreaming(handle_);
  if (error != 0) {
    errorKind_.store(internal::cameraErrorKindOf(error));
    // The next start() then closes and reopens the device instead of trying the same handle again.
    needsReopen_.store(true);
    RTC_LOG(LS_ERROR) << "MFVideoCapturer: \"" << currentName_ << "\" could not start: "
                      << cameraErrorText(errorKind_.load()) << " (" << codeName(error) << ")";
    return -1;
  }
  // Set before the thread is created, as captureLoop() would otherwise see false and end without
  // reading a frame.
  capturing_.store(true);
  // Handle, layer and flag are passed by value so a detached thread can finish its cleanup without
  // reading members.
  const int handle = handle_;
  auto detached = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> threadLock(threadMutex_);
  captureLoopEnded_ = false;
  captureDetached_ = detached;
  captureHandle_ = handle;
  captureThread_ = std::thread(
      [this, handle, layer = deps_.layer, detached] { captureLoop(handle, layer, detached); });
  return 0;
}

// Waits for the capture thread to finish and joins it; returns at once if there is none or if
// called on that thread. Moving the thread out under the lock keeps two concurrent callers from
// joining it twice.
void MFVideoCapturer::joinCaptureThread() {
  std::thread thread;
  {
    std::unique_lock<std::mutex> lock(threadMutex_);
    if (!captureThread_.joinable() || captureThread_.get_id() == std::this_thread::get_id()) return;
    // A capture thread whose callback releases the capturer lets itself go rather than end: wait
    // for either, or a join here and that release's wait for this caller would never return.
    captureEnded_.wait(lock, [this] { return captureLoopEnded_ || !captureThread_.joinable(); });
    if (!captureThread_.joinable()) return;
    thread = std::move(captureThread_);
  }
  thread.join();
}

// On the capture thread, from a callback that releases the capturer: the thread is let go and
// closes its device itself once the callback returns, without touching the capturer again.
void MFVideoCapturer::detachCaptureThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (!captureThread_.joinable() || captureThread_.get_id() != std::this_thread::get_id()) return;
  captureThread_.detach();
  captureDetached_->store(true);
  detachedHandle_ = captureHandle_;
  // The detached thread no longer reaches the end of captureLoop() where this is normally reset,
  // so it has to be done here.
  captureThreadId_.store(std::thread::id());
  captureEnded_.notify_all();
}

// Reads frames until capturing_ goes false, an error occurs or a callback detaches the thread. The
// detached flag is tested right after the code that runs callbacks and before the loop condition,
// because reading capturing_ would touch a capturer that may be destroyed.
void MFVideoCapturer::captureLoop(int handle, std::shared_ptr<internal::ICameraDeviceLayer> layer,
                                  std::shared_ptr<std::atomic<bool>> detached) {
  captureThreadId_.store(std::this_thread::get_id());
  internal::setCurrentThreadName("halvo-camera");
  auto endDetached = [&] {
    layer->stopStreaming(handle);
    layer->close(handle);
  };
  while (capturing_.load()) {
    internal::ICameraDeviceLayer::Frame frame;
    const int result = layer->waitFrame(handle, kWaitTimeoutMs, &frame);
    // 1 means that no frame came, through a timeout or a wake, so the loop condition decides
    // whether to go on.
    if (result == 1) continue;
    if (result < 0) {
      onCaptureError(result, "OnReadSample");
      if (detached->load()) return endDetached();
      break;
    }
    // stop() may have been called during the wait; the frame is then handed back without being
    // delivered.
    if (capturing_.load()) {
      bool wanted;
      {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        wanted = static_cast<bool>(frameCallback_);
      }
      // Without a callback the conversion is skipped, but the buffer still goes back to the driver
      // below.
      if (wanted) {
        RTC_LOG(LS_VERBOSE) << "MFVideoCapturer::processFrame fmt=" << formatName(fourcc_)
                            << " strideBytes=" << bytesPerLine_ << " cbCurrentLength=" << frame.bytesUsed;
        std::shared_ptr<IVideoFrame> made =
            convertFrame(fourcc_, width_, height_, bytesPerLine_, frame.data, frame.bytesUsed, frame.timestampNs);
        if (made) deliver(made);
      }
    }
    // frame.data points into a buffer shared with the driver, which may overwrite it once it is
    // queued again, so this comes after conversion and delivery.
    layer->releaseFrame(handle, frame);
    if (detached->load()) return endDetached();
  }
  // Streaming stops before captureLoopEnded_ is set, so whoever waits in joinCaptureThread() can
  // close the device afterwards.
  layer->stopStreaming(handle);
  std::lock_guard<std::mutex> lock(threadMutex_);
  captureThreadId_.store(std::thread::id());
  captureLoopEnded_ = true;
  captureEnded_.notify_all();
}

// Checks that the buffer holds every row the format needs before any pixel is read. A reported
// stride smaller than a packed row, such as 0, is raised to the packed width.
std::shared_ptr<IVideoFrame> MFVideoCapturer::convertFrame(uint32_t fourcc, int width, int height, int bytesPerLine,
                                                           const uint8_t* data, size_t size, int64_t timestampNs) {
  if (data == nullptr || width < 1 || height < 1) return nullptr;
  const size_t rows = static_cast<size_t>(height);
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: {
      const int stride = std::max(bytesPerLine, width);
      const size_t lumaBytes = static_cast<size_t>(stride) * rows;
      // The chroma plane has half the rows, rounded up. At 640x480 with stride 640 this needs
      // 307200 + 153600 = 460800 bytes.
      if (size < lumaBytes + static_cast<size_t>(stride) * ((rows + 1) / 2)) return nullptr;
      return VideoFrameImpl::createNV12(width, height, data, stride, data + lumaBytes, stride, timestampNs, 0);
    }
    case V4L2_PIX_FMT_YUYV: {
      // Rounds up to whole groups: a width of 5 takes 3 groups, or 12 bytes.
      const int stride = std::max(bytesPerLine, ((width + 1) / 2) * 4);
      if (size < static_cast<size_t>(stride) * rows) return nullptr;
      return yuyvToNv12(width, height, stride, data, timestampNs);
    }
    case V4L2_PIX_FMT_XBGR32: {
      const int stride = std::max(bytesPerLine, 4 * width);
      const uint64_t bytes = static_cast<uint64_t>(stride) * rows;
      if (size < bytes) return nullptr;
      return VideoFrameImpl::createBGRA(data, width, height, stride, timestampNs, 0, bytes);
    }
    default:
      return nullptr;
  }
}

void MFVideoCapturer::deliver(const std::shared_ptr<IVideoFrame>& frame) {
  const int rate = rate_.load() < 1 ? 30 : rate_.load();
  const int64_t now = deps_.nowNs();
  // A changed rate restarts the schedule from this frame. pacedRate_ begins at 0, so the very
  // first frame also comes through here.
  if (rate != pacedRate_) {
    pacedRate_ = rate;
    pacingStartNs_ = now;
    nextDueMs_ = 0;
    pacedCount_ = 0;
    firstFrame_ = true;
  }
  if (!firstFrame_) {
    const double elapsedMs = static_cast<double>(now - pacingStartNs_) / 1000000.0;
    // A microsecond of slack keeps the rounding of 1000 / rate from dropping on-time frames.
    if (nextDueMs_ > elapsedMs + 0.001) return;
  }
  firstFrame_ = false;
  ++pacedCount_;
  nextDueMs_ = (1000.0 / rate) * static_cast<double>(pacedCount_);
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Copied so the call runs without the lock; the callback may then replace itself through
    // setFrameCallback() without deadlocking. Nothing of the capturer may be touched after the
    // call, because the callback may have destroyed it.
    callback = frameCallback_;
  }
  if (callback) callback(frame);
}

void MFVideoCapturer::reportError(int kind, const std::string& text) {
  ErrorCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = errorCallback_;
  }
  if (callback) callback(kind, text);
}

// Runs on the capture thread after a failed read. The exchange settles a race with stop(): if
// capturing_ was already cleared, the failure is treated as part of stopping and ignored.
void MFVideoCapturer::onCaptureError(int error, const char* where) {
  if (!capturing_.exchange(false)) return;
  needsReopen_.store(true);
  const int kind = internal::cameraErrorKindOf(error);
  errorKind_.store(kind);
  const std::string text = describe(error);
  RTC_LOG(LS_ERROR) << "MFVideoCapturer: " << where << " failed - " << text;
  // Moving to another camera means joining the capture thread, which this thread cannot do to
  // itself, so the loss is handed to the worker. The error callback is then left to
  // reportCameraLost().
  if (kind == kCameraErrorDisconnected && followsSelection_.load()) {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (workerRunning_) {
      cameraLost_ = true;
      pendingLostText_ = text;
      workerWake_.notify_all();
      return;
    }
  }
  reportError(kind, text);
}

// Takes no stateMutex_, because switchCamera(), followCameraSelection() and release() call it
// while holding that non-recursive lock.
int MFVideoCapturer::stop() {
  wantCapturing_.store(false);
  const bool was = capturing_.exchange(false);
  if (handle_ >= 0) deps_.layer->wake(handle_);
  // Joined even if capture was already off, since a thread that ended on an error still needs
  // collecting.
  joinCaptureThread();
  if (!was) return 0;
  RTC_LOG(LS_INFO) << "MFVideoCapturer stopped";
  return 0;
}

// Called with stateMutex_ held. Looks for the camera by name, as its id may have changed after
// replugging, and falls back to the first one listed. On failure needsReopen_ stays set, so
// another start() tries again.
bool MFVideoCapturer::reopenCamera() {
  RTC_LOG(LS_INFO) << "MFVideoCapturer: reopening \"" << currentName_ << "\" after a capture failure";
  joinCaptureThread();
  closeDevice();
  cameras_.clear();
  if (!enumerateCameraDevices(&cameras_) || cameras_.empty()) {
    errorKind_.store(kCameraErrorDisconnected);
    return false;
  }
  auto byName = std::find_if(cameras_.begin(), cameras_.end(),
                             [&](const CameraDeviceInfo& camera) { return camera.name == currentName_; });
  const std::string id = byName != cameras_.end() ? byName->id : cameras_.front().id;
  if (!openCameraDevice(id)) return false;
  needsReopen_.store(false);
  errorKind_.store(0);
  return true;
}

int MFVideoCapturer::switchCamera() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!initialized_.load() || cameras_.size() < 2) return -1;
  const bool wasCapturing = capturing_.load();
  if (wasCapturing) stop();
  closeDevice();
  // Wraps around: with three cameras, index 2 moves to 0. An unset index of -1 counts as 0.
  const size_t next = (static_cast<size_t>(std::max(currentIndex_, 0)) + 1) % cameras_.size();
  if (!openCameraDevice(cameras_[next].id)) {
    RTC_LOG(LS_ERROR) << "Failed to switch camera";
    return -1;
  }
  config_.facing = cameras_[next].facing;
  if (wasCapturing && beginCapture() != 0) return -1;
  // stop() above cleared this, so it has to be restored for later camera changes to resume
  // capture.
  wantCapturing_.store(wasCapturing);
  RTC_LOG(LS_INFO) << "Camera switched to: " << currentName_;
  return 0;
}

CameraFacing MFVideoCapturer::facing() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<CameraFacing>(config_.facing);
}

// Of the new values, just the frame rate reaches a running capture, through the next deliver().
// The open device, its format and followsSelection_ stay as they are.
int MFVideoCapturer::updateConfig(const CameraCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  config_ = config;
  rate_.store(config.frameRate);
  return 0;
}

CameraCaptureConfig MFVideoCapturer::config() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return config_;
}

void MFVideoCapturer::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void MFVideoCapturer::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

// Once initialized, returns the list the capturer already holds; before that it asks the layer
// directly and returns an empty list on failure.
std::vector<CameraDeviceInfo> MFVideoCapturer::enumerateDevices() {
  if (initialized_.load()) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return cameras_;
  }
  std::vector<CameraDeviceInfo> list;
  if (!enumerateCameraDevices(&list)) return {};
  return list;
}

// The id is ignored because followCameraSelection() asks for the current selection itself. Several
// calls before the worker wakes therefore collapse into one switch to the latest choice, and the
// caller is not held up by device work.
int MFVideoCapturer::applyCameraDevice(const std::string& /*cameraId*/) {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (!workerRunning_) return 0;
  selectionChanged_ = true;
  workerWake_.notify_all();
  return 0;
}

void MFVideoCapturer::workerLoop(std::shared_ptr<std::atomic<bool>> detached) {
  workerThreadId_.store(std::this_thread::get_id());
  internal::setCurrentThreadName("halvo-mf-select");
  std::unique_lock<std::mutex> lock(workerMutex_);
  while (true) {
    workerWake_.wait(lock, [this] { return !workerRunning_ || cameraLost_ || selectionChanged_; });
    if (!workerRunning_) break;
    const bool lost = std::exchange(cameraLost_, false);
    const bool changed = std::exchange(selectionChanged_, false);
    const std::string text = std::move(pendingLostText_);
    pendingLostText_.clear();
    // Unlocked during the work, so applyCameraDevice() and onCaptureError() can leave new flags
    // meanwhile; the wait predicate picks them up on the next round.
    lock.unlock();
    // An error callback may release, even destroy, the capturer: then nothing of it is touched.
    if (lost) reportCameraLost(text);
    if (detached->load()) return;
    if (changed) followCameraSelection();
    if (detached->load()) return;
    lock.lock();
  }
  workerThreadId_.store(std::thread::id());
}

// Offers the loss to the selection first and calls the error callback only if that returns false.
// stateMutex_ is released before either call, so neither runs under it.
void MFVideoCapturer::reportCameraLost(const std::string& text) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (initialized_.load() && currentIndex_ >= 0 && currentIndex_ < static_cast<int>(cameras_.size())) {
      id = cameras_[currentIndex_].id;
    }
  }
  if (!deps_.selection->onCameraLost(id)) reportError(kCameraErrorDisconnected, text);
}

// Refreshes the camera list and moves to the selected camera, or to the first one listed if the
// selection is absent. Runs on the worker, which is why it can join the capture thread.
void MFVideoCapturer::followCameraSelection() {
  bool wanted = false;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialized_.load() || !followsSelection_.load()) return;
    const std::string oldId =
        currentIndex_ >= 0 && currentIndex_ < static_cast<int>(cameras_.size()) ? cameras_[currentIndex_].id : "";
    std::vector<CameraDeviceInfo> fresh;
    if (!enumerateCameraDevices(&fresh) || fresh.empty()) {
      RTC_LOG(LS_WARNING) << "MFVideoCapturer: no camera to switch to";
      return;
    }
    cameras_ = std::move(fresh);
    std::string target = cameras_.front().id;
    const std::string selected = deps_.selection->selectedCamera();
    for (const CameraDeviceInfo& camera : cameras_) {
      if (camera.id == selected) target = selected;
    }
    // Same camera and no failure: the device keeps running, but its position in the new list may
    // differ, so the index is looked up again. With needsReopen_ set, even the same camera is
    // reopened.
    if (target == oldId && !needsReopen_.load()) {
      for (size_t i = 0; i < cameras_.size(); ++i) {
        if (cameras_[i].id == oldId) currentIndex_ = static_cast<int>(i);
      }
      return;
    }
    // Read before stop(), which clears it.
    wanted = wantCapturing_.load();
    RTC_LOG(LS_WARNING) << "MFVideoCapturer: switching camera \"" << currentName_ << "\" -> \"" << target << "\""
                        << (wanted ? " (capturing)" : "");
    stop();
    closeDevice();
    opened = openCameraDevice(target);
    if (opened) {
      needsReopen_.store(false);
      errorKind_.store(0);
    } else {
      needsReopen_.store(true);
      // openCameraDevice() sets no kind when the id is not in the list, so a general one is filled
      // in.
      if (errorKind_.load() == 0) errorKind_.store(kCameraErrorFailed);
      RTC_LOG(LS_ERROR) << "MFVideoCapturer: switching camera failed: " << cameraErrorText(errorKind_.load());
    }
  }
  // Outside the lock from here on: start() takes stateMutex_ itself, and the error callback may
  // call back into the capturer.
  if (!wanted) return;
  if (opened) {
    start();
  } else {
    reportError(errorKind_.load(), "selected camera could not be opened");
  }
}

// Unregisters from the selection, then ends the worker. Taking the token by exchange means a
// repeated call passes 0.
void MFVideoCapturer::stopWorker() {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(registrationMutex_);
    token = std::exchange(token_, 0);
  }
  deps_.selection->unregisterCapturer(token);
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    workerRunning_ = false;
    selectionChanged_ = false;
    cameraLost_ = false;
    workerWake_.notify_all();
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
      // Released from the worker's own error callback: it ends on its own once that returns.
      worker_.detach();
      workerDetached_->store(true);
      workerThreadId_.store(std::thread::id());
    } else {
      worker = std::move(worker_);
    }
  }
  // Joined without workerMutex_, which the worker needs in order to wake up and see workerRunning_
  // is false.
  if (worker.joinable()) worker.join();
}

void MFVideoCapturer::release() {
  if (onOwnThread()) {
    RTC_LOG(LS_ERROR) << "MFVideoCapturer: released from its own error callback - must be posted";
    detachCaptureThread();
  }
  // Must come before stateMutex_ is taken: the worker may be waiting for that lock in
  // followCameraSelection(), and joining it while holding the lock would deadlock.
  stopWorker();
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Makes repeated calls harmless, including the one from the destructor after an explicit
  // release().
  if (!initialized_.load()) return;
  stop();
  closeDevice();
  cameras_.clear();
  currentIndex_ = -1;
  initialized_.store(false);
  RTC_LOG(LS_INFO) << "MFVideoCapturer released";
}

}  // namespace halvo
