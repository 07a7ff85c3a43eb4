#ifndef TOVRELA_SRC_STREAMING_AUDIO_PACED_AUDIO_RENDER_QUEUE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_PACED_AUDIO_RENDER_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/audio/wasapi_render_device.h"

struct SwrContext;

namespace halvo::internal {

// PCM between the producers that decode or receive it and the render device's pump: converted to
// the device format on the way out, bounded to a quarter second of input, and an audible clock
// (the media time being heard now) reported after every fill that wrote audio.
// Producers push on their own threads; the pump calls fill and configureOutput; the player the
// rest. All state is under mutex_ except the callback (its own lock), the source format (atomics
// that the pump reads without the lock, written under it) and the gain (atomic).
class PacedAudioRenderQueue : public AudioRenderSource {
 public:
  using AudibleClockCallback = std::function<void(double seconds)>;

  PacedAudioRenderQueue() = default;
  ~PacedAudioRenderQueue() override;
  PacedAudioRenderQueue(const PacedAudioRenderQueue&) = delete;
  PacedAudioRenderQueue& operator=(const PacedAudioRenderQueue&) = delete;

  // Waits at most 200 ms for room while running, then drops the oldest chunks beyond 250 ms.
  // `ptsNs` < 0: no presentation time; `rateFactor` <= 0: the playback rate. Each push names the
  // source format, except one after releaseOutput and before the next start, which is dropped.
  void push(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ptsNs,
            double rateFactor);
  // Writes up to `frames` frames (16-bit, or float when `asFloat`); returns the frames written.
  int fill(void* buffer, int frames, bool asFloat) override;
  // The device format. A re-configuration drops everything queued; the first one (and the first
  // after releaseOutput) keeps what was pushed before it.
  void configureOutput(int rate, int channels, double fixedBufferSeconds) override;
  void start();
  void stop();
  void flush();
  // The device has let its output go (it was stopped): empties the queue and forgets the source
  // format. Pushes until the next start are dropped; what is pushed from that start until the
  // device configures again is kept for it.
  void releaseOutput();
  void setPlaybackRate(double rate);
  void setAudibleClockCallback(AudibleClockCallback callback);
  void setGain(float gain) { gain_ = gain; }
  // Runs on the producer's thread in each push, once its arguments are checked and before it takes
  // the queue's lock, so that a test can hold a producer there. Empty in the product; set it
  // before the pushes it is for.
  void setPushCheckedHookForTest(std::function<void()> hook) { pushChecked_ = std::move(hook); }

  int sourceRate() const override { return sourceRate_; }
  int sourceChannels() const override { return sourceChannels_; }
  double playbackRate();
  size_t queuedInputSamples();
  bool running();

 private:
  struct InputChunk {
    std::vector<int16_t> samples;
    int channels;
    int rate;
    double factor;
    int64_t ptsNs;
  };
  struct OutputChunk {
    std::vector<int16_t> samples;
    double factor;
    int64_t ptsNs;
    size_t readIndex = 0;
  };

  bool convertLocked(const InputChunk& chunk, std::vector<int16_t>* out);
  void clearLocked();
  void freeResamplerLocked();

  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<InputChunk> input_;
  uint64_t inputSamples_ = 0;
  uint64_t inputLimit_ = 0;
  std::deque<OutputChunk> output_;
  uint64_t outputSamples_ = 0;
  int outputRate_ = 0;
  int outputChannels_ = 0;
  double fixedBuffer_ = 0;
  double anchor_ = std::numeric_limits<double>::quiet_NaN();
  bool anchorValid_ = false;
  bool running_ = false;
  bool released_ = false;  // from releaseOutput to the next start
  uint64_t releases_ = 0;  // tells a push that waited whether a release came meanwhile
  double playbackRate_ = 1.0;
  SwrContext* resampler_ = nullptr;
  int resamplerKey_[4] = {0, 0, 0, 0};

  std::atomic<int> sourceRate_{0};
  std::atomic<int> sourceChannels_{0};
  std::atomic<float> gain_{1.0f};

  std::mutex callbackMutex_;  // guards callback_ only
  AudibleClockCallback callback_;
  std::function<void()> pushChecked_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_PACED_AUDIO_RENDER_QUEUE_H_
