/*
 * Removes the echo of played audio from microphone blocks. A wrapped audio device module copies
 * what it plays to a hub, which hands each block to the mixer of every live tap; when a microphone
 * block arrives, the tap reads one summed block from its mixer and uses it as the canceller's
 * reference. Playout and capture meet only in the mixer queues, so these absorb timing differences
 * between the two threads. Locks are taken from hub to mixer or from tap to mixer, and the mixer
 * calls back into neither.
 */
#include "streaming/audio/echo_reference_tap.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "aec/tovrela_aec.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/make_ref_counted.h"
#include "platform/linux/audio/pulse_connection.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "streaming/audio/echo_tap_canceller_config.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "EchoReferenceTap";
constexpr int kSampleRate = 48000;
constexpr int kLoggedFailures = 5;

// Two sources at 30000 add up to 60000, which becomes 32767 instead of wrapping to a negative
// sample.
int16_t saturate(int64_t value) {
  return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

// A missing setting counts as "webrtc". An unknown value is logged and also selects AEC3, so only
// the exact text "libaec" returns true.
bool selectLibaec() {
  const std::string value = InternalConfig::instance().getString("audio", "aec").value_or("webrtc");
  if (value == "libaec") return true;
  if (value != "webrtc" && value != "aec3") {
    RTC_LOG(LS_WARNING) << kTag << ": unknown [audio].aec \"" << value << "\", using AEC3";
  }
  return false;
}

webrtc::AudioProcessing::Config processorConfig(bool echoCanceller, bool noiseSuppression) {
  // This stack's config has no capture downmix and no input volume controller; its defaults
  // (first channel, no controller) stand in for them.
  static const bool logged = [] {
    // The initialiser of a function-local static runs once, so this message appears once per
    // process however many processors are built.
    RTC_LOG(LS_INFO) << kTag
                     << ": capture downmix and input volume controller not configurable here";
    return true;
  }();
  (void)logged;
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = false;
  config.pre_amplifier.enabled = false;
  config.pre_amplifier.fixed_gain_factor = 1.0f;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.pre_gain_factor = 1.0f;
  config.capture_level_adjustment.post_gain_factor = 1.0f;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  config.high_pass_filter.enabled = true;
  config.high_pass_filter.apply_in_full_band = true;
  // False when libaec has already handled the block, so that echo is not cancelled twice.
  config.echo_canceller.enabled = echoCanceller;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.noise_suppression.enabled = noiseSuppression;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  config.noise_suppression.analyze_linear_aec_output_when_available = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  auto& agc2 = config.gain_controller2;
  // The adaptive gain starts at 15 dB and may climb to 50 dB; at 6 dB per second those 35 dB take
  // almost 6 seconds.
  agc2.enabled = true;
  agc2.adaptive_digital.enabled = true;
  agc2.adaptive_digital.headroom_db = 5.0f;
  agc2.adaptive_digital.max_gain_db = 50.0f;
  agc2.adaptive_digital.initial_gain_db = 15.0f;
  agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
  agc2.adaptive_digital.max_output_noise_level_dbfs = -70.0f;
  agc2.fixed_digital.gain_db = 0.0f;
  return config;
}

}  // namespace

// The first push from a key creates its queue. The caller supplies the time, which must come from
// the same clock as the time given to readReference().
void EchoReferenceMixer::pushBlock(const void* sourceKey, const EchoReferenceBlock& block,
                                   int64_t nowNs) {
  webrtc::MutexLock lock(&lock_);
  SourceQueue& queue = sources_[sourceKey];
  // A source back from a pause starts afresh instead of replaying stale audio.
  if (nowNs - queue.lastPushNs > kStaleNs) queue.blocks.clear();
  queue.lastPushNs = nowNs;
  // A full queue loses its oldest block, so at most 10 blocks, or 100 ms, wait per source.
  if (queue.blocks.size() >= kMaxQueuedBlocks) queue.blocks.pop_front();
  queue.blocks.push_back(block);
}

