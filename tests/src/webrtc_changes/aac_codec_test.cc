// The AAC codec of the audio factories: SDP parsing, the RTP payload layout, the
// depacketizer's timestamp grid and fragment reassembly, and a sine through both.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "modules/audio_coding/codecs/aac/audio_decoder_aac.h"
#include "modules/audio_coding/codecs/aac/audio_encoder_aac.h"
#include "tests/src/webrtc_changes/aac_test_signal.h"
#include "tests/support/log_capture.h"

namespace webrtc {

// Makes the codec library fail an encode and recover, as a broken stream would.
class AudioEncoderAacTestPeer {
 public:
  // After the codec was told to drain, every further frame is refused.
  static void Drain(AudioEncoderAacImpl& encoder) { avcodec_send_frame(encoder.encoder_, nullptr); }
  static bool Reopen(AudioEncoderAacImpl& encoder) {
    encoder.Close();
    return encoder.Open();
  }
};

}  // namespace webrtc

namespace {

using webrtc::AudioDecoder;
using webrtc::AudioDecoderAac;
using webrtc::AudioDecoderAacImpl;
using webrtc::AudioEncoder;
using webrtc::AudioEncoderAac;
using webrtc::AudioEncoderAacImpl;
using webrtc::SdpAudioFormat;

SdpAudioFormat aacFormat(int hz = 48000, size_t channels = 2) {
  return SdpAudioFormat("MPEG4-GENERIC", hz, channels,
                        {{"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"},
                         {"indexdeltalength", "3"}, {"config", "1190"}});
}

std::unique_ptr<AudioEncoderAacImpl> makeEncoder(int hz, size_t channels, int pt = 97) {
  AudioEncoderAacImpl::Config config;
  config.sample_rate_hz = hz;
  config.num_channels = channels;
  config.payload_type = pt;
  return AudioEncoderAacImpl::Create(config);
}

std::unique_ptr<AudioDecoderAacImpl> makeDecoder() {
  return AudioDecoderAacImpl::Create(48000, 2, {0x11, 0x90});
}

// One RTP payload: AU headers for `sizes`, then `data_bytes` bytes of data.
rtc::Buffer payload(const std::vector<size_t>& sizes, size_t data_bytes) {
  rtc::Buffer out;
  const size_t bits = sizes.size() * 16;
  out.AppendData(uint8_t(bits >> 8));
  out.AppendData(uint8_t(bits & 0xff));
  for (size_t s : sizes) {
    out.AppendData(uint8_t(s >> 5));
    out.AppendData(uint8_t((s & 0x1f) << 3));
  }
  for (size_t i = 0; i < data_bytes; ++i)
    out.AppendData(uint8_t(i * 7));
  return out;
}

TEST(AacSdp, EncoderAcceptsOnlyTheHbrModeWithItsFieldSizes) {
  struct Case {
    const char* what;
    SdpAudioFormat format;
    bool accepted;
    int bitrate;
  };
  auto with = [](std::map<std::string, std::string> changes, std::vector<std::string> removed = {}) {
    SdpAudioFormat f = aacFormat();
    for (auto& [k, v] : changes)
      f.parameters[k] = v;
    for (auto& k : removed)
      f.parameters.erase(k);
    return f;
  };
  SdpAudioFormat lower = aacFormat();
  lower.name = "mpeg4-generic";
  lower.parameters["mode"] = "aac-hbr";
  const Case cases[] = {
      {"as offered", aacFormat(), true, 128000},
      {"name and mode in lower case", lower, true, 128000},
      {"sizelength with a leading zero", with({{"sizelength", "013"}}), false, 0},
      {"no indexlength", with({}, {"indexlength"}), false, 0},
      {"no mode", with({}, {"mode"}), false, 0},
      {"low-bit-rate mode", with({{"mode", "AAC-lbr"}}), false, 0},
      {"bitrate 96000", with({{"bitrate", "96000"}}), true, 96000},
      {"bitrate zero keeps the default", with({{"bitrate", "0"}}), true, 128000},
      {"negative bitrate keeps the default", with({{"bitrate", "-5"}}), true, 128000},
      {"bitrate not a number", with({{"bitrate", "fast"}}), true, 128000},
      {"bitrate above the maximum", with({{"bitrate", "320001"}}), false, 0},
      {"clock rate 22050", aacFormat(22050), false, 0},
      {"three channels", aacFormat(48000, 3), false, 0},
      {"opus", SdpAudioFormat("opus", 48000, 2), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = AudioEncoderAac::SdpToConfig(c.format);
    ASSERT_EQ(config.has_value(), c.accepted);
    if (config) {
      EXPECT_EQ(config->bitrate_bps, c.bitrate);
      EXPECT_NE(AudioEncoderAac::MakeAudioEncoder(*config, 100), nullptr);
    }
    EXPECT_EQ(AudioDecoderAac::SdpToConfig(c.format).has_value(),
              c.accepted || std::string(c.what) == "bitrate above the maximum");
  }
}

TEST(AacSdp, AdvertisedSpecsDifferOnlyInTheConfig) {
  std::vector<webrtc::AudioCodecSpec> enc, dec;
  AudioEncoderAac::AppendSupportedEncoders(&enc);
  AudioDecoderAac::AppendSupportedDecoders(&dec);
  ASSERT_EQ(enc.size(), 1u);
  ASSERT_EQ(dec.size(), 1u);
  EXPECT_EQ(enc[0].format.name, "MPEG4-GENERIC");
  EXPECT_EQ(enc[0].format.clockrate_hz, 48000);
  EXPECT_EQ(enc[0].format.num_channels, 2u);
  EXPECT_EQ(enc[0].format.parameters.at("config"), "1190");
  EXPECT_EQ(dec[0].format.parameters.count("config"), 0u);
  for (auto* spec : {&enc[0], &dec[0]}) {
    EXPECT_EQ(spec->info.default_bitrate_bps, 128000);
    EXPECT_EQ(spec->info.min_bitrate_bps, 16000);
    EXPECT_EQ(spec->info.max_bitrate_bps, 320000);
    EXPECT_FALSE(spec->info.allow_comfort_noise);
    EXPECT_FALSE(spec->info.supports_network_adaption);
    EXPECT_EQ(spec->format.parameters.at("mode"), "AAC-hbr");
  }
}

TEST(AacSdp, ConfigHexGivesTheAudioSpecificConfig) {
  struct Case {
    const char* hex;
    std::vector<uint8_t> bytes;
  } cases[] = {{"1190", {0x11, 0x90}}, {"11b0", {0x11, 0xb0}}, {"11B0", {0x11, 0xb0}},
               {"119", {}},           {"11g0", {}},           {"", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(webrtc::ParseAacConfigHex(c.hex), c.bytes);
  }
}

TEST(AacSdp, WithoutAUsableConfigTheDecoderAssumesLowComplexity) {
  struct Case {
    int hz;
    int channels;
    std::vector<uint8_t> asc;
  } cases[] = {{48000, 2, {0x11, 0x90}}, {48000, 1, {0x11, 0x88}}, {44100, 2, {0x12, 0x10}},
               {32000, 1, {0x12, 0x88}}, {16000, 2, {0x14, 0x10}}, {22050, 2, {}}};
  for (const Case& c : cases)
    EXPECT_EQ(webrtc::AacLcConfig(c.hz, c.channels), c.asc) << c.hz << "/" << c.channels;

  // The stack asks for a decoder of every format the factory accepts, also of its own receive
  // format, which carries no config; each one must decode.
  for (const char* hex : {"", "119", "11x0", "1190"}) {
    SCOPED_TRACE(hex);
    AudioDecoderAac::Config config;
    config.config = hex;
    auto decoder = AudioDecoderAac::MakeAudioDecoder(config);
    ASSERT_NE(decoder, nullptr);
    auto encoder = makeEncoder(48000, 2);
    test_aac::SineSource sine(48000, 2, 1000.0, 8000);
    std::vector<int16_t> unit(2 * 1024);
    int decoded = 0;
    for (int call = 0; call < 10; ++call) {
      rtc::Buffer out;
      auto info = encoder->Encode(call * 480, sine.next(480), &out);
      if (!info.encoded_bytes)
        continue;
      for (auto& f : decoder->ParsePayload(std::move(out), info.encoded_timestamp))
        decoded += f.frame->Decode(unit).has_value();
    }
    EXPECT_GT(decoded, 0);
  }
}

TEST(AacEncoder, AuHeaderCarriesTheUnitSize) {
  uint8_t header[4];
  webrtc::WriteAacAuHeader(371, header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x00, 0x10, 0x0b, 0x98}));
  webrtc::WriteAacAuHeader(8191, header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x00, 0x10, 0xff, 0xf8}));
}

