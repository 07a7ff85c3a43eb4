// A video receive stream under the minimum that audio/video sync asks of it: the sender's maximum
// playout delay bounds it, so frames that ask to be played at once still are.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "call/call.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "stack_test_support.h"
#include "tests/src/webrtc_changes/null_rtp_transport.h"
#include "video/video_receive_stream2.h"

namespace {

constexpr uint32_t kRemoteSsrc = 1111;
constexpr int kPayloadType = 96;
constexpr int kSide = 64;
// Bounds both the encoder's payload setting and the packetizer, so the two agree.
constexpr size_t kMaxPayload = 1100;
constexpr int kFrames = 30;
// The frame before which the sync module asks for its minimum.
constexpr int kSyncFrom = 5;
// Lies between the 50 ms and 500 ms maximums of the cases below, so one case cuts it down and
// another leaves it whole.
constexpr int kSyncMinimumMs = 100;

// Keeps the render times of the decoded frames.
class RenderTimes : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Frames arrive on a thread of the stream while the test waits in waitFor, hence the lock.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(frame.render_time_ms());
    changed_.notify_all();
  }
  // Returns a copy of what has arrived, which after the 10 s timeout can be fewer than `count`;
  // the caller has to check the size.
  std::vector<int64_t> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return times_.size() >= count; });
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> times_;
};

// VP8 frames of a small moving picture, from the stack's own encoder.
class Vp8Frames : public webrtc::EncodedImageCallback {
 public:
  // A constructor can't return the result of InitEncode, so it is kept for initialized(), which
  // the test checks before it asks for a frame.
  Vp8Frames() {
    encoder_ = webrtc::CreateBuiltinVideoEncoderFactory()->CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP8;
    codec.width = kSide;
    codec.height = kSide;
    codec.maxFramerate = 30;
    codec.startBitrate = 300;
    codec.maxBitrate = 1000;
    codec.minBitrate = 30;
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    codec.VP8()->numberOfTemporalLayers = 1;
    // With dropping on, the encoder could skip a picture under rate pressure, and the test fails
    // on an empty frame.
    codec.SetFrameDropEnabled(false);
    const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, kMaxPayload);
    initialized_ = encoder_->InitEncode(&codec, settings) == WEBRTC_VIDEO_CODEC_OK;
    encoder_->RegisterEncodeCompleteCallback(this);
    webrtc::VideoEncoder::RateControlParameters rates;
    // In bits per second, whereas the codec fields above are in kilobits: 300000 here is the same
    // rate as startBitrate 300.
    rates.bitrate.SetBitrate(0, 0, 300000);
    rates.framerate_fps = 30;
    encoder_->SetRates(rates);
  }
  ~Vp8Frames() override { encoder_->Release(); }

  bool initialized() const { return initialized_; }

  // The next frame's bytes, stamped `rtpTimestamp`; empty when the encoder gave none.
  std::vector<uint8_t> next(uint32_t rtpTimestamp, bool key) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(kSide, kSide);
    webrtc::I420Buffer::SetBlack(buffer.get());
    // Repaints the top four rows of an otherwise black picture, so each frame differs from the one
    // before. The luma stays within 16 to 215: frame 0 gets 16, frame 1 gets 23, and frame 29
    // wraps round to 19.
    std::memset(buffer->MutableDataY(), 16 + (count_ * 7) % 200, kSide * 4);
    ++count_;
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtpTimestamp).build();
    std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                  : webrtc::VideoFrameType::kVideoFrameDelta};
    // OnEncodedImage fills this during Encode. Without the clearing, a picture that gave no output
    // would return the previous frame's bytes.
    encoded_.clear();
    encoder_->Encode(frame, &types);
    return encoded_;
  }

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    encoded_.assign(image.data(), image.data() + image.size());
    return Result(Result::OK);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  bool initialized_ = false;
  int count_ = 0;
  std::vector<uint8_t> encoded_;
};

// One VP8 frame as the stack's sender packetizes it.
std::vector<rtc::CopyOnWriteBuffer> packetize(const std::vector<uint8_t>& frame, uint16_t* sequence,
                                              uint32_t rtpTimestamp, bool key) {
  webrtc::RTPVideoHeader header;
  header.codec = webrtc::kVideoCodecVP8;
  header.frame_type = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  // Sets the optional fields of the VP8 descriptor to their absent values, so the packets carry no
  // picture id.
  header.video_type_header.emplace<webrtc::RTPVideoHeaderVP8>().InitRTPVideoHeaderVP8();
  webrtc::RtpPacketizer::PayloadSizeLimits limits;
  limits.max_payload_len = kMaxPayload;
  std::unique_ptr<webrtc::RtpPacketizer> packetizer =
      webrtc::RtpPacketizer::Create(webrtc::kVideoCodecVP8, frame, limits, header);
  std::vector<rtc::CopyOnWriteBuffer> packets;
  // Built without an extension map, so no packet carries a playout delay extension; the limits
  // come from the field trial alone. The one object is reused for each packet of the frame, with
  // the payload rewritten by NextPacket.
  webrtc::RtpPacketToSend packet(nullptr);
  packet.SetPayloadType(kPayloadType);
  packet.SetSsrc(kRemoteSsrc);
  packet.SetTimestamp(rtpTimestamp);
  while (packetizer->NextPacket(&packet)) {
    // The caller's counter runs on from frame to frame, so the receiver sees no gap and takes
    // nothing for lost.
    packet.SetSequenceNumber((*sequence)++);
    packets.push_back(packet.Buffer());
  }
  return packets;
}

