/*
 * Feedback reports are folded into per-train totals, and a train whose sending has ended yields
 * one receive rate that moves the burst rate down or up. Slow trains feed a short history of
 * receive rates, and BurstLinkRate turns that history into the link estimate that also serves the
 * skip decision and the delay exclusion. UpdateVideoSkip compares the time to drain the pacer
 * queue and the excess in flight with a limit, so it depends on the latest SetPacerQueue value and
 * on the round-trip times stored by earlier feedback. A configured rate of zero turns train
 * measurement off.
 */
#include "modules/congestion_controller/goog_cc/video_burst_control.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rtc_base/experiments/field_trial_units.h"
#include "rtc_base/logging.h"

namespace webrtc {
namespace {

// A train counts as complete once feedback covers a packet sent at least this long after the
// train's last known packet.
constexpr TimeDelta kTrainSettleTime = TimeDelta::Millis(20);
constexpr TimeDelta kTrainKeepTime = TimeDelta::Seconds(5);
constexpr TimeDelta kRttWindow = TimeDelta::Seconds(10);
constexpr TimeDelta kMaxDrainTime = TimeDelta::Seconds(1);
constexpr size_t kMaxLimitedRates = 5;

// Log helper: an infinite rate has no kbps value, so it is printed as -1.
int64_t KbpsOrMinusOne(DataRate rate) {
  return rate.IsFinite() ? rate.kbps() : -1;
}

DataRate Scale(DataRate rate, double factor) {
  return DataRate::BitsPerSec(std::llrint(factor * rate.bps()));
}

}  // namespace

VideoBurstControl::VideoBurstControl(const FieldTrialsView* trials)
    : rate_("rate", DataRate::KilobitsPerSec(400000)),
      big_frame_("big_frame", TimeDelta::Millis(300)),
      min_packets_("min_packets", 20),
      skip_("skip"),
      skip_queue_("skip_queue", TimeDelta::Millis(150)),
      skip_max_("skip_max", TimeDelta::Millis(500)),
      current_burst_rate_(DataRate::Zero()) {
  // Without trials the defaults above stay in force. The burst rate starts at the configured
  // maximum and is only lowered by a limited train.
  if (trials) {
    ParseFieldTrial({&rate_, &big_frame_, &min_packets_, &skip_, &skip_queue_,
                     &skip_max_},
                    trials->Lookup("WebRTC-Halvo-VideoBurst"));
  }
  current_burst_rate_ = rate_.Get();
  if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "video-burst config max=" << KbpsOrMinusOne(max_rate())
                        << "kbps big_frame=" << big_frame().ms()
                        << "ms min_packets=" << min_packets()
                        << " skip=" << (skip_enabled() ? 1 : 0)
                        << " skip_queue=" << skip_queue().ms() << "ms";
  }
}

DataSize VideoBurstControl::BigFrameSize(DataRate loss_based_target) const {
  if (max_rate().IsZero() || !loss_based_target.IsFinite())
    return DataSize::Zero();
  // Bits per second times seconds, divided by 8, gives bytes: 8 Mbps with a big_frame of 300 ms
  // gives 300000 bytes.
  return DataSize::Bytes(std::llround(loss_based_target.bps() *
                                      big_frame().seconds<double>() / 8.0));
}

bool VideoBurstControl::OnTransportPacketsFeedback(
    const TransportPacketsFeedback& report,
    TimeDelta min_propagation_rtt,
    DataRate loss_based_target,
    int64_t excluded_count) {
  // Zero and infinite values mean no usable measurement and would spoil the minimum taken in
  // UpdateVideoSkip. Old entries are dropped only when a new one arrives, so the last known values
  // survive a gap in measurements.
  if (min_propagation_rtt > TimeDelta::Zero() &&
      min_propagation_rtt.IsFinite()) {
    propagation_rtts_.emplace_back(report.feedback_time, min_propagation_rtt);
    while (!propagation_rtts_.empty() &&
           report.feedback_time - propagation_rtts_.front().first > kRttWindow)
      propagation_rtts_.pop_front();
  }
  return UpdateBurstTrains(report, loss_based_target, excluded_count);
}

// Train ids rise from front to back. An unknown id below the newest one belongs to a train that
// was pruned or never recorded, so null is returned and the caller ignores the packet instead of
// reopening the train.
VideoBurstControl::BurstTrain* VideoBurstControl::FindOrAddTrain(int id) {
  for (BurstTrain& train : burst_trains_) {
    if (train.id == id)
      return &train;
  }
  if (!burst_trains_.empty() && id < burst_trains_.back().id)
    return nullptr;
  BurstTrain train;
  train.id = id;
  burst_trains_.push_back(train);
  return &burst_trains_.back();
}

