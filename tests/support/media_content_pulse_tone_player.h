#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_TONE_PLAYER_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_TONE_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include "tests/support/media_content_evidence.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_pulse_client.h"

namespace test_support {

// Plays a ToneSpec without end to a sink of the PulseAudio server in PULSE_SERVER through libpulse
// with a 50 ms buffer, and tells when any sample of it is heard. An underrun (the sink's thread
// held back on a busy machine) plays silence and moves the later samples on; underruns() counts
// them, so a test can tell the source's gaps from those of the path it measures. Owned by one
// thread; sampleTime() and clickTime() may be called from another until stop().
class PulseTonePlayer {
 public:
  PulseTonePlayer() = default;
  ~PulseTonePlayer() { stop(); }
  PulseTonePlayer(const PulseTonePlayer&) = delete;
  PulseTonePlayer& operator=(const PulseTonePlayer&) = delete;

  // `sink` empty: the default sink. Returns once the first sample is heard (an idle sink first
  // plays out what it had rendered ahead); false with `error` set when the sink cannot be played to.
  bool start(const ToneSpec& spec, const std::string& sink = "", std::string* error = nullptr);
  void stop();

  // The steady time at which sample `index` is (or was) heard, from the stream's timing asked of
  // the server now (what the sink has taken of the stream, and what it holds before playing it)
  // and the earlier snapshots since the last underrun; nullopt when the server does not answer.
  std::optional<double> sampleTime(int64_t index);
  // The steady time of click `number` of the spec.
  std::optional<double> clickTime(int64_t number) { return sampleTime(clickSampleIndex(spec_, number)); }
  const ToneSpec& spec() const { return spec_; }
  // Underruns the server reported (each a short silence in the tone).
  int underruns() const { return underruns_; }
  // How long the stream went without new samples where it ran dry, in all and the longest: each
  // wait between two writes longer than the 50 ms buffer. The silence it left is at most that long,
  // and a player of the same process and server met the same hold.
  double stalledSeconds() const;
  double longestStallSeconds() const;
  // Each time the stream was held back, on the steady clock: a wait between two writes longer
  // than the buffer, from the write before to the one after, and each underrun the server
  // reported, over the buffer before the report came; merged where they meet.
  std::vector<SoundStall> stalls() const;
  // Holds the player's writes for `seconds`, as a busy machine holds its thread: longer than the
  // buffer, the stream runs dry. Returns when the hold ends.
  void holdWrites(double seconds);

 private:
  static void onWrite(pa_stream* stream, size_t bytes, void* self);
  static void onUnderflow(pa_stream* stream, void* self);
  void recordStall(double from, double to);

  PulseClient client_;
  ToneSpec spec_;
  int64_t next_index_ = 0;  // the next sample to write; on the loop's thread
  std::atomic<int> underruns_{0};
  double last_write_ = -1;  // steady time of the latest write, -1 before the first; loop's thread
  // When sample 0 is heard, by the earliest snapshot since `placed_after_underruns_` underruns
  // (-1: none yet); with the client's lock held.
  double first_sample_time_ = 0;
  int placed_after_underruns_ = -1;
  mutable std::mutex stalls_mutex_;  // guards the stall figures below
  double stalled_seconds_ = 0;
  double longest_stall_ = 0;
  std::vector<SoundStall> stalls_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PULSE_TONE_PLAYER_H_
