/*
 * Scripts cameras in memory so a capturer can run without hardware. Test calls change per-camera
 * state and queue frames; the capturer's thread opens a handle, sets a format, starts streaming,
 * then takes frames with waitFrame and gives them back through releaseFrame. Every public call
 * locks the one mutex, and changes that a waiter may depend on notify the one condition variable,
 * so both sides can block on each other's progress. Handles map to camera ids, not to state, so a
 * handle still resolves after its camera is unplugged.
 */
#include "tests/src/platform/linux/camera/fake_camera_layer.h"

#include <algorithm>
#include <cerrno>

namespace halvo::test {

// Plugging a known id again replaces its description and restores its refusals, but keeps its
// queued frames, open count and place in the list.
void FakeCameraLayer::plug(const Camera& camera) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = cameras_[camera.id];
  state.camera = camera;
  state.present = true;
  state.refused = camera.refused;
  if (std::find(order_.begin(), order_.end(), camera.id) == order_.end()) order_.push_back(camera.id);
  changed_.notify_all();
}

// The state stays in the map, so open handles still resolve and waitFrame can answer -ENODEV, even
// with frames left in the queue.
void FakeCameraLayer::unplug(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_[id].present = false;
  changed_.notify_all();
}

void FakeCameraLayer::feed(const std::string& id, size_t size, uint8_t fill, int64_t timeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_[id].queue.emplace_back(std::vector<uint8_t>(size, fill), timeNs);
  changed_.notify_all();
}

bool FakeCameraLayer::waitReleased(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return released_ >= count; });
}

bool FakeCameraLayer::waitStreaming(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return cameras_[id].streaming; });
}

bool FakeCameraLayer::waitAllClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return handles_.empty(); });
}

int FakeCameraLayer::released() {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}

int64_t FakeCameraLayer::frameTimeNs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameTimeNs_;
}

uint32_t FakeCameraLayer::activeFourcc(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cameras_[id].fourcc;
}

int FakeCameraLayer::opens(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cameras_[id].opens;
}

void FakeCameraLayer::setListError(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  listError_ = error;
}

// Call with mutex_ held. Map nodes don't move, so the pointer stays good while waitFrame gives up
// the mutex to wait and a test plugs another camera.
FakeCameraLayer::State* FakeCameraLayer::byHandle(int handle) {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : &cameras_[found->second];
}

int FakeCameraLayer::listDevices(std::vector<Device>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out->clear();
  if (listError_ != 0) return listError_;
  for (const std::string& id : order_) {
    const State& state = cameras_[id];
    if (state.present) out->push_back(Device{id, state.camera.name});
  }
  return 0;
}

int FakeCameraLayer::open(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find because operator[] would add a default State, which counts as present, and an
  // unknown id would then open.
  auto found = cameras_.find(id);
  if (found == cameras_.end() || !found->second.present) return -ENODEV;
  if (found->second.camera.openError != 0) return found->second.camera.openError;
  // Counted after the failure checks, so opens() reports successful opens alone.
  ++found->second.opens;
  const int handle = nextHandle_++;
  handles_[handle] = id;
  return handle;
}

void FakeCameraLayer::close(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (State* state = byHandle(handle)) state->streaming = false;
  handles_.erase(handle);
  changed_.notify_all();
}

std::vector<FakeCameraLayer::Format> FakeCameraLayer::formats(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  State* state = byHandle(handle);
  return state != nullptr ? state->camera.formats : std::vector<Format>{};
}

int FakeCameraLayer::setFormat(int handle, const Format& format, ActiveFormat* active) {
  std::lock_guard<std::mutex> lock(mutex_);
  State* state = byHandle(handle);
  if (state == nullptr) return -EBADF;
  auto refused = std::find(state->refused.begin(), state->refused.end(), format.fourcc);
  if (refused != state->refused.end()) {
    // Each entry refuses once. With NV12 refused and offered twice, the first attempt gets -EINVAL
    // and the second succeeds.
    state->refused.erase(refused);
    return -EINVAL;
  }
  state->fourcc = format.fourcc;
  active->fourcc = format.fourcc;
  active->width = format.width;
  active->height = format.height;
  active->bytesPerLine = state->camera.bytesPerLine;
  return 0;
}

int FakeCameraLayer::startStreaming(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  State* state = byHandle(handle);
  if (state == nullptr) return -EBADF;
  if (state->camera.streamError != 0) return state->camera.streamError;
  if (!state->present) return -ENODEV;
  state->streaming = true;
  changed_.notify_all();
  return 0;
}

void FakeCameraLayer::stopStreaming(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (State* state = byHandle(handle)) state->streaming = false;
  changed_.notify_all();
}

// Returns 0 with a frame, 1 when woken or timed out, and a negative errno for a bad handle or an
// absent camera. A wake wins over both a lost camera and a queued frame.
int FakeCameraLayer::waitFrame(int handle, int timeoutMs, Frame* frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  State* state = byHandle(handle);
  if (state == nullptr) return -EBADF;
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return woken_ || !state->present || !state->queue.empty(); });
  if (woken_) {
    // One flag serves all handles and stays set until a wait consumes it, so a wake sent before
    // waitFrame is not lost.
    woken_ = false;
    return 1;
  }
  if (!state->present) return -ENODEV;
  if (state->queue.empty()) return 1;
  const int index = nextIndex_++;
  // The bytes move into lent_ so that frame->data stays valid after the queue entry is popped,
  // until releaseFrame erases them by index.
  lent_[index] = std::move(state->queue.front().first);
  // Read before pop_front destroys the entry. This value is also what frameTimeNs() returns, so
  // the test clock advances with delivery.
  frameTimeNs_ = state->queue.front().second;
  state->queue.pop_front();
  frame->index = index;
  frame->data = lent_[index].data();
  frame->bytesUsed = lent_[index].size();
  frame->timestampNs = frameTimeNs_;
  return 0;
}

void FakeCameraLayer::releaseFrame(int /*handle*/, const Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  lent_.erase(frame.index);
  ++released_;
  changed_.notify_all();
}

void FakeCameraLayer::wake(int /*handle*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

}  // namespace halvo::test
