// AAC-LC over RTP (RFC 3640, mode AAC-hbr): the codec trait used by the audio
// encoder factory and the encoder it makes.
#ifndef MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_ENCODER_AAC_H_
#define MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_ENCODER_AAC_H_

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "api/audio_codecs/audio_codec_pair_id.h"
#include "api/audio_codecs/audio_encoder.h"
#include "api/audio_codecs/audio_format.h"
#include "api/field_trials_view.h"
#include "api/units/time_delta.h"
#include "rtc_base/buffer.h"
#include "rtc_base/system/rtc_export.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace webrtc {

// Samples per channel in one AAC access unit.
constexpr size_t kAacFrameSamples = 1024;

// Writes the one-header RFC 3640 AU section for an access unit of `au_size`
// bytes (at most 8191) into `out[0..3]`.
void WriteAacAuHeader(size_t au_size, uint8_t out[4]);

struct RTC_EXPORT AudioEncoderAac {
  struct Config {
    bool IsOk() const;
    int sample_rate_hz = 48000;
    size_t num_channels = 2;
    int bitrate_bps = 128000;
  };
  static absl::optional<Config> SdpToConfig(const SdpAudioFormat& format);
  static void AppendSupportedEncoders(std::vector<AudioCodecSpec>* specs);
  static AudioCodecInfo QueryAudioEncoder(const Config& config);
  static std::unique_ptr<AudioEncoder> MakeAudioEncoder(
      const Config& config,
      int payload_type,
      absl::optional<AudioCodecPairId> codec_pair_id = absl::nullopt,
      const FieldTrialsView* field_trials = nullptr);
};

class RTC_EXPORT AudioEncoderAacImpl final : public AudioEncoder {
 public:
  struct Config {
    bool IsOk() const;
    int sample_rate_hz = 48000;
    size_t num_channels = 2;
    int payload_type = -1;
    int bitrate_bps = 128000;
  };

  // Null for a configuration that is not valid.
  static std::unique_ptr<AudioEncoderAacImpl> Create(const Config& config);

  explicit AudioEncoderAacImpl(const Config& config);
  ~AudioEncoderAacImpl() override;

  AudioEncoderAacImpl(const AudioEncoderAacImpl&) = delete;
  AudioEncoderAacImpl& operator=(const AudioEncoderAacImpl&) = delete;

  int SampleRateHz() const override;
  size_t NumChannels() const override;
  size_t Num10MsFramesInNextPacket() const override;
  size_t Max10MsFramesInAPacket() const override;
  int GetTargetBitrate() const override;
  void Reset() override;
  absl::optional<std::pair<TimeDelta, TimeDelta>> GetFrameLengthRange()
      const override;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp,
                         rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  friend class AudioEncoderAacTestPeer;

  bool Open();
  void Close();
  // Encodes the first access unit's worth of `input_buffer_` into
  // `output_buffer_`; returns its size, 0 when nothing came out, or a
  // negative library error.
  int EncodeFrame(size_t* au_size);

  const Config config_;
  AVCodecContext* encoder_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
  std::vector<int16_t> input_buffer_;
  uint32_t first_timestamp_in_buffer_ = 0;
  const size_t num_10ms_frames_per_packet_ = 3;
  std::vector<uint8_t> output_buffer_;
};

}  // namespace webrtc

#endif  // MODULES_AUDIO_CODING_CODECS_AAC_AUDIO_ENCODER_AAC_H_
