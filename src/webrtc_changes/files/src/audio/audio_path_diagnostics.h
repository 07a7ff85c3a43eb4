// Optional statistics of the audio path: how regularly the audio device pulls
// playout data and how regularly RTP audio reaches the receive channels. Both
// are off unless the process environment has WEBRTC_AUDIO_DIAG.
#ifndef AUDIO_AUDIO_PATH_DIAGNOSTICS_H_
#define AUDIO_AUDIO_PATH_DIAGNOSTICS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace webrtc {
namespace audio_diag {

// Length of a statistics window.
constexpr int64_t kWindowMs = 2000;

struct PlayoutPullStats {
  bool started = false;
  int64_t window_start_ms = 0;
  int64_t last_pull_ms = 0;
  int32_t pulls = 0;
  int32_t max_gap_ms = 0;
};

struct RtpArrivalStats {
  bool started = false;
  int64_t window_start_ms = 0;
  uint32_t window_start_rtp_timestamp = 0;
  uint16_t last_sequence_number = 0;
  int64_t last_arrival_ms = 0;
  int32_t packets = 0;
  int32_t reordered = 0;
  int32_t sequence_gaps = 0;
  int32_t max_gap_ms = 0;
};

// Counts one playout request at `now_ms`. Returns true when it closed the
// window; `line` (when not null) then receives the report.
bool CountPlayoutPull(PlayoutPullStats& stats,
                      int64_t now_ms,
                      size_t samples_per_channel,
                      int sample_rate_hz,
                      std::string* line);

// Counts one received audio payload. Returns true when it closed the window;
// `line` (when not null) then receives the report.
bool CountRtpArrival(RtpArrivalStats& stats,
                     int64_t arrival_ms,
                     uint16_t sequence_number,
                     uint32_t rtp_timestamp,
                     size_t payload_size,
                     std::string* line);

// Hooks of the audio device buffer and the audio receive channel. Each reads
// the environment once, the first time it runs; the records are shared by the
// whole process.
void OnPlayoutPull(size_t samples_per_channel, int sample_rate_hz);
void OnRtpAudioPayload(int64_t arrival_ms,
                       uint16_t sequence_number,
                       uint32_t rtp_timestamp,
                       size_t payload_size);

}  // namespace audio_diag
}  // namespace webrtc

#endif  // AUDIO_AUDIO_PATH_DIAGNOSTICS_H_
