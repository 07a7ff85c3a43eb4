// RTX into FlexFEC: RTX packets that copy the whole media header (mutable extensions still
// rewritten at send), a FlexFEC receiver that takes the packets rebuilt from them, and the
// "x-halvo-rtxfec" negotiation between two peer connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/peer_connection_interface.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "rtc_base/thread.h"
#include "rtx_fec_rig.h"
#include "stack_test_support.h"
#include "stock_rtx_scenario.h"
#include "tests/src/webrtc_changes/description_calls.h"
#include "tests/support/log_capture.h"

namespace {

using stack_test::FlexfecReceiveRig;
using stack_test::kMediaSsrc;
using stack_test::kRtxSsrc;
using stack_test::parseRtp;
using stack_test::VideoSenderRig;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// A packet's bytes with the extensions that the pacer fills in zeroed, as FlexFEC compares them.
std::vector<uint8_t> withoutMutableExtensions(webrtc::RtpPacketReceived packet) {
  packet.ZeroMutableExtensions();
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

// The media packet that the stack's RTX receive stream rebuilds from an RTX datagram.
class RebuiltPacket : public webrtc::RtpPacketSinkInterface {
 public:
  explicit RebuiltPacket(const std::vector<uint8_t>& rtxDatagram) {
    webrtc::RtxReceiveStream rtx(this, {{stack_test::kRtxPayloadType, stack_test::kMediaPayloadType}},
                                 kMediaSsrc);
    rtx.OnRtpPacket(parseRtp(rtxDatagram));
  }
  void OnRtpPacket(const webrtc::RtpPacketReceived& packet) override { packet_ = packet; }
  const webrtc::RtpPacketReceived& packet() const { return packet_; }

 private:
  webrtc::RtpPacketReceived packet_;
};

TEST(RtxFecSendTest, RtxPacketCopiesTheWholeHeaderOnlyWithTheFlagAndNoRid) {
  const struct {
    const char* name;
    bool rtxFec;
    const char* rid;
    bool wholeHeader;
  } cases[] = {
      {"flag off", false, "", false},
      {"flag on", true, "", true},
      {"flag on, stream with RID", true, "r0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::AutoThread thread;
    webrtc::SimulatedClock clock(Timestamp::Seconds(10000));
    VideoSenderRig sender(&clock, c.rid,
                          [&](webrtc::RtpRtcpInterface::Configuration& config) { config.rtx_fec = c.rtxFec; });
    const std::vector<uint16_t> seqs = sender.sendFrame(2, 300);
    const auto sent = sender.takeSent();
    ASSERT_EQ(sent.size(), 3u);  // two media packets and one FlexFEC packet
    clock.AdvanceTime(TimeDelta::Millis(45));
    ASSERT_TRUE(sender.retransmit(seqs[0]));
    const auto resent = sender.takeSent();
    ASSERT_EQ(resent.size(), 1u);

    const webrtc::RtpPacketReceived original = parseRtp(sent[0]);
    const webrtc::RtpPacketReceived rtx = parseRtp(resent[0]);
    ASSERT_EQ(original.SequenceNumber(), seqs[0]);
    EXPECT_EQ(rtx.Ssrc(), kRtxSsrc);
    EXPECT_EQ(rtx.PayloadType(), stack_test::kRtxPayloadType);
    EXPECT_EQ(rtx.Timestamp(), original.Timestamp());
    EXPECT_EQ(rtx.Marker(), original.Marker());

    // The fields the pacer writes are written again for the RTX packet: a transport-wide
    // sequence number of its own (feedback must not see a duplicate) and its own send time.
    std::vector<uint16_t> transportSeqs;
    for (const auto& datagram : sent)
      if (auto tseq = parseRtp(datagram).GetExtension<webrtc::TransportSequenceNumber>())
        transportSeqs.push_back(*tseq);
    ASSERT_GE(transportSeqs.size(), 2u);
    const auto rtxTransportSeq = rtx.GetExtension<webrtc::TransportSequenceNumber>();
    ASSERT_TRUE(rtxTransportSeq.has_value());
    EXPECT_EQ(*rtxTransportSeq, static_cast<uint16_t>(transportSeqs.back() + 1));
    EXPECT_EQ(std::count(transportSeqs.begin(), transportSeqs.end(), *rtxTransportSeq), 0);
    EXPECT_EQ(rtx.GetExtension<webrtc::AbsoluteSendTime>(),
              webrtc::AbsoluteSendTime::To24Bits(clock.CurrentTime()));
    EXPECT_NE(rtx.GetExtension<webrtc::AbsoluteSendTime>(),
              original.GetExtension<webrtc::AbsoluteSendTime>());

    // The receiver's rebuilt packet equals the original, byte for byte, apart from the
    // extensions the pacer fills in, only when the whole header was copied.
    const RebuiltPacket rebuilt(resent[0]);
    ASSERT_EQ(rebuilt.packet().SequenceNumber(), seqs[0]);
    if (c.wholeHeader) {
      EXPECT_EQ(rtx.headers_size(), original.headers_size());
      EXPECT_EQ(rtx.GetExtension<webrtc::RtpMid>(), "v0");
      EXPECT_FALSE(rtx.HasExtension<webrtc::RepairedRtpStreamId>());
      EXPECT_EQ(withoutMutableExtensions(rebuilt.packet()), withoutMutableExtensions(original));
    } else {
      EXPECT_NE(withoutMutableExtensions(rebuilt.packet()), withoutMutableExtensions(original));
      EXPECT_FALSE(rtx.HasExtension<webrtc::RtpStreamId>());
      if (*c.rid) {
        EXPECT_EQ(rtx.GetExtension<webrtc::RepairedRtpStreamId>(), c.rid);
      }
    }
  }
}

TEST(RtxFecReceiveTest, RtxRebuiltPacketsEnterTheFlexfecDecoderWhenAccepted) {
  const struct {
    const char* name;
    bool senderRtxFec;
    bool accept;
    uint32_t protectedSsrc;
    std::vector<int> lost;  // media packets of the frame that never arrive
    int retransmitted;      // media packet that arrives later over RTX
    int recovered;          // media packet FlexFEC hands on, -1 for none
    bool intact;            // the recovered packet equals the one sent
    const char* log;        // the receiver's line, "" for none
  } cases[] = {
      {"RTX completes the group", true, true, kMediaSsrc, {0, 1}, 0, 1, true,
       "FlexFEC with retransmissions: fed=1 recovered_by_retransmission=1 recovered_total=1"},
      {"not accepted", true, false, kMediaSsrc, {0, 1}, 0, -1, false, ""},
      {"sender without the flag", false, true, kMediaSsrc, {0, 1}, 0, 1, false,
       "FlexFEC with retransmissions: fed=1 recovered_by_retransmission=1 recovered_total=1"},
      {"FEC first, RTX later", true, true, kMediaSsrc, {1}, 1, 1, true,
       "FlexFEC with retransmissions: fed=1 recovered_by_retransmission=0 recovered_total=1"},
      {"other protected SSRC", true, true, kMediaSsrc + 1, {0, 1}, 0, -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::AutoThread thread;
    webrtc::SimulatedClock clock(Timestamp::Seconds(10000));
    test_support::LogCapture log(rtc::LS_INFO);
    VideoSenderRig sender(&clock, "",
                          [&](webrtc::RtpRtcpInterface::Configuration& config) { config.rtx_fec = c.senderRtxFec; });
    FlexfecReceiveRig receiver([&](webrtc::RecoveredPacketReceiver* out) {
      return std::make_unique<webrtc::FlexfecReceiver>(&clock, stack_test::kFlexfecSsrc, c.protectedSsrc, out,
                                                       c.accept);
    });
    const std::vector<uint16_t> seqs = sender.sendFrame(2, 400);
    const auto sent = sender.takeSent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i)
      if (std::find(c.lost.begin(), c.lost.end(), int(i)) == c.lost.end())
        receiver.receive(sent[i]);
    clock.AdvanceTime(TimeDelta::Millis(60));
    ASSERT_TRUE(sender.retransmit(seqs[c.retransmitted]));
    for (const auto& datagram : sender.takeSent())
      receiver.receive(datagram);

    // Each recovered packet is handed on once; coming back it does not enter the decoder again.
    if (c.recovered < 0) {
      EXPECT_TRUE(receiver.recovered().empty());
    } else {
      ASSERT_EQ(receiver.recovered().size(), 1u);
      const webrtc::RtpPacketReceived recovered = parseRtp(receiver.recovered()[0]);
      EXPECT_EQ(recovered.SequenceNumber(), seqs[c.recovered]);
      EXPECT_EQ(withoutMutableExtensions(recovered) == withoutMutableExtensions(parseRtp(sent[c.recovered])),
                c.intact);
    }
    EXPECT_EQ(receiver.receiver().GetPacketCounter().num_recovered_packets, receiver.recovered().size());
    if (*c.log) {
      EXPECT_EQ(log.count(c.log), 1u);
    }
    EXPECT_EQ(log.count("FlexFEC with retransmissions"), *c.log ? 1u : 0u);
  }
}

TEST(RtxFecReceiveTest, RetransmissionLineAtMostEveryTenSeconds) {
  rtc::AutoThread thread;
  webrtc::SimulatedClock clock(Timestamp::Seconds(10000));
  test_support::LogCapture log(rtc::LS_INFO);
  VideoSenderRig sender(&clock, "", [](webrtc::RtpRtcpInterface::Configuration& config) { config.rtx_fec = true; });
  FlexfecReceiveRig receiver([&](webrtc::RecoveredPacketReceiver* out) {
    return std::make_unique<webrtc::FlexfecReceiver>(&clock, stack_test::kFlexfecSsrc, kMediaSsrc, out, true);
  });
  // Every frame loses both media packets; the first comes back over RTX and FEC brings the second.
  const struct {
    int afterMs;  // since the first frame
    const char* line;
  } frames[] = {
      {0, "fed=1 recovered_by_retransmission=1 recovered_total=1"},
      {5000, nullptr},
      {10000, nullptr},
      {10001, "fed=4 recovered_by_retransmission=4 recovered_total=4"},
      {15000, nullptr},
      {20002, "fed=6 recovered_by_retransmission=6 recovered_total=6"},
  };
  const Timestamp start = clock.CurrentTime();
  size_t lines = 0;
  for (const auto& f : frames) {
    clock.AdvanceTime(start + TimeDelta::Millis(f.afterMs) - clock.CurrentTime());
    const std::vector<uint16_t> seqs = sender.sendFrame(2, 500);
    const auto sent = sender.takeSent();
    ASSERT_EQ(sent.size(), 3u);
    receiver.receive(sent[2]);
    ASSERT_TRUE(sender.retransmit(seqs[0]));
    for (const auto& datagram : sender.takeSent())
      receiver.receive(datagram);
    if (f.line) {
      ++lines;
      EXPECT_EQ(log.count(std::string("FlexFEC with retransmissions: ") + f.line), 1u) << f.afterMs;
    }
    EXPECT_EQ(log.count("FlexFEC with retransmissions"), lines) << f.afterMs;
  }
  EXPECT_EQ(receiver.recovered().size(), std::size(frames));
}

TEST(RtxFecStockTest, TrialOffSendsAndRecoversAsTheUnmodifiedStack) {
  std::ifstream in(std::string(TOVRELA_WEBRTC_CHANGES_DATA) + "/stock_rtx_fec.txt");
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);)
    recorded.push_back(line);
  ASSERT_FALSE(recorded.empty());
  const std::vector<std::string> now = stack_test::rtxFecScenario();
  for (size_t i = 0; i < std::min(recorded.size(), now.size()); ++i)
    ASSERT_EQ(now[i], recorded[i]) << "first difference at line " << i + 1;
  EXPECT_EQ(now.size(), recorded.size());
}

// A peer connection with its own field trials and one video transceiver; media never flows.
class VideoPeer {
 public:
  explicit VideoPeer(bool rtxFec) {
    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    network_->Start();
    worker_->Start();
    signaling_->Start();
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(),
        rtc::scoped_refptr<webrtc::AudioDeviceModule>(&adm_), webrtc::CreateBuiltinAudioEncoderFactory(),
        webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
        webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr, nullptr,
        std::make_unique<stack_test::FakeFieldTrials>(std::initializer_list<std::pair<const std::string, std::string>>{
            {"WebRTC-FlexFEC-03-Advertised", "Enabled"},
            {"WebRTC-FlexFEC-03", "Enabled"},
            {"WebRTC-Halvo-RtxFec", rtxFec ? "Enabled" : ""}}));
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    auto pc = factory_->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&observer_));
    EXPECT_TRUE(pc.ok());
    if (pc.ok())
      pc_ = pc.MoveValue();
  }
  ~VideoPeer() {
    if (pc_)
      pc_->Close();
    pc_ = nullptr;
    factory_ = nullptr;
  }
  webrtc::PeerConnectionInterface* pc() { return pc_.get(); }

 private:
  class Observer : public webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  };
  webrtc::FakeAudioDeviceModule adm_;
  Observer observer_;
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

