#include "modules/congestion_controller/goog_cc/goog_cc_diagnostics.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/match.h"
#include "rtc_base/logging.h"

namespace webrtc {
namespace {

int64_t Kbps(DataRate rate) {
  return rate.IsFinite() ? rate.kbps() : -1;
}

int64_t Kbps(const absl::optional<DataRate>& rate) {
  return rate ? Kbps(*rate) : -1;
}

int64_t Scaled(DataRate rate, double factor) {
  return std::llrint(rate.bps() * factor);
}

}  // namespace

GoogCcDiagnostics::GoogCcDiagnostics(const FieldTrialsView* trials)
    : enabled_(trials && absl::StartsWith(
                             trials->Lookup("WebRTC-Halvo-BweDiagnostics"),
                             "Enabled")) {
  if (enabled_ && RTC_LOG_CHECK_LEVEL(LS_WARNING))
    RTC_LOG(LS_WARNING) << "bwe-probe mode=gcc";
}

void GoogCcDiagnostics::MaybeLogState(Timestamp at_time, const State& state) {
  if (!enabled_)
    return;
  if (!at_time.IsPlusInfinity() && last_state_line_.IsFinite() &&
      at_time - last_state_line_ < TimeDelta::Millis(500))
    return;
  last_state_line_ = at_time;
  if (!RTC_LOG_CHECK_LEVEL(LS_INFO))
    return;
  RTC_LOG(LS_INFO) << "bwe-state estimate=" << Kbps(state.estimate)
                   << "kbps delay_based=" << Kbps(state.delay_based)
                   << "kbps media=" << Kbps(state.media)
                   << "kbps padding=" << Kbps(state.padding)
                   << "kbps capacity=" << Kbps(state.capacity)
                   << "kbps sustained=" << Kbps(state.sustained)
                   << "kbps loss=" << (state.loss ? *state.loss : -1.0);
}

void GoogCcDiagnostics::MaybeLogPushback(DataRate estimate,
                                         DataRate pushback,
                                         double drop_ratio,
                                         DataSize in_flight,
                                         absl::optional<DataSize> window) {
  if (!enabled_ || !(estimate > DataRate::Zero() && estimate.IsFinite()))
    return;
  const double ratio = pushback.bps<double>() / estimate.bps<double>();
  const double last = last_pushback_ratio_;
  if (!((ratio < 1 && (ratio < 0.8 * last || ratio > 1.25 * last)) ||
        (ratio >= 1 && last < 1)))
    return;
  if (RTC_LOG_CHECK_LEVEL(LS_INFO)) {
    RTC_LOG(LS_INFO) << "bwe-pushback estimate=" << Kbps(estimate)
                     << "kbps pushback=" << Kbps(pushback)
                     << "kbps drop_frame_ratio=" << drop_ratio
                     << " in_flight=" << in_flight.bytes() << " window="
                     << (window && window->IsFinite() ? window->bytes() : -1)
                     << " source=" << source_;
  }
  last_pushback_ratio_ = ratio;
}

void GoogCcDiagnostics::MaybeLogJump(const Jump& jump) {
  if (!enabled_)
    return;
  const DataRate last = last_jump_estimate_;
  const bool finite = jump.estimate.IsFinite() && last.IsFinite();
  if (!(last.IsZero() ||
        (finite && (jump.estimate.bps() >= Scaled(last, 1.5) ||
                    Scaled(jump.estimate, 1.5) <= last.bps()))))
    return;
  if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "bwe-jump " << Kbps(last) << "->"
                        << Kbps(jump.estimate) << "kbps source=" << source_
                        << " delay_based=" << Kbps(jump.delay_based)
                        << "kbps delay_state=" << jump.delay_state
                        << " loss_state=" << jump.loss_state
                        << " fraction_loss="
                        << static_cast<int>(jump.fraction_loss) << "/255 rtt="
                        << (jump.rtt.IsFinite() ? jump.rtt.ms() : -1)
                        << "ms acked=" << Kbps(jump.acked)
                        << "kbps link_capacity=" << Kbps(jump.link_capacity)
                        << "kbps";
  }
  last_jump_estimate_ = jump.estimate;
}

