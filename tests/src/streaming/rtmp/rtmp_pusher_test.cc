/*
 * Drives an RtmpPusher and checks what its owner hears and what a server records. Most tests start
 * a local nginx, hook a RecordingListener to the pusher, initialize it, attach a TestSource and
 * call startPush; after the STREAMING report they deliver numbered pictures, some with AAC frames,
 * at real-time pace. After stopPush the recording is read with ffprobe, an FLV tag reader or a
 * decoder. The rate tests slow or cut the link through a relay, or step an injected clock without
 * a network. The last tests cover refused calls and the mapping of error texts.
 */
#include "streaming/rtmp/rtmp_pusher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encoder/mf_aac_encoder.h"
#include "encoder/webrtc_encoder_adapter.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "rtmp_test_media.h"
#include "streaming/rtmp/rtmp_audio_encoder_config.h"
#include "streaming/video/frame_crypto.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/throttling_relay.h"

namespace halvo::internal {
namespace {

using namespace std::chrono_literals;

// Everything a pusher reported, for the test to wait on.
class RecordingListener : public IPusherListener {
 public:
  // The arguments of one onStateUpdate call. They are kept in order of arrival, so a test can
  // check the sequence by index.
  struct State {
    StreamingState state;
    std::string message;
    StreamingExtras extras;
  };
  // Reports arrive while the test thread sits in waitForState, so the list is changed under the
  // mutex and the waiter is woken for each report.
  void onStateUpdate(StreamingState state, const std::string& message, const StreamingExtras& extras) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back({state, message, extras});
    changed_.notify_all();
  }
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  // Counts the reports since the listener was made, not the present state: a state that has come
  // and gone still satisfies the wait. With count = 2 and STREAMING it waits for the second
  // connection, because the first report is already in the list.
  bool waitForState(StreamingState state, std::chrono::milliseconds timeout = 60s, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int seen = 0;
      // The comparison adds 1 for a match and 0 otherwise.
      for (const State& s : states_) seen += s.state == state;
      return seen >= count;
    });
  }
  // Returns as soon as there are at least `count` errors, so a test that wants exactly one checks
  // the size of errors() afterwards.
  bool waitForErrors(size_t count, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
  }
  // A copy, so that a test can walk through it while the pusher goes on reporting.
  std::vector<State> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<StreamingError> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<StreamingError> errors_;
};

// A video source the test drives: frames go to whatever callback the pusher installed.
class TestSource : public IVideoSource {
 public:
  // The source claims to be initialized and running from the start, and its own start and stop do
  // nothing. Pictures come solely from the test's calls to deliver().
  int initialize(const VideoSourceConfig&) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int start() override { return 0; }
  int stop() override { return 0; }
  int pause() override { return 0; }
  int resume() override { return 0; }
  bool isRunning() const override { return true; }
  VideoSourceType sourceType() const override { return VideoSourceType::SCREEN; }
  VideoSourceState state() const override { return VideoSourceState::RUNNING; }
  VideoSourceConfig config() const override { return {}; }
  int updateConfig(const VideoSourceConfig&) override { return 0; }
  int width() const override { return 0; }
  int height() const override { return 0; }
  int frameRate() const override { return 0; }
  void setErrorCallback(ErrorCallback) override {}
  void setStateCallback(StateCallback) override {}
  // Takes the same mutex as deliver(), so it waits for a delivery in progress; once it returns,
  // the previous callback is no longer called. An empty callback detaches the receiver.
  void setFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  // Runs the callback on the calling thread with the mutex held. Without a callback the frame is
  // dropped, so a test may deliver at any time. The callback must not call setFrameCallback, as
  // the mutex is not recursive.
  void deliver(const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_) callback_(frame);
  }

 private:
  std::mutex mutex_;
  FrameCallback callback_;
};

// AAC frames of a 440 Hz tone from the encoder that the streaming manager makes for a stream of
// `stream`, as it would push them.
std::vector<EncodedAudioFrame> aacFrames(int seconds, const StreamingConfig& stream = StreamingConfig()) {
  // The tone is made at the rate and channel count of this derived configuration, not at those of
  // `stream`, so the encoder gets its input in the format it was initialized with.
  const AudioEncoderConfig config = rtmpAudioEncoderConfig(stream);
  MFAACEncoder encoder;
  std::vector<EncodedAudioFrame> frames;
  encoder.setEncodedFrameCallback([&](const EncodedAudioFrame& frame) { frames.push_back(frame); });
  EXPECT_EQ(0, encoder.initialize(config));
  test_support::ToneSpec tone;
  tone.rate = config.sampleRate;
  tone.channels = config.channels;
  tone.seconds = seconds;
  const test_support::PcmAudio pcm = test_support::makeTone(tone);
  // Ten milliseconds of samples per channel: 480 at 48000 Hz. A remainder shorter than that at the
  // end of the tone is not encoded.
  const int chunk = config.sampleRate / 100;
  for (size_t frame = 0; frame + chunk <= pcm.frames(); frame += chunk) {
    // The samples are interleaved, so the frame index is multiplied by the channel count to find
    // the chunk. The timestamp is in nanoseconds: frame 480 at 48000 Hz gives 10000000, that is 10
    // ms.
    encoder.encode(pcm.samples.data() + frame * pcm.channels, chunk, pcm.channels, pcm.rate,
                   static_cast<int64_t>(frame) * 1000000000 / pcm.rate);
  }
  // Must come before the return, since audio the encoder still holds reaches the list through the
  // callback.
  encoder.flush();
  return frames;
}

// Returns what ffprobe says about the streams and packets of a recording, as JSON.
nlohmann::json probe(const std::string& path) {
  const test_support::ToolResult result = test_support::runTool(
      {"ffprobe", "-v", "quiet", "-show_streams", "-show_packets", "-of", "json", path}, {}, 60s);
  // With exceptions turned off, bad output gives a discarded value instead of a throw. The check
  // below then fails with the start of that output in its message.
  nlohmann::json info = nlohmann::json::parse(result.output, nullptr, false);
  EXPECT_TRUE(info.is_object()) << result.output.substr(0, 2000);
  return info;
}

// Small pictures that are quick to encode. At 25 fps one picture lasts 40 ms, which is the pace
// most tests deliver at.
StreamingConfig smallConfig() {
  StreamingConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 25;
  config.videoBitrate = 500000;
  return config;
}