std::string create(webrtc::PeerConnectionInterface* pc, bool offer) {
  std::string sdp;
  EXPECT_TRUE(stack_test::createDescription(pc, offer, &sdp)) << sdp;
  return sdp;
}

void set(webrtc::PeerConnectionInterface* pc, bool local, webrtc::SdpType type, const std::string& sdp) {
  std::string message;
  EXPECT_TRUE(stack_test::applyDescription(pc, local, type, sdp, &message)) << message;
}

// Offer from `offerer`, answer from `answerer` (which sends as well); returns {offer, answer}.
// `editOffer` changes the offer on its way to the answerer.
std::pair<std::string, std::string> exchange(VideoPeer& offerer, VideoPeer& answerer,
                                             std::string (*editOffer)(const std::string&) = nullptr) {
  std::string offer = create(offerer.pc(), true);
  set(offerer.pc(), true, webrtc::SdpType::kOffer, offer);
  if (editOffer)
    offer = editOffer(offer);
  set(answerer.pc(), false, webrtc::SdpType::kOffer, offer);
  for (const auto& transceiver : answerer.pc()->GetTransceivers())
    transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendRecv);
  const std::string answer = create(answerer.pc(), false);
  set(answerer.pc(), true, webrtc::SdpType::kAnswer, answer);
  set(offerer.pc(), false, webrtc::SdpType::kAnswer, answer);
  return {offer, answer};
}

