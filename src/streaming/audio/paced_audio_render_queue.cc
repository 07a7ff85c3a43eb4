/*
 * Holds PCM in its source format until the render device asks for more, then converts it to the
 * device format. push appends to the input list; fill moves chunks through convertLocked into the
 * output list, copies them out with the gain applied and advances the media clock. One mutex
 * covers both lists, the formats and the resampler, and the Locked helpers expect their caller to
 * hold it. Both start and configureOutput must have run before fill writes anything.
 */
#include "streaming/audio/paced_audio_render_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "PacedAudioRenderQueue";
// Media time 0 is a valid position, so an unknown one is NaN. NaN compares false with everything,
// hence the isnan tests.
constexpr double kNoAnchor = std::numeric_limits<double>::quiet_NaN();

}  // namespace

PacedAudioRenderQueue::~PacedAudioRenderQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  freeResamplerLocked();
}

void PacedAudioRenderQueue::push(const int16_t* samples, int frames, int channels,
                                 int sampleRate, int64_t ptsNs, double rateFactor) {
  if (!samples || frames <= 0 || channels <= 0 || sampleRate <= 0) return;
  if (pushChecked_) pushChecked_();
  std::unique_lock<std::mutex> lock(mutex_);
  // What comes after the device let its output go and before the next start is the stopped
  // playback's (a producer that overlapped stop): kept, it would open the next playback, and its
  // format would have the device build that playback's output for it.
  if (released_) return;
  const uint64_t releases = releases_;
  // Paused pushes name it too: the device builds its output from it once playback resumes.
  sourceRate_ = sampleRate;
  sourceChannels_ = channels;
  // Counted in samples over all channels: 48000 Hz stereo gives 96000 / 4 = 24000. The cast comes
  // first so that the product is computed in 64 bits.
  inputLimit_ = static_cast<uint64_t>(channels) * sampleRate / 4;
  // A producer held back before the device has an output waits for it and loses nothing: what
  // it waited behind is the opening of the stream, which the device's first configuration keeps.
  const bool waitsForOutput = running_ && outputRate_ < 1;
  // Room is tested before this chunk is counted, so the queue may pass the limit by one push: with
  // 23900 queued against 24000, another 960 go in and make 24860.
  space_.wait_for(lock, std::chrono::milliseconds(200), [&] {
    return !running_ || releases_ != releases || inputSamples_ <= inputLimit_;
  });
  if (releases_ != releases) return;
  // While stopped (a paused player) the bound holds too; otherwise nothing would drain it.
  if ((running_ && outputRate_ > 0 && !waitsForOutput) || !running_) {
    // Whole chunks go, oldest first, until the backlog is at the limit or below; the new chunk is
    // added afterwards and is not trimmed itself.
    while (inputSamples_ > inputLimit_ && !input_.empty()) {
      inputSamples_ -= input_.front().samples.size();
      input_.pop_front();
    }
  }
  InputChunk chunk;
  chunk.samples.assign(samples, samples + static_cast<size_t>(frames) * channels);
  chunk.channels = channels;
  chunk.rate = sampleRate;
  // The factor is fixed here, so a later setPlaybackRate does not change how chunks already queued
  // move the clock.
  chunk.factor = rateFactor > 0 ? rateFactor : playbackRate_;
  chunk.ptsNs = ptsNs;
  inputSamples_ += chunk.samples.size();
  input_.push_back(std::move(chunk));
}

