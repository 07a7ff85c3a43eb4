/*
 * Merges stretches of held-back sound and puts a run's evidence into one line of text for a test's
 * messages. The two functions work apart: describe() lists the stalls as they are stored and does
 * not merge them. The parts on the sender and on the receiver's counters appear only where their
 * optional is set, so a run without such a probe reads differently from one whose probe saw
 * nothing.
 */
#include "tests/support/media_content_evidence.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace test_support {

std::vector<SoundStall> mergedStalls(std::vector<SoundStall> stalls) {
  std::sort(stalls.begin(), stalls.end(), [](const SoundStall& a, const SoundStall& b) { return a.from < b.from; });
  std::vector<SoundStall> merged;
  for (const SoundStall& stall : stalls) {
    // Sorted by start, a stall can only join the last merged one. 1..3, 2..2.5 and 3..4 become
    // 1..4: the maximum keeps the end at 3 for the stall inside, and the one that touches joins.
    if (!merged.empty() && stall.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, stall.to);
    } else {
      merged.push_back(stall);
    }
  }
  return merged;
}

std::string RunEvidence::describe() const {
  std::ostringstream out;
  auto list = [&](const char* what, const std::vector<SoundStall>& stalls) {
    out << stalls.size() << " stalls of " << what;
    if (stalls.empty()) return;
    out << " (";
    for (size_t i = 0; i < stalls.size(); ++i) {
      if (i > 0) out << ", ";
      // Fixed notation keeps the milliseconds of a large clock time: 12345.678 would print as
      // 12345.7 by default.
      out << std::lround(stalls[i].seconds() * 1000) << " ms at " << std::fixed;
      out.precision(3);
      out << stalls[i].from;
      out.unsetf(std::ios::fixed);
    }
    out << ")";
  };
  list("the source's player", source_stalls);
  out << "; ";
  list("the probe beside the receiver", receiver_stalls);
  // The sender's stalls are listed only when its lateness is set, even if sender_stalls holds
  // some.
  if (sender_late_seconds) {
    out << "; ";
    list("the sender outside the path", sender_stalls);
    out << ", " << std::lround(*sender_late_seconds * 1000) << " ms late at most";
  }
  if (receiver_polls) {
    out << "; " << receiver_stretches.size() << " stretches of the receiver by its stack's counters over "
        << *receiver_polls << " polls";
    for (size_t i = 0; i < receiver_stretches.size(); ++i) {
      const ReceiverStretch& stretch = receiver_stretches[i];
      out << (i == 0 ? " (" : ", ") << std::fixed;
      out.precision(3);
      out << stretch.from << ".." << stretch.to;
      out.unsetf(std::ios::fixed);
      out << ": " << stretch.inserted_samples << " samples in, " << stretch.removed_samples << " out, "
          << stretch.concealed_samples << " concealed";
      if (stretch.silent_concealed_samples > 0) out << " (" << stretch.silent_concealed_samples << " of them silent)";
      if (stretch.concealment_events > 0) out << " in " << stretch.concealment_events << " concealments";
    }
    if (!receiver_stretches.empty()) out << ")";
  }
  return out.str();
}

}  // namespace test_support
