#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_DESKTOP_PLATFORM_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_DESKTOP_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/audio_device_info.h"
#include "halvo/video_renderer.h"
#include "platform/desktop/video_capturer.h"

namespace halvo {

// Settings of an audio device. The flags and the second text are carried, not interpreted.
struct AudioDeviceConfig {
  int sampleRate = 48000;
  int channels = 1;
  int bitsPerSample = 16;
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool gainControl = true;
  std::string deviceId;
  bool stereoPlayout = false;
  bool lowLatency = false;
  std::string deviceName;
};

// Called with interleaved 16-bit samples: pointer, frames, sample rate, channels.
using AudioFrameCallback = std::function<void(const int16_t* samples, size_t frames, int sample_rate, int channels)>;

// An audio device as the engine drives it. Owned by one engine, called on its control thread.
class IAudioDevice {
 public:
  virtual ~IAudioDevice() = default;
  virtual int initialize(const AudioDeviceConfig& config) = 0;
  virtual int release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int startCapture() = 0;
  virtual int stopCapture() = 0;
  virtual bool isCapturing() const = 0;
  virtual void setCaptureCallback(AudioFrameCallback callback) = 0;
  virtual int startPlayout() = 0;
  virtual int stopPlayout() = 0;
  virtual bool isPlaying() const = 0;
  virtual void setPlayoutCallback(AudioFrameCallback callback) = 0;
  virtual int setCaptureVolume(float volume) = 0;
  virtual float captureVolume() const = 0;
  virtual int setPlayoutVolume(float volume) = 0;
  virtual float playoutVolume() const = 0;
  virtual int setAudioRouteToSpeaker(bool speaker) = 0;
  virtual bool isAudioRouteToSpeaker() const = 0;
  virtual int setMuted(bool muted) = 0;
  virtual bool isMuted() const = 0;
  virtual std::vector<AudioDeviceInfo> enumerateDevices(bool capture) = 0;
};

// The desktop's placeholder audio device: it keeps settings and answers queries but moves no
// audio (capture and playout run through the library's own audio device modules).
class DesktopAudioDevice final : public IAudioDevice {
 public:
  DesktopAudioDevice() = default;
  ~DesktopAudioDevice() override = default;

  int initialize(const AudioDeviceConfig& config) override;
  int release() override;
  bool isInitialized() const override { return initialized_; }
  int startCapture() override;
  int stopCapture() override;
  bool isCapturing() const override { return capturing_; }
  void setCaptureCallback(AudioFrameCallback callback) override { capture_callback_ = std::move(callback); }
  int startPlayout() override;
  int stopPlayout() override;
  bool isPlaying() const override { return playing_; }
  void setPlayoutCallback(AudioFrameCallback callback) override { playout_callback_ = std::move(callback); }
  int setCaptureVolume(float volume) override;
  float captureVolume() const override { return capture_volume_; }
  int setPlayoutVolume(float volume) override;
  float playoutVolume() const override { return playout_volume_; }
  int setAudioRouteToSpeaker(bool speaker) override;
  bool isAudioRouteToSpeaker() const override { return true; }
  int setMuted(bool muted) override;
  bool isMuted() const override { return muted_; }
  std::vector<AudioDeviceInfo> enumerateDevices(bool capture) override;

 private:
  AudioDeviceConfig config_;
  bool initialized_ = false;
  bool capturing_ = false;
  bool playing_ = false;
  bool muted_ = false;
  float capture_volume_ = 1.0f;
  float playout_volume_ = 1.0f;
  AudioFrameCallback capture_callback_;
  AudioFrameCallback playout_callback_;
};

// The platform objects of the desktop build. The camera capturer is the V4L2 one (a machine
// without cameras lists none and fails to initialise it). The video renderer is the GPU (OpenGL) renderer; it fails to initialise
// where the display has no GLX.
std::unique_ptr<IAudioDevice> createDesktopAudioDevice();
std::unique_ptr<IVideoCapturer> createCameraCapturer();
std::unique_ptr<IVideoRenderer> createD3D11VideoRenderer();

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_DESKTOP_PLATFORM_H_
