/*
 * Keeps one device together with the interfaces obtained from it: SetDevice replaces the whole
 * set, the video getters fill theirs on demand, and Release empties everything.
 */
#include "platform/linux/h264hw/d3d11_allocator.h"

#include "platform/linux/h264hw/streamer_error.h"

namespace streamer {

using halvo::internal::ID3D11Device;

std::error_code D3D11Allocator::SetDevice(rtc::scoped_refptr<ID3D11Device> device) {
  // Must come first: the video getters query only while their pointer is null, so leftovers would
  // keep serving the previous device.
  Release();
  if (!device)
    return MakeStreamerError(StreamerError::DeviceError);
  device->GetImmediateContext(&context_);
  if (!context_) {
    Release();
    return MakeStreamerError(StreamerError::DeviceError);
  }
  device_ = std::move(device);
  device_->GetAdapter(&adapter_);
  device_->SetMultithreadProtected(true);
  return MakeStreamerError(StreamerError::Success);
}

// As long as the pointer stays null, each call queries again; with no device set the result is
// null.
halvo::internal::ID3D11VideoDevice* D3D11Allocator::VideoDevice() {
  if (!video_device_ && device_)
    device_->QueryVideoDevice(&video_device_);
  return video_device_.get();
}

halvo::internal::ID3D11VideoContext* D3D11Allocator::VideoContext() {
  if (!video_context_ && device_)
    device_->QueryVideoContext(&video_context_);
  return video_context_.get();
}

bool D3D11Allocator::SetMultithreadProtected(ID3D11Device* device, bool on) {
  if (!device)
    return false;
  device->SetMultithreadProtected(on);
  return true;
}

void D3D11Allocator::Release() {
  video_context_ = nullptr;
  video_device_ = nullptr;
  adapter_ = nullptr;
  context_ = nullptr;
  device_ = nullptr;
}

}  // namespace streamer
