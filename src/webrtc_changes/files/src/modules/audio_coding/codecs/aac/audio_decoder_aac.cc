/*
 * Turns RTP payloads of AAC in the "AAC-hbr" format into 16-bit PCM through libavcodec. An SDP
 * format becomes a Config, from which MakeAudioDecoder derives the codec configuration bytes and
 * opens a decoder. ParsePayload then splits each payload into access units, joining fragments
 * across payloads, and wraps each unit in a frame object whose Decode calls back into DecodeUnit.
 * Those frames point to the decoder that made them, so it must outlive them. Fragment state,
 * timestamp grid and codec context are used without a lock here, so calls on one decoder must not
 * overlap.
 */
#include "modules/audio_coding/codecs/aac/audio_decoder_aac.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "modules/audio_coding/codecs/aac/audio_encoder_aac.h"
#include "rtc_base/checks.h"
#include "rtc_base/logging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace webrtc {

namespace {

constexpr int kMinBitrateBps = 16000;
constexpr int kMaxBitrateBps = 320000;
constexpr int kDefaultBitrateBps = 128000;
// Timestamp jumps beyond this (5 s at 48 kHz) restart the grid.
constexpr int32_t kGridRestart = 240000;

// A missing parameter counts as a mismatch, and the value is compared case-sensitively.
bool ParamIs(const SdpAudioFormat& format, const char* key, const char* value) {
  auto it = format.parameters.find(key);
  return it != format.parameters.end() && it->second == value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

int16_t ToPcm16(float v) {
  float scaled = v * 32768.0f;
  if (scaled >= 32767.0f)
    return 32767;
  if (scaled <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace

// One complete access unit waiting to be decoded. It owns its bytes but only borrows the decoder,
// and reaches the codec context through it at decode time.
class AudioDecoderAacImpl::AacFrame final
    : public AudioDecoder::EncodedAudioFrame {
 public:
  AacFrame(AudioDecoderAacImpl* decoder, rtc::Buffer&& data)
      : decoder_(decoder), data_(std::move(data)) {}

  size_t Duration() const override { return kAacFrameSamples; }
  bool IsDtxPacket() const override { return false; }

  absl::optional<DecodeResult> Decode(
      rtc::ArrayView<int16_t> decoded) const override {
    // DecodeUnit gets a bare pointer and can't check the room itself. Stereo needs two values for
    // each of the kAacFrameSamples.
    if (decoded.size() < decoder_->Channels() * kAacFrameSamples)
      return absl::nullopt;
    int ret = decoder_->DecodeUnit(data_.data(), data_.size(), decoded.data());
    if (ret < 0)
      return absl::nullopt;
    return DecodeResult{static_cast<size_t>(ret), AudioDecoder::kSpeech};
  }

 private:
  AudioDecoderAacImpl* const decoder_;
  const rtc::Buffer data_;
};

// "1190" gives the bytes 0x11 0x90. Empty text, an odd length or a non-hex character gives an
// empty vector, which MakeAudioDecoder treats as no configuration; a partly parsed one is not
// returned.
std::vector<uint8_t> ParseAacConfigHex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex.empty() || hex.size() % 2 != 0)
    return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Builds the two-byte AAC-LC configuration. For 48000 Hz stereo: 2 << 11 is 0x1000, 3 << 7 is
// 0x180 and 2 << 3 is 0x10, together 0x1190, stored high byte first as 0x11 0x90. A rate outside
// the switch gives an empty vector.
std::vector<uint8_t> AacLcConfig(int sample_rate_hz, int num_channels) {
  int index;
  switch (sample_rate_hz) {
    case 48000: index = 3; break;
    case 44100: index = 4; break;
    case 32000: index = 5; break;
    case 16000: index = 8; break;
    default: return {};
  }
  // Object type 2 (5 bits), frequency index (4), channel configuration (4),
  // then three zero bits: 1024-sample frames, no core coder, no extension.
  const uint16_t bits = static_cast<uint16_t>(2 << 11 | index << 7 |
                                              (num_channels & 0x0f) << 3);
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xff)};
}

// The rates must match the switch in AacLcConfig: a rate added only here would leave the fallback
// configuration empty. The channel mapping in DecodeUnit is written for one or two output
// channels.
bool AudioDecoderAac::Config::IsOk() const {
  return (sample_rate_hz == 16000 || sample_rate_hz == 32000 ||
          sample_rate_hz == 44100 || sample_rate_hz == 48000) &&
         (num_channels == 1 || num_channels == 2);
}

// Accepts only formats that ParsePayload can split. The "config" text is copied unchecked, because
// MakeAudioDecoder replaces an unparsable one.
absl::optional<AudioDecoderAac::Config> AudioDecoderAac::SdpToConfig(
    const SdpAudioFormat& format) {
  if (!absl::EqualsIgnoreCase(format.name, "MPEG4-GENERIC"))
    return absl::nullopt;
  auto mode = format.parameters.find("mode");
  if (mode == format.parameters.end() ||
      !absl::EqualsIgnoreCase(mode->second, "AAC-hbr"))
    return absl::nullopt;
  // ParsePayload reads each AU header as 16 bits, 13 of size and 3 of index; other lengths would
  // shift every unit boundary.
  if (!ParamIs(format, "sizelength", "13") ||
      !ParamIs(format, "indexlength", "3"))
    return absl::nullopt;
  Config config;
  config.sample_rate_hz = format.clockrate_hz;
  config.num_channels = static_cast<int>(format.num_channels);
  auto asc = format.parameters.find("config");
  if (asc != format.parameters.end())
    config.config = asc->second;
  if (!config.IsOk())
    return absl::nullopt;
  return config;
}

// Offers 48 kHz stereo only, though SdpToConfig accepts other rates and mono. The offered format
// has no "config", so a decoder made from it uses the AacLcConfig fallback.
void AudioDecoderAac::AppendSupportedDecoders(
    std::vector<AudioCodecSpec>* specs) {
  SdpAudioFormat format("MPEG4-GENERIC", 48000, 2,
                        {{"profile-level-id", "1"},
                         {"mode", "AAC-hbr"},
                         {"sizelength", "13"},
                         {"indexlength", "3"},
                         {"indexdeltalength", "3"}});
  AudioCodecInfo info(48000, 2, kDefaultBitrateBps, kMinBitrateBps,
                      kMaxBitrateBps);
  info.allow_comfort_noise = false;
  info.supports_network_adaption = false;
  specs->push_back({std::move(format), info});
}

// Returns null for a Config that fails IsOk or when the codec can't be opened. A bad "config" text
// alone is not a failure.
std::unique_ptr<AudioDecoder> AudioDecoderAac::MakeAudioDecoder(
    const Config& config,
    absl::optional<AudioCodecPairId> /*codec_pair_id*/,
    const FieldTrialsView* /*field_trials*/) {
  if (!config.IsOk())
    return nullptr;
  std::vector<uint8_t> asc = ParseAacConfigHex(config.config);
  if (asc.empty()) {
    // Raw access units cannot be decoded without a configuration, and the
    // jitter buffer relies on getting a decoder for every format it was
    // told is supported: describe AAC-LC at the format's rate and channels.
    asc = AacLcConfig(config.sample_rate_hz, config.num_channels);
    RTC_LOG(LS_INFO) << "AAC format without a usable config (\""
                     << config.config << "\"), assuming AAC-LC";
  }
  return AudioDecoderAacImpl::Create(config.sample_rate_hz,
                                     config.num_channels, std::move(asc));
}

// The constructor can only log a failed Open; this turns that failure into null for the caller.
std::unique_ptr<AudioDecoderAacImpl> AudioDecoderAacImpl::Create(
    int sample_rate_hz,
    size_t num_channels,
    std::vector<uint8_t> asc) {
  auto decoder = std::make_unique<AudioDecoderAacImpl>(
      sample_rate_hz, num_channels, std::move(asc));
  if (!decoder->is_open())
    return nullptr;
  return decoder;
}

AudioDecoderAacImpl::AudioDecoderAacImpl(int sample_rate_hz,
                                         size_t num_channels,
                                         std::vector<uint8_t> asc)
    : sample_rate_hz_(sample_rate_hz),
      num_channels_(num_channels),
      asc_(std::move(asc)) {
  if (!Open())
    RTC_LOG(LS_ERROR) << "Failed to open AAC decoder";
}

AudioDecoderAacImpl::~AudioDecoderAacImpl() {
  Close();
}

// Allocates the codec context, frame and packet and opens the codec with asc_ as its
// configuration. Once allocation has begun, each failing path goes through Close, so no half-open
// set remains.
bool AudioDecoderAacImpl::Open() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec)
    return false;
  decoder_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!decoder_ || !frame_ || !packet_) {
    Close();
    return false;
  }
  decoder_->sample_rate = sample_rate_hz_;
  // DecodeUnit expects a frame straight after each packet; libavcodec's frame threading would
  // delay the output.
  decoder_->thread_count = 1;
  av_channel_layout_default(&decoder_->ch_layout,
                            static_cast<int>(num_channels_));
  if (!asc_.empty()) {
    // The context frees extradata with FFmpeg's own allocator, so it must come from there too. The
    // zeroed padding is needed because FFmpeg's bit readers may read past the end of the data.
    decoder_->extradata = static_cast<uint8_t*>(
        av_mallocz(asc_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (decoder_->extradata) {
      std::memcpy(decoder_->extradata, asc_.data(), asc_.size());
      decoder_->extradata_size = static_cast<int>(asc_.size());
    }
  }
  int err = avcodec_open2(decoder_, codec, nullptr);
  if (err < 0 && !asc_.empty()) {
    RTC_LOG(LS_WARNING) << "Failed to configure AAC decoder with ASC, "
                        << "error: " << err;
    // Second try without the rejected configuration. A fresh context drops the old extradata, so
    // rate, thread count and layout have to be set again.
    avcodec_free_context(&decoder_);
    decoder_ = avcodec_alloc_context3(codec);
    if (!decoder_) {
      Close();
      return false;
    }
    decoder_->sample_rate = sample_rate_hz_;
    decoder_->thread_count = 1;
    av_channel_layout_default(&decoder_->ch_layout,
                              static_cast<int>(num_channels_));
    err = avcodec_open2(decoder_, codec, nullptr);
  }
  if (err < 0) {
    Close();
    return false;
  }
  return true;
}

// The FFmpeg free functions accept null and reset the pointers to null. Close can therefore run on
// a partly opened or already closed decoder, and DecodeUnit can tell from decoder_ that it is
// closed.
void AudioDecoderAacImpl::Close() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&decoder_);
}

