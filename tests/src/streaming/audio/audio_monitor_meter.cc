/*
 * Records a PulseAudio source and reduces it to one peak and RMS figure per 480 samples, which
 * callers read or wait on from another thread. Once a stream is ready, a thread drives the
 * connection, and the read callback gathers samples, cuts them into blocks and signals waiters.
 * The mutex guards the stop flag, the levels and the samples kept with them, while the unfinished
 * remainder belongs to the callback alone. Stopping joins the thread before the stream is touched.
 */
#include "tests/src/streaming/audio/audio_monitor_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace audio_test {

MonitorMeter::~MonitorMeter() { stop(); }

bool MonitorMeter::start(const std::string& source) {
  connection_ = halvo::internal::PulseConnection::open("MonitorMeter", "test meter",
                                                       std::chrono::seconds(5));
  if (!connection_) return false;
  const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 1};
  stream_ = pa_stream_new(connection_->context(), "meter", &format, nullptr);
  if (!stream_) return false;
  pa_stream_set_read_callback(stream_, &MonitorMeter::onRead, this);
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // 10 ms at 48000 Hz mono is 480 samples, so fragments are 960 bytes; the fields set to -1 leave
  // the choice to the server.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
  const bool ready =
      pa_stream_connect_record(stream_, source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_DONT_MOVE)) == 0 &&
      connection_->runUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                            std::chrono::seconds(5)) &&
      pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!ready) {
    pa_stream_unref(stream_);
    stream_ = nullptr;
    connection_.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A previous stop() leaves the flag true, which would make run() return at once.
    stop_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void MonitorMeter::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    connection_->wakeup();
    thread_.join();
  }
  if (stream_) {
    // The callback holds a raw pointer to this object, so it is detached before the stream is let
    // go; the connection goes last because the stream was made on its context.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  connection_.reset();
}

void MonitorMeter::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (!connection_->iterate(std::chrono::milliseconds(100))) return;
  }
}

void MonitorMeter::onRead(pa_stream* stream, size_t, void* data) {
  auto* self = static_cast<MonitorMeter*>(data);
  const void* bytes = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
    const auto* samples = static_cast<const int16_t*>(bytes);
    const size_t count = size / sizeof(int16_t);
    if (samples) {
      self->pending_.insert(self->pending_.end(), samples, samples + count);
    } else {
      // Null data with a nonzero size is a hole in the recording; zeros of the same length keep
      // later blocks at their right time.
      self->pending_.insert(self->pending_.end(), count, 0);
    }
    pa_stream_drop(stream);
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  size_t used = 0;
  // Takes whole blocks only: 1100 pending samples give two levels, and 140 wait for the next
  // callback.
  while (self->pending_.size() - used >= 480) {
    Level level;
    double sum = 0;
    for (size_t i = used; i < used + 480; ++i) {
      const int value = self->pending_[i];
      // The value was widened to int, so -32768 gives a peak of 32768 without overflow.
      level.peak = std::max(level.peak, std::abs(value));
      sum += (value / 32768.0) * (value / 32768.0);
    }
    level.rms = std::sqrt(sum / 480);
    self->levels_.push_back(level);
    used += 480;
  }
  self->samples_.insert(self->samples_.end(), self->pending_.begin(),
                        self->pending_.begin() + used);
  self->pending_.erase(self->pending_.begin(), self->pending_.begin() + used);
  self->changed_.notify_all();
}

bool MonitorMeter::waitFor(const std::function<bool(const std::vector<Level>&)>& done,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held, so it must not call levels(), samples() or clear() on
  // this meter. Levels already gathered count, and a timeout returns false.
  return changed_.wait_for(lock, timeout, [&] { return done(levels_); });
}

std::vector<MonitorMeter::Level> MonitorMeter::levels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_;
}

std::vector<int16_t> MonitorMeter::samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

void MonitorMeter::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A partial block still pending survives this and opens the next level.
  levels_.clear();
  samples_.clear();
}

size_t MonitorMeter::loudTail(const std::vector<Level>& levels, int threshold) {
  size_t count = 0;
  // With threshold 2000, peaks 3000, 100, 3000, 3000 give 2; a peak equal to the threshold ends
  // the run.
  for (auto it = levels.rbegin(); it != levels.rend() && it->peak > threshold; ++it) ++count;
  return count;
}

std::string MonitorMeter::describe(const std::vector<Level>& levels, int threshold) {
  size_t loud = 0, run = 0, longest = 0;
  for (const Level& level : levels) {
    run = level.peak > threshold ? run + 1 : 0;
    loud += level.peak > threshold ? 1 : 0;
    longest = std::max(longest, run);
  }
  return std::to_string(levels.size()) + " blocks of 10 ms, " + std::to_string(loud) + " above " +
         std::to_string(threshold) + ", the longest run of them " + std::to_string(longest);
}

}  // namespace audio_test