TEST(AacEncoder, UnitsComeOutWhenAFrameIsBufferedAndStep1024) {
  struct Case {
    int hz;
    size_t channels;
    int first_call;  // 1-based call that yields the first unit
  } cases[] = {{48000, 2, 3}, {48000, 1, 3}, {16000, 1, 7}, {44100, 2, 3}, {32000, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.channels << " ch");
    auto encoder = makeEncoder(c.hz, c.channels, 111);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->Num10MsFramesInNextPacket(), 3u);
    const size_t per_call = c.hz / 100;
    test_aac::SineSource sine(c.hz, c.channels, 1000.0, 8000);
    const uint32_t start = 90000;
    std::vector<uint32_t> stamps;
    int first = 0;
    for (int call = 1; call <= 60; ++call) {
      rtc::Buffer out;
      // Block timestamps jitter while samples stay buffered; the units keep their own 1024
      // steps.
      uint32_t ts = start + (call - 1) * per_call + (call > 1 && call <= 10 ? 3 : 0);
      auto info = encoder->Encode(ts, sine.next(per_call), &out);
      if (info.encoded_bytes == 0) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      if (!first)
        first = call;
      ASSERT_EQ(info.encoded_bytes, out.size());
      ASSERT_GE(out.size(), 5u);
      EXPECT_EQ(info.payload_type, 111);
      EXPECT_TRUE(info.speech);
      const size_t au = (size_t{out[2]} << 5) | (out[3] >> 3);
      EXPECT_EQ(out[0], 0x00);
      EXPECT_EQ(out[1], 0x10);
      EXPECT_EQ(out[3] & 0x07, 0);
      EXPECT_EQ(au + 4, out.size());
      stamps.push_back(info.encoded_timestamp);
    }
    EXPECT_EQ(first, c.first_call);
    ASSERT_GT(stamps.size(), 5u);
    EXPECT_EQ(stamps[0], start);
    for (size_t i = 1; i < stamps.size(); ++i)
      EXPECT_EQ(stamps[i] - stamps[i - 1], 1024u) << i;
  }
}

