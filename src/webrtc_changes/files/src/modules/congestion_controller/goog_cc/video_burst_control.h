/*
 * Network-controller side of video-burst pacing: measures the burst trains
 * that the pacer tags, adapts the burst rate from them, keeps burst traffic
 * out of delay-based detection and decides when video frames are skipped.
 */
#ifndef MODULES_CONGESTION_CONTROLLER_GOOG_CC_VIDEO_BURST_CONTROL_H_
#define MODULES_CONGESTION_CONTROLLER_GOOG_CC_VIDEO_BURST_CONTROL_H_

#include <stdint.h>

#include <deque>
#include <utility>

#include "absl/types/optional.h"
#include "api/field_trials_view.h"
#include "api/transport/network_types.h"
#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"
#include "rtc_base/experiments/field_trial_parser.h"

namespace webrtc {

class VideoBurstControl {
 public:
  struct BurstTrain {
    int id = -1;
    Timestamp first_send = Timestamp::PlusInfinity();
    DataSize first_send_size = DataSize::Zero();
    Timestamp last_send = Timestamp::MinusInfinity();
    DataSize bytes_sent = DataSize::Zero();
    int packets_sent = 0;
    Timestamp first_receive = Timestamp::PlusInfinity();
    DataSize first_receive_size = DataSize::Zero();
    Timestamp last_receive = Timestamp::MinusInfinity();
    DataSize bytes_received = DataSize::Zero();
    int packets_received = 0;
    absl::optional<DataRate> receive_rate;
    bool finished = false;
  };

  // Congestion-window drop ratio of the target-rate message while frames are
  // to be skipped; the stack's own pushback stays below 1.
  static constexpr double kSkipDropRatio = 2.0;

  // Reads "WebRTC-Halvo-VideoBurst" and logs the configuration.
  explicit VideoBurstControl(const FieldTrialsView* trials);

  DataRate max_rate() const { return rate_.Get(); }
  TimeDelta big_frame() const { return big_frame_.Get(); }
  int min_packets() const { return min_packets_.Get(); }
  bool skip_enabled() const { return skip_.Get(); }
  TimeDelta skip_queue() const { return skip_queue_.Get(); }

  DataRate current_burst_rate() const { return current_burst_rate_; }
  bool burst_limited() const { return burst_limited_; }
  bool video_skip() const { return video_skip_; }
  const std::deque<BurstTrain>& burst_trains() const { return burst_trains_; }

  // Payload size that opens a train at the given loss-based target; zero
  // when trains are off or the target is unknown.
  DataSize BigFrameSize(DataRate loss_based_target) const;

  // Feedback bookkeeping; returns true when the burst rate changed.
  // `excluded_count` is the delay-based estimator's count for the log line,
  // -1 without an estimator.
  bool OnTransportPacketsFeedback(const TransportPacketsFeedback& report,
                                  TimeDelta min_propagation_rtt,
                                  DataRate loss_based_target,
                                  int64_t excluded_count);

  // Rate of the path seen by limited trains, else the burst rate raised to
  // the loss-based target.
  DataRate BurstLinkRate(DataRate loss_based_target) const;

  // Re-evaluates the skip decision; returns true when it changed.
  bool UpdateVideoSkip(DataSize data_in_flight, DataRate loss_based_target);

  // True when the packet belongs to, or was sent while draining, a train.
  bool IsDelayExcluded(const PacketResult& packet,
                       DataRate loss_based_target) const;

  void SetPacerQueue(DataSize queue) { pacer_queue_ = queue; }
  void OnNetworkRouteChange();

 private:
  bool UpdateBurstTrains(const TransportPacketsFeedback& report,
                         DataRate loss_based_target,
                         int64_t excluded_count);
  BurstTrain* FindOrAddTrain(int id);

  FieldTrialParameter<DataRate> rate_;
  FieldTrialParameter<TimeDelta> big_frame_;
  FieldTrialParameter<int> min_packets_;
  FieldTrialFlag skip_;
  FieldTrialParameter<TimeDelta> skip_queue_;
  FieldTrialParameter<TimeDelta> skip_max_;

  DataRate current_burst_rate_;
  bool burst_limited_ = false;
  std::deque<DataRate> limited_recv_rates_;
  std::deque<BurstTrain> burst_trains_;
  DataSize pacer_queue_ = DataSize::Zero();
  std::deque<std::pair<Timestamp, TimeDelta>> propagation_rtts_;
  bool video_skip_ = false;
};

}  // namespace webrtc

#endif  // MODULES_CONGESTION_CONTROLLER_GOOG_CC_VIDEO_BURST_CONTROL_H_
