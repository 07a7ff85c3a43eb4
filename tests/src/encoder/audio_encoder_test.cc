#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/mf_aac_encoder.h"
#include "encoder/webrtc_opus_audio_encoder.h"
#include "gtest/gtest.h"
#include "halvo/audio_encoder.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

std::vector<int16_t> sine(int sampleRate, int channels, int frames, double hz, int64_t offset = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const int16_t v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * (i + offset) / sampleRate));
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(i) * channels + c] = v;
  }
  return out;
}

// Signal-to-noise ratio of `decoded` against a sine of `hz`, fitted in phase and amplitude.
double sineSnr(const std::vector<float>& decoded, int sampleRate, double hz) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const double s = std::sin(2 * M_PI * hz * i / sampleRate), c = std::cos(2 * M_PI * hz * i / sampleRate);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += decoded[i] * s;
    yc += decoded[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const double fit = a * std::sin(2 * M_PI * hz * i / sampleRate) + b * std::cos(2 * M_PI * hz * i / sampleRate);
    signal += fit * fit;
    noise += (decoded[i] - fit) * (decoded[i] - fit);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

TEST(AudioEncoderFactoryTest, CreatesAacAndOpusOnlyAndEncodersWaitForInitialize) {
  test_support::LogCapture logs(rtc::LS_INFO);
  const struct {
    int codec;
    const char* name;
    const char* error;
  } cases[] = {{0, "Media Foundation AAC", nullptr},
               {1, "WebRTC Opus", nullptr},
               {2, nullptr, "MP3 encoder not supported"},
               {3, nullptr, "PCM passthrough not implemented"},
               {9, nullptr, "Unknown codec type"}};
  for (const auto& c : cases) {
    AudioEncoderConfig config;
    config.codec = c.codec;
    std::unique_ptr<IAudioEncoder> encoder = AudioEncoderFactory::create(config);
    if (c.name) {
      ASSERT_NE(encoder, nullptr);
      EXPECT_EQ(encoder->encoderName(), c.name);
      EXPECT_FALSE(encoder->isReady());
      EXPECT_EQ(encoder->config().codec, 0);  // defaults until initialize
      const std::vector<int16_t> pcm(960, 0);
      AudioFrame frame{pcm.data(), 480, 2, 48000, 0, 1.0};
      encoder->onAudioFrame(frame);  // ignored before initialize
      EXPECT_EQ(encoder->encode(pcm.data(), 480, 2, 48000, 0), -1);
    } else {
      EXPECT_EQ(encoder, nullptr);
      EXPECT_TRUE(logs.contains(c.error));
    }
  }
  EXPECT_TRUE(logs.contains("Creating audio encoder - codec=AAC, 48000Hz, 2 channels, 128000bps"));
  EXPECT_TRUE(AudioEncoderFactory::isCodecSupported(AudioCodecType::AAC));
  EXPECT_TRUE(AudioEncoderFactory::isCodecSupported(AudioCodecType::Opus));
  EXPECT_FALSE(AudioEncoderFactory::isCodecSupported(AudioCodecType::MP3));
  EXPECT_FALSE(AudioEncoderFactory::isCodecSupported(AudioCodecType::PCM));
}

TEST(AacConfigTest, AudioSpecificConfigBytes) {
  const struct {
    int rate, channels;
    uint8_t b0, b1;
  } cases[] = {{44100, 2, 0x12, 0x10}, {48000, 2, 0x11, 0x90}, {48000, 1, 0x11, 0x88}, {16000, 1, 0x14, 0x08},
               {7350, 2, 0x12, 0x10}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> asc = makeAacAudioSpecificConfig(c.rate, c.channels);
    ASSERT_EQ(asc.size(), 2u);
    EXPECT_EQ(asc[0], c.b0) << c.rate;
    EXPECT_EQ(asc[1], c.b1) << c.rate;
  }
}

TEST(MFAACEncoderTest, FramesTimestampsAndFlush) {
  MFAACEncoder encoder;
  AudioEncoderConfig config;
  ASSERT_EQ(encoder.initialize(config), 0);
  EXPECT_EQ(encoder.initialize(config), 0);  // again: nothing changes
  std::vector<EncodedAudioFrame> frames;
  encoder.setEncodedFrameCallback([&](const EncodedAudioFrame& frame) { frames.push_back(frame); });
  const int64_t base = 5000000000LL;
  const std::vector<int16_t> pcm = sine(48000, 2, 2500, 440);
  ASSERT_EQ(encoder.encode(pcm.data(), 2500, 2, 48000, base), 0);  // two frames, 452 buffered
  encoder.flush();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].pts, base);
  // Sample times travel in 100-nanosecond units.
  EXPECT_EQ(frames[1].pts, (base + 1024LL * 1000000000 / 48000) / 100 * 100);
  EXPECT_EQ(frames[0].codec, 0);
  EXPECT_EQ(frames[0].samplesPerFrame, 1024);
  EXPECT_EQ(frames[0].codecConfig, std::vector<uint8_t>({0x11, 0x90}));
  EXPECT_EQ(encoder.codecConfig(), std::vector<uint8_t>({0x11, 0x90}));
}