TEST(AacEncoder, InvalidConfigurationsMakeNoEncoder) {
  AudioEncoderAac::Config config;
  config.bitrate_bps = 8000;
  EXPECT_EQ(AudioEncoderAac::MakeAudioEncoder(config, 96), nullptr);
  config.bitrate_bps = 64000;
  config.num_channels = 3;
  EXPECT_EQ(AudioEncoderAac::MakeAudioEncoder(config, 96), nullptr);
  config.num_channels = 1;
  config.sample_rate_hz = 22050;
  EXPECT_EQ(AudioEncoderAac::MakeAudioEncoder(config, 96), nullptr);
  auto info = AudioEncoderAac::QueryAudioEncoder(AudioEncoderAac::Config{});
  EXPECT_EQ(info.sample_rate_hz, 48000);
  EXPECT_EQ(info.num_channels, 2u);
  EXPECT_EQ(info.default_bitrate_bps, 128000);
}

TEST(AacEncoder, EveryValidConfigurationOpens) {
  // Opening is a fatal check, so it must hold for every configuration the trait accepts.
  for (int hz : {16000, 32000, 44100, 48000}) {
    for (size_t channels : {size_t{1}, size_t{2}}) {
      for (int bitrate : {16000, 128000, 320000}) {
        AudioEncoderAacImpl::Config config;
        config.sample_rate_hz = hz;
        config.num_channels = channels;
        config.payload_type = 96;
        config.bitrate_bps = bitrate;
        EXPECT_NE(AudioEncoderAacImpl::Create(config), nullptr) << hz << " " << channels << " " << bitrate;
      }
    }
  }
}

