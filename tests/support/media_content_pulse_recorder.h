#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_RECORDER_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_RECORDER_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_pulse_client.h"

namespace test_support {

// Records a source of the PulseAudio server in PULSE_SERVER (a microphone, or "<sink>.monitor" for
// what is played to a sink) in 10 ms fragments. The recording's start_seconds is the steady time
// at which its first sample was captured or, from a monitor, played, from the server's timing
// snapshots (a monitor hands samples out before the sink plays them); holes in the stream become
// silence in place. Owned by the test thread; the samples come in on libpulse's thread.
class PulseRecorder {
 public:
  PulseRecorder() = default;
  ~PulseRecorder() { stop(); }
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // False with `error` set when the server or the source cannot be reached.
  bool start(const std::string& source, int rate = 48000, int channels = 1, std::string* error = nullptr);
  // Waits until `seconds` of audio are recorded; false when `timeout_seconds` ran out first.
  bool waitForSeconds(double seconds, double timeout_seconds = 30);
  // Waits until the recording holds what was captured up to the steady time `until`: its start
  // must be known first (the server's first timing snapshot may come after the first samples).
  // False when `timeout_seconds` ran out first.
  bool waitUntil(double until, double timeout_seconds);
  // What was recorded so far.
  PcmAudio audio() const;
  // How fast the source handed out its samples against the steady clock: 1 for one that keeps
  // time. From the server's stamps: the earliest start they tell over the first and over the last
  // two seconds, as far apart as the recording spans; nullopt under six seconds. A null sink's
  // clock runs fast where its thread wakes late or a resampled stream cuts its blocks short (it
  // moves on by each block rounded down to the microsecond): 0.1 % and more on a busy machine.
  // The recording's timeline follows it, so its times are the steady clock's.
  std::optional<double> pace() const;
  void stop();

 private:
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onTimingUpdated(pa_stream* stream, int success, void* self);
  // When the first sample was heard and how many samples a second of the steady clock holds, the
  // source's pace rounded to a whole rate (a source within 10 ppm of its rate keeps it); nullopt
  // before the first estimate. With mutex_ held.
  struct Timeline {
    double start_seconds = 0;
    int rate = 0;
  };
  std::optional<Timeline> timeline() const;
  std::optional<double> paceLocked() const;

  PulseClient client_;
  int rate_ = 48000;
  int channels_ = 1;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable grown_;
  std::vector<int16_t> samples_;
  // The start time by the timing snapshot at each fragment. The server stamps a snapshot some time
  // after it read the stream's state (several ms on a busy machine), which places the start late,
  // never early: the earliest is the answer.
  std::vector<double> start_estimates_;
  // Where each estimate stands in the recording: the seconds of samples the server had by then.
  std::vector<double> estimated_at_;
  // A fresh snapshot was asked for and has not come yet.
  bool timing_pending_ = false;
};

// Records `seconds` of `source`; empty audio when it cannot (`error` says why).
PcmAudio recordPulseSource(const std::string& source, double seconds, int rate = 48000, int channels = 1,
                           std::string* error = nullptr);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_RECORDER_H_
