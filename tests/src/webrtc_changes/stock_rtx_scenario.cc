/*
 * Runs a video sender and a FlexFEC receiver on one simulated clock and turns what they put out
 * into text lines that can be compared between builds. Each pass, one without a RID and one with
 * "r0", starts from a fresh clock, sender and receiver. Datagrams are written as they are sent,
 * while recovered packets and counters follow at the end of the pass.
 */
#include "stock_rtx_scenario.h"

#include <cstdio>
#include <memory>

#include "rtc_base/thread.h"
#include "rtx_fec_rig.h"

namespace stack_test {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    // Two digits per byte, zero-padded (10 gives "0a"), plus the terminating null that fills the
    // third char.
    std::snprintf(digits, sizeof(digits), "%02x", b);
    text += digits;
  }
  return text;
}

}  // namespace

std::vector<std::string> rtxFecScenario() {
  std::vector<std::string> lines;
  rtc::AutoThread thread;
  for (const char* rid : {"", "r0"}) {
    lines.push_back(std::string("rid '") + rid + "'");
    webrtc::SimulatedClock clock(webrtc::Timestamp::Seconds(10000));
    VideoSenderRig sender(&clock, rid);
    FlexfecReceiveRig receiver([&](webrtc::RecoveredPacketReceiver* out) {
      return std::make_unique<webrtc::FlexfecReceiver>(&clock, kFlexfecSsrc, kMediaSsrc, out);
    });
    // Three frames of three packets; each loses one media packet, which comes back over RTX.
    for (int frame = 0; frame < 3; ++frame) {
      const std::vector<uint16_t> seqs = sender.sendFrame(3, 200 + 50 * frame);
      const auto sent = sender.takeSent();
      for (size_t i = 0; i < sent.size(); ++i) {
        lines.push_back("sent " + hex(sent[i]));
        // The frame number picks the loss: frame 0 loses sent[0], frame 2 loses sent[2]. The lost
        // datagram is still written above. The retransmission below asks for seqs[frame], so media
        // packets have to come out first and in order.
        if (i != size_t(frame))
          receiver.receive(sent[i]);
      }
      clock.AdvanceTime(webrtc::TimeDelta::Millis(30));
      sender.retransmit(seqs[frame]);
      for (const auto& datagram : sender.takeSent()) {
        lines.push_back("sent " + hex(datagram));
        receiver.receive(datagram);
      }
    }
    for (const auto& packet : receiver.recovered())
      lines.push_back("recovered " + hex(packet));
    const auto counter = receiver.receiver().GetPacketCounter();
    lines.push_back("packets " + std::to_string(counter.num_packets) + " fec " +
                    std::to_string(counter.num_fec_packets) + " recovered " +
                    std::to_string(counter.num_recovered_packets));
  }
  return lines;
}

}  // namespace stack_test