// The whole path once: external pictures and ready-made AAC go in, then the reports, the
// statistics and the recorded file are checked.
TEST(RtmpPusherTest, ExternalVideoAndPushedAacArePublishedAndStopped) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  // Encoded before the push starts, so that the loop below has nothing to do but send. Three
  // seconds of tone match its 75 pictures of 40 ms.
  const std::vector<EncodedAudioFrame> audio = aacFrames(3);
  ASSERT_FALSE(audio.empty());

  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(smallConfig()));
  pusher->setExternalVideoSource(&source, false);
  // The query is not part of the stream's name: the recording is looked up below as plain "pub".
  ASSERT_TRUE(pusher->startPush(nginx.url("pub") + "?token=secret", ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING)) << nginx.logTail();
  EXPECT_TRUE(pusher->isPushing());
  // Real-time production: a frame every 40 ms and the matching audio.
  size_t sentAudio = 0;
  for (int i = 0; i < 75; ++i) {
    source.deliver(testFrame(i % 2 ? 640 : 320, i % 2 ? 480 : 240, i));  // scaled to the stream size
    // Sends the audio that is due by the end of this picture. Timestamps are in nanoseconds: at i
    // = 0 everything up to 40000000 goes out, at i = 1 up to 80000000, so audio keeps step with
    // video.
    while (sentAudio < audio.size() && audio[sentAudio].pts <= int64_t{i + 1} * 40000000)
      pusher->pushEncodedAudioFrame(audio[sentAudio++]);
    std::this_thread::sleep_for(40ms);
  }
  // Read while the push is running, so the values describe a live connection.
  const StreamingStats stats = pusher->getStats();
  EXPECT_EQ("H.264", stats.videoCodec);
  EXPECT_EQ("AAC", stats.audioCodec);
  EXPECT_EQ(320, stats.width);
  EXPECT_EQ("127.0.0.1", stats.serverHost);
  EXPECT_EQ(nginx.port(), stats.serverPort);
  pusher->stopPush();
  EXPECT_FALSE(pusher->isPushing());
  // The file is probed after the server has seen the client leave, since it may still be written
  // to before that.
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));

  const auto states = listener.states();
  // Checked before indexing. The first report is IDLE and comes from initialize(); CONNECTING and
  // STREAMING follow from startPush(), and the last one must be the stop.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(StreamingState::IDLE, states[0].state);
  EXPECT_EQ(StreamingState::CONNECTING, states[1].state);
  EXPECT_EQ(StreamingState::STREAMING, states[2].state);
  EXPECT_EQ("Publishing", states[2].message);
  // The extras hold std::any values, so the cast throws if the protocol was stored as anything but
  // a std::string.
  EXPECT_EQ("rtmp", std::any_cast<std::string>(states[2].extras.at("protocol")));
  EXPECT_EQ(StreamingState::STOPPED, states.back().state);
  EXPECT_TRUE(listener.errors().empty());

  const nlohmann::json info = probe(nginx.recordingPath("pub"));
  ASSERT_TRUE(info.is_object());
  std::map<std::string, nlohmann::json> streams;
  // Keyed by type, so a second video or audio stream would overwrite the first. The size check
  // therefore asks for one of each kind, not for two streams in total.
  for (const auto& s : info["streams"]) streams[s["codec_type"]] = s;
  ASSERT_EQ(2u, streams.size());
  EXPECT_EQ("h264", streams["video"]["codec_name"]);
  EXPECT_EQ(320, streams["video"]["width"]);
  EXPECT_EQ(240, streams["video"]["height"]);
  EXPECT_EQ("aac", streams["audio"]["codec_name"]);
  // ffprobe prints the sample rate as a string, while the width and height are numbers.
  EXPECT_EQ(48000, std::stoi(streams["audio"]["sample_rate"].get<std::string>()));
  // Starting at -1 lets a first packet at time 0 pass. After that the decoding time must rise
  // strictly within each stream; a packet without one reads as -1 and fails.
  std::map<std::string, int64_t> last{{"video", -1}, {"audio", -1}};
  std::map<std::string, int> count;
  for (const auto& p : info["packets"]) {
    const std::string type = p["codec_type"];
    const int64_t dts = p.value("dts", int64_t{-1});
    EXPECT_GT(dts, last[type]) << type;
    last[type] = dts;
    ++count[type];
  }
  // Loose lower bounds: 75 pictures were delivered, and 3 s at 48000 Hz in AAC frames of 1024
  // samples make about 140 audio packets.
  EXPECT_GT(count["video"], 20);
  EXPECT_GT(count["audio"], 50);
  pusher->listener = nullptr;
  pusher->release();
}

// The stream declares its audio as the encoder makes it (48000 Hz, two AAC channels), whatever
// audio rate and channel count the configuration names: a player plays the tone at its pitch.
TEST(RtmpPusherTest, TheAudioIsDeclaredAsItsEncoderMakesIt) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  struct Case {
    const char* stream;
    int sampleRate;
    bool stereo;
  };
  // The cases differ in the configured audio alone. Each publishes under its own name, so each has
  // its own recording on the shared server.
  for (const Case& c : {Case{"default", 44100, true}, Case{"mono", 44100, false}, Case{"rate48k", 48000, true}}) {
    SCOPED_TRACE(c.stream);
    StreamingConfig config = smallConfig();
    config.audioSampleRate = c.sampleRate;
    config.stereo = c.stereo;
    // Encoded from the same configuration that the pusher gets, so both sides start from the same
    // audio settings.
    const std::vector<EncodedAudioFrame> audio = aacFrames(3, config);
    RecordingListener listener;
    TestSource source;
    auto pusher = std::make_unique<RtmpPusher>();
    pusher->listener = &listener;
    ASSERT_TRUE(pusher->initialize(config));
    pusher->setExternalVideoSource(&source, false);
    ASSERT_TRUE(pusher->startPush(nginx.url(c.stream), ""));
    ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING)) << nginx.logTail();
    size_t sent = 0;
    for (int i = 0; i < 75; ++i) {
      source.deliver(testFrame(320, 240, i));
      while (sent < audio.size() && audio[sent].pts <= int64_t{i + 1} * 40000000)
        pusher->pushEncodedAudioFrame(audio[sent++]);
      std::this_thread::sleep_for(40ms);
    }
    pusher->stopPush();
    ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));
    pusher->listener = nullptr;
    pusher->release();

    test_support::DecodeOptions options;
    // The pictures are needed to publish, but this test judges the sound alone.
    options.video = false;
    const test_support::DecodedMedia media = test_support::decodeMedia(nginx.recordingPath(c.stream), options);
    ASSERT_TRUE(media.ok()) << media.describe();
    EXPECT_EQ(media.audio.rate, 48000);
    EXPECT_EQ(media.audio.channels, 2);
    // Half a second is cut from both ends, to measure the steady tone without the encoder's start
    // and the end of the stream.
    const test_support::ToneMeasurement tone =
        test_support::measureTone(media.audio.slice(media.audio.start_seconds + 0.5, media.audio.endSeconds() - 0.5));
    // The tolerance is one percent. Audio made at 48000 Hz but declared as 44100 Hz would play at
    // 440 * 44100 / 48000, about 404 Hz, and fail clearly.
    EXPECT_NEAR(tone.frequency, 440, 4.4) << tone.describe();
  }
}

