#include "tests/support/media_content_pulse_tone_player.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/media_content_clock.h"

namespace test_support {
namespace {

// The longest start() waits for the first sample to be heard.
constexpr double kMaxStartSeconds = 5;
// What the stream holds: the server asks again well within it while it plays.
constexpr double kBufferSeconds = 0.05;

}  // namespace

bool PulseTonePlayer::start(const ToneSpec& spec, const std::string& sink, std::string* error) {
  stop();
  std::string ignored;
  if (error == nullptr) error = &ignored;
  spec_ = spec;
  next_index_ = 0;
  underruns_ = 0;
  placed_after_underruns_ = -1;
  last_write_ = -1;
  {
    std::lock_guard<std::mutex> lock(stalls_mutex_);
    stalled_seconds_ = 0;
    longest_stall_ = 0;
    stalls_.clear();
  }
  if (!client_.open("tovrela-test-tone", spec.rate, spec.channels, error)) return false;
  const auto bytes_per_ms = static_cast<uint32_t>(spec.rate / 1000 * spec.channels * 2);
  // 50 ms in all, of which the sink holds some 15 (a monitor hands samples out that much before
  // they play); less lets a busy machine's sink run the stream dry now and then.
  const auto buffer_bytes = static_cast<uint32_t>(kBufferSeconds * 1000) * bytes_per_ms;
  const pa_buffer_attr buffer{static_cast<uint32_t>(-1), buffer_bytes, 0, 5 * bytes_per_ms, static_cast<uint32_t>(-1)};
  client_.lock();
  pa_stream_set_write_callback(client_.stream(), onWrite, this);
  pa_stream_set_underflow_callback(client_.stream(), onUnderflow, this);
  client_.unlock();
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  if (!client_.connectPlayback(sink, buffer, flags, error)) {
    client_.close();
    return false;
  }
  // A sink that was idle first plays out the silence it had rendered ahead (up to two seconds for
  // a null sink), so the tone may begin well after the stream: return once it is heard.
  const std::optional<double> first = sampleTime(0);
  if (!first) {
    *error = "the server does not tell the stream's timing";
    client_.close();
    return false;
  }
  sleepUntilSteady(std::min(*first, steadySeconds() + kMaxStartSeconds));
  return true;
}

void PulseTonePlayer::onWrite(pa_stream* stream, size_t bytes, void* self_pointer) {
  auto* self = static_cast<PulseTonePlayer*>(self_pointer);
  // The server asks for more as it plays; a wait longer than the buffer ran the stream dry.
  const double now = steadySeconds();
  if (self->last_write_ >= 0 && now - self->last_write_ > kBufferSeconds) self->recordStall(self->last_write_, now);
  self->last_write_ = now;
  const ToneSpec& spec = self->spec_;
  const size_t frames = bytes / (2 * static_cast<size_t>(spec.channels));
  std::vector<int16_t> samples(frames * static_cast<size_t>(spec.channels));
  for (size_t frame = 0; frame < frames; ++frame) {
    const auto value = static_cast<int16_t>(
        std::lround(std::clamp(toneSample(spec, self->next_index_++), -1.0, 1.0) * 32767));
    for (int channel = 0; channel < spec.channels; ++channel)
      samples[frame * spec.channels + channel] = value;
  }
  pa_stream_write(stream, samples.data(), samples.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseTonePlayer::onUnderflow(pa_stream*, void* self_pointer) {
  auto* self = static_cast<PulseTonePlayer*>(self_pointer);
  ++self->underruns_;
  // The server tells of an underrun after it: the stream ran dry within the buffer before.
  const double now = steadySeconds();
  std::lock_guard<std::mutex> lock(self->stalls_mutex_);
  self->stalls_.push_back({now - kBufferSeconds, now});
}

void PulseTonePlayer::recordStall(double from, double to) {
  std::lock_guard<std::mutex> lock(stalls_mutex_);
  stalled_seconds_ += to - from;
  longest_stall_ = std::max(longest_stall_, to - from);
  stalls_.push_back({from, to});
}

std::vector<SoundStall> PulseTonePlayer::stalls() const {
  std::lock_guard<std::mutex> lock(stalls_mutex_);
  return mergedStalls(stalls_);
}

double PulseTonePlayer::stalledSeconds() const {
  std::lock_guard<std::mutex> lock(stalls_mutex_);
  return stalled_seconds_;
}

double PulseTonePlayer::longestStallSeconds() const {
  std::lock_guard<std::mutex> lock(stalls_mutex_);
  return longest_stall_;
}

void PulseTonePlayer::holdWrites(double seconds) {
  if (client_.stream() == nullptr) return;
  // The writes come on the client's loop, which waits for this lock.
  client_.lock();
  sleepUntilSteady(steadySeconds() + seconds);
  client_.unlock();
}

std::optional<double> PulseTonePlayer::sampleTime(int64_t index) {
  if (client_.stream() == nullptr) return std::nullopt;
  client_.lock();
  const pa_timing_info* timing =
      client_.updateTiming() ? pa_stream_get_timing_info(client_.stream()) : nullptr;
  std::optional<double> time;
  if (timing != nullptr) {
    // When the server took the snapshot, the sample at the stream's read index had just gone to
    // the sink, which plays it after what it holds already (sink_usec; up to its whole latency
    // when it was idle before this stream came). Later samples follow at the rate.
    const double taken = steadySecondsOfRealtime(timing->timestamp);
    const double read_frame = static_cast<double>(timing->read_index) / (2.0 * spec_.channels);
    const double first_sample = taken + static_cast<double>(timing->sink_usec) / 1e6 - read_frame / spec_.rate;
    // The server stamps a snapshot some time after it read the stream's state (several ms on a
    // busy machine), which places the samples late, never early; they keep their times until an
    // underrun moves them on. The earliest placing since the last underrun holds.
    const int underruns = underruns_;
    if (underruns != placed_after_underruns_ || first_sample < first_sample_time_) {
      first_sample_time_ = first_sample;
      placed_after_underruns_ = underruns;
    }
    time = first_sample_time_ + static_cast<double>(index) / spec_.rate;
  }
  client_.unlock();
  return time;
}

void PulseTonePlayer::stop() { client_.close(); }

}  // namespace test_support
