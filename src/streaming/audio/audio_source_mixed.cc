/*
 * Mixes microphone and system audio into 10 ms blocks on a thread of its own. Capture callbacks
 * push into one SampleFifo per input; the mix thread takes a block from each, runs the echo tap
 * over the microphone, lets AudioBlockMixer blend the two and hands the result to the frame
 * callback. With an echo tap and no loopback, microphone data sets the pace; otherwise the steady
 * clock does, and PrimedInput evens out the drift between that clock and the devices. Owner-thread
 * calls drive the states, and the mix thread is joined before capturers are stopped or released,
 * except in rebindMicrophone.
 */
#include "streaming/audio/audio_source_mixed.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/rate_limited_log.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "MixedAudioSource";
// Blocks a FIFO gathers before its input is heard: three of 10 ms put 30 ms between capture and
// mix, which absorbs uneven delivery.
constexpr int kPrimingBlocks = 3;
// The most that priming leaves a FIFO holding: it ends at the first tick the FIFO holds three
// blocks, which with 10 ms packets may be a block more.
constexpr int kPrimedBlocks = kPrimingBlocks + 1;
// Two seconds of ticks a delay median: long enough that the mix thread's catch-up after a hold and
// a sound server's uneven fragments leave it alone.
constexpr size_t kDriftWindowTicks = 200;
// How far a FIFO's delay may stray from its working level before frames are taken in or left out.
constexpr int64_t kDriftToleranceNs = 500000;
// One block's length; it has to match the 10 ms by which the mix thread moves its due time, or
// timestamps would part from the clock.
constexpr int64_t kBlockNs = 10000000;
// The longest a FIFO keeps (SampleFifo::push): how far the steady clock's missed ticks are made up.
constexpr auto kMostMadeUp = std::chrono::milliseconds(500);

// Shared by all sources in the process, so the count it logs is not that of one source.
RateLimitedLog formatMismatchLog;

// Push times and tick times both go through this, which is what lets PrimedInput subtract one from
// the other.
int64_t toNs(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

int64_t steadyNowNs() { return toNs(std::chrono::steady_clock::now()); }

}  // namespace

void SampleFifo::configure(int channels, int sampleRate) {
  webrtc::MutexLock lock(&mutex_);
  // At least one channel, because push takes a remainder by channels_ and PrimedInput divides by
  // it.
  channels_ = std::max(channels, 1);
  sampleRate_ = sampleRate;
}

void SampleFifo::push(const int16_t* samples, size_t count, int64_t nowNs) {
  webrtc::MutexLock lock(&mutex_);
  samples_.insert(samples_.end(), samples, samples + count);
  lastPushNs_ = nowNs;
  // Half a second of samples. At 48 kHz stereo that is 48000; a push that brings the FIFO to 48960
  // drops the oldest 24960 and leaves 24000, a quarter of a second. Cutting to half the limit
  // keeps the next push from cutting again.
  const size_t limit = static_cast<size_t>(channels_) * sampleRate_ / 2;
  if (samples_.size() > limit) {
    size_t drop = samples_.size() - limit / 2;
    // Whole frames only: an odd count dropped from stereo would swap left and right from then on.
    drop -= drop % channels_;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
  }
}

// Writes all of destination, with zeros for what is missing. That also covers rebindMicrophone,
// which can clear the FIFO between the mix thread's size check and its pop.
void SampleFifo::pop(int16_t* destination, size_t count) {
  webrtc::MutexLock lock(&mutex_);
  const size_t take = std::min(count, samples_.size());
  std::copy(samples_.begin(), samples_.begin() + take, destination);
  samples_.erase(samples_.begin(), samples_.begin() + take);
  std::fill(destination + take, destination + count, 0);
}

size_t SampleFifo::size() const {
  webrtc::MutexLock lock(&mutex_);
  return samples_.size();
}

SampleFifo::Level SampleFifo::level() const {
  webrtc::MutexLock lock(&mutex_);
  // Both values under one lock: read separately, a push in between would pair an old size with a
  // new push time and falsify the delay.
  return Level{samples_.size(), lastPushNs_};
}

void SampleFifo::clear() {
  webrtc::MutexLock lock(&mutex_);
  samples_.clear();
}

int SampleFifo::channels() const {
  webrtc::MutexLock lock(&mutex_);
  return channels_;
}