bool offersRtxFec(const std::string& sdp) {
  std::smatch m;
  if (!std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) flexfec-03/90000")))
    return false;
  return sdp.find("a=rtcp-fb:" + m[1].str() + " x-halvo-rtxfec\r\n") != std::string::npos;
}

std::string withoutRtxFec(const std::string& sdp) {
  return std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ x-halvo-rtxfec\r\n"), "");
}

// FlexFEC receive streams created, by the value of their accept_retransmissions.
size_t flexfecStreams(const test_support::LogCapture& log, bool accept) {
  return log.count(std::string("accept_retransmissions: ") + (accept ? "true}" : "false}"));
}

TEST(RtxFecNegotiationTest, BothEndsMustOfferTheParameter) {
  const struct {
    bool offerer, answerer;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("offerer ") + (c.offerer ? "on" : "off") + ", answerer " + (c.answerer ? "on" : "off"));
    test_support::LogCapture log(rtc::LS_INFO);
    VideoPeer offerer(c.offerer), answerer(c.answerer);
    offerer.pc()->AddTransceiver(cricket::MEDIA_TYPE_VIDEO);
    const auto [offer, answer] = exchange(offerer, answerer);
    const bool both = c.offerer && c.answerer;
    EXPECT_EQ(offersRtxFec(offer), c.offerer);
    EXPECT_EQ(offersRtxFec(answer), both);
    // Each end saw the other's FlexFEC stream and built a receive stream for it (the stack may
    // build one again while the descriptions settle); all of them accept RTX only with both.
    EXPECT_GE(log.count("FlexfecReceiveStreamImpl: "), 2u);
    EXPECT_EQ(flexfecStreams(log, both), log.count("FlexfecReceiveStreamImpl: "));
    EXPECT_EQ(log.count("x-halvo-rtxfec (feed RTX into FlexFEC) negotiated"), both ? 2u : 0u);
    EXPECT_EQ(log.count("x-halvo-rtxfec (feed RTX into FlexFEC) not negotiated"), 0u);
  }
}