// A source that delivers four times the stream's frame rate (a screen source repeats its last
// picture while the screen is still, and delivers bursts while it changes fast): the stream still
// carries the configured rate.
TEST(RtmpPusherTest, VideoPacketsComeAtTheConfiguredFrameRate) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(smallConfig()));
  pusher->setExternalVideoSource(&source, false);
  ASSERT_TRUE(pusher->startPush(nginx.url("rate"), ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING)) << nginx.logTail();
  // 100 pictures a second for 4 s, each shown four times.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    source.deliver(testFrame(320, 240, i / 4));
    // Sleeps until a time counted from the start, so the time spent in deliver() does not add up.
    // Picture i is followed by a wake-up at (i + 1) * 10 ms, and a late round is caught up by the
    // next ones.
    std::this_thread::sleep_until(start + i * 10ms + 10ms);
  }
  pusher->stopPush();
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));
  pusher->listener = nullptr;
  pusher->release();

  const nlohmann::json info = probe(nginx.recordingPath("rate"));
  std::vector<double> times;
  for (const auto& p : info["packets"]) {
    if (p["codec_type"] == "video") times.push_back(std::stod(p["pts_time"].get<std::string>()));
  }
  // Enough packets for front() and back() below to exist.
  ASSERT_GE(times.size(), 10u) << info.dump().substr(0, 2000);
  // After the first second, whose start waits for the encoder to open.
  const double from = times.front() + 1.0;
  const double to = times.back();
  const auto later = std::count_if(times.begin(), times.end(), [&](double t) { return t >= from; });
  // n packets have n - 1 gaps between them: 76 packets over 3 s give 75 / 3 = 25 a second.
  const double rate = (later - 1) / (to - from);
  // The accepted range is 20 to 27.5 packets a second. Passing on every delivered picture would
  // give about 100.
  EXPECT_LE(rate, 25 * 1.1) << later << " video packets in " << (to - from) << " s";
  EXPECT_GE(rate, 25 * 0.8) << later << " video packets in " << (to - from) << " s";
}

// The configured key reaches every connection's client: the recording holds scrambled payloads that
// decode once the player-side routines undo them.
TEST(RtmpPusherTest, XorKeyOfTheConfigurationScramblesThePublishedStream) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const std::vector<EncodedAudioFrame> audio = aacFrames(2);
  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  StreamingConfig config = smallConfig();
  config.xorKey = "a1B2c3D4";
  ASSERT_TRUE(pusher->initialize(config));
  pusher->setExternalVideoSource(&source, false);
  ASSERT_TRUE(pusher->startPush(nginx.url("scrambled"), ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING));
  size_t sentAudio = 0;
  for (int i = 0; i < 40; ++i) {
    source.deliver(testFrame(320, 240, i));
    while (sentAudio < audio.size() && audio[sentAudio].pts <= int64_t{i + 1} * 40000000)
      pusher->pushEncodedAudioFrame(audio[sentAudio++]);
    std::this_thread::sleep_for(40ms);
  }
  pusher->stopPush();
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));
  pusher->listener = nullptr;
  EXPECT_TRUE(listener.errors().empty());

  uint8_t key[32];
  const int keyLength = parseXorKeyHex(config.xorKey, key, sizeof key);
  std::vector<uint8_t> avcC;
  std::vector<std::vector<uint8_t>> scrambled, video;
  size_t audioTags = 0, audioChanged = 0;
  // In FLV, tag type 9 is video and type 8 is audio. Scrambling covers the payload behind the
  // tag's own header bytes, so each body is cut there first.
  for (const auto& tag : rtmp_test::readFlvTags(nginx.recordingPath("scrambled"))) {
    // An H.264 tag body starts with five bytes: frame type and codec, packet type, and a
    // three-byte composition time. A body with nothing after them is passed over.
    if (tag.type == 9 && tag.body.size() > 5) {
      std::vector<uint8_t> payload(tag.body.begin() + 5, tag.body.end());
      // Packet type 0 carries the avcC record. It is kept as recorded, because the decoder below
      // needs it and it is not put through the descrambling.
      if (tag.body[1] == 0) {
        avcC = payload;
        continue;
      }
      // Stored before the next call, which changes the payload in place.
      scrambled.push_back(payload);
      decryptRtmpVideoPayload(true, payload.data(), static_cast<int32_t>(payload.size()), key, keyLength);
      video.push_back(payload);
    }
    // An AAC tag has two header bytes, and a 1 in the second marks raw audio. The
    // AudioSpecificConfig tag has a 0 there and is left out of the counts.
    if (tag.type == 8 && tag.body.size() > 2 && tag.body[1] == 1) {
      std::vector<uint8_t> payload(tag.body.begin() + 2, tag.body.end());
      const std::vector<uint8_t> original = payload;
      xorPayload(payload.data(), static_cast<int32_t>(payload.size()), key, keyLength);
      ++audioTags;
      audioChanged += payload != original;
    }
  }
  ASSERT_FALSE(avcC.empty());
  ASSERT_GT(video.size(), 10u);
  EXPECT_GT(audioTags, 20u);
  EXPECT_EQ(audioTags, audioChanged);
  int width = 0, height = 0;
  // Every descrambled picture has to decode, not just some: the number decoded is compared with
  // the number of payloads.
  EXPECT_EQ(static_cast<int>(video.size()), rtmp_test::decodeAll(false, false, avcC, video, &width, &height));
  EXPECT_EQ(320, width);
  // Shows that descrambling changed the video. Without this check, a stream published in the clear
  // would pass if the routine did nothing.
  EXPECT_NE(scrambled, video);
}

// Noise, which the encoder cannot compress: big pictures at any bitrate.
std::shared_ptr<IVideoFrame> noiseFrame(int width, int height, uint32_t seed) {
  // I420 has one full-size luma plane and two chroma planes of half the width and height: 640x480
  // gives 320x240 for each. Width and height have to be even for these sizes to fit.
  std::vector<uint8_t> y(size_t(width) * height), u(size_t(width / 2) * (height / 2)), v(u.size());
  // A linear congruential generator whose state runs on through the three planes, so they differ
  // from each other. The top byte is used because the low bits of such a generator repeat after
  // short periods. The unsigned arithmetic wraps by definition, and equal seeds give equal
  // pictures.
  for (auto* plane : {&y, &u, &v})
    for (uint8_t& byte : *plane) byte = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return VideoFrameImpl::createI420(width, height, y.data(), width, u.data(), width / 2, v.data(), width / 2, 0, 0);
}