int PacedAudioRenderQueue::fill(void* buffer, int frames, bool asFloat) {
  if (frames <= 0) return 0;
  AudibleClockCallback callback;
  double audible = 0;
  int written = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || outputRate_ < 1 || outputChannels_ < 1) return 0;
    const uint64_t wanted = static_cast<uint64_t>(frames) * outputChannels_;
    // Converts no more chunks than this request needs: 480 stereo frames want 960 samples. Each
    // chunk taken frees input room, so one waiting producer is woken for it.
    while (outputSamples_ < wanted && !input_.empty()) {
      InputChunk chunk = std::move(input_.front());
      input_.pop_front();
      inputSamples_ -= chunk.samples.size();
      space_.notify_one();
      // The clock follows a timestamp here only if it has no position yet or the jump exceeds one
      // second. At 12.0 s a chunk stamped 12.4 changes nothing at this point, while one stamped
      // 30.0 moves the clock and is logged.
      if (chunk.ptsNs > 0) {
        const double pts = chunk.ptsNs / 1e9;
        if (anchorValid_ && !std::isnan(anchor_) && std::fabs(pts - anchor_) > 1.0) {
          RTC_LOG(LS_WARNING) << kTag << ": audible clock re-anchored " << anchor_ << "s -> "
                              << pts << "s";
          anchor_ = pts;
        } else if (!anchorValid_) {
          anchor_ = pts;
          anchorValid_ = true;
        }
      }
      std::vector<int16_t> converted;
      // A chunk that fails to convert, or yields no samples yet because the resampler holds them
      // back, adds nothing to the output; the loop goes on to the next one.
      if (convertLocked(chunk, &converted) && !converted.empty()) {
        outputSamples_ += converted.size();
        output_.push_back(OutputChunk{std::move(converted), chunk.factor, chunk.ptsNs, 0});
      }
    }
    // Whole frames available for this call, computed before the copy loop reduces outputSamples_.
    const int n = static_cast<int>(
        std::min<uint64_t>(frames, outputSamples_ / static_cast<uint64_t>(outputChannels_)));
    const float gain = gain_;
    int left = frames;
    double lastFactor = 1.0;
    auto* out16 = static_cast<int16_t*>(buffer);
    auto* outFloat = static_cast<float*>(buffer);
    while (left > 0 && !output_.empty()) {
      OutputChunk& chunk = output_.front();
      const size_t chunkFrames = (chunk.samples.size() - chunk.readIndex) / outputChannels_;
      const int t = static_cast<int>(std::min<size_t>(chunkFrames, left));
      // Fewer samples are left than make one frame. They are taken off the count and dropped,
      // since otherwise the loop would never get past this chunk.
      if (t == 0) {
        outputSamples_ -= chunk.samples.size() - chunk.readIndex;
        output_.pop_front();
        continue;
      }
      const size_t count = static_cast<size_t>(t) * outputChannels_;
      const size_t offset = static_cast<size_t>(written) * outputChannels_;
      for (size_t i = 0; i < count; ++i) {
        const int16_t sample = chunk.samples[chunk.readIndex + i];
        if (asFloat) {
          outFloat[offset + i] = sample * (1.0f / 32768.0f) * gain;
        } else {
          out16[offset + i] = static_cast<int16_t>(std::trunc(sample * gain));
        }
      }
      // Without a timestamp the clock advances by the media time copied: 480 frames at 48000 Hz
      // with factor 1.5 add 0.015 s. It stays unset until some chunk has given it a position.
      if (chunk.ptsNs < 0) {
        if (anchorValid_) anchor_ += static_cast<double>(t) / outputRate_ * chunk.factor;
      } else {
        // A timestamped chunk sets the clock from its own start, so rounding does not build up
        // across chunks. With a start of 2 s, readIndex 960 in stereo, t 480, 48000 Hz and factor
        // 1, it becomes 2 + 960 / 48000 = 2.02 s.
        anchor_ = chunk.ptsNs / 1e9 +
                  (static_cast<double>(chunk.readIndex) / outputChannels_ + t) / outputRate_ *
                      chunk.factor;
        anchorValid_ = true;
      }
      lastFactor = chunk.factor;
      chunk.readIndex += count;
      outputSamples_ -= count;
      written += t;
      left -= t;
      if (chunk.readIndex >= chunk.samples.size()) output_.pop_front();
    }
    if (n > 0 && !std::isnan(anchor_)) {
      // The anchor is the media time at the end of what was just written, and the device buffer
      // delays it: 2.02 s with a 0.04 s buffer and factor 1 reports 1.98 s. callbackMutex_ is
      // taken inside mutex_ here, so no code may take the two in the opposite order.
      audible = anchor_ - lastFactor * fixedBuffer_;
      std::lock_guard<std::mutex> callbackLock(callbackMutex_);
      callback = callback_;
    }
    written = n;
  }
  // Runs with neither lock held, so the callback may call back into the queue.
  if (callback) callback(audible);
  return written;
}