bool VideoBurstControl::UpdateBurstTrains(
    const TransportPacketsFeedback& report,
    DataRate loss_based_target,
    int64_t excluded_count) {
  if (max_rate().IsZero())
    return false;
  // The newest send time is taken over the whole report, including lost packets and packets
  // outside trains, because ordinary traffic sent later is what shows that a train has ended.
  Timestamp newest_send = Timestamp::MinusInfinity();
  for (const PacketResult& packet : report.packet_feedbacks) {
    if (packet.sent_packet.send_time.IsFinite())
      newest_send = std::max(newest_send, packet.sent_packet.send_time);
  }
  for (const PacketResult& packet : report.packet_feedbacks) {
    const int id = packet.sent_packet.pacing_info.burst_train_id;
    if (id < 0)
      continue;
    BurstTrain* train = FindOrAddTrain(id);
    if (!train || train->finished)
      continue;
    const SentPacket& sent = packet.sent_packet;
    // The size of the earliest packet is kept because a rate over the span from first to last
    // packet must leave out the packet that opens the span. Packets may be listed in any order, so
    // the earliest is tracked by time.
    if (sent.send_time < train->first_send) {
      train->first_send = sent.send_time;
      train->first_send_size = sent.size;
    }
    train->last_send = std::max(train->last_send, sent.send_time);
    // Lost packets count as sent, so the send totals cover the train as reported and not only what
    // arrived.
    train->bytes_sent += sent.size;
    train->packets_sent += 1;
    if (packet.IsReceived()) {
      if (packet.receive_time < train->first_receive) {
        train->first_receive = packet.receive_time;
        train->first_receive_size = sent.size;
      }
      train->last_receive = std::max(train->last_receive, packet.receive_time);
      train->bytes_received += sent.size;
      train->packets_received += 1;
    }
  }

  bool changed = false;
  if (newest_send.IsFinite()) {
    for (BurstTrain& train : burst_trains_) {
      if (train.finished)
        continue;
      if (newest_send < train.last_send + kTrainSettleTime)
        continue;
      // Marked before the checks below, so a train is judged once and later feedback for it is
      // ignored. One with too few packets or no receive span leaves the burst rate alone and keeps
      // receive_rate unset.
      train.finished = true;
      if (train.packets_received < min_packets() ||
          train.last_receive - train.first_receive <= TimeDelta::Zero())
        continue;
      // With 21 packets of 1250 bytes received over 10 ms, the first is left out and 25000 bytes
      // in 10 ms give 20 Mbps.
      const DataRate receive_rate =
          (train.bytes_received - train.first_receive_size) /
          (train.last_receive - train.first_receive);
      train.receive_rate = receive_rate;
      const TimeDelta send_duration = train.last_send - train.first_send;
      // A send span under 2 ms is too short to divide by, so the rate the pacer was allowed is
      // used in its place.
      const DataRate send_rate =
          send_duration < TimeDelta::Millis(2)
              ? current_burst_rate_
              : (train.bytes_sent - train.first_send_size) / send_duration;
      const DataRate before = current_burst_rate_;
      // The path is the bottleneck when the train arrives at less than 90% of its send rate: sent
      // at 100 Mbps, 80 Mbps received is limited and 95 Mbps is not.
      bool limited = send_rate.IsFinite() && receive_rate < Scale(send_rate, 0.9);
      if (limited) {
        // The flag and the new sample must be stored before BurstLinkRate is called, since it then
        // returns the median of this history. Samples of 40, 50 and 60 Mbps give 50, and the burst
        // rate becomes 60 Mbps, which leaves some room to find a faster link.
        burst_limited_ = true;
        limited_recv_rates_.push_back(receive_rate);
        while (limited_recv_rates_.size() > kMaxLimitedRates)
          limited_recv_rates_.pop_front();
        current_burst_rate_ = std::min(
            Scale(BurstLinkRate(loss_based_target), 1.2), max_rate());
      } else {
        // One train that kept up discards the limited history, and the rate doubles from the
        // higher of the old rate and the measured one, up to the maximum: 60 Mbps becomes 120.
        burst_limited_ = false;
        limited_recv_rates_.clear();
        current_burst_rate_ =
            std::min(std::max(current_burst_rate_, receive_rate) * 2, max_rate());
      }
      if (current_burst_rate_ != before)
        changed = true;
      if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
        RTC_LOG(LS_WARNING)
            << "burst-train id=" << train.id
            << " bytes=" << train.bytes_sent.bytes()
            << " packets=" << train.packets_sent
            << " received=" << train.packets_received
            << " send=" << KbpsOrMinusOne(send_rate)
            << "kbps recv=" << KbpsOrMinusOne(receive_rate)
            << "kbps limited=" << (limited ? 1 : 0)
            << " cap=" << KbpsOrMinusOne(before) << "->"
            << KbpsOrMinusOne(current_burst_rate_)
            << "kbps excluded=" << excluded_count;
      }
    }
    // Trains are kept for a while after they finish because IsDelayExcluded still needs their send
    // span and rate. A train old enough to be dropped here has already been finished by the loop
    // above.
    while (!burst_trains_.empty() &&
           burst_trains_.front().last_send.IsFinite() &&
           newest_send - burst_trains_.front().last_send > kTrainKeepTime) {
      burst_trains_.pop_front();
    }
  }
  return changed;
}

