#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DIPS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DIPS_H_

#include <string>
#include <utility>
#include <vector>

#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_pcm.h"

namespace test_support {

// A dip: the sound well under its own settled level for a stretch where its source was not, as a
// mixer's duck, a fade or a dropout leaves it without going silent for long. The level is read in
// windows of kDipWindowSeconds moved on in fine steps, each against the median level of the copy
// around it; a window under it by more than kDipDepth is low. A stretch of low windows counts from
// the middle of its first to the middle of its last and half a window more (a dropout of 15 ms reads
// 15 ms) and is a dip from kLeastDipSeconds on, unless the source has a low window within
// `tolerance_seconds` of its place (the delay point nearest in time places it, as for the silence),
// a window of the source being low from kSourceDipDepth on.
inline constexpr double kDipWindowSeconds = 0.005;
inline constexpr double kDipDepth = 0.5;  // of the level: -6 dB
// One shape reads a little deeper or shallower on either side of a path: a source's drop that
// reaches near kDipDepth excuses the copy's. A group member's processed microphone drops -5.7 to
// -6.1 dB against its level after the first click where what the server received of it drops -7 to
// -8 dB; read at the one depth, the same drop was a dip in some runs and none in others.
inline constexpr double kSourceDipDepth = 0.63;  // -4 dB
inline constexpr double kLeastDipSeconds = 0.010;

struct SoundDips {
  double seconds = 0;  // of the copy measured (with a place in the source)
  // Each dip as [from, to) on the copy's timeline, and how far under its level it went at its
  // lowest, in dB.
  std::vector<std::pair<double, double>> runs;
  std::vector<double> depths_db;
  double longest_seconds = 0;
  // Stretches low where the source was not but shorter than kLeastDipSeconds: the longest, to show
  // how near a dip the path's own sound came.
  double longest_short_seconds = 0;
  std::string describe() const;
};

// The dips `runs` and the silences `silences` (each [from, to) on one timeline) of kLeastDipSeconds
// to kHoleSeconds that no dip overlaps: every stretch that fell well under the level and was not a
// hole, in time order.
std::vector<std::pair<double, double>> dipsAndShortSilences(const std::vector<std::pair<double, double>>& runs,
                                                            const std::vector<std::pair<double, double>>& silences,
                                                            double hole_seconds);

SoundDips measureDips(const PcmAudio& copy, const PcmAudio& source, const DelayPoints& delays,
                      double tolerance_seconds = 0.1);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DIPS_H_
