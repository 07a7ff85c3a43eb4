#include "platform/desktop/desktop_platform.h"

#include <new>

#include "platform/linux/camera/mf_video_capturer.h"
#include "platform/linux/render/d3d11_video_renderer.h"
#include "rtc_base/logging.h"

namespace halvo {

int DesktopAudioDevice::initialize(const AudioDeviceConfig& config) {
  config_ = config;
  initialized_ = true;
  RTC_LOG(LS_INFO) << "DesktopAudioDevice initialized";
  return 0;
}

int DesktopAudioDevice::release() {
  stopCapture();
  const int result = stopPlayout();
  initialized_ = false;
  return result;
}

int DesktopAudioDevice::startCapture() {
  capturing_ = true;
  return 0;
}

int DesktopAudioDevice::stopCapture() {
  capturing_ = false;
  return 0;
}

int DesktopAudioDevice::startPlayout() {
  playing_ = true;
  return 0;
}

int DesktopAudioDevice::stopPlayout() {
  playing_ = false;
  return 0;
}

int DesktopAudioDevice::setCaptureVolume(float volume) {
  capture_volume_ = volume;
  return 0;
}

int DesktopAudioDevice::setPlayoutVolume(float volume) {
  playout_volume_ = volume;
  return 0;
}

int DesktopAudioDevice::setAudioRouteToSpeaker(bool /*speaker*/) { return 0; }

int DesktopAudioDevice::setMuted(bool muted) {
  muted_ = muted;
  return 0;
}

std::vector<AudioDeviceInfo> DesktopAudioDevice::enumerateDevices(bool capture) {
  if (capture) return {AudioDeviceInfo{"mic0", "Default Microphone", 4, true, true}};
  return {AudioDeviceInfo{"speaker0", "Default Speaker", 0, true, false}};
}

std::unique_ptr<IAudioDevice> createDesktopAudioDevice() {
  return std::unique_ptr<IAudioDevice>(new (std::nothrow) DesktopAudioDevice());
}

std::unique_ptr<IVideoCapturer> createCameraCapturer() {
  return std::unique_ptr<IVideoCapturer>(new (std::nothrow) MFVideoCapturer());
}

std::unique_ptr<IVideoRenderer> createD3D11VideoRenderer() {
  return std::make_unique<D3D11VideoRenderer>();
}

}  // namespace halvo