int SampleFifo::sampleRate() const {
  webrtc::MutexLock lock(&mutex_);
  return sampleRate_;
}

void AudioBlockMixer::configure(int channels, int sampleRate) {
  channels_ = std::max(channels, 1);
  sampleRate_ = sampleRate;
  output_.assign(static_cast<size_t>(channels_) * kFrames, 0);
}

// Inputs fade in from silence at every start and resume, while the master gain begins at full.
void AudioBlockMixer::resetRamp() {
  mic_ = 0.0f;
  loop_ = 0.0f;
  master_ = 1.0f;
}

// The result refers to output_, which the next call overwrites. A null input counts as silence,
// and gain targets are clamped to 0..1.
const std::vector<int16_t>& AudioBlockMixer::mix(const int16_t* mic, const int16_t* loop,
                                                 float micTarget, float loopTarget,
                                                 float masterTarget) {
  // Gain change per frame for a full swing in 20 ms: at 48 kHz 1/960, so going from 0 to 1 spans
  // 960 frames. Gains move once per frame, not per sample, so that the channels of a frame stay
  // balanced.
  const float step = 1.0f / std::max(static_cast<float>(sampleRate_) * 0.02f, 1.0f);
  micTarget = std::clamp(micTarget, 0.0f, 1.0f);
  loopTarget = std::clamp(loopTarget, 0.0f, 1.0f);
  masterTarget = std::clamp(masterTarget, 0.0f, 1.0f);
  auto approach = [step](float current, float target) {
    if (current < target) return std::min(current + step, target);
    return std::max(current - step, target);
  };
  for (int frame = 0; frame < kFrames; ++frame) {
    mic_ = approach(mic_, micTarget);
    loop_ = approach(loop_, loopTarget);
    master_ = approach(master_, masterTarget);
    // Divides by the sum of the gains once it passes 1, so two loud inputs do not clip: with both
    // gains at 1, samples of 20000 and 10000 give 15000. Gains of 0.5 and 0.3 add up to less than
    // 1 and are not scaled up.
    const float scale = master_ / std::max(mic_ + loop_, 1.0f);
    for (int c = 0; c < channels_; ++c) {
      const size_t i = static_cast<size_t>(frame) * channels_ + c;
      const float m = mic ? mic[i] : 0.0f;
      const float l = loop ? loop[i] : 0.0f;
      const float v = std::clamp((mic_ * m + loop_ * l) * scale, -32768.0f, 32767.0f);
      output_[i] = static_cast<int16_t>(v);
    }
  }
  return output_;
}

// Back to the state before the first sound. Any working delay learned so far is void, because the
// next priming may settle at another level; the maximum in leastSpareFrames_ lets the first
// measurement replace it.
void PrimedInput::reset() {
  priming_ = true;
  window_.clear();
  leastSpareFrames_ = std::numeric_limits<int64_t>::max();
  hasWorkingDelay_ = false;
  pendingFrames_ = 0;
}

// Fills one block per tick: silence while priming, otherwise audio from the FIFO, at times one
// frame more or less than the block holds, to steer the delay back to its working level.
void PrimedInput::take(SampleFifo& fifo, int16_t* block, size_t blockSamples, int64_t tickNs) {
  const SampleFifo::Level level = fifo.level();
  const size_t held = level.samples;
  if (priming_) {
    if (held < kPrimingBlocks * blockSamples) {
      std::fill(block, block + blockSamples, 0);
      return;
    }
    priming_ = false;
  }
  if (held < blockSamples) {
    // The FIFO ran dry. The partial block stays in it, and the input is silent until three blocks
    // are held again: one longer gap instead of a string of short ones.
    reset();
    std::fill(block, block + blockSamples, 0);
    return;
  }
  const int channels = fifo.channels();
  const int sampleRate = std::max(fifo.sampleRate(), 1);
  const size_t frames = blockSamples / channels;
  // The newest frame came at the last push: the oldest, due now, has waited this long.
  const int64_t delayNs =
      static_cast<int64_t>(held / channels) * 1000000000 / sampleRate + (tickNs - level.lastPushNs);
  // Frames held beyond the four blocks that priming can leave: five blocks of 480 make 480 spare,
  // three make -480.
  const int64_t spareFrames =
      static_cast<int64_t>(held / channels) - kPrimedBlocks * static_cast<int64_t>(frames);
  measure(delayNs, spareFrames, sampleRate);
  int adjust = 0;
  // Positive pending frames mean too much delay: one extra frame is taken in, if the FIFO holds
  // it, else a later tick does it. Negative ones mean too little, and a block is made from one
  // frame fewer. At one frame per tick, a correction of 48 frames takes 480 ms.
  if (pendingFrames_ > 0 && held >= blockSamples + channels) adjust = 1;
  if (pendingFrames_ < 0) adjust = -1;
  if (adjust == 0) {
    fifo.pop(block, blockSamples);
    return;
  }
  pendingFrames_ -= adjust;
  takeStretched(fifo, block, frames, channels, adjust);
}