TEST(AacEncoder, AFailedEncodeDropsAllBufferedAudio) {
  auto encoder = makeEncoder(48000, 2);
  ASSERT_NE(encoder, nullptr);
  test_aac::SineSource sine(48000, 2, 440.0, 8000);
  rtc::Buffer out;
  encoder->Encode(0, sine.next(480), &out);
  encoder->Encode(480, sine.next(480), &out);
  webrtc::AudioEncoderAacTestPeer::Drain(*encoder);
  test_support::LogCapture log(rtc::LS_ERROR);
  // 1440 samples per channel: one unit's worth fails, and the 416 after it go as well.
  EXPECT_EQ(encoder->Encode(960, sine.next(480), &out).encoded_bytes, 0u);
  EXPECT_TRUE(log.contains("AAC encoding failed, error: " + std::to_string(AVERROR_EOF), rtc::LS_ERROR));
  ASSERT_TRUE(webrtc::AudioEncoderAacTestPeer::Reopen(*encoder));
  // The next unit is made of new blocks only and carries the time of the first of them.
  EXPECT_EQ(encoder->Encode(5000, sine.next(480), &out).encoded_bytes, 0u);
  EXPECT_EQ(encoder->Encode(5480, sine.next(480), &out).encoded_bytes, 0u);
  auto info = encoder->Encode(5960, sine.next(480), &out);
  EXPECT_GT(info.encoded_bytes, 0u);
  EXPECT_EQ(info.encoded_timestamp, 5000u);
}

TEST(AacEncoder, ResetDropsBufferedAudio) {
  auto encoder = makeEncoder(48000, 2);
  ASSERT_NE(encoder, nullptr);
  test_aac::SineSource sine(48000, 2, 440.0, 8000);
  rtc::Buffer out;
  encoder->Encode(0, sine.next(480), &out);
  encoder->Encode(480, sine.next(480), &out);
  encoder->Reset();
  // Two more blocks are not yet a unit after the reset; the third is, with its own time.
  EXPECT_EQ(encoder->Encode(5000, sine.next(480), &out).encoded_bytes, 0u);
  EXPECT_EQ(encoder->Encode(5480, sine.next(480), &out).encoded_bytes, 0u);
  auto info = encoder->Encode(5960, sine.next(480), &out);
  EXPECT_GT(info.encoded_bytes, 0u);
  EXPECT_EQ(info.encoded_timestamp, 5000u);
}

struct ParseCase {
  const char* what;
  rtc::Buffer payload;
  uint32_t timestamp;
  std::vector<size_t> frame_sizes;
  std::vector<uint32_t> frame_stamps;
  const char* warning;  // nullptr: none
};

void expectParse(AudioDecoderAacImpl& decoder, ParseCase c) {
  SCOPED_TRACE(c.what);
  test_support::LogCapture log(rtc::LS_WARNING);
  const size_t bytes = c.payload.size();
  (void)bytes;
  auto results = decoder.ParsePayload(std::move(c.payload), c.timestamp);
  ASSERT_EQ(results.size(), c.frame_sizes.size());
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].timestamp, c.frame_stamps[i]) << i;
    EXPECT_EQ(results[i].priority, 0);
    EXPECT_EQ(results[i].frame->Duration(), 1024u);
    EXPECT_FALSE(results[i].frame->IsDtxPacket());
  }
  if (c.warning)
    EXPECT_TRUE(log.contains(c.warning, rtc::LS_WARNING)) << c.warning;
  else
    EXPECT_FALSE(log.contains("AAC", rtc::LS_WARNING) || log.contains("AU", rtc::LS_WARNING));
}