// Through a slow link the client's queue goes stale: the publisher lowers bitrate and frame rate.
TEST(RtmpPusherTest, ASlowLinkLowersTheEncoderRate) {
  test_support::NginxRtmpServer nginx;
  test_support::NginxRtmpServer::Options options;
  // This test looks at the pusher's rates, so no recording is needed.
  options.record = false;
  TOVRELA_START_OR_SKIP(nginx.start(options));
  test_support::ThrottlingRelay relay;
  TOVRELA_START_OR_SKIP(relay.start(nginx.port()));
  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  StreamingConfig config = smallConfig();
  config.width = 640;
  config.height = 480;
  config.videoBitrate = 6000000;
  ASSERT_TRUE(pusher->initialize(config));
  pusher->setExternalVideoSource(&source, false);
  // The pusher connects to the relay's port, and the relay passes the stream on to nginx.
  ASSERT_TRUE(pusher->startPush("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/slow", ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING));
  // Slowed down after the STREAMING report, so that connecting and publishing run at full speed.
  relay.setRate(30000);
  bool lowered = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // A fresh seed for every picture keeps consecutive pictures unlike, so the encoder gains nothing
  // from predicting one from the last.
  for (uint32_t i = 1; !lowered && std::chrono::steady_clock::now() < deadline; ++i) {
    source.deliver(noiseFrame(640, 480, i));
    std::this_thread::sleep_for(40ms);  // the source's frame clock
    const RtmpPusher::RateState rates = pusher->rateState();
    // Both have to be down in the same reading: the bitrate below its nominal value and the frame
    // rate below the configured 25.
    lowered = rates.currentKbps < rates.nominalKbps && rates.currentFps < 25;
  }
  relay.setRate(0);
  EXPECT_TRUE(lowered);
  // A reduction also leaves a soft ceiling that limits the later recovery. The table test further
  // down follows its values step by step.
  EXPECT_GT(pusher->rateState().softCeilingKbps, 0);
  pusher->stopPush();
  pusher->listener = nullptr;
}

// The rates the codec under the publisher's encoder was last given, for the test to wait on.
class CodecRates {
 public:
  // Overwrites the previous pair, so waitFor() sees the latest rates and no history.
  void set(uint32_t bps, double fps) {
    std::lock_guard<std::mutex> lock(mutex_);
    bps_ = bps;
    fps_ = fps;
    changed_.notify_all();
  }
  // Waits until the latest rates match. A pair replaced before the waiter looked is missed, so
  // this suits rates that are expected to stay.
  bool waitFor(int kbps, int fps, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      // The bitrate must match exactly, 500 kbps meaning 500000 bits a second. The frame rate is a
      // double and is rounded first, so 24.9 counts as 25.
      return bps_ == static_cast<uint32_t>(kbps) * 1000 && std::lround(fps_) == fps;
    });
  }
  // The latest rates as text for failure messages, for example "500 kbps @25.0 fps".
  std::string describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    char text[64];
    std::snprintf(text, sizeof text, "%u kbps @%.1f fps", bps_ / 1000, fps_);
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Zero until the codec is first given rates, so a wait for real rates cannot succeed before
  // that.
  uint32_t bps_ = 0;
  double fps_ = 0;
};

// The library's H.264 codec, reporting every rate change it is given.
class RateReportingEncoder : public webrtc::VideoEncoder {
 public:
  RateReportingEncoder(std::unique_ptr<webrtc::VideoEncoder> codec, std::shared_ptr<CodecRates> rates)
      : codec_(std::move(codec)), rates_(std::move(rates)) {}
  void SetFecControllerOverride(webrtc::FecControllerOverride* fec) override { codec_->SetFecControllerOverride(fec); }
  // Like the other calls here except SetRates, this goes straight to the wrapped codec, which
  // therefore behaves as it would without the wrapper.
  int InitEncode(const webrtc::VideoCodec* settings, const Settings& encoder) override {
    return codec_->InitEncode(settings, encoder);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return codec_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return codec_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return codec_->Encode(frame, types);
  }
  // The codec gets the rates before they are published, so a test woken by the change knows that
  // the codec already has them.
  void SetRates(const RateControlParameters& parameters) override {
    codec_->SetRates(parameters);
    rates_->set(parameters.bitrate.get_sum_bps(), parameters.framerate_fps);
  }
  void OnPacketLossRateUpdate(float rate) override { codec_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt) override { codec_->OnRttUpdate(rtt); }
  void OnLossNotification(const LossNotification& loss) override { codec_->OnLossNotification(loss); }
  EncoderInfo GetEncoderInfo() const override { return codec_->GetEncoderInfo(); }

 private:
  std::unique_ptr<webrtc::VideoEncoder> codec_;
  std::shared_ptr<CodecRates> rates_;
};

// Wraps the encoders that the library's factory makes. The wrappers share one CodecRates, so an
// encoder created later reports to the same place as the first.
class RateReportingFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit RateReportingFactory(std::shared_ptr<CodecRates> rates)
      : factory_(createWebRTCVideoEncoderFactory({"H264"})), rates_(std::move(rates)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return factory_->GetSupportedFormats(); }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    std::unique_ptr<webrtc::VideoEncoder> codec = factory_->CreateVideoEncoder(format);
    // A format the inner factory cannot serve stays a null result. A wrapper around null would
    // crash at its first call.
    if (!codec) return nullptr;
    return std::make_unique<RateReportingEncoder>(std::move(codec), rates_);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::shared_ptr<CodecRates> rates_;
};

// Video packets a second in the recording, from its second second on (the first waits for the
// encoder to open and for the new rates to arrive).
double recordedFrameRate(const std::string& path) {
  const nlohmann::json info = probe(path);
  std::vector<double> times;
  for (const auto& p : info["packets"]) {
    if (p["codec_type"] == "video") times.push_back(std::stod(p["pts_time"].get<std::string>()));
  }
  // Too few packets to measure. The result 0 fails the caller's lower bound, so such a recording
  // shows up as a failure.
  if (times.size() < 10) return 0;
  const double from = times.front() + 1.0;
  const auto later = std::count_if(times.begin(), times.end(), [&](double t) { return t >= from; });
  // Counts the gaps between packets, one fewer than the packets themselves.
  return (later - 1) / (times.back() - from);
}