void PrimedInput::measure(int64_t delayNs, int64_t spareFrames, int sampleRate) {
  // Measured as if the corrections still pending were already made; otherwise the next window
  // would find the same stray and add it a second time. With 24 frames pending at 48 kHz, a delay
  // of 40.5 ms counts as 40 ms.
  window_.push_back(delayNs - pendingFrames_ * 1000000000 / sampleRate);
  leastSpareFrames_ = std::min(leastSpareFrames_, spareFrames - pendingFrames_);
  if (window_.size() < kDriftWindowTicks) return;
  auto middle = window_.begin() + window_.size() / 2;
  // Puts the median in its place without a full sort. The order of the window is lost, which does
  // no harm as it is cleared below.
  std::nth_element(window_.begin(), middle, window_.end());
  const int64_t median = *middle;
  const int64_t excessNs = leastSpareFrames_ * 1000000000 / sampleRate;
  window_.clear();
  leastSpareFrames_ = std::numeric_limits<int64_t>::max();
  // The first full window sets the level that later ones are held to.
  if (!hasWorkingDelay_) {
    workingDelayNs_ = median;
    hasWorkingDelay_ = true;
  }
  // A FIFO that held more than priming leaves at every tick of a window holds sound that only
  // lags: a stream that opened with a backlog, or what a hold too long to make up left. Its
  // working level comes down to where it would hold that at its lowest, and is never raised by
  // it: an excess in the first window would otherwise be kept for good.
  if (excessNs > kDriftToleranceNs) workingDelayNs_ = std::min(workingDelayNs_, median - excessNs);
  // A median of 41 ms against a working 40 ms at 48 kHz is 48 frames, which go to pendingFrames_.
  // The test below uses whole frames: 24 are exactly 0.5 ms and are left alone, 25 are corrected.
  // After a constant backlog of 20 ms the working level drops by that much, and 960 frames are
  // worked off in 9.6 s.
  const int64_t strayFrames = (median - workingDelayNs_) * sampleRate / 1000000000;
  if (std::abs(strayFrames) * 1000000000 / sampleRate > kDriftToleranceNs) {
    pendingFrames_ += strayFrames;
  }
}

// Pops one frame more or less than the block needs and resamples to the block's length, so no
// frame is audibly dropped or doubled. Needs at least two frames per block, since span divides
// below.
void PrimedInput::takeStretched(SampleFifo& fifo, int16_t* block, size_t frames, int channels,
                                int adjust) {
  const size_t taken = adjust > 0 ? frames + 1 : frames - 1;
  stretched_.resize(taken * channels);
  fifo.pop(stretched_.data(), stretched_.size());
  // Output frame i sits at i × (taken - 1) / (frames - 1) of the frames taken: the first and the
  // last frame stay, so the block joins its neighbours as before. A cubic (Catmull-Rom) through
  // the four frames around each place keeps the highs that a line between two loses halfway
  // (3 dB at 12 kHz, 6 dB at 16 kHz, in the middle of every such block). Past either end the end
  // frame stands in: there the place is within 1/479 of a frame, and the weight on it next to nil.
  const size_t span = frames - 1, step = taken - 1;
  auto sample = [&](size_t frame, int c) -> float {
    return stretched_[std::min(frame, taken - 1) * channels + c];
  };
  for (size_t i = 0; i < frames; ++i) {
    // Whole and fractional part of the place in integer arithmetic, so no rounding builds up. With
    // 480 frames out of 481, i = 1 gives frame 1 and t = 1/479, and i = 479 gives frame 480 and t
    // = 0, the last one taken.
    const size_t at = i * step / span;
    const float t = static_cast<float>(i * step % span) / static_cast<float>(span);
    for (int c = 0; c < channels; ++c) {
      const float y0 = sample(at == 0 ? 0 : at - 1, c), y1 = sample(at, c);
      const float y2 = sample(at + 1, c), y3 = sample(at + 2, c);
      const float v =
          y1 + 0.5f * t *
                   (y2 - y0 + t * (2 * y0 - 5 * y1 + 4 * y2 - y3 + t * (3 * (y1 - y2) + y3 - y0)));
      // Clamped because the cubic can overshoot its points: 0, 32767, 32767, 0 gives about 36863
      // halfway, which does not fit 16 bits.
      block[i * channels + c] = static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0f, 32767.0f)));
    }
  }
}