// Takes at most one block from each source, so the queues keep pace only if this is called once
// per 10 ms microphone block. The destination must hold kEchoBlockSamples values.
int16_t* EchoReferenceMixer::readReference(int16_t* destination, int64_t nowNs) {
  std::array<int64_t, kEchoBlockSamples> sum{};
  {
    webrtc::MutexLock lock(&lock_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      // A source silent for more than 100 ms is dropped with its queue and backlog counters; its
      // next push starts a new entry.
      if (nowNs - it->second.lastPushNs > kStaleNs) {
        it = sources_.erase(it);
        continue;
      }
      SourceQueue& queue = it->second;
      auto& blocks = queue.blocks;
      // Measured before this read takes its block, so a source in step with the microphone
      // typically shows 1 here.
      queue.fewestAtRead = std::min(queue.fewestAtRead, blocks.size());
      if (++queue.windowReads == kBacklogWindowReads) {
        // The smallest size seen over 100 reads is what jitter never used up. If the queue never
        // fell below 4, the 3 oldest blocks go and the delay shrinks by 30 ms. The queue holds at
        // least that minimum now, so the erase stays in range.
        if (queue.fewestAtRead > 1) {
          const auto backlog = static_cast<std::ptrdiff_t>(queue.fewestAtRead - 1);
          blocks.erase(blocks.begin(), blocks.begin() + backlog);
        }
        queue.fewestAtRead = SIZE_MAX;
        queue.windowReads = 0;
      }
      // A source with an empty queue adds silence to this block but stays registered until it goes
      // stale.
      if (!blocks.empty()) {
        const EchoReferenceBlock& oldest = blocks.front();
        for (int i = 0; i < kEchoBlockSamples; ++i) sum[i] += oldest[i];
        blocks.pop_front();
      }
      ++it;
    }
  }
  // Clipping happens once, after all sources are added, so 30000 + 30000 - 40000 gives the exact
  // 20000 whatever the order.
  for (int i = 0; i < kEchoBlockSamples; ++i) destination[i] = saturate(sum[i]);
  return destination;
}

void EchoReferenceMixer::removeSource(const void* sourceKey) {
  webrtc::MutexLock lock(&lock_);
  sources_.erase(sourceKey);
}

void EchoReferenceMixer::clear() {
  webrtc::MutexLock lock(&lock_);
  sources_.clear();
}

size_t EchoReferenceMixer::sourceCount() const {
  webrtc::MutexLock lock(&lock_);
  return sources_.size();
}

// Allocated and never deleted, so the hub stays valid for threads and static objects that outlive
// normal static destruction.
EchoReferenceHub& EchoReferenceHub::instance() {
  static EchoReferenceHub* hub = new EchoReferenceHub(&monotonicNowNs);
  return *hub;
}

EchoReferenceHub::EchoReferenceHub(Clock clock) : clock_(std::move(clock)) {}

// The hub keeps only a weak pointer, so the caller's shared pointer decides how long the mixer
// lives. Entries of dead mixers are swept out here, when the next one is created.
std::shared_ptr<EchoReferenceMixer> EchoReferenceHub::createMixer() {
  auto mixer = std::make_shared<EchoReferenceMixer>();
  webrtc::MutexLock lock(&lock_);
  mixers_.erase(std::remove_if(mixers_.begin(), mixers_.end(),
                               [](const auto& weak) { return weak.expired(); }),
                mixers_.end());
  mixers_.push_back(mixer);
  return mixer;
}

void EchoReferenceHub::pushRender(const void* sourceKey, const EchoReferenceBlock& block) {
  webrtc::MutexLock lock(&lock_);
  for (const auto& weak : mixers_) {
    // The temporary shared pointer keeps the mixer alive during the push, even if its tap is being
    // destroyed on another thread.
    if (auto mixer = weak.lock()) mixer->pushBlock(sourceKey, block, clock_());
  }
}

void EchoReferenceHub::removeSource(const void* sourceKey) {
  webrtc::MutexLock lock(&lock_);
  for (const auto& weak : mixers_) {
    if (auto mixer = weak.lock()) mixer->removeSource(sourceKey);
  }
}

// Only the dominant near-end detection is changed; all other settings keep the library's defaults.
webrtc::EchoCanceller3Config callTunedAec3Config() {
  webrtc::EchoCanceller3Config config;
  auto& nearend = config.suppressor.dominant_nearend_detection;
  nearend.enr_threshold = 0.5f;
  nearend.snr_threshold = 15.0f;
  nearend.hold_duration = 75;
  nearend.trigger_threshold = 6;
  return config;
}

std::unique_ptr<webrtc::EchoControlFactory> createEchoCanceller3Factory() {
  return std::make_unique<webrtc::EchoCanceller3Factory>(callTunedAec3Config());
}