// A stream that congestion throttled and that then reconnected starts again from its nominal rates:
// the encoder is given them (bitrate, frame rate and with it the rate of pictures it takes in), so
// the new connection does not keep what the old one was throttled to.
TEST(RtmpPusherTest, AReconnectedStreamRunsAtTheNominalRatesAgain) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  test_support::ThrottlingRelay relay;
  TOVRELA_START_OR_SKIP(relay.start(nginx.port()));
  auto rates = std::make_shared<CodecRates>();
  // The publisher's clock runs ahead of the steady clock by what the test adds, so that
  // congestion reports 2 s apart come without waiting for them.
  std::atomic<int64_t> aheadNs{0};
  RtmpPusher::Dependencies deps;
  // Captures the shared pointer by value, so the rates stay alive for as long as the pusher keeps
  // this function or an encoder made by it.
  deps.makeEncoder = [rates]() -> std::shared_ptr<IVideoEncoder> {
    return std::make_shared<WebRTCEncoderAdapter>(std::make_unique<RateReportingFactory>(rates));
  };
  // Real time plus the offset, not a fixed value: pictures go on being paced normally while the
  // test jumps ahead.
  deps.steadyNs = [&aheadNs] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           aheadNs.load();
  };
  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>(deps);
  pusher->listener = &listener;
  StreamingConfig config = smallConfig();  // 500 kbps at 25 fps
  config.retryLimit = 3;
  // A short pause between attempts keeps the reconnect quick.
  config.retryIntervalMs = 100;
  ASSERT_TRUE(pusher->initialize(config));
  pusher->setExternalVideoSource(&source, false);
  ASSERT_TRUE(pusher->startPush("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/again", ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING)) << nginx.logTail();

  // 100 pictures a second, four times the stream's rate, as a screen source may deliver them.
  std::atomic<int> delivered{0};
  // Cleared to end the feeder's loop, either by the test or by the guard below.
  std::atomic<bool> feeding{true};
  // Pictures come from a thread of their own, so they keep flowing while the test waits for
  // reports and codec rates, during the reconnect as well.
  std::thread feeder([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; feeding.load(); ++i) {
      source.deliver(testFrame(320, 240, i / 4));
      delivered.store(i + 1);
      std::this_thread::sleep_until(start + i * 10ms + 10ms);
    }
  });
  // Ends the feeder when an ASSERT leaves the test early, since destroying a std::thread that is
  // still joinable terminates the program. Being declared last, it runs before the thread, the
  // source and the pusher are destroyed. After the normal path, which joins by itself, joinable()
  // is false.
  struct Stop {
    std::atomic<bool>& feeding;
    std::thread& feeder;
    ~Stop() {
      feeding.store(false);
      if (feeder.joinable()) feeder.join();
    }
  } stopFeeding{feeding, feeder};

  // The starting point must be reached before the rates are lowered, or the waits below could not
  // tell a change from a late start.
  ASSERT_TRUE(rates->waitFor(500, 25, 30s)) << "awaited 500 kbps @25 fps, codec at " << rates->describe();
  // Three backlog reports: 500 -> 300 -> 200 kbps (the floor), 25 -> 21 -> 17 -> 13 fps.
  for (int i = 0; i < 3; ++i) {
    // Just over 2 s, because a further report within 2 s of a reduction does not reduce again.
    aheadNs += 2100 * 1000000LL;
    pusher->onCongestion(800, false);
  }
  // 500 * 0.6 = 300, then 300 * 0.6 = 180, which is raised to the floor of 200; the third report
  // leaves it there. The frame rate loses 4 each time.
  ASSERT_EQ(200, pusher->rateState().currentKbps);
  ASSERT_EQ(13, pusher->rateState().currentFps);
  // The codec has to have been throttled for real. Otherwise the wait for 500 kbps after the
  // reconnect could be met by the rates from before.
  ASSERT_TRUE(rates->waitFor(200, 13, 30s)) << "awaited 200 kbps @13 fps, codec at " << rates->describe();

  // The relay drops the link while nginx keeps running, so a retry can succeed.
  relay.cutConnections();
  ASSERT_TRUE(listener.waitForState(StreamingState::RECONNECTING)) << "the cut connection was not noticed";
  // The second STREAMING report, as the first connection's is still in the listener's list.
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING, 60s, 2)) << nginx.logTail();
  const RtmpPusher::RateState state = pusher->rateState();
  EXPECT_EQ(500, state.currentKbps);
  EXPECT_EQ(25, state.currentFps);
  // The pusher's own figures are checked above; this checks that the encoder was told as well.
  EXPECT_TRUE(rates->waitFor(500, 25, 30s))
      << "awaited 500 kbps @25 fps after the reconnect, codec at " << rates->describe();
  // Four seconds of the new connection's stream.
  const int sent = delivered.load();
  while (delivered.load() < sent + 400) std::this_thread::sleep_for(10ms);  // the source's frame clock
  // The feeder is ended before the push, so no picture is delivered while the pusher stops.
  feeding.store(false);
  feeder.join();
  pusher->stopPush();
  // Two departures: the cut connection and the one ended by stopPush.
  ASSERT_TRUE(nginx.waitForDisconnects(2, 30s));
  pusher->listener = nullptr;
  pusher->release();

  // The recording holds the new connection's publish, which replaced the first.
  const double rate = recordedFrameRate(nginx.recordingPath("again"));
  // A stream still held at 13 fps would fall below the lower bound of 20.
  EXPECT_LE(rate, 25 * 1.1) << "video packets a second after the reconnect";
  EXPECT_GE(rate, 25 * 0.8) << "video packets a second after the reconnect";
}