MixedAudioSource::MixedAudioSource() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

MixedAudioSource::~MixedAudioSource() {
  // The mix thread uses this object and must be joined first; destroying a std::thread that is
  // still joinable ends the process.
  if (state_ != SOURCE_STATE_IDLE) release();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

// The handler is copied under the lock and called outside it, so it may set callbacks on this
// source. Setting the current state again notifies nobody; release from RUNNING reports
// INITIALIZED and then IDLE.
void MixedAudioSource::setState(SourceState state) {
  if (state_ == state) return;
  state_ = state;
  SourceStateHandler callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

void MixedAudioSource::onCaptured(SampleFifo& fifo, const int16_t* samples, int frames,
                                  int channels, int sampleRate, bool wake) {
  if (channels != fifo.channels() || sampleRate != fifo.sampleRate()) {
    // Mixing it as if it had the FIFO's format would garble both inputs.
    auto verdict = formatMismatchLog.next();
    if (verdict.shouldLog) {
      RTC_LOG(LS_WARNING) << kTag << ": dropped a block of " << sampleRate << "Hz/" << channels
                          << "ch, the mix runs at " << fifo.sampleRate() << "Hz/"
                          << fifo.channels() << "ch (" << verdict.count << " so far)";
    }
    return;
  }
  fifo.push(samples, static_cast<size_t>(frames) * channels, steadyNowNs());
  // The empty lock closes a gap: the mix thread checks the FIFO's size under wakeMutex_ but
  // samples arrive under the FIFO's own lock. Without it, the notification could fall between that
  // check and the wait and be lost.
  if (wake) {
    { std::lock_guard<std::mutex> lock(wakeMutex_); }
    wake_.notify_one();
  }
}

// Opens a capturer from config_ without touching microphone_, so the caller decides whether to
// install it. On failure it returns null with the code in result.
std::unique_ptr<WasapiMicrophoneCapturer> MixedAudioSource::openMicrophone(int* result) {
  *result = 0;
  auto capturer = WasapiMicrophoneCapturer::create();
  if (!capturer) {
    *result = -1;
    return nullptr;
  }
  AudioCaptureConfig capture;
  capture.sampleRate = config_.sampleRate;
  capture.channels = config_.channels;
  capture.bitsPerSample = config_.bitsPerSample;
  std::copy(std::begin(config_.flags), std::end(config_.flags), capture.sourceFlags);
  capture.deviceId = config_.deviceId;
  capture.communicationsMode = config_.communicationsMode;
  // Raw mode needs both communications mode and the mic_raw setting; an absent setting counts as
  // false.
  capture.rawMode = config_.communicationsMode &&
                    InternalConfig::instance().getBool("audio", "mic_raw").value_or(false);
  capture.echoReferenceDeviceId = config_.playoutDeviceId;
  *result = capturer->initialize(capture);
  if (*result != 0) return nullptr;
  return capturer;
}

void MixedAudioSource::attachMicrophone(WasapiMicrophoneCapturer& capturer) {
  capturer.setAudioCallback([this](const int16_t* samples, int frames, int channels, int rate,
                                   int64_t) {
    onCaptured(micFifo_, samples, frames, channels, rate, true);
  });
  // Copied at this moment: a handler set later takes effect when the next microphone is attached,
  // by initialize or rebindMicrophone.
  MicrophoneLostHandler lost;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    lost = microphoneLostCallback_;
  }
  if (lost) capturer.setStreamLostCallback(lost);
}

int MixedAudioSource::initialize(const AudioSourceConfig& config) {
  if (state_ != SOURCE_STATE_IDLE) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  // Stored before anything is opened, because openMicrophone reads config_ and not the parameter.
  config_ = config;
  microphoneError_ = AUDIO_SOURCE_ERROR_NONE;
  const bool wantMic = config.type == AUDIO_SOURCE_MICROPHONE || config.type == AUDIO_SOURCE_MIXED;
  const bool wantLoopback =
      config.type == AUDIO_SOURCE_LOOPBACK || config.type == AUDIO_SOURCE_MIXED;
  RTC_LOG(LS_INFO) << kTag << ": device plan - mic=" << (wantMic ? 1 : 0)
                   << " loopback=" << (wantLoopback ? 1 : 0)
                   << " (type=" << audioSourceTypeName(config.type) << ")";
  if (config.communicationsMode && wantMic) echoTap_ = std::make_unique<EchoReferenceTap>();
  if (wantMic) {
    int result = 0;
    microphone_ = openMicrophone(&result);
    if (!microphone_) {
      RTC_LOG(LS_WARNING) << kTag << ": Microphone unavailable (init " << result
                          << "), continuing without mic";
      microphoneError_ = AUDIO_SOURCE_ERROR_DEVICE_FAILED;
    }
  }
  if (wantLoopback) {
    loopback_ = WasapiLoopbackCapturer::create();
    AudioCaptureConfig capture;
    capture.sampleRate = config.sampleRate;
    capture.channels = config.channels;
    capture.bitsPerSample = config.bitsPerSample;
    const int result = loopback_->initialize(capture);
    if (result != 0) {
      RTC_LOG(LS_WARNING) << kTag << ": Loopback unavailable (init " << result
                          << "), continuing without system audio";
      loopback_.reset();
    }
  }
  // One working input is enough; a missing one is just silence in the mix.
  if (!microphone_ && !loopback_) {
    RTC_LOG(LS_ERROR) << kTag << ": No audio capturer could be initialized";
    echoTap_.reset();
    return -1;
  }
  if (microphone_) attachMicrophone(*microphone_);
  if (loopback_) {
    loopback_->setAudioCallback([this](const int16_t* samples, int frames, int channels,
                                       int rate, int64_t) {
      onCaptured(loopFifo_, samples, frames, channels, rate, false);
    });
  }
  // Has to happen before capture starts, since onCaptured drops blocks whose format differs from
  // the FIFO's.
  micFifo_.configure(config.channels, config.sampleRate);
  loopFifo_.configure(config.channels, config.sampleRate);
  mixer_.configure(config.channels, config.sampleRate);
  setState(SOURCE_STATE_INITIALIZED);
  RTC_LOG(LS_INFO) << kTag << ": Initialized (sampleRate=" << config.sampleRate
                   << ", channels=" << config.channels << ")";
  // Reported after the state change, so the handler finds a source that is already initialized.
  if (microphoneError_ != AUDIO_SOURCE_ERROR_NONE) reportMicrophoneUnavailable();
  return 0;
}

void MixedAudioSource::reportMicrophoneUnavailable() {
  AudioSourceErrorHandler callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = errorCallback_;
  }
  if (callback) {
    callback(microphoneError_, "microphone capture unavailable; the mix continues without it");
  }
}

