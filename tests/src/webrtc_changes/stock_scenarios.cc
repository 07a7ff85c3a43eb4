/*
 * Feeds the pacer and the network controller fixed input at scripted times and writes their output
 * as text, so that two builds can be compared line by line. The pacer runs on a simulated clock
 * and hands its packets to a sender that writes one line each. The network controller gets its
 * time from the messages passed to it, and each of its answers becomes a line. Changing any input,
 * order or line format here changes the output and so calls for new recordings.
 */
#include "stock_scenarios.h"

#include <memory>
#include <sstream>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/field_trial_based_config.h"
#include "modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "modules/pacing/pacing_controller.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "system_wrappers/include/clock.h"

namespace stack_test {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::RtpPacketMediaType;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Gives every key an empty value, so trials set elsewhere in the process can't reach the scenarios
// through this object.
class EmptyTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view) const override { return ""; }
};

// Keeps bare pointers to the clock and the lines, so both must outlive it; pacerScenario declares
// them first.
class LineSender : public webrtc::PacingController::PacketSender {
 public:
  LineSender(webrtc::Clock* clock, std::vector<std::string>* lines) : clock_(clock), lines_(lines) {}
  void SendPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, const webrtc::PacedPacketInfo& info) override {
    std::ostringstream line;
    // The packet type is an optional read without a check, so every packet must have one; queue
    // and GeneratePadding both set it. Size adds payload and padding because a padding packet has
    // no payload and would otherwise show as 0.
    line << "send t=" << clock_->TimeInMicroseconds() << " type=" << static_cast<int>(*packet->packet_type())
         << " seq=" << packet->SequenceNumber() << " size=" << packet->payload_size() + packet->padding_size()
         << " cluster=" << info.probe_cluster_id << " cluster_sent=" << info.probe_cluster_bytes_sent;
    lines_->push_back(line.str());
  }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GeneratePadding(DataSize size) override {
    std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> out;
    auto packet = std::make_unique<webrtc::RtpPacketToSend>(nullptr);
    packet->set_packet_type(RtpPacketMediaType::kPadding);
    packet->SetSsrc(99);
    packet->SetSequenceNumber(padding_sequence_++);
    // One packet per request, capped at 224 bytes: a request for 500 gives 224, a request for 100
    // gives 100.
    packet->SetPadding(std::min<size_t>(size.bytes(), 224));
    out.push_back(std::move(packet));
    return out;
  }

 private:
  webrtc::Clock* clock_;
  std::vector<std::string>* lines_;
  // Far from the numbers of the queued packets, which run from 1 to 90, so padding is easy to tell
  // apart in the lines.
  uint16_t padding_sequence_ = 30000;
};

}  // namespace

std::vector<std::string> pacerScenario() {
  std::vector<std::string> lines;
  webrtc::SimulatedClock clock(Timestamp::Seconds(1000));
  EmptyTrials trials;
  LineSender sender(&clock, &lines);
  webrtc::PacingController pacer(&clock, &sender, trials);
  pacer.SetPacingRates(DataRate::KilobitsPerSec(2000), DataRate::Zero());
  uint16_t sequence = 1;
  // Queues `count` packets as one frame, with the first and the last marked as such. One counter
  // numbers all types and SSRCs, so a number names a single queued packet: the key frame takes 1
  // to 60, the audio after it 61 to 63.
  auto queue = [&](RtpPacketMediaType type, int count, size_t payload, bool key) {
    for (int i = 0; i < count; ++i) {
      auto packet = std::make_unique<webrtc::RtpPacketToSend>(nullptr);
      packet->set_packet_type(type);
      packet->SetSsrc(type == RtpPacketMediaType::kAudio ? 2 : 1);
      packet->SetSequenceNumber(sequence++);
      packet->SetPayloadSize(payload);
      packet->set_first_packet_of_frame(i == 0);
      packet->set_is_key_frame(key);
      packet->SetMarker(i == count - 1);
      pacer.EnqueuePacket(std::move(packet));
    }
  };
  auto run = [&](TimeDelta duration) {
    const Timestamp end = clock.CurrentTime() + duration;
    // Jumps straight to the pacer's next send time, or to the end if that comes first, so no step
    // depends on real time. The bound of 20000 rounds ends the loop even if the send time stops
    // advancing.
    for (int i = 0; i < 20000; ++i) {
      Timestamp next = std::min(pacer.NextSendTime(), end);
      if (next > clock.CurrentTime())
        clock.AdvanceTime(next - clock.CurrentTime());
      // Checked before processing, so packets due exactly at the end wait for the next run.
      if (clock.CurrentTime() >= end)
        break;
      pacer.ProcessPackets();
    }
    lines.push_back("at t=" + std::to_string(clock.TimeInMicroseconds()) +
                    " queue=" + std::to_string(pacer.QueueSizePackets()) +
                    " rate=" + std::to_string(pacer.pacing_rate().bps()));
  };
  queue(RtpPacketMediaType::kVideo, 60, 1100, true);  // a key frame larger than 300 ms of the rate
  queue(RtpPacketMediaType::kAudio, 3, 120, false);
  run(TimeDelta::Millis(40));
  queue(RtpPacketMediaType::kRetransmission, 5, 1100, false);
  queue(RtpPacketMediaType::kVideo, 10, 900, false);
  run(TimeDelta::Millis(500));
  // The first padding rate above zero. The four packets queued next need 40 ms at 800 kbit/s
  // (32000 bits), which leaves most of the 300 ms run for padding.
  pacer.SetPacingRates(DataRate::KilobitsPerSec(800), DataRate::KilobitsPerSec(200));
  queue(RtpPacketMediaType::kVideo, 4, 1000, false);
  run(TimeDelta::Millis(300));
  webrtc::ProbeClusterConfig probe;
  probe.at_time = clock.CurrentTime();
  // 3000 kbit/s over 15 ms is 5625 bytes; the eight packets queued below hold 8000, so media alone
  // can fill the probe. Its id shows up as cluster=7 in the send lines.
  probe.target_data_rate = DataRate::KilobitsPerSec(3000);
  probe.target_duration = TimeDelta::Millis(15);
  probe.target_probe_count = 5;
  probe.id = 7;
  pacer.CreateProbeClusters(std::vector<webrtc::ProbeClusterConfig>{probe});
  queue(RtpPacketMediaType::kVideo, 8, 1000, false);
  run(TimeDelta::Millis(200));
  return lines;
}