// Failures as the owner sees them: retryable ones go through the retry budget, fatal ones end at
// once with their user-facing text.
TEST(RtmpPusherTest, ConnectionFailuresRetryOrFailByTheirCause) {
  test_support::HttpTestServer http;
  TOVRELA_START_OR_SKIP(http.start());
  // Answers every publish request that nginx passes on with 403, which makes nginx turn the
  // publisher away.
  http.handle("/publish", [](const test_support::HttpRequest&) {
    test_support::HttpResponse response;
    response.status = 403;
    return response;
  });
  test_support::NginxRtmpServer nginx;
  test_support::NginxRtmpServer::Options options;
  options.onPublishUrl = http.url("/publish");
  TOVRELA_START_OR_SKIP(nginx.start(options));
  // Held without a listener for the whole test: refused, and taken by no other program meanwhile.
  const test_support::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x";

  // `failed` is the text of the FAILED state and `error` the text of the onError call. They differ
  // when the retries run out: the state then also names the last cause.
  struct Case {
    std::string url;
    int retries;
    std::string failed;
    std::string error;
  } cases[] = {
      {refused, 6, "Max retries reached: Connection refused, check server", "Max retries reached"},
      {"rtmp://tovrela-nowhere.invalid/live/x", 0, "Cannot resolve address, check URL or network",
       "Cannot resolve address, check URL or network"},
      {nginx.url("denied"), 0, "Access forbidden (403)", "Access forbidden (403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingListener listener;
    StreamingConfig config = smallConfig();
    auto pusher = std::make_unique<RtmpPusher>();
    pusher->listener = &listener;
    ASSERT_TRUE(pusher->initialize(config));
    ASSERT_TRUE(pusher->startPush(c.url, ""));
    // Longer than the default wait, because the refused case goes through six retries at the
    // default interval.
    ASSERT_TRUE(listener.waitForState(StreamingState::FAILED, 120s));
    std::vector<std::string> reconnects;
    std::string failed;
    for (const auto& s : listener.states()) {
      if (s.state == StreamingState::RECONNECTING) reconnects.push_back(s.message);
      if (s.state == StreamingState::FAILED) failed = s.message;
    }
    // Checked with ASSERT, since the loop below indexes the list by the expected count. Zero
    // expected retries means that the failure was final at the first attempt.
    ASSERT_EQ(static_cast<size_t>(c.retries), reconnects.size());
    for (int i = 0; i < c.retries; ++i)
      EXPECT_EQ("Retry " + std::to_string(i + 1) + "/6: Connection refused, check server", reconnects[i]);
    EXPECT_EQ(c.failed, failed);
    // The error follows the state report.
    ASSERT_TRUE(listener.waitForErrors(1));
    const auto errors = listener.errors();
    // The wait above accepts one or more, so this makes sure the failure was reported a single
    // time.
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(c.error, errors[0].message);
    EXPECT_FALSE(pusher->isPushing());
    pusher->listener = nullptr;
  }
}

// nginx's access rule answers the publish command as accepted and then closes the connection.
// A server that hangs up before it took a byte of the stream refused it: the push ends at once,
// in the class and with the text of a refusal, not in retries or in a publisher that stays
// "Publishing".
TEST(RtmpPusherTest, APublishThatTheServerRefusesAfterAcceptingItFailsAtOnce) {
  test_support::NginxRtmpServer nginx;
  test_support::NginxRtmpServer::Options options;
  options.denyPublish = true;
  TOVRELA_START_OR_SKIP(nginx.start(options));

  RecordingListener listener;
  TestSource source;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(smallConfig()));
  pusher->setExternalVideoSource(&source, false);
  ASSERT_TRUE(pusher->startPush(nginx.url("denied"), ""));
  bool failed = false;
  // The 40 ms wait for the failure is also the frame clock. 1500 rounds give the server 60 s to
  // refuse.
  for (int i = 0; i < 1500 && !failed; ++i) {
    source.deliver(testFrame(320, 240, i));
    failed = listener.waitForState(StreamingState::FAILED, 40ms);
  }
  ASSERT_TRUE(failed) << nginx.logTail();
  // Confirms from nginx's log that its access rule was the cause, not some other broken
  // connection.
  EXPECT_GE(nginx.logCount("access forbidden by rule"), 1);
  std::string failure;
  for (const auto& s : listener.states()) {
    // Not one retry may appear among the reports, even if the final text is right.
    EXPECT_NE(StreamingState::RECONNECTING, s.state) << s.message;
    if (s.state == StreamingState::FAILED) failure = s.message;
  }
  EXPECT_EQ("Access forbidden (403)", failure);
  ASSERT_TRUE(listener.waitForErrors(1));
  const auto errors = listener.errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("Access forbidden (403)", errors[0].message);
  EXPECT_FALSE(pusher->isPushing());
  pusher->stopPush();
  pusher->listener = nullptr;
}

// The server goes away in the middle of a stream: the publisher leaves "Publishing" and tries
// again within its retry budget.
TEST(RtmpPusherTest, AConnectionThatBreaksMidStreamLeavesPublishing) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());

  RecordingListener listener;
  TestSource source;
  StreamingConfig config = smallConfig();
  // One retry is enough to see RECONNECTING and then reach FAILED soon, as the server does not
  // come back.
  config.retryLimit = 1;
  config.retryIntervalMs = 100;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(config));
  pusher->setExternalVideoSource(&source, false);
  ASSERT_TRUE(pusher->startPush(nginx.url("gone"), ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING)) << nginx.logTail();
  // Publish until the server has recorded a stretch of the stream (the recording appears with
  // the stream's header, which waits for the first key frame).
  const auto recorded = [&] {
    // With an error_code, a file that is not there yet does not throw; it counts as 0 bytes and
    // the loop goes on.
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(nginx.recordingPath("gone"), error);
    return error ? 0 : size;
  };
  int i = 0;
  // The counter lives outside the loop, so the picture numbers continue in the second loop instead
  // of starting again.
  for (; i < 1500 && recorded() < 20000; ++i) {
    source.deliver(testFrame(320, 240, i));
    std::this_thread::sleep_for(40ms);
  }
  // From here on nothing listens on the port, so the retry is refused. That gives the final text
  // checked below.
  nginx.stop();
  bool reconnecting = false;
  // Pictures keep coming after the server has gone, for up to 60 s more, so the pusher has data to
  // send on the broken connection.
  for (int end = i + 1500; i < end && !reconnecting; ++i) {
    source.deliver(testFrame(320, 240, i));
    reconnecting = listener.waitForState(StreamingState::RECONNECTING, 40ms);
  }
  ASSERT_TRUE(reconnecting) << "the publisher still reports Publishing";
  EXPECT_FALSE(pusher->isPushing());
  ASSERT_TRUE(listener.waitForState(StreamingState::FAILED));
  std::string failure;
  for (const auto& s : listener.states()) {
    // rfind with position 0 tests for a prefix. What follows it is left open, because the cause
    // seen when the link breaks can vary.
    if (s.state == StreamingState::RECONNECTING) { EXPECT_EQ(0u, s.message.rfind("Retry 1/1: ", 0)) << s.message; }
    if (s.state == StreamingState::FAILED) failure = s.message;
  }
  EXPECT_EQ("Max retries reached: Connection refused, check server", failure);
  EXPECT_FALSE(pusher->isPushing());
  pusher->stopPush();
  pusher->listener = nullptr;
}

// A key the client refuses is logged for every attempt and the attempts go on unscrambled; the
// owner hears of the connection only.
TEST(RtmpPusherTest, ARefusedXorKeyIsLoggedForEveryAttemptAndNotReported) {
  // Created before the pusher, so the messages of the first attempt are captured too.
  test_support::LogCapture log;
  RecordingListener listener;
  StreamingConfig config = smallConfig();
  config.xorKey = "abc";
  config.retryLimit = 1;
  config.retryIntervalMs = 100;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(config));
  const test_support::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  ASSERT_TRUE(pusher->startPush("rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x", ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::FAILED));
  ASSERT_TRUE(listener.waitForErrors(1));
  // The first attempt and the single retry each log the refusal once.
  EXPECT_EQ(2u, log.count(": failed to apply xorKey to the RTMP client"));
  const auto errors = listener.errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("Max retries reached", errors[0].message);
  pusher->listener = nullptr;
}

