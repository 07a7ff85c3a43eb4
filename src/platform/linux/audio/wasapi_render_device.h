#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_RENDER_DEVICE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_RENDER_DEVICE_H_

// Plays the PCM of one render source on a PulseAudio sink: a playback stream built only once the
// source knows its format, refilled by the pump thread "halvo-wasapi-pump" on its own
// pa_mainloop, and rebuilt on the default sink or the chosen one as sinks come and go.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvo::internal {

class PulseConnection;

// What a render device plays from (the paced render queue).
class AudioRenderSource {
 public:
  virtual ~AudioRenderSource() = default;
  // Format of the last pushed PCM; below 1 while none came. Any thread.
  virtual int sourceRate() const = 0;
  virtual int sourceChannels() const = 0;
  virtual void configureOutput(int rate, int channels, double fixedBufferSeconds) = 0;
  // Frames written into `buffer` (16-bit, or float when `asFloat`).
  virtual int fill(void* buffer, int frames, bool asFloat) = 0;
};

class IAudioRenderDevice {
 public:
  virtual ~IAudioRenderDevice() = default;
  // 0, or negative: -1 no source, -2 no endpoint.
  virtual int open(AudioRenderSource* source) = 0;
  virtual int start() = 0;
  // Returns once the pump is parked.
  virtual void pause() = 0;
  // Joins the pump; not on the pump thread.
  virtual void stop() = 0;
  virtual void close() = 0;
  // Empty id: the system default.
  virtual int setDevice(const std::string& id) = 0;
};

// Control calls from the owner's thread; the pump alone talks to the server while it runs.
class WasapiRenderDevice final : public IAudioRenderDevice {
 public:
  WasapiRenderDevice();
  ~WasapiRenderDevice() override;

  int open(AudioRenderSource* source) override;
  int start() override;
  void pause() override;
  void stop() override;
  void close() override;
  int setDevice(const std::string& id) override;

  // The sink in use (empty while none). Any thread.
  std::string endpointInUse() const;

 private:
  void pumpMain();
  // Waits up to 100 ms or until stop or pause; false when the pump should leave its pass.
  bool pumpWait();
  void wakePump();

  AudioRenderSource* source_ = nullptr;
  std::thread pump_;
  mutable std::mutex deviceMutex_;  // guards requestedId_ and inUse_
  std::string requestedId_;
  std::string inUse_;
  std::atomic<bool> switchRequested_{false};
  std::atomic<bool> opened_{false};

  std::mutex pumpMutex_;  // guards stop_, pause_ and parked_
  std::condition_variable pumpSignal_;
  bool stop_ = false;
  bool pause_ = false;
  bool parked_ = false;
  PulseConnection* connection_ = nullptr;  // the pump's, while it runs; for wake-ups
};

std::unique_ptr<IAudioRenderDevice> createWasapiRenderDevice();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_RENDER_DEVICE_H_