TEST(MFAACEncoderTest, SineDecodesInFfmpegAtHighSnr) {
  if (!testing::haveProgram("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  MFAACEncoder encoder;
  AudioEncoderConfig config;
  config.sampleRate = 44100;
  config.frameSize = 700;  // any frame size works
  ASSERT_EQ(encoder.initialize(config), 0);
  EXPECT_EQ(encoder.codecConfig(), std::vector<uint8_t>({0x12, 0x10}));
  std::vector<uint8_t> adts;
  encoder.setEncodedFrameCallback([&](const EncodedAudioFrame& frame) {
    // ADTS header around each raw access unit, from the AudioSpecificConfig.
    const size_t length = frame.data.size() + 7;
    const uint8_t profile = 1, index = 4, channels = 2;
    const uint8_t header[7] = {0xFF, 0xF1, static_cast<uint8_t>((profile << 6) | (index << 2) | (channels >> 2)),
                               static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                               static_cast<uint8_t>((length >> 3) & 0xFF),
                               static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
    adts.insert(adts.end(), header, header + 7);
    adts.insert(adts.end(), frame.data.begin(), frame.data.end());
  });
  for (int block = 0; block < 100; ++block) {
    const std::vector<int16_t> pcm = sine(44100, 2, 441, 1000, block * 441);
    ASSERT_EQ(encoder.encode(pcm.data(), 441, 2, 44100, block * 10000000LL), 0);
  }
  encoder.flush();
  test_support::TempDir dir("aac");
  const std::string path = dir.path() + "/sine.aac";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(adts.data(), 1, adts.size(), file);
  fclose(file);
  std::string raw;
  ASSERT_EQ(testing::runCommand("ffmpeg -v error -i " + path + " -f f32le -ac 1 -", &raw), 0);
  std::vector<float> decoded(raw.size() / 4);
  std::memcpy(decoded.data(), raw.data(), decoded.size() * 4);
  ASSERT_GT(decoded.size(), 40000u);
  // Skip the encoder's start-up; the steady part must be a clean sine.
  std::vector<float> middle(decoded.begin() + 4096, decoded.begin() + 40000);
  EXPECT_GT(sineSnr(middle, 44100, 1000), 30.0);
}

TEST(OpusHeadTest, BytesExact) {
  const std::vector<uint8_t> expected = {0x4F, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64, 0x01, 0x02,
                                         0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(buildOpusHead(2, 48000, 312), expected);
}

TEST(OpusEncoderTest, PacketsEvery20msWithHeaderFirstAndDecodeWithLibopus) {
  std::unique_ptr<IAudioEncoder> encoder = createWebRTCOpusAudioEncoder();
  AudioEncoderConfig config;
  config.channels = 2;
  ASSERT_EQ(encoder->initialize(config), 0);
  EXPECT_EQ(encoder->config().codec, 1);
  std::vector<EncodedAudioFrame> frames;
  encoder->setEncodedFrameCallback([&](const EncodedAudioFrame& frame) { frames.push_back(frame); });
  for (int call = 0; call < 100; ++call) {
    const std::vector<int16_t> pcm = sine(48000, 2, 480, 440, call * 480);
    ASSERT_EQ(encoder->encode(pcm.data(), 480, 2, 48000, 0), 0);
    EXPECT_EQ(frames.size(), static_cast<size_t>((call + 1) / 2)) << call;
  }
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames[0].codecConfig, buildOpusHead(2, 48000, 312));
  EXPECT_TRUE(frames[1].codecConfig.empty());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i) * 20000000) << i;

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> mono;
  for (const EncodedAudioFrame& frame : frames) {
    std::vector<float> pcm(960 * 2);
    const int n = opus_decode_float(decoder, frame.data.data(), static_cast<int>(frame.data.size()), pcm.data(), 960, 0);
    ASSERT_EQ(n, 960);
    for (int i = 0; i < n; ++i)
      mono.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(decoder);
  std::vector<float> steady(mono.begin() + 4800, mono.end());
  EXPECT_GT(sineSnr(steady, 48000, 440), 20.0);
}

TEST(OpusEncoderTest, InputRatesChannelsAndBitrate) {
  std::unique_ptr<IAudioEncoder> encoder = createWebRTCOpusAudioEncoder();
  AudioEncoderConfig config;
  config.channels = 5;
  ASSERT_EQ(encoder->initialize(config), 0);
  EXPECT_EQ(encoder->config().channels, 2);
  config.channels = 0;
  ASSERT_EQ(encoder->initialize(config), 0);
  EXPECT_EQ(encoder->config().channels, 1);

  int packets = 0;
  encoder->setEncodedFrameCallback([&](const EncodedAudioFrame& frame) {
    ++packets;
    EXPECT_EQ(frame.channels, 1);
  });
  test_support::LogCapture logs(rtc::LS_WARNING);
  const std::vector<int16_t> stereo = sine(44100, 2, 441 * 4, 300);
  ASSERT_EQ(encoder->encode(stereo.data(), 441 * 4, 2, 44100, 0), 0);  // averaged to mono, resampled
  EXPECT_TRUE(logs.contains("input 44100Hz 2ch -> resampling to 48000Hz"));
  EXPECT_EQ(packets, 2);
  const std::vector<int16_t> low = sine(22050, 1, 2205, 300);
  EXPECT_EQ(encoder->encode(low.data(), 2205, 1, 22050, 0), -1);
  EXPECT_TRUE(logs.contains("unsupported input rate 22050"));
  EXPECT_EQ(encoder->setBitrate(600000), 0);
  EXPECT_EQ(encoder->config().bitrate, 510000);
  EXPECT_EQ(encoder->setBitrate(0), -1);
}

}  // namespace
}  // namespace halvo::internal