struct SyncCase {
  const char* name;
  // The sender's limits as every frame carries them ("" for frames without any).
  const char* frameLimits;
  // The smaller of the sync module's 100 ms and the sender's maximum, as the stream's statistics
  // report it.
  int expectedMinimumMs;
  bool playedAtOnce;
};

// Lets gtest print the case's name in place of its raw bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncPlayoutDelayTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncPlayoutDelayTest, SyncMinimumStaysWithinTheSendersMaximum) {
  const SyncCase& c = GetParam();
  // An empty value looks the same to Lookup's caller as an absent trial. The table is handed to
  // the call by pointer, so it has to outlive it.
  const stack_test::FakeFieldTrials trials{{"WebRTC-ForcePlayoutDelay", c.frameLimits}};
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  worker->Start();
  std::unique_ptr<webrtc::TaskQueueFactory> queues = webrtc::CreateDefaultTaskQueueFactory();
  webrtc::RtcEventLogNull eventLog;
  auto decoders = webrtc::CreateBuiltinVideoDecoderFactory();
  stack_test::NullRtpTransport transport;
  RenderTimes rendered;
  Vp8Frames frames;
  ASSERT_TRUE(frames.initialized());

  std::unique_ptr<webrtc::Call> call;
  webrtc::VideoReceiveStreamInterface* stream = nullptr;
  // The call and its stream are created, fed, queried and destroyed on the worker, since the stack
  // ties them to one thread. BlockingCall makes the captured locals usable by reference.
  worker->BlockingCall([&] {
    webrtc::Call::Config config(&eventLog);
    config.task_queue_factory = queues.get();
    config.trials = &trials;
    call.reset(webrtc::Call::Create(config));
    webrtc::VideoReceiveStreamInterface::Config streamConfig(&transport);
    streamConfig.rtp.remote_ssrc = kRemoteSsrc;
    streamConfig.rtp.local_ssrc = 2222;
    streamConfig.renderer = &rendered;
    streamConfig.decoder_factory = decoders.get();
    streamConfig.decoders.push_back({webrtc::SdpVideoFormat("VP8"), kPayloadType});
    stream = call->CreateVideoReceiveStream(std::move(streamConfig));
    stream->Start();
  });

  uint16_t sequence = 100;
  for (int i = 0; i < kFrames; ++i) {
    // 3000 ticks of the 90 kHz video clock are 33.3 ms, in step with the 33 ms sleep at the end of
    // the loop. Frame 5 is stamped 105000.
    const uint32_t rtpTimestamp = 90000 + i * 3000;
    if (i == kSyncFrom) {
      // What the sync module does once audio plays later than video.
      worker->BlockingCall(
          [&] { static_cast<webrtc::internal::VideoReceiveStream2*>(stream)->SetMinimumPlayoutDelay(kSyncMinimumMs); });
    }
    // Only the first frame is a key frame, so each later one needs those before it to be decoded.
    const std::vector<uint8_t> frame = frames.next(rtpTimestamp, i == 0);
    ASSERT_FALSE(frame.empty()) << "frame " << i;
    for (rtc::CopyOnWriteBuffer& packet : packetize(frame, &sequence, rtpTimestamp, i == 0)) {
      worker->BlockingCall(
          [&] { call->Receiver()->DeliverPacket(webrtc::MediaType::VIDEO, std::move(packet), rtc::TimeMicros()); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  // Waits for the decoder before the statistics are read and the stream is destroyed, as either
  // could otherwise come ahead of the last frames.
  const std::vector<int64_t> times = rendered.waitFor(kFrames);
  webrtc::VideoReceiveStreamInterface::Stats stats;
  worker->BlockingCall([&] { stats = stream->GetStats(); });
  worker->BlockingCall([&] {
    // The stream goes before the call that owns it, and both before the transport, renderer and
    // decoder factory they point to.
    call->DestroyVideoReceiveStream(stream);
    call.reset();
  });

  // Fatal, because the count below is only meaningful when all 30 frames have arrived.
  ASSERT_EQ(times.size(), static_cast<size_t>(kFrames)) << "frames decoded";
  EXPECT_EQ(stats.min_playout_delay_ms, c.expectedMinimumMs);
  // The frames after the sync's request: played at once (render time 0) or scheduled.
  int atOnce = 0;
  // Frames 5 and 6 are left out as a margin for the request to take effect. That leaves frames 7
  // to 29, so 23 must have render time 0 in the played-at-once case and none in the others.
  for (size_t i = kSyncFrom + 2; i < times.size(); ++i) atOnce += times[i] == 0;
  EXPECT_EQ(atOnce, c.playedAtOnce ? kFrames - kSyncFrom - 2 : 0);
}

// With the sync module asking for 100 ms, a maximum of 0 gives 0, 50 gives 50, and 500 or no limit
// leaves 100. Only the first case expects frames without a scheduled render time.
INSTANTIATE_TEST_SUITE_P(
    Limits, SyncPlayoutDelayTest,
    ::testing::Values(SyncCase{"PlayedAtOnce", "min_ms:0,max_ms:0", 0, true},
                      SyncCase{"MaximumBelowTheSyncs", "min_ms:0,max_ms:50", 50, false},
                      SyncCase{"MaximumAboveTheSyncs", "min_ms:0,max_ms:500", kSyncMinimumMs, false},
                      SyncCase{"NoLimits", "", kSyncMinimumMs, false}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

}  // namespace