// Drops the pending fragment and the timestamp grid and reopens the codec with the kept asc_. If
// reopening fails, the object stays valid but DecodeUnit returns -1.
void AudioDecoderAacImpl::Reset() {
  Close();
  fragment_expected_size_ = 0;
  fragment_buffer_.Clear();
  last_output_timestamp_ = 0;
  last_rtp_timestamp_ = 0;
  has_timestamp_ = false;
  if (!Open())
    RTC_LOG(LS_ERROR) << "Failed to open AAC decoder";
}

int AudioDecoderAacImpl::SampleRateHz() const {
  return sample_rate_hz_;
}

size_t AudioDecoderAacImpl::Channels() const {
  return num_channels_;
}

// Samples per channel, read from the AU-headers-length alone: 32 bits mean two 16-bit headers, so
// two frames. Four bytes are the least that hold the length field and one header; -2 means no
// valid header section.
int AudioDecoderAacImpl::PacketDuration(const uint8_t* encoded,
                                        size_t encoded_len) const {
  if (encoded_len < 4)
    return -2;
  uint32_t bits = (uint32_t{encoded[0]} << 8) | encoded[1];
  if (bits == 0 || bits % 16 != 0)
    return -2;
  return static_cast<int>(bits / 16 * kAacFrameSamples);
}