void MixedAudioSource::startMixThread() {
  if (echoTap_) echoTap_->reset();
  mixer_.resetRamp();
  // Must be true before the thread exists, or its loop could end at once. The tap and the ramp are
  // reset earlier for a similar reason: from here on the thread uses them.
  running_ = true;
  mixThread_ = std::thread([this] { mixThread(); });
}

void MixedAudioSource::stopMixThread() {
  running_ = false;
  {
    // Taken so that the notification cannot slip in between the thread's check of running_ and its
    // wait. The join below rules out calling this from the frame callback, which runs on the mix
    // thread.
    std::lock_guard<std::mutex> lock(wakeMutex_);
  }
  wake_.notify_all();
  if (mixThread_.joinable()) mixThread_.join();
}

int MixedAudioSource::start() {
  if (state_ == SOURCE_STATE_IDLE) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return -1;
  }
  if (state_ == SOURCE_STATE_RUNNING) {
    RTC_LOG(LS_WARNING) << kTag << ": Already running";
    return 0;
  }
  // The consumer runs before the capturers do and sends silence until they deliver. If both fail
  // to start, it is stopped again and the state stays as it was.
  startMixThread();
  bool micStarted = false, loopStarted = false;
  if (microphone_) {
    int result = microphone_->startCapture();
    micStarted = result == 0;
    microphoneError_ = micStarted ? AUDIO_SOURCE_ERROR_NONE : AUDIO_SOURCE_ERROR_DEVICE_FAILED;
    if (!micStarted) RTC_LOG(LS_WARNING) << kTag << ": Failed to start microphone: " << result;
  }
  if (loopback_) {
    int result = loopback_->startCapture();
    loopStarted = result == 0;
    if (!loopStarted) RTC_LOG(LS_WARNING) << kTag << ": Failed to start loopback: " << result;
  }
  if (!micStarted && !loopStarted) {
    RTC_LOG(LS_ERROR) << kTag << ": Both audio sources failed to start";
    stopMixThread();
    return -1;
  }
  setState(SOURCE_STATE_RUNNING);
  RTC_LOG(LS_INFO) << kTag << ": Started (mic=" << (micStarted ? 1 : 0)
                   << ", loopback=" << (loopStarted ? 1 : 0) << ")";
  // The record stream is connected only now: a microphone whose stream cannot be connected is
  // as missing as one that could not be opened at initialize, which reported a missing one.
  if (microphone_ && !micStarted) reportMicrophoneUnavailable();
  return 0;
}

