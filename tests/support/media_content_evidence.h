#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_

#include <cstdint>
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

// A moment at which a WebRTC receiver's jitter buffer, by the stack's own statistics of its inbound
// audio, put sound in or took it out: its counters of samples inserted to slow down, removed to
// speed up, or concealed (played in place of what had not come, and merged back) grew between two
// reads of them. On the steady clock: from when the stack read them before to when it read them
// grown.
struct ReceiverStretch {
  double from = 0;
  double to = 0;
  int64_t inserted_samples = 0;
  int64_t removed_samples = 0;
  int64_t concealed_samples = 0;
  // Of those, the ones played as silence (nothing to make up from: before the stream's first sound).
  int64_t silent_concealed_samples = 0;
  // Times the stack began to conceal (its concealmentEvents).
  int64_t concealment_events = 0;
};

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
  // Where the receiver's WebRTC stack stretched or shrank the sound it played, by its own counters
  // polled beside the path (not what the path reports), and how many fresh reports it read. None:
  // the run has no such probe.
  std::vector<ReceiverStretch> receiver_stretches;
  std::optional<int> receiver_polls;
  std::string describe() const;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVIDENCE_H_
