#ifndef TOVRELA_SRC_STREAMING_AUDIO_WEBRTC_RECORDED_AUDIO_SINK_H_
#define TOVRELA_SRC_STREAMING_AUDIO_WEBRTC_RECORDED_AUDIO_SINK_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/audio_device/include/audio_device_defines.h"

namespace halvo::internal {

// Hands captured frames to the stack's recording path in 10 ms blocks, on its own task queue
// "halvo-audio-deliver", so the capture thread never waits for audio processing or encoding.
// deliver() comes from the capture chain's thread; setTransport/start/stop from the module's
// thread; peakLevel() from any thread.
class WebRtcRecordedAudioSink {
 public:
  WebRtcRecordedAudioSink(int sampleRate, int channels);
  ~WebRtcRecordedAudioSink();
  WebRtcRecordedAudioSink(const WebRtcRecordedAudioSink&) = delete;
  WebRtcRecordedAudioSink& operator=(const WebRtcRecordedAudioSink&) = delete;

  void setTransport(webrtc::AudioTransport* transport);
  void startRecording();
  void stopRecording();
  void deliver(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate);
  // Decaying peak of the delivered frames, 0 to 1.
  float peakLevel() const { return peakLevel_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<float> peakLevel_{0.0f};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_WEBRTC_RECORDED_AUDIO_SINK_H_
