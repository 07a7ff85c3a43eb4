/*
 * Drives a WebRTC video sender and a FlexFEC receiver by hand, with no network or pacing delay
 * between them. On the sending side, packets enter a local queue, pass through the packet router
 * and end as stored datagrams, with generated FEC joining the same queue. On the receiving side,
 * datagrams are parsed and split by SSRC, so RTX packets are first rebuilt as media before they
 * reach the FlexFEC receiver. Both sides share one extension list.
 */
#include "rtx_fec_rig.h"

#include <utility>

#include "api/rtp_parameters.h"
#include "modules/include/module_fec_types.h"
#include "modules/rtp_rtcp/include/rtp_cvo.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"

namespace stack_test {
namespace {

// The sender's module, its FEC generator and the parser all take their ids from this list; with
// differing ids a parsed packet would lose or misread its extensions.
std::vector<webrtc::RtpExtension> extensionList() {
  return {
      {webrtc::TransportSequenceNumber::Uri(), 1}, {webrtc::AbsoluteSendTime::Uri(), 2},
      {webrtc::TransmissionOffset::Uri(), 3},      {webrtc::RtpMid::Uri(), 4},
      {webrtc::RtpStreamId::Uri(), 5},             {webrtc::RepairedRtpStreamId::Uri(), 6},
      {webrtc::VideoOrientation::Uri(), 7},
  };
}

}  // namespace

webrtc::RtpHeaderExtensionMap rigExtensions() {
  return webrtc::RtpHeaderExtensionMap(extensionList());
}

webrtc::RtpPacketReceived parseRtp(const std::vector<uint8_t>& datagram) {
  static const webrtc::RtpHeaderExtensionMap extensions = rigExtensions();
  webrtc::RtpPacketReceived packet(&extensions);
  packet.Parse(datagram.data(), datagram.size());
  return packet;
}

VideoSenderRig::VideoSenderRig(webrtc::SimulatedClock* clock, const std::string& rid,
                               const Adjust& adjust)
    : clock_(clock),
      flexfec_(kFlexfecPayloadType, kFlexfecSsrc, kMediaSsrc, "v0", extensionList(),
               webrtc::RTPSender::FecExtensionSizes(), /*rtp_state=*/nullptr, clock) {
  webrtc::RtpRtcpInterface::Configuration config;
  config.clock = clock;
  config.audio = false;
  config.outgoing_transport = this;
  config.paced_sender = this;
  config.local_media_ssrc = kMediaSsrc;
  config.rtx_send_ssrc = kRtxSsrc;
  config.fec_generator = &flexfec_;
  config.rid = rid;
  // Runs after every default is set, so it can override any of them; an empty function is skipped.
  if (adjust)
    adjust(config);
  module_ = webrtc::ModuleRtpRtcpImpl2::Create(config);
  for (const auto& extension : extensionList())
    module_->RegisterRtpHeaderExtension(extension.uri, extension.id);
  module_->SetMid("v0");
  module_->SetRtxSendPayloadType(kRtxPayloadType, kMediaPayloadType);
  module_->SetRtxSendStatus(webrtc::kRtxRetransmitted | webrtc::kRtxRedundantPayloads);
  // retransmit() finds its packets in this history.
  module_->SetStorePacketsStatus(true, 600);
  module_->SetSequenceNumber(1000);
  // One FEC packet for every two media packets of a frame.
  webrtc::FecProtectionParams params;
  // The rate counts in 256ths and rounds to nearest: 2 packets * 128 / 256 = 1 FEC packet.
  params.fec_rate = 128;
  params.max_fec_frames = 1;
  params.fec_mask_type = webrtc::kFecMaskRandom;
  module_->SetFecProtectionParams(params, params);
  module_->SetSendingStatus(true);
  module_->SetSendingMediaStatus(true);
  router_.AddSendRtpModule(module_.get(), /*remb_candidate=*/false);
}

VideoSenderRig::~VideoSenderRig() {
  // module_ is declared after router_ and so destroyed first; the router must drop its raw pointer
  // before that.
  router_.RemoveSendRtpModule(module_.get());
}

std::vector<uint16_t> VideoSenderRig::sendFrame(int packets, size_t payloadSize) {
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> frame;
  for (int i = 0; i < packets; ++i) {
    auto packet = module_->RtpSender()->AllocatePacket();
    packet->SetPayloadType(kMediaPayloadType);
    packet->SetTimestamp(timestamp_);
    // The marker closes the frame, which lets the FEC generator finish its group.
    packet->SetMarker(i == packets - 1);
    packet->SetExtension<webrtc::VideoOrientation>(webrtc::kVideoRotation_90);
    packet->set_capture_time(clock_->CurrentTime());
    packet->set_packet_type(webrtc::RtpPacketMediaType::kVideo);
    packet->set_allow_retransmission(true);
    packet->set_fec_protect_packet(true);
    uint8_t* payload = packet->AllocatePayload(payloadSize);
    // Payloads differ between neighbouring packets: the first starts 0, 7, 14, the next 1, 8, 15,
    // wrapping at 256.
    for (size_t b = 0; b < payloadSize; ++b)
      payload[b] = static_cast<uint8_t>(fill_ + 7 * b);
    ++fill_;
    frame.push_back(std::move(packet));
  }
  timestamp_ += 3000;
  // Read before sending, which advances the counter. A first frame of two packets returns 1000 and
  // 1001; the cast below wraps 65535 to 0.
  const uint16_t first = module_->SequenceNumber();
  module_->RtpSender()->EnqueuePackets(std::move(frame));
  flush();
  std::vector<uint16_t> sequenceNumbers;
  for (int i = 0; i < packets; ++i)
    sequenceNumbers.push_back(static_cast<uint16_t>(first + i));
  return sequenceNumbers;
}

bool VideoSenderRig::retransmit(uint16_t seq) {
  // Zero or a negative result means nothing was queued.
  const bool queued = module_->RtpSender()->ReSendPacket(seq) > 0;
  flush();
  return queued;
}

std::vector<std::vector<uint8_t>> VideoSenderRig::takeSent() {
  return std::exchange(sent_, {});
}

bool VideoSenderRig::SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) {
  sent_.emplace_back(packet, packet + length);
  return true;
}