// The median keeps one odd train from swinging the estimate; with an even count the higher of the
// two middle values is taken.
DataRate VideoBurstControl::BurstLinkRate(DataRate loss_based_target) const {
  if (burst_limited_ && !limited_recv_rates_.empty()) {
    std::vector<DataRate> sorted(limited_recv_rates_.begin(),
                                 limited_recv_rates_.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  DataRate rate = current_burst_rate_;
  if (loss_based_target.IsFinite() && loss_based_target > rate)
    rate = loss_based_target;
  return rate;
}

bool VideoBurstControl::UpdateVideoSkip(DataSize data_in_flight,
                                        DataRate loss_based_target) {
  // Skipping ends if it is disabled or the link rate is unusable, because the result stays false
  // in that case.
  bool skip = false;
  const DataRate link = BurstLinkRate(loss_based_target);
  if (skip_enabled() && link > DataRate::Zero() && link.IsFinite()) {
    TimeDelta min_rtt = TimeDelta::Zero();
    // The lowest recent round trip is the one least inflated by queues. With no entry it stays
    // zero, and all data in flight then counts as excess.
    if (!propagation_rtts_.empty()) {
      min_rtt = propagation_rtts_.front().second;
      for (const auto& entry : propagation_rtts_)
        min_rtt = std::min(min_rtt, entry.second);
    }
    // Bits per second times microseconds, divided by 8000000, gives bytes, and the added half
    // divisor rounds to nearest. At 20 Mbps and 50 ms the link itself holds 125000 bytes.
    const DataSize bdp =
        DataSize::Bytes((link.bps() * min_rtt.us() + 4'000'000) / 8'000'000);
    const DataSize excess = data_in_flight > bdp ? data_in_flight - bdp
                                                 : DataSize::Zero();
    // Only data beyond what the link holds is waiting. At 20 Mbps, 300000 bytes queued plus 100000
    // in excess take 160 ms, which passes the default 150 ms and starts skipping. It stops only at
    // 75 ms or less, so the decision does not flip around one limit.
    const TimeDelta wait = (pacer_queue_ + excess) / link;
    skip = video_skip_ ? wait > skip_queue() / 2 : wait > skip_queue();
  }
  if (skip == video_skip_)
    return false;
  if (RTC_LOG_CHECK_LEVEL(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "video-burst skip " << (skip ? "on" : "off")
                        << " pacer_queue=" << pacer_queue_.bytes()
                        << " in_flight=" << data_in_flight.bytes()
                        << " link=" << KbpsOrMinusOne(link) << "kbps"
                        << " limited=" << (burst_limited_ ? 1 : 0);
  }
  video_skip_ = skip;
  return true;
}

bool VideoBurstControl::IsDelayExcluded(const PacketResult& packet,
                                        DataRate loss_based_target) const {
  if (packet.sent_packet.pacing_info.burst_train_id >= 0)
    return true;
  const Timestamp send_time = packet.sent_packet.send_time;
  for (const BurstTrain& train : burst_trains_) {
    if (!train.last_send.IsFinite())
      continue;
    // A train not yet measured, or finished without a usable rate, borrows the link estimate.
    // Unusable rates are passed over before the division below.
    const DataRate rate = train.receive_rate ? *train.receive_rate
                                             : BurstLinkRate(loss_based_target);
    if (!(rate > DataRate::Zero() && rate.IsFinite()))
      continue;
    // Packets sent just after a train still queue behind it. A train of 250000 bytes at 20 Mbps
    // needs 100 ms to drain, so packets sent up to 100 ms after its last packet are excluded too;
    // the cap bounds this for very low rates.
    const TimeDelta drain = std::min(train.bytes_sent / rate, kMaxDrainTime);
    if (train.first_send <= send_time && send_time <= train.last_send + drain)
      return true;
  }
  return false;
}

// Measurements from the old path say nothing about the new one, so the burst rate returns to the
// maximum. The skip state and pacer queue are kept until their own updates.
void VideoBurstControl::OnNetworkRouteChange() {
  burst_trains_.clear();
  limited_recv_rates_.clear();
  propagation_rtts_.clear();
  burst_limited_ = false;
  current_burst_rate_ = max_rate();
}

}  // namespace webrtc