EchoReferenceTap::EchoReferenceTap(EchoReferenceHub& hub)
    : hub_(hub), mixer_(hub.createMixer()) {
  webrtc::MutexLock lock(&lock_);
  wantLibaec_ = selectLibaec();
  // The choice of canceller must be settled before buildProcessorLocked(), which reads useLibaec_.
  // If libaec cannot be created, the tap runs with AEC3 from the start.
  useLibaec_ = wantLibaec_ && createLibaecLocked();
  if (useLibaec_) {
    const std::optional<bool> postNs = InternalConfig::instance().getBool("audio", "libaec_post_ns");
    // Only an explicit false turns noise suppression off; a missing setting leaves it on.
    noiseSuppression_ = !(postNs.has_value() && !*postNs);
    RTC_LOG(LS_WARNING) << kTag << ": libaec post NS " << (noiseSuppression_ ? "on" : "off");
  }
  buildProcessorLocked(noiseSuppression_);
  RTC_LOG(LS_INFO) << kTag << ": microphone " << (useLibaec_ ? "libaec" : "AEC3")
                   << " before system-audio mix";
}

EchoReferenceTap::~EchoReferenceTap() {
  webrtc::MutexLock lock(&lock_);
  libaec_free(libaec_);
  libaec_ = nullptr;
  processor_ = nullptr;
}

// With libaec the processor gets no AEC3 factory and its canceller is disabled. The argument
// counts only in that case, since AEC3 runs with noise suppression on. If creation fails,
// processor_ is null and processCapture() leaves the audio unchanged.
void EchoReferenceTap::buildProcessorLocked(bool noiseSuppression) {
  webrtc::AudioProcessingBuilder builder;
  if (!useLibaec_) builder.SetEchoControlFactory(createEchoCanceller3Factory());
  processor_ = builder.Create();
  if (processor_) {
    processor_->ApplyConfig(processorConfig(!useLibaec_, useLibaec_ ? noiseSuppression : true));
  }
}

bool EchoReferenceTap::createLibaecLocked() {
  int nlp = InternalConfig::instance().getInt("audio", "aec_nlp").value_or(2);
  if (nlp < 0 || nlp > 2) {
    RTC_LOG(LS_WARNING) << kTag << ": invalid [audio].aec_nlp " << nlp << ", using 2";
    nlp = 2;
  }
  const libaec_config config = echoTapCancellerConfig(nlp);
  libaec_instance* instance = nullptr;
  const int32_t code = libaec_create(&config, &instance);
  // A missing AI stage still counts as success, because the instance works with traditional
  // suppression.
  if ((code == 0 || code == LIBAEC_AI_NLP_UNAVAILABLE) && instance) {
    if (code == LIBAEC_AI_NLP_UNAVAILABLE) {
      RTC_LOG(LS_WARNING) << kTag << ": libaec AI NLP unavailable, traditional NLP only";
    }
    RTC_LOG(LS_WARNING) << kTag << ": libaec created, nlp_mode=" << nlp;
    // Overwrites the pointer without freeing the old instance, so a caller that already holds one
    // must free it first, as processCapture() does.
    libaec_ = instance;
    return true;
  }
  RTC_LOG(LS_ERROR) << kTag << ": libaec create failed: " << code;
  libaec_free(instance);
  return false;
}

void EchoReferenceTap::countFailureLocked(const char* what, int code) {
  // Every failure is counted, but only the first five are logged, so a lasting fault does not
  // write a line every 10 ms.
  if (++failures_ <= kLoggedFailures) {
    RTC_LOG(LS_WARNING) << kTag << ": " << what << ", passing through mic: " << code;
  }
}

int EchoReferenceTap::processLibaecLocked(int16_t* samples, int channels,
                                          const int16_t* reference) {
  std::array<int16_t, kEchoBlockFrames> far, near, out;
  for (int i = 0; i < kEchoBlockFrames; ++i) {
    // The canceller works in mono, so both channels are averaged. The addition is done in int, so
    // 30000 and 30000 give 30000 without overflow.
    far[i] = static_cast<int16_t>((reference[2 * i] + reference[2 * i + 1]) / 2);
    near[i] = channels == 1 ? samples[i]
                            : static_cast<int16_t>((samples[2 * i] + samples[2 * i + 1]) / 2);
  }
  // The reference goes in before the microphone block it belongs to. If that fails, the second
  // call is skipped and its error code is kept.
  int code = libaec_buffer_farend(libaec_, 0, far.data(), kEchoBlockFrames);
  if (code == 0) code = libaec_process(libaec_, near.data(), out.data(), kEchoBlockFrames, 0);
  if (code == 0) {
    for (int i = 0; i < kEchoBlockFrames; ++i) {
      // The mono result goes to every channel, so stereo input comes out with two identical
      // channels. On failure the samples are not written at all.
      for (int c = 0; c < channels; ++c) samples[i * channels + c] = out[i];
    }
  } else {
    countFailureLocked("libaec processing failed", code);
  }
  return code;
}