TEST(AacDepacketizer, MalformedPayloadsGiveNoOrFewerUnits) {
  auto decoder = makeDecoder();
  ASSERT_NE(decoder, nullptr);
  rtc::Buffer eight_bit_headers = payload({}, 10);
  eight_bit_headers.data()[1] = 8;
  rtc::Buffer three(3);
  std::memset(three.data(), 0, 3);
  rtc::Buffer zero_size = payload({0}, 10);
  rtc::Buffer short_headers = payload({100, 100}, 0);
  short_headers.SetSize(4);
  expectParse(*decoder, {"3 bytes", std::move(three), 1000, {}, {}, "AAC RTP payload too small: 3"});
  expectParse(*decoder, {"headers length 0", payload({}, 10), 1000, {}, {},
                         "Invalid AU-headers-length: 0"});
  expectParse(*decoder, {"headers length 8", std::move(eight_bit_headers), 1000, {}, {},
                         "Invalid AU-headers-length: 8"});
  expectParse(*decoder, {"headers cut short", std::move(short_headers), 1000, {}, {},
                         "Payload too small for AU headers"});
  expectParse(*decoder, {"AU size 0", std::move(zero_size), 1000, {}, {}, "Invalid AU size: 0"});
  expectParse(*decoder, {"two units", payload({200, 180}, 380), 1000, {200, 180}, {1000, 2024},
                         nullptr});
  expectParse(*decoder, {"second unit short", payload({200, 180}, 300), 2000, {200}, {2024},
                         "Not enough data for AU 1 (need 180, have 100)"});
}

TEST(AacDepacketizer, UnitsSitOnA1024Grid) {
  struct Step {
    uint32_t timestamp;
    uint32_t out;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{1000, 1000}, {1960, 2024}, {2920, 3048}},
      // A late packet is timed against the grid and leaves it where it was.
      {{1000, 1000}, {1960, 2024}, {2920, 3048}, {1900, 2024}, {3880, 4072}},
      // A jump of more than five seconds restarts the grid.
      {{1000, 1000}, {301000, 301000}, {301990, 302024}},
      // Wrap-around of the 32-bit timestamp.
      {{4294966000u, 4294966000u}, {4294966990u, 4294967024u}, {700, 752}},
  };
  for (size_t s = 0; s < sequences.size(); ++s) {
    auto decoder = makeDecoder();
    for (const Step& step : sequences[s]) {
      SCOPED_TRACE(testing::Message() << "sequence " << s << " at " << step.timestamp);
      auto results = decoder->ParsePayload(payload({50}, 50), step.timestamp);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].timestamp, step.out);
    }
  }
}

TEST(AacDepacketizer, FragmentsAreReassembled) {
  auto decoder = makeDecoder();
  expectParse(*decoder, {"first fragment", payload({3000}, 1400), 5000, {}, {}, nullptr});
  expectParse(*decoder, {"middle fragment", payload({3000}, 1400), 5000, {}, {}, nullptr});
  expectParse(*decoder, {"last fragment", payload({3000}, 200), 5000, {3000}, {5000}, nullptr});

  // A pending fragment is dropped by a whole packet, which still gives its units.
  expectParse(*decoder, {"pending", payload({3000}, 1400), 9000, {}, {}, nullptr});
  expectParse(*decoder, {"two whole units", payload({200, 180}, 380), 10024, {200, 180},
                         {10024, 11048}, "Discarding incomplete AAC fragment (1400/3000 bytes)"});

  // The last fragment of unit A is lost: unit B's first fragment, with its own timestamp, drops
  // A instead of completing it with B's bytes, and B is reassembled whole.
  expectParse(*decoder, {"unit A part 1", payload({3000}, 1400), 20000, {}, {}, nullptr});
  expectParse(*decoder, {"unit A part 2", payload({3000}, 1400), 20000, {}, {}, nullptr});
  expectParse(*decoder, {"unit B part 1", payload({2000}, 1400), 21024, {}, {},
                         "Discarding incomplete AAC fragment (2800/3000 bytes)"});
  expectParse(*decoder, {"unit B part 2", payload({2000}, 600), 21024, {2000}, {21024}, nullptr});
  expectParse(*decoder, {"two whole units after it", payload({200, 180}, 380), 22312, {200, 180},
                         {22312, 23336}, nullptr});

  // Unit C lost its first fragment: what is left of it never makes a unit, and unit D after it
  // comes out whole.
  expectParse(*decoder, {"unit C part 2", payload({3000}, 1400), 30000, {}, {}, nullptr});
  expectParse(*decoder, {"unit C part 3", payload({3000}, 200), 30000, {}, {}, nullptr});
  expectParse(*decoder, {"unit D part 1", payload({2500}, 1400), 31024, {}, {},
                         "Discarding incomplete AAC fragment (1600/3000 bytes)"});
  expectParse(*decoder, {"unit D part 2", payload({2500}, 1100), 31024, {2500}, {31024}, nullptr});
}