// Moves a payload's timestamp to a whole number of frames from the previous one, so that senders
// with slightly uneven timestamps still give adjoining frames. With 1024-sample frames, after
// 10000 (output 10000) a timestamp of 11000 has delta 1000, rounds to 1024 and gives 11024.
uint32_t AudioDecoderAacImpl::GridTimestamp(uint32_t timestamp) {
  // The signed view of the unsigned difference handles wrap-around: 100 after 0xFFFFFF00 is a step
  // of +356, not a huge jump back.
  if (!has_timestamp_ ||
      static_cast<int32_t>(timestamp - last_rtp_timestamp_) < -kGridRestart ||
      static_cast<int32_t>(timestamp - last_rtp_timestamp_) > kGridRestart) {
    last_rtp_timestamp_ = timestamp;
    last_output_timestamp_ = timestamp;
    has_timestamp_ = true;
  }
  const int32_t delta = static_cast<int32_t>(timestamp - last_rtp_timestamp_);
  const int32_t unit = static_cast<int32_t>(kAacFrameSamples);
  // Division truncates towards zero, so half a unit is added with the sign of delta to round to
  // the nearest: with a unit of 1024, -1000 becomes -1024.
  const int32_t q = delta >= 0 ? (delta + unit / 2) / unit * unit
                               : (delta - unit / 2) / unit * unit;
  const uint32_t t = last_output_timestamp_ + static_cast<uint32_t>(q);
  // Late or repeated payloads get a grid position but leave the reference alone, so the next one
  // in order is still measured from the newest.
  if (delta > 0) {
    last_rtp_timestamp_ = timestamp;
    last_output_timestamp_ = t;
  }
  return t;
}

