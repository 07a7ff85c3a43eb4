#include "tests/support/media_content_pulse_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "tests/support/media_content_clock.h"

namespace test_support {

bool PulseRecorder::start(const std::string& source, int rate, int channels, std::string* error) {
  stop();
  std::string ignored;
  if (error == nullptr) error = &ignored;
  rate_ = rate;
  channels_ = channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    start_estimates_.clear();
    estimated_at_.clear();
    timing_pending_ = false;
  }
  if (!client_.open("tovrela-test-recorder", rate, channels, error)) return false;
  const auto fragment = static_cast<uint32_t>(rate / 100 * channels * 2);
  const pa_buffer_attr buffer{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                              static_cast<uint32_t>(-1), fragment};
  client_.lock();
  pa_stream_set_read_callback(client_.stream(), onRead, this);
  client_.unlock();
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  if (!client_.connectRecord(source, buffer, flags, error)) {
    client_.close();
    return false;
  }
  return true;
}

void PulseRecorder::onRead(pa_stream* stream, size_t, void* self_pointer) {
  auto* self = static_cast<PulseRecorder*>(self_pointer);
  std::lock_guard<std::mutex> lock(self->mutex_);
  const void* data = nullptr;
  size_t length = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
    const size_t count = length / 2;
    const size_t at = self->samples_.size();
    self->samples_.resize(at + count);
    // A hole in the stream comes as a null fragment: silence in its place keeps the timeline.
    if (data != nullptr) {
      memcpy(self->samples_.data() + at, data, count * 2);
    } else {
      std::fill(self->samples_.begin() + static_cast<long>(at), self->samples_.end(), 0);
    }
    pa_stream_drop(stream);
  }
  // The server's snapshot places its write index: what it had from the source by then, which the
  // source had captured source_usec before (for a monitor: which the sink plays sink_usec later,
  // having rendered it ahead). The local count of samples runs in the same index, holes included.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing != nullptr && !timing->write_index_corrupt) {
    const double taken = steadySecondsOfRealtime(timing->timestamp);
    const double write_frame = static_cast<double>(timing->write_index) / (2.0 * self->channels_);
    self->estimated_at_.push_back(write_frame / self->rate_);
    self->start_estimates_.push_back(taken - write_frame / self->rate_ -
                                     static_cast<double>(timing->source_usec) / 1e6 +
                                     static_cast<double>(timing->sink_usec) / 1e6);
  }
  // A fresh snapshot for the next fragment: the automatic ones grow a second or more apart.
  if (!self->timing_pending_) {
    if (pa_operation* update = pa_stream_update_timing_info(stream, onTimingUpdated, self)) {
      self->timing_pending_ = true;
      pa_operation_unref(update);
    }
  }
  self->grown_.notify_all();
}

void PulseRecorder::onTimingUpdated(pa_stream*, int, void* self_pointer) {
  auto* self = static_cast<PulseRecorder*>(self_pointer);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->timing_pending_ = false;
}

bool PulseRecorder::waitForSeconds(double seconds, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto wanted = static_cast<size_t>(seconds * rate_) * static_cast<size_t>(channels_);
  return grown_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                         [&] { return samples_.size() >= wanted; });
}

bool PulseRecorder::waitUntil(double until, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return grown_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    const std::optional<Timeline> line = timeline();
    return line && static_cast<double>(samples_.size()) >= (until - line->start_seconds) * line->rate * channels_;
  });
}

std::optional<double> PulseRecorder::pace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paceLocked();
}

std::optional<double> PulseRecorder::paceLocked() const {
  constexpr double kWindow = 2;
  if (estimated_at_.empty() || estimated_at_.back() - estimated_at_.front() < 3 * kWindow) return std::nullopt;
  // A source that hands out `pace` times its rate places sample n at start + n / (rate * pace),
  // and the estimates, which count it at its rate, fall by n / rate * (1 - 1 / pace).
  const double first_end = estimated_at_.front() + kWindow;
  const double last_begin = estimated_at_.back() - kWindow;
  double first = 1e300, last = 1e300, first_at = 0, last_at = 0;
  for (size_t i = 0; i < estimated_at_.size(); ++i) {
    if (estimated_at_[i] <= first_end && start_estimates_[i] < first) {
      first = start_estimates_[i];
      first_at = estimated_at_[i];
    }
    if (estimated_at_[i] >= last_begin && start_estimates_[i] < last) {
      last = start_estimates_[i];
      last_at = estimated_at_[i];
    }
  }
  return 1 / (1 + (last - first) / (last_at - first_at));
}

std::optional<PulseRecorder::Timeline> PulseRecorder::timeline() const {
  if (start_estimates_.empty()) return std::nullopt;
  Timeline line;
  const std::optional<double> pace = paceLocked();
  line.rate = pace ? static_cast<int>(std::lround(rate_ * *pace)) : rate_;
  // Each estimate, net of what counting at the nominal rate took off it by then; the earliest.
  const double fall = static_cast<double>(rate_) / line.rate - 1;
  line.start_seconds = 1e300;
  for (size_t i = 0; i < start_estimates_.size(); ++i) {
    line.start_seconds = std::min(line.start_seconds, start_estimates_[i] - estimated_at_[i] * fall);
  }
  return line;
}

PcmAudio PulseRecorder::audio() const {
  PcmAudio audio;
  audio.channels = channels_;
  std::lock_guard<std::mutex> lock(mutex_);
  audio.samples = samples_;
  const std::optional<Timeline> line = timeline();
  audio.rate = line ? line->rate : rate_;
  if (line) audio.start_seconds = line->start_seconds;
  return audio;
}

void PulseRecorder::stop() { client_.close(); }

PcmAudio recordPulseSource(const std::string& source, double seconds, int rate, int channels,
                           std::string* error) {
  PulseRecorder recorder;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!recorder.start(source, rate, channels, error)) return {};
  if (!recorder.waitForSeconds(seconds, seconds + 30))
    *error = "the source gave too little audio in the time";
  recorder.stop();
  PcmAudio audio = recorder.audio();
  return audio.slice(audio.start_seconds, audio.start_seconds + seconds);
}

}  // namespace test_support