TEST(RtxFecNegotiationTest, RenegotiationLogsChangesOnlyAndRebuildsTheFlexfecStreams) {
  test_support::LogCapture log(rtc::LS_INFO);
  VideoPeer offerer(true), answerer(true);
  offerer.pc()->AddTransceiver(cricket::MEDIA_TYPE_VIDEO);
  exchange(offerer, answerer);
  ASSERT_EQ(log.count("x-halvo-rtxfec (feed RTX into FlexFEC) negotiated"), 2u);
  const size_t built = log.count("FlexfecReceiveStreamImpl: ");
  ASSERT_GE(built, 2u);
  ASSERT_EQ(flexfecStreams(log, true), built);

  // The same again: nothing changes, nothing is logged or rebuilt.
  exchange(offerer, answerer);
  EXPECT_EQ(log.count("x-halvo-rtxfec (feed RTX into FlexFEC) negotiated"), 2u);
  EXPECT_EQ(log.count("FlexfecReceiveStreamImpl: "), built);

  // An offer without the parameter turns it off at both ends; each FlexFEC receive stream is
  // built again without accepting retransmissions.
  const auto [offer, answer] = exchange(offerer, answerer, withoutRtxFec);
  EXPECT_FALSE(offersRtxFec(offer));
  EXPECT_FALSE(offersRtxFec(answer));
  EXPECT_EQ(log.count("x-halvo-rtxfec (feed RTX into FlexFEC) not negotiated"), 2u);
  EXPECT_EQ(flexfecStreams(log, true), built);
  EXPECT_GE(flexfecStreams(log, false), 2u);
}

}  // namespace
