#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A stretch of the steady clock in which the sound server held a probe stream back: the writes of
// the stream waited longer than its buffer lasts, or the server reported it ran dry.
struct SoundStall {
  double from = 0;
  double to = 0;
  double seconds() const { return to - from; }
};

// Stalls that overlap or touch merged into one, in time order.
std::vector<SoundStall> mergedStalls(std::vector<SoundStall> stalls);

// What a run showed of a busy machine, taken from outside the path under test: the source's own
// player, a probe stream beside the receiver, and a sender that is no part of the path (a fixture
// that codes the source again in real time). Never what the path itself reports of its troubles
// (its own playback's underruns, its own log lines): those are the faults the checks are for.
// The stamped window's own pauses, the other evidence, are in the source's drawing times.
struct RunEvidence {
  // The source's tone player held back (AvSyncSource::stalls()): what the sending side's sound
  // server did to every stream it played or recorded then, the path's microphone among them.
  std::vector<SoundStall> source_stalls;
  // A probe stream on the receiving end's sink held back (PulseTonePlayer::stalls() of a player
  // of silence beside the receiver's playback): the receiver's playback met the same hold.
  std::vector<SoundStall> receiver_stalls;
  // A sender outside the path that handed frames on late after their capture time (the fixture
  // that codes the source again): how late at most, and each stretch from when a frame late by
  // more than a frame's worth was due to when it went. None: the run has no such sender.
  std::optional<double> sender_late_seconds;
  std::vector<SoundStall> sender_stalls;
  std::string describe() const;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_
