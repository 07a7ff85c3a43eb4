/*
 * Turns a run of stamped pictures into counts and timings of how their counters advanced, then
 * renders them as one line of text. A single pass unwraps each counter onto a growing line and
 * sorts it into new, repeated or older, while tracking the newest counter and when it appeared.
 * The freeze at the end of the run and the rate are worked out after the loop, since both need the
 * final times.
 */
#include "tests/support/media_content_frame_sequence.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace test_support {
namespace {

constexpr int kCounterRange = 65536;
// Shared by gaps and reversals; once it is reached the counts go on but no more text is kept.
constexpr size_t kMaxEvents = 10;

std::string at(double time) {
  char text[32];
  snprintf(text, sizeof(text), " at %.3f s", time);
  return text;
}

}  // namespace

std::string CounterSequence::describe() const {
  std::ostringstream out;
  // substr(4) drops the leading " at " that at() writes, so a change to that prefix must be
  // matched here.
  out << pictures << " pictures, counters " << first_counter << ".." << last_counter << ": " << distinct
      << " new (" << distinct_per_second << " per second), " << repeats << " repeated, " << unreadable
      << " unreadable, " << gaps << " gaps skipping " << skipped << ", " << reversals
      << " from the past, largest step " << largest_step << ", longest freeze " << longest_freeze_seconds
      << " s from " << at(longest_freeze_from).substr(4);
  for (const std::string& event : events) out << "; " << event;
  return out.str();
}

CounterSequence analyzeCounters(const std::vector<StampedFrame>& frames, double warmup_seconds) {
  CounterSequence result;
  if (frames.empty()) return result;
  const double start = frames.front().time + warmup_seconds;
  // Counters unwrapped onto a line, so a wrap reads as the next frame.
  long long previous = 0, newest = 0, base = 0;
  bool any = false;
  double first_new_time = 0, last_new_time = 0, last_time = 0;
  for (const StampedFrame& frame : frames) {
    if (frame.time < start) continue;
    ++result.pictures;
    if (!frame.counter) {
      ++result.unreadable;
      continue;
    }
    // With previous 65535, a stamped 0 is below 32767, so base becomes 65536 and the counter
    // 65536: a step of 1.
    long long counter = base + *frame.counter;
    if (any && counter < previous - kCounterRange / 2) {
      base += kCounterRange;
      counter += kCounterRange;
    }
    if (!any) {
      result.first_counter = *frame.counter;
      newest = counter;
      ++result.distinct;
      first_new_time = last_new_time = frame.time;
    } else if (counter == previous) {
      ++result.repeats;
    } else if (counter > newest) {
      // From newest 5 to 8 is one gap, 2 skipped and a step of 3.
      if (counter > newest + 1) {
        ++result.gaps;
        result.skipped += static_cast<int>(counter - newest - 1);
        if (result.events.size() < kMaxEvents) {
          result.events.push_back("gap " + std::to_string(newest % kCounterRange) + " -> " +
                                  std::to_string(*frame.counter) + at(frame.time));
        }
      }
      result.largest_step = std::max(result.largest_step, static_cast<int>(counter - newest));
      newest = counter;
      ++result.distinct;
      if (frame.time - last_new_time > result.longest_freeze_seconds) {
        result.longest_freeze_seconds = frame.time - last_new_time;
        result.longest_freeze_from = last_new_time;
      }
      last_new_time = frame.time;
    } else {
      // newest stays put, so 10, 8, 11 gives one reversal and no gap.
      ++result.reversals;
      if (result.events.size() < kMaxEvents) {
        result.events.push_back("counter " + std::to_string(*frame.counter) + " after " +
                                std::to_string(newest % kCounterRange) + at(frame.time));
      }
    }
    previous = counter;
    result.last_counter = *frame.counter;
    // Unreadable pictures never get here, so they don't extend the closing freeze.
    last_time = frame.time;
    any = true;
  }
  // The loop measures a freeze only when a new counter ends it; this covers one still open at the
  // end.
  if (any && last_time - last_new_time > result.longest_freeze_seconds) {
    result.longest_freeze_seconds = last_time - last_new_time;
    result.longest_freeze_from = last_new_time;
  }
  // New counters at 0, 0.1 and 0.2 s give 2 / 0.2 = 10 per second; without a positive time span
  // the rate stays 0.
  if (result.distinct > 1 && last_new_time > first_new_time) {
    result.distinct_per_second = (result.distinct - 1) / (last_new_time - first_new_time);
  }
  return result;
}

}  // namespace test_support
