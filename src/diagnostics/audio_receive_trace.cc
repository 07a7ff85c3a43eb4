/*
 * Writes the jitter buffer counters of inbound audio from WebRTC stats reports to a CSV file.
 * Callers get the one shared trace from whenOn(), or null when it is off, and pass each report to
 * append(), which opens the file when first needed and does all its work under one mutex.
 */
#include "diagnostics/audio_receive_trace.h"

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "diagnostics/frame_trace.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo::diagnostics {

AudioReceiveTrace* AudioReceiveTrace::whenOn() {
  // The static initializer runs once even with several threads calling, and the object is never
  // deleted, so the pointer stays valid until the process ends.
  static AudioReceiveTrace* const trace = [] {
    const bool on = InternalConfig::instance().getBool("diag", "audio_receive_trace").value_or(false);
    return on ? new AudioReceiveTrace() : nullptr;
  }();
  return trace;
}

void AudioReceiveTrace::append(const webrtc::RTCStatsReport& report, int64_t askedUs, int64_t cameUs) {
  webrtc::MutexLock lock(&mutex_);
  // One failed open turns the trace off for good, so the warning is logged once and not at every
  // report.
  if (cannotOpen_) return;
  for (const webrtc::RTCInboundRTPStreamStats* in : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!in->kind.is_defined() || *in->kind != "audio") continue;
    // Reached only for an audio stream, so reports without inbound audio create no file.
    if (file_ == nullptr) {
      path_ = diagnosticFilePath("audio_receive_trace_") + ".csv";
      file_ = createDiagnosticFile(path_, "w");
      if (file_ == nullptr) {
        cannotOpen_ = true;
        RTC_LOG(LS_WARNING) << "[AudioReceiveTrace] cannot open " << path_;
        return;
      }
      fputs("asked_us,came_us,report_us,ssrc,samples_received,concealed,silent_concealed,concealment_events,"
            "inserted_for_deceleration,removed_for_acceleration,jitter_buffer_delay,jitter_buffer_target_delay,"
            "jitter_buffer_emitted\n",
            file_);
      RTC_LOG(LS_WARNING) << "[AudioReceiveTrace] writing " << path_;
    }
    // The order must match the header row above. A missing value is written as 0 and looks like a
    // real zero. The counters are running totals, so compare two rows: if jitter_buffer_delay
    // grows by 28.8 while jitter_buffer_emitted grows by 480, the mean delay between them was 0.06
    // s.
    fprintf(file_, "%lld,%lld,%lld,%u,%llu,%llu,%llu,%llu,%llu,%llu,%.6f,%.6f,%llu\n", static_cast<long long>(askedUs),
            static_cast<long long>(cameUs), static_cast<long long>(report.timestamp_us()), in->ssrc.ValueOrDefault(0),
            static_cast<unsigned long long>(in->total_samples_received.ValueOrDefault(0)),
            static_cast<unsigned long long>(in->concealed_samples.ValueOrDefault(0)),
            static_cast<unsigned long long>(in->silent_concealed_samples.ValueOrDefault(0)),
            static_cast<unsigned long long>(in->concealment_events.ValueOrDefault(0)),
            static_cast<unsigned long long>(in->inserted_samples_for_deceleration.ValueOrDefault(0)),
            static_cast<unsigned long long>(in->removed_samples_for_acceleration.ValueOrDefault(0)),
            in->jitter_buffer_delay.ValueOrDefault(0), in->jitter_buffer_target_delay.ValueOrDefault(0),
            static_cast<unsigned long long>(in->jitter_buffer_emitted_count.ValueOrDefault(0)));
  }
  // Read while the call goes on: each report reaches the file as it comes.
  if (file_ != nullptr) fflush(file_);
}

}  // namespace halvo::diagnostics