// Call only while a fragment is pending. An expected size of 0 is the mark for "none pending".
void AudioDecoderAacImpl::DiscardPendingFragment() {
  RTC_LOG(LS_WARNING) << "Discarding incomplete AAC fragment ("
                      << fragment_buffer_.size() << "/"
                      << fragment_expected_size_ << " bytes)";
  fragment_expected_size_ = 0;
  fragment_buffer_.Clear();
}

// The payload is a 16-bit length of the header section in bits, the 16-bit AU headers, then the
// units back to back. Units are copied out, since the payload ends with this call. A malformed
// header section gives an empty result; a bad unit ends the list but keeps those before it.
std::vector<AudioDecoder::ParseResult> AudioDecoderAacImpl::ParsePayload(
    rtc::Buffer&& payload,
    uint32_t timestamp) {
  std::vector<ParseResult> results;
  const uint8_t* data = payload.data();
  const size_t size = payload.size();
  if (size <= 3) {
    RTC_LOG(LS_WARNING) << "AAC RTP payload too small: " << size;
    return results;
  }
  const size_t header_bits = (size_t{data[0]} << 8) | data[1];
  if (header_bits == 0 || header_bits % 16 != 0) {
    RTC_LOG(LS_WARNING) << "Invalid AU-headers-length: " << header_bits;
    return results;
  }
  // The size check above guarantees at least 4 bytes, so size - 2 can't wrap below zero.
  if (size - 2 < header_bits / 8) {
    RTC_LOG(LS_WARNING) << "Payload too small for AU headers";
    return results;
  }
  const size_t num_headers = header_bits / 16;
  const uint8_t* units = data + 2 + header_bits / 8;
  size_t remaining = size - 2 - header_bits / 8;
  // The upper 13 bits of a header are the size in bytes: 0x0C 0x80 gives 12 * 32 + 16 = 400. The 3
  // index bits are ignored and units are taken in the order they lie.
  auto au_size = [&](size_t j) {
    return (size_t{data[2 + 2 * j]} << 5) | (data[3 + 2 * j] >> 3);
  };

  // Each fragment's header states the size of the whole unit, so a lone header that promises more
  // than the payload holds marks a fragment. A 2000-byte unit may come as 1400 and 600 bytes, both
  // stating 2000.
  if (num_headers == 1 && remaining < au_size(0)) {
    // A fragment of an access unit. The fragments of one unit share its RTP
    // timestamp: one with another timestamp starts a new unit, and a pending
    // unit that lost a fragment is dropped rather than completed with the
    // next unit's bytes.
    if (fragment_expected_size_ != 0 && timestamp != fragment_timestamp_)
      DiscardPendingFragment();
    // Also reached right after a discard, so the fragment that exposed the loss starts the next
    // unit. The stored size is at least 1 here, as it exceeds remaining.
    if (fragment_expected_size_ == 0) {
      fragment_expected_size_ = au_size(0);
      fragment_timestamp_ = timestamp;
      fragment_buffer_.Clear();
    }
    fragment_buffer_.AppendData(units, remaining);
    if (fragment_buffer_.size() >= fragment_expected_size_) {
      // Copies just the stated size; bytes beyond it are dropped.
      rtc::Buffer unit(fragment_buffer_.data(), fragment_expected_size_);
      results.emplace_back(fragment_timestamp_, 0,
                           std::make_unique<AacFrame>(this, std::move(unit)));
      fragment_expected_size_ = 0;
      fragment_buffer_.Clear();
    }
    return results;
  }

  // A payload that is not a fragment shows that the rest of the pending unit isn't coming.
  if (fragment_expected_size_ != 0)
    DiscardPendingFragment();

  // Called once per payload, as it moves the grid. Further units follow at whole frames: with
  // 1024-sample frames and t = 11024, the second unit gets 12048.
  const uint32_t t = GridTimestamp(timestamp);
  for (size_t j = 0; j < num_headers; ++j) {
    const size_t d = au_size(j);
    if (d == 0) {
      RTC_LOG(LS_WARNING) << "Invalid AU size: " << d;
      break;
    }
    if (remaining < d) {
      RTC_LOG(LS_WARNING) << "Not enough data for AU " << j << " (need " << d
                          << ", have " << remaining << ")";
      break;
    }
    rtc::Buffer unit(units, d);
    results.emplace_back(
        t + static_cast<uint32_t>(kAacFrameSamples * j), 0,
        std::make_unique<AacFrame>(this, std::move(unit)));
    units += d;
    remaining -= d;
  }
  return results;
}