void GoogCcDiagnostics::LogProbeResult(DataRate measured,
                                       DataRate estimate) const {
  if (enabled_ && RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "bwe-probe gcc result measured=" << Kbps(measured)
                        << "kbps estimate=" << Kbps(estimate) << "kbps";
  }
}

void GoogCcDiagnostics::LogProbeStarts(
    const std::vector<ProbeClusterConfig>& clusters,
    DataRate estimate) const {
  if (!enabled_ || !RTC_LOG_CHECK_LEVEL(LS_WARNING))
    return;
  for (const ProbeClusterConfig& cluster : clusters) {
    RTC_LOG(LS_WARNING) << "bwe-probe gcc start target="
                        << Kbps(cluster.target_data_rate)
                        << "kbps id=" << cluster.id
                        << " estimate=" << Kbps(estimate) << "kbps";
  }
}

void GoogCcDiagnostics::OnAlrState(bool in_alr, DataRate estimate) {
  if (!enabled_ || in_alr == in_alr_)
    return;
  in_alr_ = in_alr;
  if (RTC_LOG_CHECK_LEVEL(LS_INFO)) {
    RTC_LOG(LS_INFO) << "bwe-alr " << (in_alr ? "start" : "end")
                     << " estimate=" << Kbps(estimate) << "kbps";
  }
}

void GoogCcDiagnostics::OnFeedback(const TransportPacketsFeedback& report) {
  if (!enabled_)
    return;
  for (const PacketResult& packet : report.packet_feedbacks) {
    DelayClass& cls = packet.sent_packet.pacing_info.probe_cluster_id !=
                              PacedPacketInfo::kNotAProbe
                          ? probe_
                          : media_;
    cls.bytes += packet.sent_packet.size;
    if (!packet.IsReceived()) {
      ++cls.lost;
      continue;
    }
    const TimeDelta delay = packet.receive_time - packet.sent_packet.send_time;
    owd_window_min_ = std::min(owd_window_min_, delay);
    TimeDelta base = owd_window_min_;
    for (TimeDelta h : owd_history_)
      base = std::min(base, h);
    const TimeDelta queueing = delay - base;
    cls.max = std::max(cls.max, queueing);
    cls.sum += queueing;
    ++cls.samples;
  }
  const Timestamp now = report.feedback_time;
  if (owd_line_time_.IsFinite() && now - owd_line_time_ < TimeDelta::Seconds(1))
    return;
  if (owd_line_time_.IsFinite() && RTC_LOG_CHECK_LEVEL(LS_INFO)) {
    const TimeDelta elapsed = now - owd_line_time_;
    auto avg = [](const DelayClass& c) {
      return c.samples > 0 ? (c.sum / c.samples).ms() : -1;
    };
    auto rate = [&](const DelayClass& c) {
      return elapsed > TimeDelta::Zero() ? Kbps(c.bytes / elapsed) : -1;
    };
    RTC_LOG(LS_INFO) << "owd-queue media_max=" << media_.max.ms()
                     << "ms media_avg=" << avg(media_)
                     << "ms media=" << rate(media_)
                     << "kbps media_lost=" << media_.lost
                     << " probe_max=" << probe_.max.ms()
                     << "ms probe_avg=" << avg(probe_)
                     << "ms probe=" << rate(probe_)
                     << "kbps probe_lost=" << probe_.lost;
  }
  if (owd_window_min_.IsFinite()) {
    owd_history_.push_back(owd_window_min_);
    while (owd_history_.size() > 10)
      owd_history_.pop_front();
  }
  owd_window_min_ = TimeDelta::PlusInfinity();
  media_ = DelayClass();
  probe_ = DelayClass();
  owd_line_time_ = now;
}

}  // namespace webrtc