std::vector<std::string> networkControllerScenario() {
  std::vector<std::string> lines;
  EmptyTrials trials;
  webrtc::RtcEventLogNull eventLog;
  Timestamp now = Timestamp::Seconds(1000);
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = now;
  config.constraints.starting_rate = DataRate::KilobitsPerSec(1000);
  config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
  config.constraints.max_data_rate = DataRate::KilobitsPerSec(10000);
  config.stream_based_config.max_total_allocated_bitrate = DataRate::KilobitsPerSec(5000);
  // The configuration holds plain pointers to the trials and the event log, which are declared
  // before the controller and so outlive it.
  config.key_value_config = &trials;
  config.event_log = &eventLog;
  webrtc::GoogCcNetworkController controller(config, webrtc::GoogCcConfig());
  // Writes only the parts that the update carries. An empty update still gives a line with its
  // label and time, so a decision that comes earlier or later shows up as a difference.
  auto note = [&](const char* what, const webrtc::NetworkControlUpdate& u) {
    std::ostringstream line;
    line << what << " t=" << now.ms();
    if (u.target_rate)
      line << " target=" << u.target_rate->target_rate.bps() << " stable=" << u.target_rate->stable_target_rate.bps()
           << " ratio=" << u.target_rate->cwnd_reduce_ratio;
    if (u.pacer_config)
      line << " pacing=" << u.pacer_config->data_rate().bps() << " padding=" << u.pacer_config->pad_rate().bps();
    for (const auto& p : u.probe_cluster_configs)
      line << " probe=" << p.target_data_rate.bps() << "/" << p.id;
    if (u.congestion_window)
      line << " window=" << u.congestion_window->bytes();
    lines.push_back(line.str());
  };
  int64_t sequence = 0;
  std::vector<webrtc::PacketResult> pending;
  // 6 s of 1200-byte packets every 8 ms (1.2 Mbit/s); the one-way delay is 40 ms, grows by 1 ms per
  // packet from 2 s to 3 s (a filling queue), and every 25th packet is lost.
  for (int step = 0; step < 750; ++step) {
    now += TimeDelta::Millis(8);
    webrtc::SentPacket sent;
    sent.send_time = now;
    sent.size = DataSize::Bytes(1200);
    sent.sequence_number = sequence++;
    // The packets not yet reported plus this one: 1200 bytes after a feedback, rising to 9600 at
    // the eighth packet.
    sent.data_in_flight = DataSize::Bytes(1200 * (pending.size() + 1));
    note("sent", controller.OnSentPacket(sent));
    webrtc::PacketResult result;
    result.sent_packet = sent;
    const int64_t t = step * 8;
    // At t=2000 the delay is still 40 ms, at t=2992 it is 40 + 124 = 164 ms, and from t=3000 it is
    // back at 40.
    TimeDelta delay = TimeDelta::Millis(40);
    if (t >= 2000 && t < 3000)
      delay += TimeDelta::Millis((t - 2000) / 8);
    // A lost packet keeps the default receive time, plus infinity, which the stack reads as not
    // received. The first one is step 24.
    if (step % 25 != 24)
      result.receive_time = now + delay;
    pending.push_back(result);
    if (step % 3 == 2) {
      // Every 24 ms, with a made-up pacer queue of 0 to 7200 bytes.
      note("interval", controller.OnProcessInterval({now, DataSize::Bytes(1200 * (step % 7))}));
    }
    if (pending.size() == 8) {
      webrtc::TransportPacketsFeedback report;
      // The report is dated 80 ms ahead, but `now` doesn't move, so the feedback line shows the
      // send time of the eighth packet. The 750 steps give 93 reports, and the last six packets
      // are never reported.
      report.feedback_time = now + TimeDelta::Millis(80);
      report.packet_feedbacks = pending;
      report.data_in_flight = DataSize::Zero();
      pending.clear();
      note("feedback", controller.OnTransportPacketsFeedback(report));
    }
  }
  return lines;
}

}  // namespace stack_test