int MixedAudioSource::stop() {
  if (state_ != SOURCE_STATE_RUNNING && state_ != SOURCE_STATE_PAUSED) return 0;
  stopMixThread();
  if (microphone_) microphone_->stopCapture();
  if (loopback_) loopback_->stopCapture();
  // Cleared after thread and capturers have been stopped, so that leftovers of this run do not
  // open the next one.
  micFifo_.clear();
  loopFifo_.clear();
  setState(SOURCE_STATE_INITIALIZED);
  RTC_LOG(LS_INFO) << kTag << ": Stopped";
  return 0;
}

// Unlike stop, leaves the FIFOs as they are, so what they still hold is the first sound after
// resume.
int MixedAudioSource::pause() {
  if (state_ != SOURCE_STATE_RUNNING) return 0;
  stopMixThread();
  if (microphone_) microphone_->stopCapture();
  if (loopback_) loopback_->stopCapture();
  setState(SOURCE_STATE_PAUSED);
  RTC_LOG(LS_INFO) << kTag << ": Paused";
  return 0;
}

int MixedAudioSource::resume() {
  if (state_ != SOURCE_STATE_PAUSED) return 0;
  startMixThread();
  if (microphone_) microphone_->startCapture();
  if (loopback_) loopback_->startCapture();
  setState(SOURCE_STATE_RUNNING);
  RTC_LOG(LS_INFO) << kTag << ": Resumed";
  return 0;
}

