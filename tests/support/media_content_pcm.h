#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PCM_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PCM_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Interleaved 16-bit PCM and the time of its first sample.
struct PcmAudio {
  int rate = 48000;
  int channels = 1;
  std::vector<int16_t> samples;
  // The first sample's time on its source's timeline: the presentation time for decoded media,
  // steadySeconds() for live recordings, 0 for synthesized audio. Times the measures report are
  // on the same timeline.
  double start_seconds = 0;

  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
  double durationSeconds() const { return rate > 0 ? static_cast<double>(frames()) / rate : 0; }
  double endSeconds() const { return start_seconds + durationSeconds(); }
  // The mean of the channels, full scale 1.0.
  std::vector<float> mono() const;
  // The frames between two times of the timeline (clamped to what there is).
  PcmAudio slice(double from_seconds, double to_seconds) const;
};

// A sine tone, optionally with a click every period and spans of digital silence. Samples are a
// pure function of their index, so a live player and a WAV of the same spec carry the same signal.
struct ToneSpec {
  double frequency = 440;
  double amplitude = 0.25;  // full scale 1.0
  int rate = 48000;
  int channels = 2;
  double seconds = 5;  // length of makeTone(); a live player plays on
  // A click every click_period seconds from click_offset on; none while click_period is 0.
  double click_period = 0;
  double click_offset = 0.5;
  // Each click followed by the code of its number (media_content_event_code.h).
  bool numbered_clicks = false;
  // Spans [from, to) in seconds that are digital silence.
  std::vector<std::pair<double, double>> gaps;
};

// A click is 10 ms of a 1 kHz sine at 0.9 full scale in place of the tone: far above any tone the
// specs use, short, and inside the band of every speech codec. Its first sample is its time; a
// numbered click's code follows it.
inline constexpr double kClickSeconds = 0.010;
inline constexpr double kClickFrequency = 1000;
inline constexpr double kClickAmplitude = 0.9;

// Sample `index` of the tone, full scale 1.0 (the same on every channel).
double toneSample(const ToneSpec& spec, int64_t index);
// The index of the first sample of click `number` (counted from 0).
int64_t clickSampleIndex(const ToneSpec& spec, int64_t number);
// spec.seconds of the tone as 16-bit PCM starting at 0.
PcmAudio makeTone(const ToneSpec& spec);

// A 16-bit PCM WAV file of `audio`.
bool writeWav(const std::string& path, const PcmAudio& audio);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PCM_H_
