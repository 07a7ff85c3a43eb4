#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_ANALYSIS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_ANALYSIS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pcm.h"

namespace test_support {

// The strongest tone of a span of audio (the channels mixed).
struct ToneMeasurement {
  double frequency = 0;  // Hz, 0 when the span is too short or silent
  double rms = 0;        // of the whole span, full scale 1.0
  // The share of the span's energy within a few hertz of the tone: near 1 for a clean tone, lower
  // with clicks, noise, distortion or dropouts.
  double purity = 0;
  double seconds = 0;
  std::string describe() const;
};

// Peak of the windowed spectrum, refined on the continuous spectrum: within 0.01% on a clean tone
// of a second or more; clicks and short gaps barely move it. Only peaks in [min_hz, max_hz] count
// (max_hz 0: up to half the rate).
ToneMeasurement measureTone(const PcmAudio& audio, double min_hz = 20, double max_hz = 0);

struct SilenceOptions {
  double window_seconds = 0.010;
  // The level that counts as sound, as RMS full scale 1.0; 0 takes the 90th percentile of the
  // windows' RMS, which is the tone's level while at most a tenth of the span carries no tone.
  double reference_rms = 0;
  // A window is silent when it is digital silence or its RMS is below reference * this (-20 dB).
  double relative_threshold = 0.1;
};

// Silent windows of a span where the source played without pause.
struct SilenceMeasurement {
  int windows = 0;
  int silent_windows = 0;
  double fraction = 0;         // silent_windows / windows
  double longest_seconds = 0;  // the longest run of silent windows
  double reference_rms = 0;
  // Runs of silent windows as [from, to) on the audio's timeline, the first few only.
  std::vector<std::pair<double, double>> runs;
  std::string describe() const;
};

SilenceMeasurement measureSilence(const PcmAudio& audio, const SilenceOptions& options = {});

// The time of the first sample louder than `level` (full scale 1.0): where sound begins.
std::optional<double> firstSound(const PcmAudio& audio, double level = 0.05);

// Start times of clicks (short bursts far above the rest of the signal) on the audio's timeline.
// A click starts where the signal first crosses half-way from the tone's peak level to the loudest
// peak at a click's pitch (a loud stretch of the tone is none); a crossing less than
// `min_spacing_seconds` after the previous loud sample of a click belongs to the same click. None
// when no peak stands well above the rest.
std::vector<double> findClicks(const PcmAudio& audio, double min_spacing_seconds = 0.3);

// The clicks of findClicks() with the numbers coded after them (readClickNumber()), made whole by
// numberEvents() with the clicks `period_seconds` apart.
std::vector<NumberedEvent> findNumberedClicks(const PcmAudio& audio, double period_seconds = 1,
                                              double min_spacing_seconds = 0.3);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_TONE_ANALYSIS_H_
