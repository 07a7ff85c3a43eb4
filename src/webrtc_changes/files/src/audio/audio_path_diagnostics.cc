/*
 * Measures how evenly playout pulls and RTP audio payloads arrive, and reports each window of at
 * least kWindowMs as one warning line. A hook passes its event, under its own lock, to a counter
 * that updates a record; the event that closes a window fills the line and clears the totals, and
 * the hook then logs it. The counters take the time as an argument and hold no lock, so their
 * callers must serialise access to a record.
 */
#include "audio/audio_path_diagnostics.h"

#include <cstdlib>
#include <mutex>

#include "rtc_base/logging.h"
#include "rtc_base/strings/string_builder.h"
#include "rtc_base/time_utils.h"

namespace webrtc {
namespace audio_diag {

namespace {

// Only presence counts: an empty value or "0" turns the statistics on as well.
bool EnvironmentAsks() {
  return std::getenv("WEBRTC_AUDIO_DIAG") != nullptr;
}

// Spares the hooks from building text that no log sink would take; windows are still counted and
// closed.
bool WarningsLogged() {
  return !rtc::LogMessage::IsNoop(rtc::LS_WARNING);
}

}  // namespace

bool CountPlayoutPull(PlayoutPullStats& s,
                      int64_t now_ms,
                      size_t samples_per_channel,
                      int sample_rate_hz,
                      std::string* line) {
  if (sample_rate_hz <= 0)
    return false;
  if (!s.started) {
    s.started = true;
    s.window_start_ms = now_ms;
    s.last_pull_ms = now_ms;
  }
  const int32_t gap = static_cast<int32_t>(now_ms - s.last_pull_ms);
  if (gap > s.max_gap_ms)
    s.max_gap_ms = gap;
  s.last_pull_ms = now_ms;
  ++s.pulls;
  if (now_ms - s.window_start_ms < kWindowMs)
    return false;

  const size_t request_ms =
      samples_per_channel * 1000 / static_cast<size_t>(sample_rate_hz);
  const int32_t wall_ms = static_cast<int32_t>(now_ms - s.window_start_ms);
  // 480 samples at 48000 Hz are 10 ms, so a 2000 ms window expects 200 pulls. A request shorter
  // than 1 ms rounds to 0 and would divide by zero.
  const int32_t expected =
      request_ms < 1 ? 0 : wall_ms / static_cast<int32_t>(request_ms);
  if (line) {
    rtc::StringBuilder sb;
    sb << "[audio-diag] playoutPull pulls=" << s.pulls << " expect~" << expected
       << " reqMs=" << static_cast<int64_t>(request_ms)
       << " maxGap=" << s.max_gap_ms << "ms wall=" << wall_ms << "ms";
    *line = sb.Release();
  }
  // The closing pull belongs to the old window. last_pull_ms is kept, so the gap to the next pull
  // counts in the new one.
  s.window_start_ms = now_ms;
  s.pulls = 0;
  s.max_gap_ms = 0;
  return true;
}

bool CountRtpArrival(RtpArrivalStats& s,
                     int64_t arrival_ms,
                     uint16_t sequence_number,
                     uint32_t rtp_timestamp,
                     size_t payload_size,
                     std::string* line) {
  if (!s.started) {
    s.started = true;
    s.window_start_ms = arrival_ms;
    s.last_arrival_ms = arrival_ms;
    s.window_start_rtp_timestamp = rtp_timestamp;
    // One below the first packet gives it step 1, neither a gap nor a reorder.
    s.last_sequence_number = static_cast<uint16_t>(sequence_number - 1);
  }
  const int32_t gap = static_cast<int32_t>(arrival_ms - s.last_arrival_ms);
  if (gap > s.max_gap_ms)
    s.max_gap_ms = gap;
  s.last_arrival_ms = arrival_ms;

  // The 16-bit difference survives wrap-around: 65535 to 0 is step 1. Step 4 adds 3 missing
  // packets, step 65535 is one packet back and counts as reordered, and a duplicate (step 0) adds
  // to neither.
  const uint16_t step =
      static_cast<uint16_t>(sequence_number - s.last_sequence_number);
  if (step >= 32768)
    ++s.reordered;
  else if (step >= 2)
    s.sequence_gaps += step - 1;
  s.last_sequence_number = sequence_number;
  ++s.packets;

  if (arrival_ms - s.window_start_ms < kWindowMs)
    return false;
  if (line) {
    // At a 48 kHz RTP clock 48 ticks make a millisecond: 96000 ticks give 2000 ms. Unsigned
    // subtraction allows for a timestamp that wraps.
    const uint32_t span_ms = (rtp_timestamp - s.window_start_rtp_timestamp) / 48;
    const int32_t wall_ms = static_cast<int32_t>(arrival_ms - s.window_start_ms);
    rtc::StringBuilder sb;
    sb << "[audio-diag] rtpArrival pkts=" << s.packets
       << " audioSpan=" << static_cast<uint64_t>(span_ms) << "ms wall=" << wall_ms
       << "ms maxGap=" << s.max_gap_ms << "ms reorder=" << s.reordered
       << " seqGaps=" << s.sequence_gaps
       << " payload~" << static_cast<uint64_t>(payload_size) << "B";
    *line = sb.Release();
  }
  s.window_start_ms = arrival_ms;
  s.window_start_rtp_timestamp = rtp_timestamp;
  s.packets = 0;
  s.reordered = 0;
  s.sequence_gaps = 0;
  s.max_gap_ms = 0;
  return true;
}

void OnPlayoutPull(size_t samples_per_channel, int sample_rate_hz) {
  static const bool enabled = EnvironmentAsks();
  if (!enabled || sample_rate_hz <= 0)
    return;
  // Several audio device modules may pull on their own threads.
  static std::mutex mutex;
  static PlayoutPullStats stats;
  std::string line;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = CountPlayoutPull(stats, rtc::TimeMillis(), samples_per_channel,
                              sample_rate_hz,
                              WarningsLogged() ? &line : nullptr);
  }
  // Logged after the lock is released, so a slow log sink doesn't hold up other pulling threads.
  if (closed && !line.empty())
    RTC_LOG(LS_WARNING) << line;
}

void OnRtpAudioPayload(int64_t arrival_ms,
                       uint16_t sequence_number,
                       uint32_t rtp_timestamp,
                       size_t payload_size) {
  static const bool enabled = EnvironmentAsks();
  if (!enabled)
    return;
  static std::mutex mutex;
  static RtpArrivalStats stats;
  std::string line;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = CountRtpArrival(stats, arrival_ms, sequence_number, rtp_timestamp,
                             payload_size, WarningsLogged() ? &line : nullptr);
  }
  if (closed && !line.empty())
    RTC_LOG(LS_WARNING) << line;
}

}  // namespace audio_diag
}  // namespace webrtc
