#include "streaming/video/camera_device_selection.h"

#include <utility>

#include "platform/desktop/desktop_platform.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

namespace {
constexpr char kTag[] = "CameraDeviceSelection";
}  // namespace

std::vector<CameraDeviceInfo> enumerateCameras() {
  std::unique_ptr<IVideoCapturer> capturer = createCameraCapturer();
  if (!capturer) return {};
  return capturer->enumerateDevices();
}

CameraDeviceSelection& CameraDeviceSelection::instance() {
  static CameraDeviceSelection* selection = new CameraDeviceSelection();
  return *selection;
}

CameraDeviceSelection::CameraDeviceSelection(Enumerator enumerator) : enumerator_(std::move(enumerator)) {
  if (!enumerator_) enumerator_ = [] { return enumerateCameras(); };
}

std::vector<CameraDeviceInfo> CameraDeviceSelection::cameras() { return enumerator_(); }

int CameraDeviceSelection::selectCamera(const std::string& cameraId) {
  if (!cameraId.empty()) {
    bool known = false;
    for (const CameraDeviceInfo& camera : cameras()) known = known || camera.id == cameraId;
    if (!known) {
      RTC_LOG(LS_ERROR) << kTag << ": unknown camera \"" << cameraId << "\" — 什么都没改";
      return 1;
    }
  }
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_ = cameraId;
    for (const auto& entry : slots_) slots.push_back(entry.second);
  }
  RTC_LOG(LS_WARNING) << kTag << ": camera -> " << (cameraId.empty() ? "<system default>" : cameraId) << " ("
                      << slots.size() << " 个采集器在用)";
  for (const std::shared_ptr<Slot>& slot : slots) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->sink == nullptr) continue;
    try {
      slot->sink->applyCameraDevice(cameraId);
    } catch (...) {
    }
  }
  return 0;
}

bool CameraDeviceSelection::onCameraLost(const std::string& lostId) {
  for (const CameraDeviceInfo& camera : cameras()) {
    if (camera.id == lostId) continue;
    RTC_LOG(LS_WARNING) << kTag << ": camera \"" << lostId << "\" lost -> " << camera.id;
    return selectCamera(camera.id) == 0;
  }
  RTC_LOG(LS_WARNING) << kTag << ": camera \"" << lostId << "\" lost, no other camera to switch to";
  return false;
}

uint64_t CameraDeviceSelection::registerCapturer(ICameraDeviceSink* sink) {
  if (sink == nullptr) return 0;
  auto slot = std::make_shared<Slot>();
  slot->sink = sink;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = nextToken_++;
  slots_.emplace(token, std::move(slot));
  return token;
}

void CameraDeviceSelection::unregisterCapturer(uint64_t token) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find(token);
    if (found == slots_.end()) return;
    slot = std::move(found->second);
    slots_.erase(found);
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->sink = nullptr;
}

std::string CameraDeviceSelection::selectedCamera() {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_;
}

}  // namespace halvo::internal
