#ifndef TOVRELA_TESTS_SRC_STREAMING_AUDIO_AUDIO_MONITOR_METER_H_
#define TOVRELA_TESTS_SRC_STREAMING_AUDIO_AUDIO_MONITOR_METER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/pulse_connection.h"

namespace audio_test {

// Records one source of the PulseAudio server in PULSE_SERVER (48000 Hz mono) on its own thread
// and keeps the level of every 10 ms block; tests wait on conditions over the levels.
class MonitorMeter {
 public:
  ~MonitorMeter();
  // False when the source cannot be recorded.
  bool start(const std::string& source);
  void stop();

  struct Level {
    double rms = 0;  // linear, full scale 1.0
    int peak = 0;
  };
  bool waitFor(const std::function<bool(const std::vector<Level>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Level> levels();
  std::vector<int16_t> samples();
  void clear();

  // Blocks at the end of `levels` whose peak is above `threshold`.
  static size_t loudTail(const std::vector<Level>& levels, int threshold);
  // "<n> blocks, <m> above <threshold>, the longest run of them <k>", for failure messages.
  static std::string describe(const std::vector<Level>& levels, int threshold);

 private:
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  void run();

  std::unique_ptr<halvo::internal::PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
  std::vector<int16_t> pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Level> levels_;
  std::vector<int16_t> samples_;
};

}  // namespace audio_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_AUDIO_AUDIO_MONITOR_METER_H_