void MixedAudioSource::release() {
  if (state_ == SOURCE_STATE_IDLE) return;
  // Does nothing when merely initialized; otherwise it joins the mix thread, which must be gone
  // before the tap and capturers it relies on are.
  stop();
  echoTap_.reset();
  if (microphone_) microphone_->release();
  microphone_.reset();
  if (loopback_) loopback_->release();
  loopback_.reset();
  micFifo_.clear();
  loopFifo_.clear();
  setState(SOURCE_STATE_IDLE);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

// Rebuilds everything from the new config. A running source is started again, a paused one ends up
// initialized, and if initialize fails the source stays idle.
int MixedAudioSource::updateConfig(const AudioSourceConfig& config) {
  const bool wasRunning = state_ == SOURCE_STATE_RUNNING;
  if (wasRunning) stop();
  release();
  const int result = initialize(config);
  if (result != 0 || !wasRunning) return result;
  start();
  return 0;
}

// Stores a target; the mix thread reads it once per block and the mixer ramps towards it, so a
// jump in volume does not click.
void MixedAudioSource::setVolume(float volume) { masterGain_ = std::clamp(volume, 0.0f, 1.0f); }

void MixedAudioSource::setMicrophoneVolume(float volume) {
  micGain_ = std::clamp(volume, 0.0f, 1.0f);
  RTC_LOG(LS_INFO) << kTag << ": Microphone volume set to " << volume;
}

void MixedAudioSource::setLoopbackVolume(float volume) {
  loopGain_ = std::clamp(volume, 0.0f, 1.0f);
  RTC_LOG(LS_INFO) << kTag << ": Loopback volume set to " << volume;
}

void MixedAudioSource::setAudioFrameCallback(AudioFrameHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  frameCallback_ = std::move(callback);
}

void MixedAudioSource::setErrorCallback(AudioSourceErrorHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  errorCallback_ = std::move(callback);
}

void MixedAudioSource::setStateCallback(SourceStateHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  stateCallback_ = std::move(callback);
}

void MixedAudioSource::setMicrophoneLostCallback(MicrophoneLostHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  microphoneLostCallback_ = std::move(callback);
}

void MixedAudioSource::setPlayoutDevice(const std::string& deviceId) {
  // Kept in config_ as well, so that a microphone opened later by rebindMicrophone uses the same
  // echo reference.
  config_.playoutDeviceId = deviceId;
  if (echoTap_) echoTap_->reset();
  if (microphone_) microphone_->setEchoReferenceDevice(deviceId);
}

// Swaps the microphone while the mix goes on. The old one is released before the new one is
// opened, so a failure leaves the source without a microphone; the new device id is kept in
// config_ all the same.
int MixedAudioSource::rebindMicrophone(const std::string& deviceId) {
  if (state_ == SOURCE_STATE_IDLE) return -1;
  if (config_.type != AUDIO_SOURCE_MICROPHONE && config_.type != AUDIO_SOURCE_MIXED) return 0;
  config_.deviceId = deviceId;
  if (microphone_) {
    microphone_->stopCapture();
    microphone_->release();
    microphone_.reset();
  }
  // Drops what the old device left behind, which would otherwise play ahead of the new one.
  micFifo_.clear();
  int result = 0;
  auto capturer = openMicrophone(&result);
  const char* suffix = nullptr;
  if (!capturer) {
    suffix = "' could not be opened, mic stays silent";
  } else {
    attachMicrophone(*capturer);
    // Started here just when running; in the initialized or paused state, start or resume does it
    // later.
    if (state_ == SOURCE_STATE_RUNNING && capturer->startCapture() != 0) {
      capturer->release();
      capturer.reset();
      suffix = "' could not be started, mic stays silent";
    }
  }
  if (!capturer) {
    microphoneError_ = AUDIO_SOURCE_ERROR_DEVICE_FAILED;
    RTC_LOG(LS_WARNING) << kTag << ": rebindMicrophone: '" << deviceId << suffix;
    return -1;
  }
  microphone_ = std::move(capturer);
  microphoneError_ = AUDIO_SOURCE_ERROR_NONE;
  RTC_LOG(LS_INFO) << kTag << ": microphone rebound in place -> '" << deviceId
                   << "' (running=" << (state_ == SOURCE_STATE_RUNNING ? 1 : 0)
                   << "; mix thread and system audio untouched)";
  return 0;
}

// Processes one block: the echo tap works on the microphone before system audio is added. Muting
// sets the master target to 0, so sound fades over 20 ms and silent frames keep flowing.
void MixedAudioSource::mixStep(int16_t* micBlock, const int16_t* loopBlock, int64_t* timestamp) {
  if (echoTap_) {
    echoTap_->processCapture(micBlock, AudioBlockMixer::kFrames, config_.channels,
                             config_.sampleRate);
  }
  const auto& out = mixer_.mix(micBlock, loopBlock, micGain_, loopGain_,
                               muted_ ? 0.0f : masterGain_.load());
  *timestamp += kBlockNs;
  AudioFrameHandler callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = frameCallback_;
  }
  if (callback) {
    AudioFrame frame;
    // Points into the mixer's output, valid until the next block is mixed; a handler that needs it
    // longer has to copy it.
    frame.samples = out.data();
    frame.samplesPerChannel = AudioBlockMixer::kFrames;
    frame.channels = config_.channels;
    frame.sampleRate = config_.sampleRate;
    frame.timestamp = *timestamp;
    callback(frame);
  }
}

