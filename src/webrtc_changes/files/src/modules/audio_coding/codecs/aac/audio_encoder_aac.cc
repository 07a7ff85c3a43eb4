#include "modules/audio_coding/codecs/aac/audio_encoder_aac.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/match.h"
#include "rtc_base/checks.h"
#include "rtc_base/logging.h"
#include "rtc_base/string_to_number.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace webrtc {

namespace {

constexpr int kMinBitrateBps = 16000;
constexpr int kMaxBitrateBps = 320000;
constexpr int kDefaultBitrateBps = 128000;
constexpr size_t kOutputBufferSize = 8192;
// The AU-size field of an AU header has 13 bits.
constexpr size_t kMaxAuSize = (1 << 13) - 1;

bool SupportedRate(int hz) {
  return hz == 16000 || hz == 32000 || hz == 44100 || hz == 48000;
}

bool ParamIs(const SdpAudioFormat& format, const char* key, const char* value) {
  auto it = format.parameters.find(key);
  return it != format.parameters.end() && it->second == value;
}

}  // namespace

void WriteAacAuHeader(size_t au_size, uint8_t out[4]) {
  RTC_DCHECK_LE(au_size, kMaxAuSize);
  out[0] = 0x00;
  out[1] = 0x10;  // AU-headers-length: 16 bits
  out[2] = static_cast<uint8_t>(au_size >> 5);
  out[3] = static_cast<uint8_t>((au_size & 0x1f) << 3);  // AU-Index 0
}

bool AudioEncoderAac::Config::IsOk() const {
  return SupportedRate(sample_rate_hz) &&
         (num_channels == 1 || num_channels == 2) &&
         bitrate_bps >= kMinBitrateBps && bitrate_bps <= kMaxBitrateBps;
}

bool AudioEncoderAacImpl::Config::IsOk() const {
  return SupportedRate(sample_rate_hz) &&
         (num_channels == 1 || num_channels == 2) &&
         bitrate_bps >= kMinBitrateBps && bitrate_bps <= kMaxBitrateBps;
}

absl::optional<AudioEncoderAac::Config> AudioEncoderAac::SdpToConfig(
    const SdpAudioFormat& format) {
  if (!absl::EqualsIgnoreCase(format.name, "MPEG4-GENERIC"))
    return absl::nullopt;
  auto mode = format.parameters.find("mode");
  if (mode == format.parameters.end() ||
      !absl::EqualsIgnoreCase(mode->second, "AAC-hbr"))
    return absl::nullopt;
  if (!ParamIs(format, "sizelength", "13") ||
      !ParamIs(format, "indexlength", "3"))
    return absl::nullopt;
  Config config;
  config.sample_rate_hz = format.clockrate_hz;
  config.num_channels = format.num_channels;
  config.bitrate_bps = kDefaultBitrateBps;
  auto bitrate = format.parameters.find("bitrate");
  if (bitrate != format.parameters.end()) {
    absl::optional<int> value = rtc::StringToNumber<int>(bitrate->second);
    if (value && *value > 0)
      config.bitrate_bps = *value;
  }
  if (!config.IsOk())
    return absl::nullopt;
  return config;
}

void AudioEncoderAac::AppendSupportedEncoders(
    std::vector<AudioCodecSpec>* specs) {
  SdpAudioFormat format("MPEG4-GENERIC", 48000, 2,
                        {{"profile-level-id", "1"},
                         {"mode", "AAC-hbr"},
                         {"sizelength", "13"},
                         {"indexlength", "3"},
                         {"indexdeltalength", "3"},
                         {"config", "1190"}});
  AudioCodecInfo info(48000, 2, kDefaultBitrateBps, kMinBitrateBps,
                      kMaxBitrateBps);
  info.allow_comfort_noise = false;
  info.supports_network_adaption = false;
  specs->push_back({std::move(format), info});
}

AudioCodecInfo AudioEncoderAac::QueryAudioEncoder(const Config& config) {
  AudioCodecInfo info(config.sample_rate_hz, config.num_channels,
                      config.bitrate_bps, kMinBitrateBps, kMaxBitrateBps);
  info.allow_comfort_noise = true;
  info.supports_network_adaption = false;
  return info;
}

std::unique_ptr<AudioEncoder> AudioEncoderAac::MakeAudioEncoder(
    const Config& config,
    int payload_type,
    absl::optional<AudioCodecPairId> /*codec_pair_id*/,
    const FieldTrialsView* /*field_trials*/) {
  if (!config.IsOk())
    return nullptr;
  AudioEncoderAacImpl::Config impl;
  impl.sample_rate_hz = config.sample_rate_hz;
  impl.num_channels = config.num_channels;
  impl.payload_type = payload_type;
  impl.bitrate_bps = config.bitrate_bps;
  return AudioEncoderAacImpl::Create(impl);
}

std::unique_ptr<AudioEncoderAacImpl> AudioEncoderAacImpl::Create(
    const Config& config) {
  if (!config.IsOk())
    return nullptr;
  return std::make_unique<AudioEncoderAacImpl>(config);
}

AudioEncoderAacImpl::AudioEncoderAacImpl(const Config& config)
    : config_(config) {
  RTC_CHECK(config_.IsOk());
  input_buffer_.reserve(config_.num_channels * kAacFrameSamples * 2);
  output_buffer_.resize(kOutputBufferSize);
  // The codec opens with every valid configuration; failing that is a broken
  // invariant, not a condition to carry on with.
  RTC_CHECK(Open()) << "Failed to open AAC encoder";
}

AudioEncoderAacImpl::~AudioEncoderAacImpl() {
  Close();
}

