/*
 * Settings and link measurements of the sustained-rate mode of the AIMD rate
 * control: acknowledged rate, send rate and loss over a sliding window, and a
 * learned background loss that the sender cannot reduce.
 */
#ifndef MODULES_REMOTE_BITRATE_ESTIMATOR_SUSTAINED_RATE_H_
#define MODULES_REMOTE_BITRATE_ESTIMATOR_SUSTAINED_RATE_H_

#include <stdint.h>

#include <deque>
#include <string>

#include "absl/types/optional.h"
#include "api/field_trials_view.h"
#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace webrtc {

struct SustainedRateSettings {
  // Reads "WebRTC-Halvo-SustainedRate".
  explicit SustainedRateSettings(const FieldTrialsView* trials);

  std::string ToLogString() const;

  bool enabled = false;
  TimeDelta window = TimeDelta::Seconds(2);
  double tolerance = 0.1;
  double near_increase = 0.02;
  TimeDelta decrease_interval = TimeDelta::Seconds(1);
  double background_cut = 0.15;
  double background_keep = 0.8;
  int background_count = 5;
  double background_max = 0.3;
  double loss = 0.05;
  double min_load = 0.5;
  TimeDelta cruise = TimeDelta::Seconds(20);
  double backoff = 0.85;
  double probe_loss = 0.03;
  TimeDelta cruise_max = TimeDelta::Seconds(80);
  double forget = 0.66;
  TimeDelta expire = TimeDelta::Seconds(5);
  int lock_after = 3;
  TimeDelta unlock_after = TimeDelta::Seconds(300);
  double clean_loss = 0.005;
  TimeDelta lock_retry = TimeDelta::Seconds(30);
  double above_increase = 0.005;
  double above_loss = 0.01;
  TimeDelta above_window = TimeDelta::Millis(500);
  double enough = 1.5;
};

class SustainedRateMeter {
 public:
  explicit SustainedRateMeter(const SustainedRateSettings& settings);

  void OnAckedPacket(Timestamp receive_time, DataSize size);
  // One transport-feedback report; also learns the loss baseline.
  void OnFeedbackTotals(Timestamp feedback_time,
                        DataSize received,
                        DataSize lost);

  absl::optional<DataRate> AckedRate() const;
  absl::optional<DataRate> SendRate() const;
  absl::optional<double> LossRatio() const;
  absl::optional<double> RecentLossRatio(TimeDelta period) const;

  // Loss threshold `x` adjusted by the learned baseline.
  double Threshold(double x) const;
  double loss_baseline() const { return loss_baseline_; }

  // A decrease was taken: remembers a lossy one for baseline learning and
  // starts a fresh feedback window.
  void OnSustainedDecrease();

 private:
  struct FeedbackSample {
    Timestamp time;
    DataSize received;
    DataSize lost;
  };
  struct LossyDecrease {
    DataRate send_rate;
    double loss;
  };
  bool Covered(Timestamp oldest, Timestamp newest) const;
  void LearnBaseline();

  const SustainedRateSettings& settings_;
  std::deque<std::pair<Timestamp, DataSize>> acked_samples_;
  DataSize acked_bytes_ = DataSize::Zero();
  std::deque<FeedbackSample> feedback_samples_;
  DataSize received_bytes_ = DataSize::Zero();
  DataSize lost_bytes_ = DataSize::Zero();
  std::deque<double> loss_baseline_samples_;
  double loss_baseline_ = 0;
  absl::optional<LossyDecrease> lossy_decrease_;
};

}  // namespace webrtc

#endif  // MODULES_REMOTE_BITRATE_ESTIMATOR_SUSTAINED_RATE_H_
