#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_DECODE_DEVICE_BINDING_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_DECODE_DEVICE_BINDING_H_

#include <atomic>
#include <mutex>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

// The channel through which a renderer offers its device to the decoder whose frames it draws.
// Shared by the decoder adapter and every texture frame it outputs; the renderer's thread and the
// decoding thread meet under `mutex`.
class DecodeDeviceBinding {
 public:
  std::mutex mutex;  // guards every field below
  // Also read without the lock as a fast check.
  std::atomic<bool> offer_pending{false};
  rtc::scoped_refptr<ID3D11Device> offered_device;
  rtc::scoped_refptr<ID3D11DeviceContext> offered_context;
  // The last renderer device on which making the decoder failed; never offered again.
  rtc::scoped_refptr<ID3D11Device> failed_device;
  ID3D11Device* active_device = nullptr;
  ID3D11Device* switching_device = nullptr;

  // Renderer side: offers `device` unless it is already known to the binding. True when offered.
  bool offer(ID3D11Device* device, ID3D11DeviceContext* context) {
    if (!device || !context)
      return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (device == active_device || device == offered_device.get() || device == switching_device ||
        device == failed_device.get()) {
      return false;
    }
    offered_device = rtc::scoped_refptr<ID3D11Device>(device);
    offered_context = rtc::scoped_refptr<ID3D11DeviceContext>(context);
    offer_pending = true;
    return true;
  }
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_DECODE_DEVICE_BINDING_H_
