/*
 * Runs a copy of the recording through an echo tap block by block, so the input is untouched and
 * the length stays the same. Other rates or channel counts come back unprocessed.
 */
#include "tests/src/engine/group/processed_microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "streaming/audio/echo_reference_tap.h"

namespace group_test {

test_support::PcmAudio processedMicrophone(const test_support::PcmAudio& heard, double from) {
  test_support::PcmAudio processed = heard;
  if (heard.rate != 48000 || heard.channels < 1 || heard.channels > 2) return processed;
  // No playout feeds this hub: the canceller's far end is silence, as hers is with nobody to play.
  halvo::internal::EchoReferenceHub hub([] { return int64_t{0}; });
  halvo::internal::EchoReferenceTap tap(hub);
  const auto channels = static_cast<size_t>(heard.channels);
  const size_t block = static_cast<size_t>(halvo::internal::kEchoBlockFrames) * channels;
  // Rounded in frames before the channels are applied: 0.5 s into stereo is frame 24000, sample
  // 48000. A start before the recording becomes 0.
  const double offset = std::max(0.0, (from - heard.start_seconds) * heard.rate);
  for (size_t at = static_cast<size_t>(std::lround(offset)) * channels; at + block <= processed.samples.size(); at += block) {
    tap.processCapture(processed.samples.data() + at, halvo::internal::kEchoBlockFrames, heard.channels, heard.rate);
  }
  return processed;
}

}  // namespace group_test
