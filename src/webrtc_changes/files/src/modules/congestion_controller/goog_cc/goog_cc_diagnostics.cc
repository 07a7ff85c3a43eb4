#include "modules/congestion_controller/goog_cc/goog_cc_diagnostics.h"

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

void GoogCcDiagnostics::OnAlrState(bool in_alr, DataRate estimate) {
  if (!enabled_ || in_alr == in_alr_)
    return;
  in_alr_ = in_alr;
  if (RTC_LOG_CHECK_LEVEL(LS_INFO)) {
    RTC_LOG(LS_INFO) << "bwe-alr " << (in_alr ? "start" : "end")
                     << " estimate=" << Kbps(estimate) << "kbps";
  }
}

}  // namespace webrtc
