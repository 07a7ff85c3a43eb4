#include "streaming/audio/webrtc_recorded_audio_sink.h"

#include <cstdlib>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_base.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/fine_audio_buffer.h"
#include "rtc_base/logging.h"
#include "rtc_base/task_queue.h"
#include "rtc_base/time_utils.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "WebRtcRecordedAudioSink";
// Shared by every sink of the process: one level line per 5 s at most.
std::atomic<float> maxLevelSinceLog{0.0f};
std::atomic<int64_t> lastLevelLogMs{0};

}  // namespace

struct WebRtcRecordedAudioSink::Impl {
  std::unique_ptr<webrtc::TaskQueueFactory> factory;
  std::unique_ptr<webrtc::AudioDeviceBuffer> deviceBuffer;
  std::unique_ptr<webrtc::FineAudioBuffer> fineBuffer;  // delivery queue after construction
  int sampleRate = 0;
  int channels = 0;
  std::unique_ptr<rtc::TaskQueue> queue;
};

WebRtcRecordedAudioSink::WebRtcRecordedAudioSink(int sampleRate, int channels)
    : impl_(std::make_unique<Impl>()) {
  impl_->factory = webrtc::CreateDefaultTaskQueueFactory();
  impl_->deviceBuffer = std::make_unique<webrtc::AudioDeviceBuffer>(impl_->factory.get());
  impl_->deviceBuffer->SetRecordingSampleRate(sampleRate);
  impl_->deviceBuffer->SetRecordingChannels(channels);
  impl_->fineBuffer = std::make_unique<webrtc::FineAudioBuffer>(impl_->deviceBuffer.get());
  impl_->sampleRate = sampleRate;
  impl_->channels = channels;
  impl_->queue = std::make_unique<rtc::TaskQueue>(impl_->factory->CreateTaskQueue(
      "halvo-audio-deliver", webrtc::TaskQueueFactory::Priority::HIGH));
  RTC_LOG(LS_INFO) << kTag << ": ready (" << sampleRate << "Hz " << channels << "ch)";
}

WebRtcRecordedAudioSink::~WebRtcRecordedAudioSink() {
  // The queue goes first, so no delivery task runs on a buffer that is being torn down.
  impl_->queue.reset();
  impl_->deviceBuffer->StopRecording();
  impl_->deviceBuffer->RegisterAudioCallback(nullptr);
  impl_->fineBuffer.reset();
  impl_->deviceBuffer.reset();
}

void WebRtcRecordedAudioSink::setTransport(webrtc::AudioTransport* transport) {
  impl_->deviceBuffer->RegisterAudioCallback(transport);
}

void WebRtcRecordedAudioSink::startRecording() {
  impl_->deviceBuffer->StartRecording();
  Impl* impl = impl_.get();
  // The fine buffer belongs to the delivery queue.
  impl_->queue->PostTask([impl] { impl->fineBuffer->ResetRecord(); });
}

void WebRtcRecordedAudioSink::stopRecording() { impl_->deviceBuffer->StopRecording(); }

void WebRtcRecordedAudioSink::deliver(const int16_t* samples, int samplesPerChannel,
                                      int channels, int sampleRate) {
  if (!impl_->queue || !samples || samplesPerChannel <= 0 || channels <= 0) return;
  const size_t count = static_cast<size_t>(samplesPerChannel) * channels;
  int peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  const float level = static_cast<float>(peak) / 32768.0f;
  const float stored = peakLevel_.load(std::memory_order_relaxed);
  peakLevel_.store(level > stored ? level : stored * 0.8f, std::memory_order_relaxed);

  if (level > maxLevelSinceLog.load(std::memory_order_relaxed)) {
    maxLevelSinceLog.store(level, std::memory_order_relaxed);
  }
  const int64_t now = rtc::TimeMillis();
  int64_t last = lastLevelLogMs.load();
  if (now - last >= 5000 && lastLevelLogMs.compare_exchange_strong(last, now)) {
    const float max = maxLevelSinceLog.exchange(0.0f);
    RTC_LOG(LS_INFO) << kTag << ": [audio-level] peak=" << max
                     << (max < 0.0005f ? "  (无声 —— 采集端没拿到声音)" : "")
                     << " rate=" << sampleRate << " ch=" << channels;
  }

  std::vector<int16_t> copy(samples, samples + count);
  Impl* impl = impl_.get();
  impl_->queue->PostTask([impl, copy = std::move(copy), channels, sampleRate] {
    if (sampleRate != impl->sampleRate || channels != impl->channels) {
      impl->sampleRate = sampleRate;
      impl->channels = channels;
      impl->deviceBuffer->SetRecordingSampleRate(sampleRate);
      impl->deviceBuffer->SetRecordingChannels(channels);
      // The fine buffer sizes its blocks at construction: a new format needs a new one.
      impl->fineBuffer = std::make_unique<webrtc::FineAudioBuffer>(impl->deviceBuffer.get());
    }
    impl->fineBuffer->DeliverRecordedData(copy, 0);
  });
}

}  // namespace halvo::internal