// Stopping must not wait for a server that accepts the connection and stays silent.
TEST(RtmpPusherTest, StopReturnsWhileTheServerNeverAnswersTheHandshake) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port is left at 0, so the system picks a free one, and getsockname below reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // The connection is never accepted here. The kernel completes the TCP connection out of the
  // backlog, so the client can connect and then gets no answer to its RTMP handshake.
  ASSERT_EQ(0, listen(fd, 4));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));

  RecordingListener listener;
  auto pusher = std::make_unique<RtmpPusher>();
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(smallConfig()));
  ASSERT_TRUE(pusher->startPush("rtmp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live/x", ""));
  pusher->stopPush();
  // One second is far less than the default wait, so a stop that sat out a long network timeout
  // would fail here.
  ASSERT_TRUE(listener.waitForState(StreamingState::STOPPED, 1s));
  for (const auto& s : listener.states()) {
    EXPECT_NE(StreamingState::STREAMING, s.state);
    EXPECT_NE(StreamingState::RECONNECTING, s.state);
  }
  pusher->listener = nullptr;
  // The pusher goes before the socket. Closing the socket first could end the client's wait from
  // the server's side and hide a stop that hangs.
  pusher.reset();
  close(fd);
}

// The congestion response and the recovery, step by step on an injected clock: nominal 2500 kbps
// at 30 fps.
TEST(RtmpPusherTest, DynamicBitrateFollowsTheBacklogAndRecoveryTable) {
  // Time moves when the test sets it, so the windows of 2, 3, 5 and 20 s are hit to the
  // millisecond without sleeping.
  std::atomic<int64_t> nowMs{100000};
  RtmpPusher::Dependencies deps;
  deps.steadyNs = [&] { return nowMs.load() * 1000000; };
  // There is no startPush: the congestion handling and the recovery step are called directly,
  // without a connection or an encoder running.
  RtmpPusher pusher(deps);
  StreamingConfig config;
  config.videoBitrate = 2500000;
  config.fps = 30;
  ASSERT_TRUE(pusher.initialize(config));
  // Puts the rates at the configured values, from which the table starts.
  pusher.resetDynamicBitrate();

  struct Step {
    int64_t atMs;
    // kBacklog and kLatency are the two kinds of onCongestion report, told apart by its second
    // argument; kRecover is one run of the recovery step.
    enum { kBacklog, kLatency, kRecover } action;
    // The state expected after the step. A backlog gives 2500 * 0.6 = 1500 kbps, 5 fps less and a
    // ceiling of 2500 * 0.95 = 2375. Recovery adds 250 kbps at a time but stops at the ceiling:
    // 2250 + 250 becomes 2375. The last report was at 101000, so at 121001 the 20 s of quiet are
    // over, and ceiling and bitrate reach 2500.
    int kbps, fps, ceiling;
  } steps[] = {
      {100000, Step::kBacklog, 1500, 25, 2375},
      {101000, Step::kRecover, 1500, 25, 2375},  // within 5 s of the report
      {101000, Step::kBacklog, 1500, 25, 2375},  // within 2 s of the reduction: ignored...
      {105999, Step::kRecover, 1500, 25, 2375},  // ...but it moved the quiet time
      {106000, Step::kRecover, 1750, 30, 2375},
      {108000, Step::kRecover, 1750, 30, 2375},  // 3 s between increases
      {109000, Step::kRecover, 2000, 30, 2375},
      {112000, Step::kRecover, 2250, 30, 2375},
      {115000, Step::kRecover, 2375, 30, 2375},
      {118000, Step::kRecover, 2375, 30, 2375},
      {121001, Step::kRecover, 2500, 30, 2500},  // ceiling raised by 125 after 20 s of quiet
      {130000, Step::kLatency, 2125, 30, 2375},
  };
  for (const Step& step : steps) {
    nowMs = step.atMs;
    if (step.action == Step::kBacklog) pusher.onCongestion(800, false);
    // A latency report is the milder one: 2500 * 0.85 = 2125 kbps, with the frame rate left at 30.
    // It sets the ceiling to 2375 again.
    if (step.action == Step::kLatency) pusher.onCongestion(45, true);
    if (step.action == Step::kRecover) pusher.runRecoveryStep();
    const RtmpPusher::RateState rates = pusher.rateState();
    EXPECT_EQ(step.kbps, rates.currentKbps) << "at " << step.atMs;
    EXPECT_EQ(step.fps, rates.currentFps) << "at " << step.atMs;
    EXPECT_EQ(step.ceiling, rates.softCeilingKbps) << "at " << step.atMs;
  }
  pusher.release();
}

// Repeated backlog reports stop lowering the rates at a floor. 800 * 0.6 = 480 and 480 * 0.6 =
// 288; the next would be about 173, so 200 holds from then on, which is above a fifth of 800. The
// frame rate drops by 5 to 15 and then stops at 12 instead of 10.
TEST(RtmpPusherTest, BacklogFloorsAtAFifthAndTwelveFps) {
  std::atomic<int64_t> nowMs{100000};
  RtmpPusher::Dependencies deps;
  deps.steadyNs = [&] { return nowMs.load() * 1000000; };
  RtmpPusher pusher(deps);
  StreamingConfig config;
  config.videoBitrate = 800000;
  config.fps = 30;
  ASSERT_TRUE(pusher.initialize(config));
  pusher.resetDynamicBitrate();
  const int expectedKbps[] = {480, 288, 200, 200, 200};
  const int expectedFps[] = {25, 20, 15, 12, 12};
  for (int i = 0; i < 5; ++i) {
    // Exactly 2 s after the previous reduction already counts as outside the window, so each
    // report takes effect.
    nowMs += 2000;
    pusher.onCongestion(800, false);
    EXPECT_EQ(expectedKbps[i], pusher.rateState().currentKbps);
    EXPECT_EQ(expectedFps[i], pusher.rateState().currentFps);
  }
  pusher.release();
}

// The bits are object type (5), rate index (4), channel configuration (4) and three zeros. For
// 44100 Hz stereo that is 00010 0100 0010 000, or 0x12 0x10. A rate without an index takes index
// 15 and 24 more bits, which makes five bytes instead of two.
TEST(RtmpPusherTest, AacConfigSpellsOutRatesOutsideTheTable) {
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x10}), makeRtmpAacAudioSpecificConfig(44100, 2));
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x88}), makeRtmpAacAudioSpecificConfig(48000, 1));
  // Object type 2, index 15, 24-bit 37800, channel configuration 2, three zero bits.
  const std::vector<uint8_t> escaped = makeRtmpAacAudioSpecificConfig(37800, 2);
  EXPECT_EQ((std::vector<uint8_t>{0x17, 0x80, 0x49, 0xD4, 0x10}), escaped);
}