void EchoReferenceTap::processCapture(int16_t* samples, int frames, int channels,
                                      int sampleRate) {
  if (!samples || frames != kEchoBlockFrames || sampleRate != kSampleRate || channels < 1 ||
      channels > 2) {
    return;
  }
  webrtc::MutexLock lock(&lock_);
  if (!processor_) return;
  // True at construction and after reset(), so setup runs on the capture thread with the next
  // accepted block. With libaec the instance is replaced by a fresh one, which discards what it
  // had learned.
  if (needsInit_) {
    processor_->Initialize();
    if (useLibaec_) {
      libaec_free(libaec_);
      libaec_ = nullptr;
      if (!createLibaecLocked()) {
        // Without an instance the block would get no echo cancellation at all.
        useLibaec_ = false;
        // The current processor was built with its canceller off, so it has to be replaced.
        // useLibaec_ is cleared first because the build reads it; nothing sets it again, so this
        // tap stays on AEC3.
        buildProcessorLocked(true);
        RTC_LOG(LS_WARNING) << kTag << ": libaec re-creation failed, microphone AEC3 instead";
        if (!processor_) return;
        processor_->Initialize();
      }
    }
    needsInit_ = false;
  }
  // One reference block is consumed for each accepted microphone block, whichever canceller is in
  // use, which keeps the queues moving.
  mixer_->readReference(reference_.data(), hub_.now());
  int code = 0;
  if (useLibaec_) {
    // A libaec failure is counted inside the call and leaves code at 0, so the unchanged
    // microphone block still gets noise suppression and gain control.
    processLibaecLocked(samples, channels, reference_.data());
  } else {
    const webrtc::StreamConfig render(kSampleRate, 2);
    // AEC3 has to see the render block before the capture block that may contain its echo.
    // AudioProcessing also expects a stream delay before each ProcessStream() call while its
    // canceller is enabled.
    code = processor_->ProcessReverseStream(reference_.data(), render, render, reference_.data());
    processor_->set_stream_delay_ms(0);
  }
  if (code == 0) {
    const webrtc::StreamConfig capture(kSampleRate, channels);
    const size_t count = static_cast<size_t>(kEchoBlockFrames) * channels;
    std::fill(output_.begin(), output_.begin() + count, 0);
    // The result goes to a separate buffer and is copied back only on success, so a failed call
    // leaves the microphone audio as it was. For stereo, count is 960, the full size of output_.
    code = processor_->ProcessStream(samples, capture, capture, output_.data());
    if (code == 0) std::copy(output_.begin(), output_.begin() + count, samples);
  }
  if (code != 0) countFailureLocked("AEC processing failed", code);
}

// Clears only this tap's mixer; other taps keep their queues. The processor is left for the next
// block to initialise.
void EchoReferenceTap::reset() {
  webrtc::MutexLock lock(&lock_);
  mixer_->clear();
  needsInit_ = true;
}

bool EchoReferenceTap::usesLibaec() const {
  webrtc::MutexLock lock(&lock_);
  return useLibaec_;
}

int EchoReferenceTap::failureCount() const {
  webrtc::MutexLock lock(&lock_);
  return failures_;
}

// The echo-tap module.

rtc::scoped_refptr<webrtc::AudioDeviceModule> createEchoTapAudioDeviceModule(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner, EchoReferenceHub& hub) {
  if (!inner) return nullptr;
  return rtc::make_ref_counted<EchoTapAudioDeviceModule>(std::move(inner), hub);
}

// The module's own address is the source key, so every removeSource(this) below matches the blocks
// its transport pushed.
EchoTapAudioDeviceModule::EchoTapAudioDeviceModule(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner, EchoReferenceHub& hub)
    : inner_(std::move(inner)), hub_(hub), tap_(this, hub) {}

EchoTapAudioDeviceModule::~EchoTapAudioDeviceModule() {
  // Playout and recording stop and the callback is unregistered while tap_ still exists, since the
  // inner module holds a pointer to it. The source is removed last, so that no late block creates
  // its queue again.
  inner_->StopPlayout();
  inner_->StopRecording();
  inner_->RegisterAudioCallback(nullptr);
  hub_.removeSource(this);
}

int32_t EchoTapAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  if (transport) {
    // The target is set before the tap is registered, so the first callback already has somewhere
    // to go. Unregistering below works in the opposite order.
    tap_.setTarget(transport);
    return inner_->RegisterAudioCallback(&tap_);
  }
  const int32_t result = inner_->RegisterAudioCallback(nullptr);
  tap_.setTarget(nullptr);
  hub_.removeSource(this);
  return result;
}