TEST(AacDepacketizer, PacketDurationCountsHeaders) {
  auto decoder = makeDecoder();
  struct Case {
    std::vector<uint8_t> bytes;
    int duration;
  } cases[] = {{{0x00, 0x20, 0, 0}, 2048}, {{0x00, 0x10, 0, 0}, 1024}, {{0x00, 0x10, 0}, -2},
               {{0x00, 0x00, 0, 0}, -2},   {{0x00, 0x08, 0, 0}, -2}};
  for (const Case& c : cases)
    EXPECT_EQ(decoder->PacketDuration(c.bytes.data(), c.bytes.size()), c.duration);
  EXPECT_EQ(decoder->SampleRateHz(), 48000);
  EXPECT_EQ(decoder->Channels(), 2u);
}

// Encodes `seconds` of a sine and decodes every unit through the depacketizer; returns the
// decoded interleaved samples.
std::vector<int16_t> roundTrip(AudioEncoderAacImpl& encoder, AudioDecoderAacImpl& decoder,
                               int channels, double hz, double seconds) {
  test_aac::SineSource sine(48000, channels, hz, 12000);
  std::vector<int16_t> decoded;
  std::vector<int16_t> unit(channels * 1024);
  uint32_t ts = 0;
  for (int call = 0; call < seconds * 100; ++call, ts += 480) {
    rtc::Buffer out;
    auto info = encoder.Encode(ts, sine.next(480), &out);
    if (!info.encoded_bytes)
      continue;
    auto frames = decoder.ParsePayload(std::move(out), info.encoded_timestamp);
    for (auto& f : frames) {
      auto result = f.frame->Decode(unit);
      EXPECT_TRUE(result.has_value());
      if (result)
        decoded.insert(decoded.end(), unit.begin(), unit.begin() + result->num_decoded_samples);
    }
  }
  return decoded;
}

TEST(AacRoundTrip, SineSurvivesEncodeAndDecode) {
  for (size_t channels : {size_t{2}, size_t{1}}) {
    SCOPED_TRACE(channels);
    auto encoder = makeEncoder(48000, channels);
    auto decoder = AudioDecoderAacImpl::Create(48000, channels,
                                               channels == 2 ? std::vector<uint8_t>{0x11, 0x90}
                                                             : std::vector<uint8_t>{0x11, 0x88});
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    auto decoded = roundTrip(*encoder, *decoder, channels, 1000.0, 1.0);
    ASSERT_GE(decoded.size(), 40 * 1024 * channels);
    // Skip the codec's start-up; judge the middle of the second half.
    std::vector<int16_t> left = test_aac::channel(decoded, channels, 0);
    double snr = test_aac::sineSnrDb(left, 24000, 9600, 48000, 1000.0);
    EXPECT_GT(snr, 25.0) << "SNR " << snr << " dB";
  }
}