// Returns false when the chunk can't be converted. The factor plays no part: samples are resampled
// and remixed, not stretched in time.
bool PacedAudioRenderQueue::convertLocked(const InputChunk& chunk, std::vector<int16_t>* out) {
  const int frames = static_cast<int>(chunk.samples.size() / chunk.channels);
  if (frames <= 0 || outputRate_ <= 0 || outputChannels_ <= 0) return false;
  if (chunk.rate == outputRate_ && chunk.channels == outputChannels_) {
    *out = chunk.samples;
    return true;
  }
  const int key[4] = {chunk.rate, chunk.channels, outputRate_, outputChannels_};
  // The resampler carries filter history from chunk to chunk, so it is kept as long as both
  // formats stay the same; rebuilding it for each chunk would break the signal at the joins.
  if (!resampler_ || !std::equal(key, key + 4, resamplerKey_)) {
    freeResamplerLocked();
    AVChannelLayout in, outLayout;
    av_channel_layout_default(&in, chunk.channels);
    av_channel_layout_default(&outLayout, outputChannels_);
    int rc = swr_alloc_set_opts2(&resampler_, &outLayout, AV_SAMPLE_FMT_S16, outputRate_, &in,
                                 AV_SAMPLE_FMT_S16, chunk.rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(resampler_);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0) {
      RTC_LOG(LS_ERROR) << kTag << ": swr_init failed " << chunk.rate << "Hz/" << chunk.channels
                        << "ch -> " << outputRate_ << "Hz/" << outputChannels_ << "ch (rc=" << rc
                        << ")";
      freeResamplerLocked();
      return false;
    }
    std::copy(key, key + 4, resamplerKey_);
  }
  // Upper bound for the output, counting input the resampler still holds: 441 frames at 44100 Hz
  // with no delay need 480 at 48000 Hz. Rounding up keeps the last partial frame from being cut
  // off.
  const int64_t capacity = av_rescale_rnd(swr_get_delay(resampler_, chunk.rate) + frames,
                                          outputRate_, chunk.rate, AV_ROUND_UP);
  if (capacity < 1) return false;
  out->resize(static_cast<size_t>(capacity) * outputChannels_);
  uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out->data())};
  const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(chunk.samples.data())};
  const int converted =
      swr_convert(resampler_, outPlanes, static_cast<int>(capacity), inPlanes, frames);
  if (converted < 0) {
    RTC_LOG(LS_ERROR) << kTag << ": swr_convert failed (" << converted << ")";
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(converted) * outputChannels_);
  return true;
}

// swr_free accepts a null context and resets the pointer, so this may run at any time. The zeroed
// key matches no real chunk, as push refuses rates and channel counts below 1.
void PacedAudioRenderQueue::freeResamplerLocked() {
  swr_free(&resampler_);
  std::fill(resamplerKey_, resamplerKey_ + 4, 0);
}

// Leaves the formats, the resampler and the running state alone. Callers notify space_ after
// unlocking, because emptying the input makes room for waiting producers.
void PacedAudioRenderQueue::clearLocked() {
  input_.clear();
  output_.clear();
  inputSamples_ = 0;
  outputSamples_ = 0;
  anchor_ = kNoAnchor;
  anchorValid_ = false;
}

void PacedAudioRenderQueue::configureOutput(int rate, int channels, double fixedBufferSeconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What was queued for a client the device has rebuilt is dropped; what was pushed before the
    // device had any output is the start of the stream, and plays.
    if (outputRate_ > 0) clearLocked();
    outputRate_ = rate;
    outputChannels_ = channels;
    fixedBuffer_ = fixedBufferSeconds;
    freeResamplerLocked();
    RTC_LOG(LS_INFO) << kTag << ": output configured " << rate << "Hz/" << channels
                     << "ch, fixed_buffer=" << fixedBufferSeconds << "s";
  }
  space_.notify_all();
}

// Does not empty the queue, so playback resumed after a plain stop continues with what was left.
void PacedAudioRenderQueue::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  released_ = false;
}

// Keeps everything queued. fill returns 0 from now on, and the notification ends the wait of
// producers, which no longer need room once running_ is false.
void PacedAudioRenderQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  space_.notify_all();
}

void PacedAudioRenderQueue::flush() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
  }
  space_.notify_all();
}

void PacedAudioRenderQueue::releaseOutput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
    freeResamplerLocked();
    // A zero rate makes fill return 0 and lets the next configureOutput count as a first one,
    // which keeps the input.
    outputRate_ = 0;
    outputChannels_ = 0;
    fixedBuffer_ = 0;
    // The device builds its next output for the format of the next playback's first PCM: kept,
    // the last playback's format would have it build one at once, rebuild it when that PCM came
    // in another format and drop that playback's opening with the first client.
    sourceRate_ = 0;
    sourceChannels_ = 0;
    released_ = true;
    // A count is needed besides the flag: start may clear released_ before a waiting producer gets
    // the lock back, and its old chunk would then enter the new playback.
    ++releases_;
  }
  space_.notify_all();
}

// Out-of-range rates are clamped: 8 becomes 4 and 0 becomes 0.25. The rate affects only the clock,
// for later pushes that bring no factor of their own.
void PacedAudioRenderQueue::setPlaybackRate(double rate) {
  rate = std::clamp(rate, 0.25, 4.0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fabs(rate - playbackRate_) < 0.000001) return;
    playbackRate_ = rate;
    RTC_LOG(LS_INFO) << kTag << ": playback rate = " << rate;
  }
  space_.notify_all();
}

// A fill that has already copied the previous callback may still run it after this returns, so
// what that callback uses must outlive that fill.
void PacedAudioRenderQueue::setAudibleClockCallback(AudibleClockCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = std::move(callback);
}

double PacedAudioRenderQueue::playbackRate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return playbackRate_;
}

// Samples over all channels, not frames, and only those not yet converted.
size_t PacedAudioRenderQueue::queuedInputSamples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputSamples_;
}

bool PacedAudioRenderQueue::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace halvo::internal
