#ifndef TOVRELA_TESTS_SUPPORT_PULSE_LATENCY_KEEPER_H_
#define TOVRELA_TESTS_SUPPORT_PULSE_LATENCY_KEEPER_H_

#include <pulse/pulseaudio.h>

#include <string>

namespace test_support {

// A recording of a source at a fixed short latency whose samples are dropped: attached to a sink's
// monitor it holds the sink to blocks that short. The stream is pinned to its source, so a change
// of the server's default source does not carry it away and leave the sink to long blocks again.
// Runs on its own threaded main loop; owned by one thread.
class PulseLatencyKeeper {
 public:
  PulseLatencyKeeper() = default;
  ~PulseLatencyKeeper();
  PulseLatencyKeeper(const PulseLatencyKeeper&) = delete;
  PulseLatencyKeeper& operator=(const PulseLatencyKeeper&) = delete;

  // Connects to `server` and records `source` in 16-bit samples of `rate` and `channels`; returns
  // once the server has attached the stream, false with `error` set otherwise.
  bool start(const std::string& server, const std::string& source, int rate, int channels, int latency_ms,
             std::string* error);
  // The server's index of the recording stream; -1 before start.
  int index() const { return index_; }

 private:
  void close();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int index_ = -1;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_PULSE_LATENCY_KEEPER_H_