// Decodes one bare access unit to interleaved PCM and returns the number of values over all
// channels, or -1. `decoded` must have room for kAacFrameSamples per output channel.
int AudioDecoderAacImpl::DecodeUnit(const uint8_t* encoded,
                                    size_t length,
                                    int16_t* decoded) {
  if (!decoder_)
    return -1;
  packet_->data = const_cast<uint8_t*>(encoded);
  packet_->size = static_cast<int>(length);
  int err = avcodec_send_packet(decoder_, packet_);
  // The packet only borrowed the caller's bytes; clearing it leaves no pointer to them in packet_
  // after the call.
  packet_->data = nullptr;
  packet_->size = 0;
  if (err < 0) {
    RTC_LOG(LS_ERROR) << "AAC decoder rejected the access unit, error: "
                      << err;
    return -1;
  }
  // One frame is fetched per packet. A codec that asks for more input first also returns a
  // negative code and is treated as a failure.
  err = avcodec_receive_frame(decoder_, frame_);
  if (err < 0) {
    RTC_LOG(LS_ERROR) << "AAC decoding failed, error: " << err;
    return -1;
  }
  const size_t samples = static_cast<size_t>(frame_->nb_samples);
  const int in_channels = frame_->ch_layout.nb_channels;
  // An HE-AAC configuration from the peer doubles the output; only one
  // access unit's worth fits the caller's buffer.
  if (samples == 0 || samples > kAacFrameSamples || in_channels < 1 ||
      (frame_->format != AV_SAMPLE_FMT_FLTP &&
       frame_->format != AV_SAMPLE_FMT_FLT)) {
    RTC_LOG(LS_ERROR) << "AAC decoder produced " << samples << " samples of "
                      << in_channels << " channels, format "
                      << frame_->format << "; dropped";
    av_frame_unref(frame_);
    return -1;
  }
  const bool planar = frame_->format == AV_SAMPLE_FMT_FLTP;
  // Planar frames keep each channel in its own array; interleaved ones keep all channels in
  // data[0], so sample i of channel ch is at i * in_channels + ch.
  auto sample = [&](int ch, size_t i) {
    if (planar)
      return reinterpret_cast<const float*>(frame_->extended_data[ch])[i];
    return reinterpret_cast<const float*>(frame_->data[0])[i * in_channels +
                                                           ch];
  };
  for (size_t i = 0; i < samples; ++i) {
    for (size_t ch = 0; ch < num_channels_; ++ch) {
      float v;
      // The stream may have another channel count than the format. Mono output averages the first
      // two channels (0.4 and 0.2 give 0.3); stereo output repeats a mono input and otherwise
      // takes the first two channels.
      if (static_cast<int>(num_channels_) == in_channels)
        v = sample(static_cast<int>(ch), i);
      else if (num_channels_ == 1)
        v = 0.5f * (sample(0, i) + sample(std::min(1, in_channels - 1), i));
      else
        v = sample(std::min(static_cast<int>(ch), in_channels - 1), i);
      decoded[i * num_channels_ + ch] = ToPcm16(v);
    }
  }
  av_frame_unref(frame_);
  return static_cast<int>(samples * num_channels_);
}

// Expects a bare access unit without AU headers, as DecodeUnit does. The requested sample rate is
// ignored and nothing is resampled.
int AudioDecoderAacImpl::DecodeInternal(const uint8_t* encoded,
                                        size_t encoded_len,
                                        int /*sample_rate_hz*/,
                                        int16_t* decoded,
                                        SpeechType* speech_type) {
  *speech_type = kSpeech;
  return DecodeUnit(encoded, encoded_len, decoded);
}

}  // namespace webrtc
