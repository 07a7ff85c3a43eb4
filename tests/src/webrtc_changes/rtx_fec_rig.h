#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_RTX_FEC_RIG_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_RTX_FEC_RIG_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/call/transport.h"
#include "call/rtx_receive_stream.h"
#include "modules/pacing/packet_router.h"
#include "modules/rtp_rtcp/include/flexfec_receiver.h"
#include "modules/rtp_rtcp/include/flexfec_sender.h"
#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/include/rtp_packet_sender.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl2.h"
#include "system_wrappers/include/clock.h"

namespace stack_test {

constexpr uint32_t kMediaSsrc = 0x1111;
constexpr uint32_t kRtxSsrc = 0x2222;
constexpr uint32_t kFlexfecSsrc = 0x3333;
constexpr int kMediaPayloadType = 96;
constexpr int kRtxPayloadType = 97;
constexpr int kFlexfecPayloadType = 98;

// The header extensions of both ends: transport-wide sequence number, abs-send-time,
// transmission offset, MID, RID, repaired RID and video orientation.
webrtc::RtpHeaderExtensionMap rigExtensions();

// Parses a datagram with the rig's extensions.
webrtc::RtpPacketReceived parseRtp(const std::vector<uint8_t>& datagram);

// A video RTP module set up as the stack sets one up for a stream (packet history, RTX, FlexFEC
// generated at send), with the pacer replaced by a queue that flush() drains through the stack's
// packet router, which writes the transport-wide sequence numbers, into a transport that keeps
// every datagram. Runs on the calling thread, which must have a task queue (rtc::AutoThread).
class VideoSenderRig : public webrtc::Transport, public webrtc::RtpPacketSender {
 public:
  using Adjust = std::function<void(webrtc::RtpRtcpInterface::Configuration&)>;
  // `adjust` changes the module's configuration before it is built.
  VideoSenderRig(webrtc::SimulatedClock* clock, const std::string& rid, const Adjust& adjust = {});
  ~VideoSenderRig() override;

  // Sends one FlexFEC-protected frame of `packets` media packets, each with `payloadSize` bytes;
  // returns their sequence numbers.
  std::vector<uint16_t> sendFrame(int packets, size_t payloadSize);
  // Retransmits the media packet `seq` over RTX; false when the module refused.
  bool retransmit(uint16_t seq);
  // Every datagram sent since the last call, in sending order.
  std::vector<std::vector<uint8_t>> takeSent();

  // webrtc::Transport
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  // webrtc::RtpPacketSender
  void EnqueuePackets(std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets) override;

 private:
  void flush();

  webrtc::SimulatedClock* clock_;
  webrtc::FlexfecSender flexfec_;
  webrtc::PacketRouter router_;
  std::unique_ptr<webrtc::ModuleRtpRtcpImpl2> module_;
  std::deque<std::unique_ptr<webrtc::RtpPacketToSend>> queue_;
  std::vector<std::vector<uint8_t>> sent_;
  uint32_t timestamp_ = 90000;
  uint8_t fill_ = 0;
};

// A FlexFEC receiver fed as a video receive stream feeds it: media and FEC packets directly, RTX
// packets after the stack's RTX receive stream rebuilt them (marked as recovered), and every
// packet that the receiver recovers handed back into it at once, as the call does.
class FlexfecReceiveRig : public webrtc::RecoveredPacketReceiver,
                         public webrtc::RtpPacketSinkInterface {
 public:
  using Make = std::function<std::unique_ptr<webrtc::FlexfecReceiver>(
      webrtc::RecoveredPacketReceiver*)>;
  explicit FlexfecReceiveRig(const Make& make);
  ~FlexfecReceiveRig() override;

  void receive(const std::vector<uint8_t>& datagram);
  webrtc::FlexfecReceiver& receiver() { return *receiver_; }
  // Packets the receiver recovered, as it handed them on.
  const std::vector<std::vector<uint8_t>>& recovered() const { return recovered_; }

  void OnRecoveredPacket(const uint8_t* packet, size_t length) override;
  void OnRtpPacket(const webrtc::RtpPacketReceived& packet) override;

 private:
  std::unique_ptr<webrtc::FlexfecReceiver> receiver_;
  webrtc::RtxReceiveStream rtx_;
  std::vector<std::vector<uint8_t>> recovered_;
};

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_RTX_FEC_RIG_H_
