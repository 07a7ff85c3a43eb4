#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_AUDIO_OUTPUT_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_AUDIO_OUTPUT_H_

// Plays 16-bit PCM pulled from a callback, backed by a PulseAudio playback stream on its own
// pa_mainloop, run by the thread "halvo-wasapi-out". The stream is fixed to one sink
// (PA_STREAM_DONT_MOVE); the thread follows the server's default sink, or holds a chosen sink
// and returns to it, by rebuilding the stream on subscription events. A lost sink or server
// turns into a retry every 500 ms.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvo::internal {

class PulseConnection;

// The speaker side as the playout module and the speaker test use it.
class AudioOutputDevice {
 public:
  // Fills exactly frames × channels interleaved samples; runs on the output thread.
  using RenderCallback = std::function<void(int16_t* buffer, int frames, int channels)>;

  virtual ~AudioOutputDevice() = default;
  // Active render endpoints (the server's sinks).
  virtual uint16_t deviceCount() = 0;
  virtual bool deviceInfo(uint16_t index, std::string* name, std::string* id,
                          bool* isDefault) = 0;
  // -1: the default sink. 0 when it cannot be read.
  virtual int deviceChannels(int index) = 0;
  // -1 follows the default sink. Opens the device; the stream is not started yet.
  virtual bool start(int index, RenderCallback callback) = 0;
  virtual bool play() = 0;
  virtual bool pause() = 0;
  virtual void stop() = 0;
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  virtual uint16_t playoutDelayMs() const = 0;
};

// Control calls on one owner thread; the getters from any thread.
class WasapiAudioOutput final : public AudioOutputDevice {
 public:
  explicit WasapiAudioOutput(const char* tag);
  ~WasapiAudioOutput() override;
  WasapiAudioOutput(const WasapiAudioOutput&) = delete;
  WasapiAudioOutput& operator=(const WasapiAudioOutput&) = delete;

  uint16_t deviceCount() override;
  bool deviceInfo(uint16_t index, std::string* name, std::string* id, bool* isDefault) override;
  int deviceChannels(int index) override;
  bool start(int index, RenderCallback callback) override;
  bool play() override;
  bool pause() override;
  void stop() override;
  int sampleRate() const override { return sampleRate_; }
  int channels() const override { return channels_; }
  uint16_t playoutDelayMs() const override { return delayMs_; }

  // The sink the stream plays on now (empty while lost). Any thread.
  std::string openDevice() const;

 private:
  class Stream;
  enum Command { kNone = 0, kPlay = 1, kPause = 2, kQuit = 3 };

  bool sendCommand(Command command);
  void threadMain(std::string requestedId);

  const char* const tag_;
  RenderCallback callback_;
  std::thread worker_;

  mutable std::mutex commandMutex_;  // guards everything down to openDevice_
  std::condition_variable commandDone_;
  int command_ = kNone;
  bool done_ = true;
  bool result_ = false;
  bool opened_ = false;    // the thread reported the first open
  bool openResult_ = false;
  PulseConnection* wakeTarget_ = nullptr;  // the thread's connection, for wake-ups
  std::string openDevice_;

  std::atomic<int> sampleRate_{0};
  std::atomic<int> channels_{0};
  std::atomic<uint16_t> delayMs_{0};
};

std::unique_ptr<AudioOutputDevice> createWasapiAudioOutput(const char* tag);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_AUDIO_OUTPUT_H_