bool AudioEncoderAacImpl::Open() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec)
    return false;
  encoder_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!encoder_ || !frame_ || !packet_) {
    Close();
    return false;
  }
  encoder_->profile = FF_PROFILE_AAC_LOW;
  encoder_->sample_rate = config_.sample_rate_hz;
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder_->bit_rate = config_.bitrate_bps;
  encoder_->thread_count = 1;
  encoder_->time_base = AVRational{1, config_.sample_rate_hz};
  av_channel_layout_default(&encoder_->ch_layout,
                            static_cast<int>(config_.num_channels));
  // No global header: the output stays raw access units and the receiver
  // takes the stream parameters from the SDP.
  if (avcodec_open2(encoder_, codec, nullptr) < 0 ||
      encoder_->frame_size != static_cast<int>(kAacFrameSamples)) {
    Close();
    return false;
  }
  frame_->nb_samples = static_cast<int>(kAacFrameSamples);
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = config_.sample_rate_hz;
  if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 ||
      av_frame_get_buffer(frame_, 0) < 0) {
    Close();
    return false;
  }
  // The library holds one frame back before its first output. One frame of
  // silence fills that slot, so from here every frame in gives one access
  // unit out.
  for (size_t ch = 0; ch < config_.num_channels; ++ch)
    std::memset(frame_->data[ch], 0, kAacFrameSamples * sizeof(float));
  next_pts_ = 0;
  frame_->pts = next_pts_;
  next_pts_ += kAacFrameSamples;
  if (avcodec_send_frame(encoder_, frame_) < 0) {
    Close();
    return false;
  }
  while (avcodec_receive_packet(encoder_, packet_) == 0)
    av_packet_unref(packet_);
  return true;
}

void AudioEncoderAacImpl::Close() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&encoder_);
}

int AudioEncoderAacImpl::SampleRateHz() const {
  return config_.sample_rate_hz;
}

size_t AudioEncoderAacImpl::NumChannels() const {
  return config_.num_channels;
}

size_t AudioEncoderAacImpl::Num10MsFramesInNextPacket() const {
  return num_10ms_frames_per_packet_;
}

size_t AudioEncoderAacImpl::Max10MsFramesInAPacket() const {
  return num_10ms_frames_per_packet_;
}

int AudioEncoderAacImpl::GetTargetBitrate() const {
  return config_.bitrate_bps;
}

void AudioEncoderAacImpl::Reset() {
  input_buffer_.clear();
  Close();
  RTC_CHECK(Open()) << "Failed to open AAC encoder";
}

absl::optional<std::pair<TimeDelta, TimeDelta>>
AudioEncoderAacImpl::GetFrameLengthRange() const {
  return {{TimeDelta::Millis(30), TimeDelta::Millis(30)}};
}

int AudioEncoderAacImpl::EncodeFrame(size_t* au_size) {
  *au_size = 0;
  if (!encoder_)
    return AVERROR(EINVAL);
  int err = av_frame_make_writable(frame_);
  if (err < 0)
    return err;
  const size_t channels = config_.num_channels;
  for (size_t ch = 0; ch < channels; ++ch) {
    float* plane = reinterpret_cast<float*>(frame_->data[ch]);
    for (size_t i = 0; i < kAacFrameSamples; ++i)
      plane[i] = input_buffer_[i * channels + ch] * (1.0f / 32768.0f);
  }
  frame_->pts = next_pts_;
  next_pts_ += kAacFrameSamples;
  err = avcodec_send_frame(encoder_, frame_);
  if (err < 0)
    return err;
  err = avcodec_receive_packet(encoder_, packet_);
  if (err == AVERROR(EAGAIN))
    return 0;
  if (err < 0)
    return err;
  size_t size = static_cast<size_t>(packet_->size);
  if (size > kMaxAuSize || size > output_buffer_.size()) {
    av_packet_unref(packet_);
    return AVERROR(ERANGE);
  }
  std::memcpy(output_buffer_.data(), packet_->data, size);
  av_packet_unref(packet_);
  // Anything further the library holds is dropped: one unit per packet.
  while (avcodec_receive_packet(encoder_, packet_) == 0)
    av_packet_unref(packet_);
  *au_size = size;
  return 0;
}

AudioEncoder::EncodedInfo AudioEncoderAacImpl::EncodeImpl(
    uint32_t rtp_timestamp,
    rtc::ArrayView<const int16_t> audio,
    rtc::Buffer* encoded) {
  if (input_buffer_.empty())
    first_timestamp_in_buffer_ = rtp_timestamp;
  input_buffer_.insert(input_buffer_.end(), audio.begin(), audio.end());

  const size_t frame_samples = config_.num_channels * kAacFrameSamples;
  if (input_buffer_.size() < frame_samples)
    return EncodedInfo();

  size_t au_size = 0;
  int err = EncodeFrame(&au_size);
  if (err < 0 || au_size == 0) {
    RTC_LOG(LS_ERROR) << "AAC encoding failed, error: " << err;
    // Everything buffered goes; the next block starts the buffer and gives
    // it its timestamp.
    input_buffer_.clear();
    return EncodedInfo();
  }
  input_buffer_.erase(input_buffer_.begin(),
                      input_buffer_.begin() + frame_samples);

  encoded->AppendData(au_size + 4, [&](rtc::ArrayView<uint8_t> out) {
    WriteAacAuHeader(au_size, out.data());
    std::memcpy(out.data() + 4, output_buffer_.data(), au_size);
    return au_size + 4;
  });

  EncodedInfo info;
  info.encoded_bytes = au_size + 4;
  info.encoded_timestamp = first_timestamp_in_buffer_;
  info.payload_type = config_.payload_type;
  info.speech = true;
  info.encoder_type = CodecType::kOther;
  first_timestamp_in_buffer_ += kAacFrameSamples;
  return info;
}

}  // namespace webrtc