// A sender with a small packet size splits every unit in two fragments, each behind the unit's
// own AU header and timestamp; the last fragment of one unit is lost on the way. Only that unit
// is missing: every later unit decodes, and the sine after the loss is clean again.
TEST(AacRoundTrip, LostLastFragmentCostsOnlyItsUnit) {
  auto encoder = makeEncoder(48000, 2);
  auto decoder = makeDecoder();
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(decoder, nullptr);
  test_aac::SineSource sine(48000, 2, 1000.0, 12000);
  std::vector<int16_t> decoded;
  std::vector<int16_t> unit(2 * 1024);
  constexpr int kLostUnit = 10;
  int units = 0, made = 0, failed = 0;
  uint32_t ts = 0;
  for (int call = 0; call < 150; ++call, ts += 480) {
    rtc::Buffer out;
    auto info = encoder->Encode(ts, sine.next(480), &out);
    if (!info.encoded_bytes)
      continue;
    ASSERT_GT(out.size(), 8u);
    const size_t half = (out.size() - 4) / 2;
    rtc::Buffer first(out.data(), 4 + half);
    rtc::Buffer second(out.data(), 4);
    second.AppendData(out.data() + 4 + half, out.size() - 4 - half);
    std::vector<rtc::Buffer> fragments;
    fragments.push_back(std::move(first));
    if (units != kLostUnit)
      fragments.push_back(std::move(second));
    ++units;
    for (rtc::Buffer& fragment : fragments) {
      for (auto& f : decoder->ParsePayload(std::move(fragment), info.encoded_timestamp)) {
        ++made;
        auto result = f.frame->Decode(unit);
        if (!result) {
          ++failed;
          continue;
        }
        decoded.insert(decoded.end(), unit.begin(), unit.begin() + result->num_decoded_samples);
      }
    }
  }
  ASSERT_GT(units, 60);
  EXPECT_EQ(made, units - 1);
  EXPECT_EQ(failed, 0);
  // The last 20 units, well after the loss (and the decoder's recovery from the gap).
  std::vector<int16_t> left = test_aac::channel(decoded, 2, 0);
  ASSERT_GE(left.size(), 24u * 1024);
  const double snr = test_aac::sineSnrDb(left, left.size() - 20 * 1024, 19 * 1024, 48000, 1000.0);
  EXPECT_GT(snr, 25.0) << "SNR " << snr << " dB";
}

TEST(AacDecoder, OutputLongerThanOneUnitIsRejected) {
  // An HE-AAC configuration (SBR, 24 kHz core signalled at 48 kHz) makes the decoder produce
  // 2048 samples per unit; a buffer sized for 1024 must not be overrun.
  auto he = AudioDecoderAacImpl::Create(48000, 2, {0x2b, 0x12, 0x08, 0x80});
  auto encoder = makeEncoder(48000, 2);
  ASSERT_NE(encoder, nullptr);
  if (!he)
    GTEST_SKIP() << "the codec library refused the HE-AAC configuration";
  test_aac::SineSource sine(48000, 2, 440.0, 8000);
  test_support::LogCapture log(rtc::LS_ERROR);
  std::vector<int16_t> unit(2 * 1024 + 16, 0x5555);
  int failed = 0, ok = 0;
  for (int call = 0; call < 30; ++call) {
    rtc::Buffer out;
    auto info = encoder->Encode(call * 480, sine.next(480), &out);
    if (!info.encoded_bytes)
      continue;
    auto frames = he->ParsePayload(std::move(out), info.encoded_timestamp);
    for (auto& f : frames) {
      auto result = f.frame->Decode(rtc::ArrayView<int16_t>(unit.data(), 2 * 1024));
      if (result) {
        ++ok;
        EXPECT_LE(result->num_decoded_samples, 2u * 1024);
      } else {
        ++failed;
      }
    }
  }
  EXPECT_GT(ok + failed, 0);
  for (size_t i = 2 * 1024; i < unit.size(); ++i)
    ASSERT_EQ(unit[i], 0x5555) << "written past the unit at " << i;
}

}  // namespace
