// Receiving side of AAC over RTP (RFC 3640, mode AAC-hbr): the codec trait used
// by the audio decoder factory and the decoder it makes.
#ifndef MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_DECODER_AAC_H_
#define MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_DECODER_AAC_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "api/audio_codecs/audio_codec_pair_id.h"
#include "api/audio_codecs/audio_decoder.h"
#include "api/audio_codecs/audio_format.h"
#include "api/field_trials_view.h"
#include "rtc_base/buffer.h"
#include "rtc_base/system/rtc_export.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace webrtc {

// The AudioSpecificConfig bytes of a hexadecimal "config" value; empty when the
// text is empty, of odd length or holds anything but hexadecimal digits.
std::vector<uint8_t> ParseAacConfigHex(const std::string& hex);

// The two-byte AudioSpecificConfig of AAC-LC at a supported rate; empty for
// any other rate.
std::vector<uint8_t> AacLcConfig(int sample_rate_hz, int num_channels);

struct RTC_EXPORT AudioDecoderAac {
  struct Config {
    bool IsOk() const;
    int sample_rate_hz = 48000;
    int num_channels = 2;
    std::string config;
  };
  static absl::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static void AppendSupportedDecoders(std::vector<AudioCodecSpec>* specs);
  // Null for an invalid configuration. Without a usable "config" the decoder
  // assumes AAC-LC at the format's rate and channel count.
  static std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const Config& config,
      absl::optional<AudioCodecPairId> codec_pair_id = absl::nullopt,
      const FieldTrialsView* field_trials = nullptr);
};

class RTC_EXPORT AudioDecoderAacImpl final : public AudioDecoder {
 public:
  // Null when the codec library rejects the configuration.
  static std::unique_ptr<AudioDecoderAacImpl> Create(
      int sample_rate_hz,
      size_t num_channels,
      std::vector<uint8_t> asc);

  AudioDecoderAacImpl(int sample_rate_hz,
                      size_t num_channels,
                      std::vector<uint8_t> asc);
  ~AudioDecoderAacImpl() override;

  AudioDecoderAacImpl(const AudioDecoderAacImpl&) = delete;
  AudioDecoderAacImpl& operator=(const AudioDecoderAacImpl&) = delete;

  bool is_open() const { return decoder_ != nullptr; }

  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload,
                                        uint32_t timestamp) override;
  void Reset() override;
  int PacketDuration(const uint8_t* encoded,
                     size_t encoded_len) const override;
  int SampleRateHz() const override;
  size_t Channels() const override;

  // Decodes one access unit into `decoded`, which has room for
  // Channels() x 1024 samples; returns the sample count or -1.
  int DecodeUnit(const uint8_t* encoded, size_t length, int16_t* decoded);

 protected:
  int DecodeInternal(const uint8_t* encoded,
                     size_t encoded_len,
                     int sample_rate_hz,
                     int16_t* decoded,
                     SpeechType* speech_type) override;

 private:
  class AacFrame;

  bool Open();
  void Close();
  uint32_t GridTimestamp(uint32_t timestamp);
  // Drops a unit still being reassembled, with a warning.
  void DiscardPendingFragment();

  AVCodecContext* decoder_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  const int sample_rate_hz_;
  const size_t num_channels_;
  const std::vector<uint8_t> asc_;
  rtc::Buffer fragment_buffer_;
  size_t fragment_expected_size_ = 0;
  uint32_t fragment_timestamp_ = 0;
  uint32_t last_output_timestamp_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  bool has_timestamp_ = false;
};

}  // namespace webrtc

#endif  // MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_DECODER_AAC_H_