void MixedAudioSource::mixThread() {
  setCurrentThreadName("halvo-audio-mix");
  RTC_LOG(LS_INFO) << kTag << ": Mix thread started";
  if (raiseAudioThreadPriority(kTag)) {
    RTC_LOG(LS_INFO) << kTag << ": MMCSS 'Pro Audio' registered for mix thread";
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": AvSetMmThreadCharacteristics failed: " << errno;
  }
  const size_t block = static_cast<size_t>(config_.channels) * AudioBlockMixer::kFrames;
  std::vector<int16_t> micBlock(block, 0), loopBlock(block, 0);
  // Local to the thread, so start and resume both begin again: the first frame carries 10000000
  // ns.
  int64_t timestamp = 0;
  // The echo canceller wants each microphone block as the device delivers it.
  const bool deviceDriven = echoTap_ && !loopback_;
  RTC_LOG(LS_INFO) << kTag << ": mix pacing = "
                   << (deviceDriven ? "device-driven (mic callback)" : "steady_clock 10ms");
  if (deviceDriven) {
    bool noData = false;
    auto reference = std::chrono::steady_clock::now();
    while (running_) {
      // Waits up to 60 ms for the device, then 10 ms per block of silence: if data stops at 0,
      // silent blocks go out at 60, 70, 80 ms and so on.
      const auto deadline =
          reference + std::chrono::milliseconds(noData ? 10 : 60);
      {
        std::unique_lock<std::mutex> lock(wakeMutex_);
        wake_.wait_until(lock, deadline,
                         [&] { return !running_ || micFifo_.size() >= block; });
      }
      if (!running_) break;
      const auto now = std::chrono::steady_clock::now();
      if (micFifo_.size() < block) {
        // The FIFO can have been cleared between the wake-up and this check, by rebindMicrophone;
        // that is no timeout.
        if (now < deadline) continue;
        if (!noData) {
          RTC_LOG(LS_WARNING) << kTag << ": no microphone data for " << 60
                              << "ms - sending silence until it is back";
          noData = true;
        }
        std::fill(micBlock.begin(), micBlock.end(), 0);
        mixStep(micBlock.data(), loopBlock.data(), &timestamp);
        // Counting from the deadline and not from now keeps lateness from adding up. More than 50
        // ms behind, the count restarts at now instead of sending a burst of silence.
        reference = now - deadline > std::chrono::milliseconds(50) ? now : deadline;
        continue;
      }
      if (noData) {
        RTC_LOG(LS_INFO) << kTag << ": microphone data is back, following the device again";
        noData = false;
      }
      // Takes all whole blocks, since one device packet may hold several; a partial block waits
      // for the next packet.
      while (running_ && micFifo_.size() >= block) {
        micFifo_.pop(micBlock.data(), block);
        mixStep(micBlock.data(), loopBlock.data(), &timestamp);
      }
      reference = std::chrono::steady_clock::now();
    }
    RTC_LOG(LS_INFO) << kTag << ": Mix thread stopped";
    return;
  }
  // New for every run of the thread, so both inputs prime again after start and resume.
  PrimedInput micInput, loopInput;
  auto due = std::chrono::steady_clock::now();
  while (running_) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      // Woken early only by stop; microphone wake-ups matter to device-driven pacing alone.
      while (running_ && std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
      }
    }
    if (!running_) break;
    auto tick = due;
    due += std::chrono::milliseconds(10);
    // The inputs come in real time whatever this thread does: ticks it missed while held up are
    // made up from what the FIFOs gathered meanwhile, or its output would fall behind them for good
    // (their sound queued as lag until a FIFO cuts it). Beyond what a FIFO keeps there is nothing
    // to make up, and the clock starts again.
    const auto now = std::chrono::steady_clock::now();
    // Held up for 300 ms, the loop runs about 30 ticks without waiting; beyond 500 ms it starts
    // afresh at now.
    if (due < now - kMostMadeUp) {
      tick = now;
      due = now + std::chrono::milliseconds(10);
    }
    // Passes the time the tick was due, not the current one. After a 300 ms hold a FIFO that used
    // to hold 30 ms holds 330, but the due tick lies 300 ms before the last push, so the delay
    // still comes to 30 ms and triggers no correction.
    micInput.take(micFifo_, micBlock.data(), block, toNs(tick));
    loopInput.take(loopFifo_, loopBlock.data(), block, toNs(tick));
    mixStep(micBlock.data(), loopBlock.data(), &timestamp);
  }
  RTC_LOG(LS_INFO) << kTag << ": Mix thread stopped";
}

}  // namespace halvo::internal
