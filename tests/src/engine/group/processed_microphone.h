#ifndef TOVRELA_TESTS_SRC_ENGINE_GROUP_PROCESSED_MICROPHONE_H_
#define TOVRELA_TESTS_SRC_ENGINE_GROUP_PROCESSED_MICROPHONE_H_

#include "tests/support/media_content_pcm.h"

namespace group_test {

// What a member's microphone path makes of what her microphone heard: her conference publisher runs
// every 10 ms block through the library's echo tap (canceller, noise suppressor and gain control)
// before it sends it, so that is the sound the server can receive. `heard` (48000 Hz, one or two
// channels) is run through a tap of its own, with no far end, from `from` on, where her publisher's
// first block began; what lies before stays as heard, as does a last part block.
test_support::PcmAudio processedMicrophone(const test_support::PcmAudio& heard, double from);

}  // namespace group_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_GROUP_PROCESSED_MICROPHONE_H_
