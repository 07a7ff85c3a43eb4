#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_RENDER_PLAYER_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_RENDER_PLAYER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/audio/wasapi_render_device.h"
#include "streaming/audio/paced_audio_render_queue.h"

namespace halvo::internal {

// Local PCM playback: one paced queue that producers push into and one render device that plays
// it. The owner's thread drives the life cycle; producers push from their own threads.
class AudioRenderPlayer {
 public:
  explicit AudioRenderPlayer(std::unique_ptr<IAudioRenderDevice> device);
  ~AudioRenderPlayer();
  AudioRenderPlayer(const AudioRenderPlayer&) = delete;
  AudioRenderPlayer& operator=(const AudioRenderPlayer&) = delete;

  int initialize();
  int start();
  void pause();
  void stop();
  void release();
  void push(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ptsNs,
            double rateFactor);
  int setRenderDevice(const std::string& id);
  void setVolume(float volume);
  float volume() const { return volume_; }
  void setAudibleClockCallback(PacedAudioRenderQueue::AudibleClockCallback callback);
  void setPlaybackRate(double rate) { queue_.setPlaybackRate(rate); }
  void flush() { queue_.flush(); }

  bool initialized() const { return initialized_; }
  bool playing() const { return playing_; }
  bool paused() const { return paused_; }
  PacedAudioRenderQueue& queue() { return queue_; }

 private:
  PacedAudioRenderQueue queue_;
  const std::unique_ptr<IAudioRenderDevice> device_;
  std::mutex deviceMutex_;  // guards deviceId_
  std::string deviceId_;
  // Written by the owner's thread, read by producers.
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> paused_{false};
  std::atomic<float> volume_{1.0f};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_RENDER_PLAYER_H_
