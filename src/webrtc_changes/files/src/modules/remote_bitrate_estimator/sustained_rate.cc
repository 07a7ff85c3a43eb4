/*
 * Trial settings are read once into plain fields, and a meter uses them to turn packet and
 * feedback samples into rates and loss over a sliding window. Running byte totals are kept in step
 * with the sample queues, so each sample added or removed must change both. Feedback also drives
 * the learning of a loss baseline: OnSustainedDecrease records the state before a decrease and
 * empties the feedback window, and LearnBaseline compares it with the first full window
 * afterwards. Rates and loss are empty until enough samples exist, which callers must handle.
 */
#include "modules/remote_bitrate_estimator/sustained_rate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "rtc_base/experiments/field_trial_parser.h"
#include "rtc_base/experiments/field_trial_units.h"
#include "rtc_base/logging.h"
#include "rtc_base/strings/string_builder.h"

namespace webrtc {
namespace {

int64_t Kbps(DataRate rate) {
  return rate.IsFinite() ? rate.kbps() : -1;
}

DataRate Scale(DataRate rate, double factor) {
  return DataRate::BitsPerSec(std::llround(rate.bps() * factor));
}

}  // namespace

SustainedRateSettings::SustainedRateSettings(const FieldTrialsView* trials) {
  // The fields already hold their in-class defaults here, and each parameter takes its field as
  // default. A key absent from the trial string, or null trials, therefore writes the same value
  // back.
  FieldTrialFlag enabled_flag("Enabled");
  FieldTrialParameter<TimeDelta> window_p("window", window);
  FieldTrialParameter<double> tolerance_p("tolerance", tolerance);
  FieldTrialParameter<double> near_increase_p("near_increase", near_increase);
  FieldTrialParameter<TimeDelta> decrease_interval_p("decrease_interval",
                                                     decrease_interval);
  FieldTrialParameter<double> background_cut_p("background_cut",
                                               background_cut);
  FieldTrialParameter<double> background_keep_p("background_keep",
                                                background_keep);
  FieldTrialParameter<int> background_count_p("background_count",
                                              background_count);
  FieldTrialParameter<double> background_max_p("background_max",
                                               background_max);
  FieldTrialParameter<double> loss_p("loss", loss);
  FieldTrialParameter<double> min_load_p("min_load", min_load);
  FieldTrialParameter<TimeDelta> cruise_p("cruise", cruise);
  FieldTrialParameter<double> backoff_p("backoff", backoff);
  FieldTrialParameter<double> probe_loss_p("probe_loss", probe_loss);
  FieldTrialParameter<TimeDelta> cruise_max_p("cruise_max", cruise_max);
  FieldTrialParameter<double> forget_p("forget", forget);
  FieldTrialParameter<TimeDelta> expire_p("expire", expire);
  FieldTrialParameter<int> lock_after_p("lock_after", lock_after);
  FieldTrialParameter<TimeDelta> unlock_after_p("unlock_after", unlock_after);
  FieldTrialParameter<double> clean_loss_p("clean_loss", clean_loss);
  FieldTrialParameter<TimeDelta> lock_retry_p("lock_retry", lock_retry);
  FieldTrialParameter<double> above_increase_p("above_increase",
                                               above_increase);
  FieldTrialParameter<double> above_loss_p("above_loss", above_loss);
  FieldTrialParameter<TimeDelta> above_window_p("above_window", above_window);
  FieldTrialParameter<double> enough_p("enough", enough);
  if (trials) {
    // A parameter must be in this list to be read from the trial string; one left out would keep
    // its default. The copies below then move the results into the fields.
    ParseFieldTrial(
        {&enabled_flag, &window_p, &tolerance_p, &near_increase_p,
         &decrease_interval_p, &background_cut_p, &background_keep_p,
         &background_count_p, &background_max_p, &loss_p, &min_load_p,
         &cruise_p, &backoff_p, &probe_loss_p, &cruise_max_p, &forget_p,
         &expire_p, &lock_after_p, &unlock_after_p, &clean_loss_p,
         &lock_retry_p, &above_increase_p, &above_loss_p, &above_window_p,
         &enough_p},
        trials->Lookup("WebRTC-Halvo-SustainedRate"));
  }
  enabled = enabled_flag.Get();
  window = window_p.Get();
  tolerance = tolerance_p.Get();
  near_increase = near_increase_p.Get();
  decrease_interval = decrease_interval_p.Get();
  background_cut = background_cut_p.Get();
  background_keep = background_keep_p.Get();
  background_count = background_count_p.Get();
  background_max = background_max_p.Get();
  loss = loss_p.Get();
  min_load = min_load_p.Get();
  cruise = cruise_p.Get();
  backoff = backoff_p.Get();
  probe_loss = probe_loss_p.Get();
  cruise_max = cruise_max_p.Get();
  forget = forget_p.Get();
  expire = expire_p.Get();
  lock_after = lock_after_p.Get();
  unlock_after = unlock_after_p.Get();
  clean_loss = clean_loss_p.Get();
  lock_retry = lock_retry_p.Get();
  above_increase = above_increase_p.Get();
  above_loss = above_loss_p.Get();
  above_window = above_window_p.Get();
  enough = enough_p.Get();
}

std::string SustainedRateSettings::ToLogString() const {
  rtc::StringBuilder out;
  out << "sustained-rate enabled window=" << window.ms()
      << "ms tolerance=" << tolerance << " near_increase=" << near_increase
      << " decrease_interval=" << decrease_interval.ms() << "ms loss=" << loss
      << " min_load=" << min_load << " cruise=" << cruise.ms()
      << "ms backoff=" << backoff << " probe_loss=" << probe_loss
      << " cruise_max=" << cruise_max.ms() << "ms forget=" << forget
      << " expire=" << expire.ms() << "ms lock_after=" << lock_after
      << " unlock_after=" << unlock_after.ms()
      << "ms lock_retry=" << lock_retry.ms() << "ms clean_loss=" << clean_loss
      << " above_increase=" << above_increase << " above_loss=" << above_loss
      << " above_window=" << above_window.ms() << "ms enough=" << enough
      << " background_cut=" << background_cut
      << " background_keep=" << background_keep
      << " background_count=" << background_count
      << " background_max=" << background_max;
  return out.Release();
}

// The settings are held by reference, so they must outlive the meter.
SustainedRateMeter::SustainedRateMeter(const SustainedRateSettings& settings)
    : settings_(settings) {}

bool SustainedRateMeter::Covered(Timestamp oldest, Timestamp newest) const {
  return newest - oldest >= settings_.window;
}

void SustainedRateMeter::OnAckedPacket(Timestamp receive_time, DataSize size) {
  acked_samples_.emplace_back(receive_time, size);
  acked_bytes_ += size;
  // The front is dropped only while the next sample is itself at least a window old, so the
  // remaining span still covers the window. With a 2 s window and samples at 0, 1, 2 and 3 s, the
  // one at 0 goes and the one at 1 s stays.
  while (acked_samples_.size() >= 2 &&
         receive_time - acked_samples_[1].first >= settings_.window) {
    acked_bytes_ -= acked_samples_.front().second;
    acked_samples_.pop_front();
  }
}

void SustainedRateMeter::OnFeedbackTotals(Timestamp feedback_time,
                                          DataSize received,
                                          DataSize lost) {
  // Reports are pruned like acknowledged packets. Learning comes last because it reads the totals
  // with the new report included.
  feedback_samples_.push_back({feedback_time, received, lost});
  received_bytes_ += received;
  lost_bytes_ += lost;
  while (feedback_samples_.size() >= 2 &&
         feedback_time - feedback_samples_[1].time >= settings_.window) {
    received_bytes_ -= feedback_samples_.front().received;
    lost_bytes_ -= feedback_samples_.front().lost;
    feedback_samples_.pop_front();
  }
  LearnBaseline();
}

absl::optional<DataRate> SustainedRateMeter::AckedRate() const {
  if (acked_samples_.size() < 2)
    return absl::nullopt;
  const TimeDelta span =
      acked_samples_.back().first - acked_samples_.front().first;
  // A rate over less than a full window would follow short bursts, so none is given yet.
  if (span < settings_.window)
    return absl::nullopt;
  if (span.IsPlusInfinity())
    return DataRate::Zero();
  // The oldest packet only marks the start of the span, so its bytes are left out. If 500000 bytes
  // follow it within 2 s, the result is 2 Mbps.
  const int64_t bytes =
      (acked_bytes_ - acked_samples_.front().second).bytes();
  return DataRate::BitsPerSec(bytes * 8'000'000 / span.us());
}

// Received and lost bytes together are what was sent. Times are those of the feedback reports, and
// the oldest report is left out as the start of the span.
absl::optional<DataRate> SustainedRateMeter::SendRate() const {
  if (feedback_samples_.size() < 2)
    return absl::nullopt;
  const TimeDelta span =
      feedback_samples_.back().time - feedback_samples_.front().time;
  if (span < settings_.window)
    return absl::nullopt;
  if (span.IsPlusInfinity())
    return DataRate::Zero();
  const FeedbackSample& oldest = feedback_samples_.front();
  const int64_t bytes =
      (received_bytes_ + lost_bytes_ - oldest.received - oldest.lost).bytes();
  return DataRate::BitsPerSec(bytes * 8'000'000 / span.us());
}

absl::optional<double> SustainedRateMeter::LossRatio() const {
  if (feedback_samples_.size() < 2 ||
      feedback_samples_.back().time - feedback_samples_.front().time <
          settings_.window)
    return absl::nullopt;
  // The oldest report counts here, unlike in SendRate, because a ratio needs no matching time
  // span. With 95000 bytes received and 5000 lost the ratio is 0.05; with no bytes at all there is
  // none.
  const DataSize total = received_bytes_ + lost_bytes_;
  if (total.IsZero())
    return absl::nullopt;
  return lost_bytes_.bytes<double>() / total.bytes<double>();
}

// Sums the reports less than `period` older than the newest one. A full window is not required, so
// this answers sooner than LossRatio, but it cannot look back further than the samples still held.
absl::optional<double> SustainedRateMeter::RecentLossRatio(
    TimeDelta period) const {
  if (feedback_samples_.size() < 2)
    return absl::nullopt;
  const Timestamp newest = feedback_samples_.back().time;
  DataSize received = DataSize::Zero();
  DataSize lost = DataSize::Zero();
  for (const FeedbackSample& sample : feedback_samples_) {
    if (newest - sample.time < period) {
      received += sample.received;
      lost += sample.lost;
    }
  }
  if ((received + lost).IsZero())
    return absl::nullopt;
  return lost.bytes<double>() / (received + lost).bytes<double>();
}

// With a baseline the threshold lies above it by at least probe_loss. At a baseline of 0.10 and
// probe_loss 0.03, `x` of 0.05 gives 0.15 and `x` of 0.01 gives 0.13. Without a baseline `x` is
// used unchanged.
double SustainedRateMeter::Threshold(double x) const {
  return loss_baseline_ > 0
             ? loss_baseline_ + std::max(settings_.probe_loss, x)
             : x;
}

void SustainedRateMeter::LearnBaseline() {
  if (!settings_.enabled)
    return;
  // OnSustainedDecrease empties the feedback samples, so this stays empty until a full window has
  // passed since the decrease. That keeps loss from before the decrease out of the comparison.
  const absl::optional<double> loss = LossRatio();
  if (!loss)
    return;
  // Loss below half the baseline shows that the background loss has gone: a baseline of 0.10 is
  // dropped at 0.04. The samples go too, or they would pull the next mean back up.
  if (loss_baseline_ > 0 && *loss < loss_baseline_ / 2) {
    if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
      RTC_LOG(LS_WARNING) << "sustained-loss-baseline clear was="
                          << loss_baseline_ << " loss=" << *loss;
    }
    loss_baseline_samples_.clear();
    loss_baseline_ = 0;
  }
  if (!lossy_decrease_)
    return;
  const absl::optional<DataRate> send = SendRate();
  if (!send)
    return;
  // The record is used up whatever the outcome, so each decrease is judged once, on its first full
  // window.
  const LossyDecrease recorded = *lossy_decrease_;
  lossy_decrease_.reset();
  // Loss that stays although much less is sent is not caused by the sender. With the defaults, a
  // decrease recorded at 10 Mbps and loss 0.10 teaches a sample only if the send rate is now below
  // 8.5 Mbps and the loss is at least 0.08.
  if (*send < Scale(recorded.send_rate, 1 - settings_.background_cut) &&
      *loss >= settings_.background_keep * recorded.loss) {
    loss_baseline_samples_.push_back(*loss);
    // At least one sample is kept even for a count of zero or less, so the mean below does not
    // divide by zero.
    const size_t keep =
        static_cast<size_t>(std::max(1, settings_.background_count));
    while (loss_baseline_samples_.size() > keep)
      loss_baseline_samples_.pop_front();
    const double mean = std::accumulate(loss_baseline_samples_.begin(),
                                        loss_baseline_samples_.end(), 0.0) /
                        loss_baseline_samples_.size();
    // The cap keeps heavy lasting loss from raising the thresholds without limit.
    loss_baseline_ = std::min(settings_.background_max, mean);
    if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
      RTC_LOG(LS_WARNING) << "sustained-loss-baseline learn send="
                          << Kbps(recorded.send_rate) << "->" << Kbps(*send)
                          << "kbps loss=" << recorded.loss << "->" << *loss
                          << " baseline=" << loss_baseline_
                          << " samples=" << loss_baseline_samples_.size();
    }
  }
}

void SustainedRateMeter::OnSustainedDecrease() {
  // A record still waiting for its window is dropped, since the new decrease changes the send rate
  // it would be compared with.
  lossy_decrease_.reset();
  const absl::optional<DataRate> send = SendRate();
  const absl::optional<double> loss = LossRatio();
  // The rate and loss are read before the samples are cleared below. The threshold includes the
  // baseline, so loss already explained by it is not recorded: with a baseline of 0.10 and a loss
  // setting of 0.05, the loss must exceed 0.15.
  if (send && loss && *loss > Threshold(settings_.loss))
    lossy_decrease_ = LossyDecrease{*send, *loss};
  // The totals must be zeroed together with the samples they sum. Acknowledged packets are kept,
  // so AckedRate stays available through a decrease.
  feedback_samples_.clear();
  received_bytes_ = DataSize::Zero();
  lost_bytes_ = DataSize::Zero();
}

}  // namespace webrtc