int32_t EchoTapAudioDeviceModule::StopPlayout() {
  const int32_t result = inner_->StopPlayout();
  // Removal follows the stop, so that blocks played until then are dropped too. Otherwise the taps
  // would go on reading queued audio until it ran out or went stale.
  hub_.removeSource(this);
  return result;
}

int32_t EchoTapAudioDeviceModule::Terminate() {
  const int32_t result = inner_->Terminate();
  hub_.removeSource(this);
  return result;
}

int32_t EchoTapAudioDeviceModule::TapTransport::RecordedDataIsAvailable(
    const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
    uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift, uint32_t currentMicLevel,
    bool keyPressed, uint32_t& newMicLevel, int64_t estimatedCaptureTimeNS) {
  // Loaded once, so the null check and the call use the same pointer even if setTarget() runs in
  // between. Recorded audio is forwarded unchanged.
  webrtc::AudioTransport* target = target_.load();
  if (!target) return 0;
  return target->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels,
                                         samplesPerSec, totalDelayMS, clockDrift,
                                         currentMicLevel, keyPressed, newMicLevel,
                                         estimatedCaptureTimeNS);
}

int32_t EchoTapAudioDeviceModule::TapTransport::RecordedDataIsAvailable(
    const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
    uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift, uint32_t currentMicLevel,
    bool keyPressed, uint32_t& newMicLevel) {
  webrtc::AudioTransport* target = target_.load();
  if (!target) return 0;
  return target->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels,
                                         samplesPerSec, totalDelayMS, clockDrift,
                                         currentMicLevel, keyPressed, newMicLevel);
}

int32_t EchoTapAudioDeviceModule::TapTransport::NeedMorePlayData(
    size_t nSamples, size_t nBytesPerSample, size_t nChannels, uint32_t samplesPerSec,
    void* audioSamples, size_t& nSamplesOut, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  webrtc::AudioTransport* target = target_.load();
  // Without a target, zero samples are reported and nothing reaches the hub.
  if (!target) {
    nSamplesOut = 0;
    return 0;
  }
  const int32_t result =
      target->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples,
                               nSamplesOut, elapsed_time_ms, ntp_time_ms);
  // Only complete 16-bit blocks are tapped. The sample count covers all channels while the byte
  // size covers one frame: 480 stereo frames must report 960 samples at 4 bytes each.
  if (result == 0 && nSamplesOut == nSamples * nChannels && nBytesPerSample == 2 * nChannels) {
    tapRender(static_cast<const int16_t*>(audioSamples), nSamples, nChannels,
              static_cast<int>(samplesPerSec));
  }
  return result;
}

void EchoTapAudioDeviceModule::TapTransport::PullRenderData(
    int bits_per_sample, int sample_rate, size_t number_of_channels, size_t number_of_frames,
    void* audio_data, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  webrtc::AudioTransport* target = target_.load();
  if (!target) return;
  target->PullRenderData(bits_per_sample, sample_rate, number_of_channels, number_of_frames,
                         audio_data, elapsed_time_ms, ntp_time_ms);
  // This callback returns no status or count, so the sample width is all that can be checked
  // before tapping.
  if (bits_per_sample == 16) {
    tapRender(static_cast<const int16_t*>(audio_data), number_of_frames, number_of_channels,
              sample_rate);
  }
}

void EchoTapAudioDeviceModule::TapTransport::tapRender(const int16_t* buffer, size_t frames,
                                                       size_t channels, int sampleRate) {
  // Accepts exactly 10 ms of mono or stereo: 441 frames at 44100 Hz or 480 at 48000 Hz. A rate
  // such as 11025 has no whole number of frames in 10 ms and is skipped.
  if (!buffer || channels < 1 || channels > 2 || sampleRate < 8000 || sampleRate > 192000 ||
      sampleRate % 100 != 0 || frames != static_cast<size_t>(sampleRate / 100)) {
    return;
  }
  scratch_.resize(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    scratch_[2 * i] = buffer[i * channels];
    // For mono the index equals the one above, so the sample is doubled; for stereo it picks the
    // right channel.
    scratch_[2 * i + 1] = buffer[i * channels + channels - 1];
  }
  EchoReferenceBlock block{};
  // The resampler keeps its state between blocks and is set up again only when the format changes.
  // At 44100 Hz, 882 samples go in and 960 come out. Neither it nor scratch_ is locked, so the
  // play callbacks must not overlap.
  resampler_.InitializeIfNeeded(sampleRate, kSampleRate, 2);
  resampler_.Resample(scratch_.data(), scratch_.size(), block.data(), block.size());
  hub_.pushRender(key_, block);
}

}  // namespace halvo::internal
