#ifndef TOVRELA_SRC_DIAGNOSTICS_AUDIO_RECEIVE_TRACE_H_
#define TOVRELA_SRC_DIAGNOSTICS_AUDIO_RECEIVE_TRACE_H_

#include <cstdio>
#include <string>

#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace webrtc {
class RTCStatsReport;
}

namespace halvo::diagnostics {

// What a call's jitter buffer did to the sound it played, on the steady clock: the stack's
// counters of the inbound audio (samples concealed, inserted to slow down, removed to speed up,
// the buffer's delay and its target) read every kPollMs while the call is up, each report a CSV
// row per inbound audio stream (a report the stack hands out again keeps its stamp), so that a fade or a gap in what was played can be placed
// against what the stack did then ([diag] audio_receive_trace; off by default). The file is made
// at the first row, in the log folder like the other traces. Any thread; rows are written whole.
class AudioReceiveTrace {
 public:
  static constexpr int kPollMs = 50;

  // The process's trace while the internal configuration switches it on; null otherwise. The
  // setting is read once.
  static AudioReceiveTrace* whenOn();

  // The inbound audio streams of `report`, asked for at `askedUs` and delivered at `cameUs`
  // (microseconds of the steady clock).
  void append(const webrtc::RTCStatsReport& report, int64_t askedUs, int64_t cameUs);

 private:
  AudioReceiveTrace() = default;

  webrtc::Mutex mutex_;
  FILE* file_ RTC_GUARDED_BY(mutex_) = nullptr;
  bool cannotOpen_ RTC_GUARDED_BY(mutex_) = false;
  std::string path_ RTC_GUARDED_BY(mutex_);
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_AUDIO_RECEIVE_TRACE_H_
