#include "platform/linux/gpu/gpu_priority.h"

#include <cstdio>

#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/nvidia_power_profile.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr unsigned kNvidiaVendorId = 0x10DE;
constexpr int kMaxGpuThreadPriority = 7;

GpuPriorityLatch& processLatch() {
  static GpuPriorityLatch* const latch = new GpuPriorityLatch();
  return *latch;
}

}  // namespace

void GpuPriorityLatch::apply(unsigned vendor_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const GpuSchedulingClass target = vendor_id == kNvidiaVendorId || last_applied_ == GpuSchedulingClass::kHigh
                                        ? GpuSchedulingClass::kHigh
                                        : GpuSchedulingClass::kRealtime;
  if (last_applied_ == target) return;
  // Linux has no process GPU class that an ordinary process may set: the DRM schedulers take a
  // priority per GPU context when it is made (above normal needs CAP_SYS_NICE), and amdgpu's
  // per-process override is for the DRM master only.
  RTC_LOG(LS_WARNING) << "GpuPriority" << ": D3DKMTSetProcessSchedulingPriorityClass not available";
  last_applied_ = target;
}

std::optional<GpuSchedulingClass> GpuPriorityLatch::lastApplied() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_applied_;
}

void raiseGpuPriority(ID3D11Device* device, const char* tag) {
  if (device == nullptr) return;
  ensureNvidiaPowerProfile();
  rtc::scoped_refptr<IDXGIAdapter> adapter;
  if (FAILED(device->GetAdapter(&adapter)) || adapter == nullptr) return;
  DXGI_ADAPTER_DESC desc;
  const unsigned vendor = SUCCEEDED(adapter->GetDesc(&desc)) ? desc.VendorId : 0;
  processLatch().apply(vendor);
  // Devices sit on the CPU adapter and do their work on the calling thread: there is no GPU
  // thread whose priority could be raised.
  char line[160];
  std::snprintf(line, sizeof(line), ": %s vendor=0x%04X SetGPUThreadPriority(%d) hr=0x%08lX", tag ? tag : "device",
                vendor, kMaxGpuThreadPriority, static_cast<unsigned long>(static_cast<uint32_t>(E_NOTIMPL)));
  RTC_LOG(LS_INFO) << "GpuPriority" << line;
}

}  // namespace halvo::internal
