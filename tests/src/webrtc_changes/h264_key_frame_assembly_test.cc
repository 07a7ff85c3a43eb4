// What the stack's video receiver hands on of an H.264 key frame that lost packets on the way, with
// the field trials the library installs: never a part of it. A key frame of several slices whose
// first packets are missing used to go to the decoder as the slices after the hole (the receiver
// walks back from the last packet only as far as the hole), and the library's decoder gave no
// picture for seconds after such a frame.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rtp_headers.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video/encoded_frame.h"
#include "c_api/sdk_process_setup.h"
#include "call/rtp_packet_sink_interface.h"
#include "modules/rtp_rtcp/include/receive_statistics.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/video_coding/nack_requester.h"
#include "rtc_base/thread.h"
#include "runtime/internal_config.h"
#include "system_wrappers/include/clock.h"
#include "system_wrappers/include/field_trial.h"
#include "tests/src/platform/linux/h264hw/h264_test_streams.h"
#include "tests/src/webrtc_changes/null_rtp_transport.h"
#include "tests/support/temp_dir.h"
#include "video/rtp_video_stream_receiver2.h"

namespace {

constexpr uint32_t kRemoteSsrc = 0x1111;
constexpr uint32_t kLocalSsrc = 0x2222;
constexpr uint8_t kPayloadType = 96;

class FrameLog : public webrtc::RtpVideoStreamReceiver2::OnCompleteFrameCallback {
 public:
  struct Frame {
    bool key = false;
    std::vector<uint8_t> bytes;
  };
  void OnCompleteFrame(std::unique_ptr<webrtc::EncodedFrame> frame) override {
    frames.push_back({frame->is_keyframe(), std::vector<uint8_t>(frame->data(), frame->data() + frame->size())});
  }
  std::vector<Frame> frames;
};

// The library's field trials, installed once for this process as the C interface installs them.
void installLibraryTrials() {
  static const std::string* text = [] {
    static test_support::TempDir folder("key-frame-trials");
    halvo::InternalConfig::instance().setPath(folder.file("absent.json"));
    auto* built = new std::string(halvo::capi::buildFieldTrialText(halvo::InternalConfig::instance()));
    webrtc::field_trial::InitFieldTrialsFromString(built->c_str());
    return built;
  }();
  ASSERT_FALSE(text->empty());
}

// The NAL units of an Annex B buffer, without their start codes.
std::vector<std::vector<uint8_t>> units(const std::vector<uint8_t>& annexB) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [data, size] : h264_test::nalUnits(annexB.data(), annexB.size())) out.emplace_back(data, data + size);
  return out;
}

// The RTP packets of one access unit, as the stack's sender packetizes it with `maxPayload`.
std::vector<webrtc::RtpPacketReceived> packetize(const std::vector<uint8_t>& accessUnit, uint16_t firstSeq,
                                                 uint32_t timestamp, int maxPayload) {
  webrtc::RTPVideoHeader header;
  header.codec = webrtc::kVideoCodecH264;
  header.frame_type = webrtc::VideoFrameType::kVideoFrameKey;
  auto& h264 = header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>();
  h264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
  webrtc::RtpPacketizer::PayloadSizeLimits limits;
  limits.max_payload_len = maxPayload;
  std::unique_ptr<webrtc::RtpPacketizer> packetizer =
      webrtc::RtpPacketizer::Create(webrtc::kVideoCodecH264, accessUnit, limits, header);
  std::vector<webrtc::RtpPacketReceived> packets;
  webrtc::RtpPacketToSend packet(nullptr);
  packet.SetPayloadType(kPayloadType);
  packet.SetSsrc(kRemoteSsrc);
  packet.SetTimestamp(timestamp);
  for (uint16_t seq = firstSeq; packetizer->NextPacket(&packet); ++seq) {
    packet.SetSequenceNumber(seq);
    webrtc::RtpPacketReceived received;
    received.Parse(packet.Buffer());
    received.set_arrival_time(webrtc::Timestamp::Millis(1));
    packets.push_back(std::move(received));
  }
  return packets;
}

struct Receiver {
  Receiver() {
    config.rtp.remote_ssrc = kRemoteSsrc;
    config.rtp.local_ssrc = kLocalSsrc;
    config.rtp.nack.rtp_history_ms = 1000;
    receiver = std::make_unique<webrtc::RtpVideoStreamReceiver2>(
        webrtc::TaskQueueBase::Current(), webrtc::Clock::GetRealTimeClock(), &transport, nullptr, nullptr, &config,
        statistics.get(), nullptr, nullptr, &nackProcessor, &frames, nullptr, nullptr, trials, nullptr);
    receiver->AddReceiveCodec(kPayloadType, webrtc::kVideoCodecH264, {}, /*raw_payload=*/false);
    receiver->StartReceive();
  }
  ~Receiver() { receiver->StopReceive(); }

  stack_test::NullRtpTransport transport;
  webrtc::VideoReceiveStreamInterface::Config config{&transport};
  webrtc::FieldTrialBasedConfig trials;
  std::unique_ptr<webrtc::ReceiveStatistics> statistics =
      webrtc::ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock());
  webrtc::NackPeriodicProcessor nackProcessor;
  FrameLog frames;
  std::unique_ptr<webrtc::RtpVideoStreamReceiver2> receiver;
};

TEST(H264KeyFrameAssembly, ALossyKeyFrameReachesTheDecoderWholeOrNotAtAll) {
  installLibraryTrials();
  rtc::AutoThread thread;
  h264_test::OpenH264Options options;
  options.width = 320;
  options.height = 180;
  options.frames = 1;
  options.slices = 4;
  const std::vector<uint8_t> stream = h264_test::makeOpenH264Stream(options);
  ASSERT_FALSE(stream.empty()) << "the stack's OpenH264 made no stream";
  const std::vector<uint8_t> keyFrame = h264_test::splitAccessUnits(stream).front();
  const std::vector<std::vector<uint8_t>> keyUnits = units(keyFrame);
  ASSERT_GE(keyUnits.size(), 6u) << "SPS, PPS and four slices";

  const std::vector<webrtc::RtpPacketReceived> packets = packetize(keyFrame, 1000, 90000, 300);
  ASSERT_GE(packets.size(), 8u);

  struct Case {
    const char* what;
    size_t lost;          // index of the packet that is late
    bool arrivesLate;     // it comes after the others (a retransmission); else never
  };
  const Case cases[] = {
      {"a packet of the first slice comes late", 1, true},
      {"a packet of the second slice comes late", packets.size() / 2 - 1, true},
      {"the stream's first packet (SPS and PPS) is lost", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver receiver;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i != c.lost) receiver.receiver->OnRtpPacket(packets[i]);
    }
    thread.ProcessMessages(0);
    // Without the late packet there is no whole frame, and no part of one may go on.
    EXPECT_TRUE(receiver.frames.frames.empty()) << "a key frame of " << receiver.frames.frames.front().bytes.size()
                                                << " of " << keyFrame.size() << " bytes went on";
    if (!c.arrivesLate) continue;
    receiver.receiver->OnRtpPacket(packets[c.lost]);
    thread.ProcessMessages(0);
    ASSERT_EQ(receiver.frames.frames.size(), 1u);
    EXPECT_TRUE(receiver.frames.frames[0].key);
    const std::vector<std::vector<uint8_t>> got = units(receiver.frames.frames[0].bytes);
    EXPECT_TRUE(got == keyUnits) << got.size() << " NAL units of " << receiver.frames.frames[0].bytes.size()
                                 << " bytes in place of " << keyUnits.size() << " of " << keyFrame.size();
  }
}

}  // namespace