// A new size needs a new FLV header: the publisher reconnects and the recording carries the size.
TEST(RtmpPusherTest, ChangeResolutionReconnectsWithTheNewSize) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  RtmpPusher::Dependencies deps;
  // A fake camera stands in for the hardware. No external source is attached here, so the pictures
  // come from it.
  deps.makeCamera = [] { return std::make_unique<FakeCamera>(); };
  RecordingListener listener;
  auto pusher = std::make_unique<RtmpPusher>(deps);
  pusher->listener = &listener;
  ASSERT_TRUE(pusher->initialize(smallConfig()));
  ASSERT_TRUE(pusher->startPush(nginx.url("resize"), ""));
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING));
  auto waitForSize = [&](int width) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pusher->getStats().width == width) return true;
      std::this_thread::sleep_for(50ms);  // statistics are polled, as the owner does
    }
    return false;
  };
  ASSERT_TRUE(waitForSize(320));
  ASSERT_TRUE(pusher->changeResolution(480, 360));
  // The second STREAMING report belongs to the connection made for the new size.
  ASSERT_TRUE(listener.waitForState(StreamingState::STREAMING, 60s, 2));
  ASSERT_TRUE(waitForSize(480));
  // The server recorded pictures of the new size before the publish ends (its recording starts
  // again with each publish).
  const auto recordedWidth = [&] {
    const test_support::ToolResult result = test_support::runTool(
        {"ffprobe", "-v", "quiet", "-select_streams", "v", "-show_entries", "stream=width", "-of", "csv=p=0",
         nginx.recordingPath("resize")},
        {}, 60s);
    // -1 when ffprobe fails, and atoi gives 0 for empty output. Neither equals 480, so the caller
    // looks again.
    return result.ok() ? std::atoi(result.output.c_str()) : -1;
  };
  const auto recorded = std::chrono::steady_clock::now() + 60s;
  int width = recordedWidth();
  // nginx says nothing when it records: its file is looked at again.
  while (width != 480 && std::chrono::steady_clock::now() < recorded) {
    std::this_thread::sleep_for(200ms);
    width = recordedWidth();
  }
  ASSERT_EQ(width, 480) << "awaited a recorded picture 480 wide after the reconnect, saw " << width;
  pusher->stopPush();
  // The first connection, given up for the new size, and the second one, ended by stopPush.
  ASSERT_TRUE(nginx.waitForDisconnects(2, 30s));
  const nlohmann::json info = probe(nginx.recordingPath("resize"));
  ASSERT_TRUE(info.is_object());
  // Without this flag a recording that has no video stream would pass, as the loop would check
  // nothing.
  bool found = false;
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] != "video") continue;
    found = true;
    EXPECT_EQ(480, s["width"]);
    EXPECT_EQ(360, s["height"]);
  }
  EXPECT_TRUE(found);
  pusher->listener = nullptr;
}

}  // namespace
}  // namespace halvo::internal

namespace halvo::internal {
namespace {

// Walks one pusher through its states: refusals before initialize, calls that need a source or a
// camera, then release.
TEST(RtmpPusherLifecycleTest, RefusalsBeforeInitializeAndAfterRelease) {
  RecordingListener listener;
  RtmpPusher pusher;
  pusher.listener = &listener;
  EXPECT_FALSE(pusher.startPush("rtmp://127.0.0.1/live/x", ""));
  // Read without waiting, so the refusal has to be reported before startPush returns.
  ASSERT_EQ(1u, listener.errors().size());
  EXPECT_EQ("Not initialized", listener.errors()[0].message);
  EXPECT_FALSE(pusher.setBitmapSource(nullptr, 1, 1));
  EXPECT_FALSE(pusher.pushExternalFrame(testFrame(16, 16, 0)));
  pusher.release();  // before initialize: nothing to do

  ASSERT_TRUE(pusher.initialize(smallConfig()));
  EXPECT_EQ(INITIALIZED, pusher.state());
  // A second initialize is accepted, but it must not report again: the list below still holds a
  // single state.
  EXPECT_TRUE(pusher.initialize(StreamingConfig()));
  EXPECT_FALSE(pusher.pushExternalFrame(testFrame(16, 16, 0))) << "no external source attached";
  EXPECT_FALSE(pusher.startPreview(0));
  // The same arguments were refused above, so the difference lies in the pusher being initialized.
  EXPECT_TRUE(pusher.setBitmapSource(nullptr, 1, 1));
  EXPECT_FALSE(pusher.switchCamera()) << "no camera on this machine";
  pusher.stopPush();  // nothing running: no report
  const auto states = listener.states();
  ASSERT_EQ(1u, states.size());
  EXPECT_EQ(StreamingState::IDLE, states[0].state);
  EXPECT_EQ("Initialized", states[0].message);
  pusher.release();
  EXPECT_EQ(UNINITIALIZED, pusher.state());
  EXPECT_EQ(nullptr, pusher.listener) << "release drops the listener";
  // A repeated release must be harmless, with the listener already gone.
  pusher.release();
}

}  // namespace
}  // namespace halvo::internal

namespace halvo::internal {
namespace {

// isFatalConnectError decides whether an attempt is repeated, and describeConnectError turns the
// client's text into what the owner reads. Both recognize a text that carries extra detail, such
// as a host name or a system error after the colon. An unknown text counts as retryable and is
// shown unchanged.
TEST(RtmpPusherLifecycleTest, FailureTextsDecideRetryAndWhatTheOwnerReads) {
  struct Case {
    std::string client;
    bool fatal;
    std::string shown;
  } cases[] = {
      {"Connection refused", false, "Connection refused, check server"},
      {"Connection timeout: Connection timed out", false, "Connection timeout"},
      {"Network is unreachable", false, "Network unreachable, check connection"},
      {"Broken pipe", false, "Connection broken"},
      {"UnknownHost: cannot resolve x.invalid (Name or service not known)", true,
       "Cannot resolve address, check URL or network"},
      {"Publish forbidden by server: Input/output error", true, "Access forbidden (403)"},
      {"NetStream.Publish.BadName: Already publishing", true, "Invalid stream name or duplicate stream"},
      {"Unsupported protocol: http", true, "Unsupported protocol: http"},
      {"Some Server Said NO", false, "Some Server Said NO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fatal, isFatalConnectError(c.client)) << c.client;
    EXPECT_EQ(c.shown, describeConnectError(c.client)) << c.client;
  }
}

}  // namespace
}  // namespace halvo::internal
