#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_ADDED_SILENCE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_ADDED_SILENCE_H_

#include <string>
#include <utility>
#include <vector>

#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_tone_analysis.h"

namespace test_support {

// How far a copy lags its source at some of its times: (time in the copy, delay in seconds).
using DelayPoints = std::vector<std::pair<double, double>>;

// Each click of the copy against the latest click of the source before it, when that lies
// within `max_delay_seconds`: where the clicks give the delay of a path (a call, a codec). For
// clicks without numbers only: a delay of more than a period reads as less.
DelayPoints clickDelays(const std::vector<double>& copy_clicks, const std::vector<double>& source_clicks,
                        double max_delay_seconds = 0.9);
// Each click of the copy against the source's click of its number: the delay whole.
DelayPoints clickDelays(const std::vector<NumberedEvent>& copy_clicks, const std::vector<NumberedEvent>& source_clicks);

// Silence that a copy has where its source had none. The copy went through a path that delays it
// by an amount that may drift (a jitter buffer); `delays` gives it, and the delay point nearest in
// time places each window of the copy in the source. A silent window of the copy (measureSilence's
// rule, against the copy's own reference level) counts as added unless the source has a silent
// window within `tolerance_seconds` of that place. Windows whose place lies outside the source
// are left out.
struct AddedSilence {
  int windows = 0;         // windows of the copy with a place in the source
  int silent_windows = 0;  // of those, silent in the copy
  int added_windows = 0;   // of those, with no silence near their place in the source
  double fraction = 0;     // added_windows / windows
  // The runs of added windows, each measured to its edges (within a few milliseconds): in all, and
  // the longest.
  double seconds = 0;
  double longest_seconds = 0;
  // Added silence as [from, to) of the copy's timeline, to its edges.
  std::vector<std::pair<double, double>> runs;
  std::string describe() const;
  // Added silence in the runs that end before `time` on the copy's timeline.
  double secondsBefore(double time) const;
};

AddedSilence measureAddedSilence(const PcmAudio& copy, const PcmAudio& source, const DelayPoints& delays,
                                 double tolerance_seconds = 0.1, const SilenceOptions& options = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_ADDED_SILENCE_H_
