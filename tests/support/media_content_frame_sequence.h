#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_SEQUENCE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_SEQUENCE_H_

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A picture's stamped counter (nullopt: unreadable) and its time (presentation time, or when it
// was sampled), in the order the pictures came.
struct StampedFrame {
  double time = 0;
  std::optional<int> counter;
  // A sampled screen's: when the read that found it began (TimedPicture::read_from).
  double read_from = std::numeric_limits<double>::quiet_NaN();
};

// How the counters of a run of pictures went: the rate of changing content, and every picture
// that did not show a newer frame than the one before it.
struct CounterSequence {
  int pictures = 0;    // after the warm-up
  int unreadable = 0;  // pictures without a readable counter
  int distinct = 0;    // counters newer than every one before
  int repeats = 0;     // pictures with the same counter as the picture before (no new content)
  int gaps = 0;        // forward jumps by more than one
  int skipped = 0;     // counters jumped over, in all
  int reversals = 0;   // counters older than the newest before them: a frame from the past
  int first_counter = -1;
  int last_counter = -1;
  // (distinct - 1) over the time from the first to the last new counter.
  double distinct_per_second = 0;
  // The longest time between two consecutive new counters, or from the last new counter to the
  // last picture (a freeze), and when it began.
  double longest_freeze_seconds = 0;
  double longest_freeze_from = 0;
  // The largest forward jump between consecutive new counters (1 when none was skipped): a gap in
  // the content is this many counters less one.
  int largest_step = 0;
  // The first few gaps and reversals, for messages.
  std::vector<std::string> events;
  std::string describe() const;
};

// Pictures earlier than the first picture's time plus `warmup_seconds` are left out. Counters
// are 16-bit and wrap: a drop by more than half the range counts as a wrap, not a reversal.
CounterSequence analyzeCounters(const std::vector<StampedFrame>& frames, double warmup_seconds = 0);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_SEQUENCE_H_
