#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_ALLOCATOR_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_ALLOCATOR_H_

#include <system_error>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_video_device.h"

namespace streamer {

// The device side of a decoding core: the device, its immediate context, its adapter and, on
// first use, its video interfaces. Shared by the core and every texture frame it makes; set up on
// the decoding thread, read from any thread afterwards.
class D3D11Allocator {
 public:
  // 14 (DeviceError) without a device or immediate context, which leaves the allocator empty.
  std::error_code SetDevice(rtc::scoped_refptr<halvo::internal::ID3D11Device> device);
  halvo::internal::ID3D11Device* Device() const { return device_.get(); }
  halvo::internal::ID3D11DeviceContext* Context() const { return context_.get(); }
  halvo::internal::IDXGIAdapter* Adapter() const { return adapter_.get(); }
  halvo::internal::ID3D11VideoDevice* VideoDevice();
  halvo::internal::ID3D11VideoContext* VideoContext();
  bool SetMultithreadProtected(halvo::internal::ID3D11Device* device, bool on);
  void Release();

 private:
  rtc::scoped_refptr<halvo::internal::ID3D11Device> device_;
  rtc::scoped_refptr<halvo::internal::ID3D11DeviceContext> context_;
  rtc::scoped_refptr<halvo::internal::IDXGIAdapter> adapter_;
  rtc::scoped_refptr<halvo::internal::ID3D11VideoDevice> video_device_;
  rtc::scoped_refptr<halvo::internal::ID3D11VideoContext> video_context_;
};

}  // namespace streamer

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_ALLOCATOR_H_