void VideoSenderRig::EnqueuePackets(std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets) {
  for (auto& packet : packets)
    queue_.push_back(std::move(packet));
}

void VideoSenderRig::flush() {
  // FEC appears only after the media it protects was sent, so the loop also drains what it
  // appends: media, media, FEC for a frame of two.
  while (!queue_.empty()) {
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    router_.SendPacket(std::move(packet), webrtc::PacedPacketInfo());
    for (auto& fec : router_.FetchFec())
      queue_.push_back(std::move(fec));
  }
}

// `make` runs before rtx_ and recovered_ exist, so it may store the pointer but not call through
// it.
FlexfecReceiveRig::FlexfecReceiveRig(const Make& make)
    : receiver_(make(this)), rtx_(this, {{kRtxPayloadType, kMediaPayloadType}}, kMediaSsrc) {}

FlexfecReceiveRig::~FlexfecReceiveRig() = default;

void FlexfecReceiveRig::receive(const std::vector<uint8_t>& datagram) {
  const webrtc::RtpPacketReceived packet = parseRtp(datagram);
  if (packet.Ssrc() == kRtxSsrc)
    rtx_.OnRtpPacket(packet);
  else
    receiver_->OnRtpPacket(packet);
}

// Called from inside receiver_->OnRtpPacket(), which it re-enters. The recovered flag is not part
// of the bytes, so it is set again after parsing.
void FlexfecReceiveRig::OnRecoveredPacket(const uint8_t* packet, size_t length) {
  recovered_.emplace_back(packet, packet + length);
  webrtc::RtpPacketReceived parsed = parseRtp(recovered_.back());
  parsed.set_recovered(true);
  receiver_->OnRtpPacket(parsed);
}

// rtx_ delivers its rebuilt media packets here.
void FlexfecReceiveRig::OnRtpPacket(const webrtc::RtpPacketReceived& packet) {
  receiver_->OnRtpPacket(packet);
}

}  // namespace stack_test
