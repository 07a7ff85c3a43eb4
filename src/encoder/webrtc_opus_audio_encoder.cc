#include "encoder/webrtc_opus_audio_encoder.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus_config.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "rtc_base/buffer.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "WebRTCOpusEncoder";
constexpr int kRate = 48000;
constexpr int kBlock = 480;  // samples per channel in 10 ms at 48000 Hz
constexpr int kPayloadType = 111;
constexpr int kPreSkip = 312;

// Any thread; one lock serialises every operation and the callback runs under it.
class WebRTCOpusAudioEncoder final : public IAudioEncoder {
 public:
  ~WebRTCOpusAudioEncoder() override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }

  int initialize(const AudioEncoderConfig& given) override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
    config_ = given;
    config_.codec = 1;
    config_.sampleRate = kRate;
    config_.channels = given.channels <= 0 ? 1 : (given.channels <= 2 ? given.channels : 2);
    config_.frameSize = 960;

    webrtc::AudioEncoderOpusConfig settings;
    settings.frame_size_ms = 20;
    settings.num_channels = static_cast<size_t>(config_.channels);
    settings.application = webrtc::AudioEncoderOpusConfig::ApplicationMode::kAudio;
    const int bitrate = std::clamp(given.bitrate <= 0 ? 128000 : given.bitrate, 6000, 510000);
    settings.bitrate_bps = bitrate;
    settings.fec_enabled = false;
    settings.cbr_enabled = false;
    settings.dtx_enabled = false;
    settings.max_playback_rate_hz = kRate;
    if (!settings.IsOk()) {
      RTC_LOG(LS_ERROR) << kTag << ": invalid Opus config ch=" << config_.channels << " bitrate=" << bitrate;
      return -1;
    }
    encoder_ = webrtc::AudioEncoderOpus::MakeAudioEncoder(settings, kPayloadType);
    if (!encoder_) {
      RTC_LOG(LS_ERROR) << kTag << ": AudioEncoderOpus::MakeAudioEncoder failed";
      return -1;
    }
    config_.bitrate = bitrate;
    header_ = buildOpusHead(config_.channels, kRate, kPreSkip);
    rtpTimestamp_ = 0;
    headerSent_ = false;
    initialized_ = true;
    RTC_LOG(LS_WARNING) << kTag << ": initialized 48000Hz " << config_.channels << "ch " << bitrate
                        << "bps, 20ms frames";
    return 0;
  }

  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }

  bool isInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }

  int encode(const int16_t* samples, int32_t samplesPerChannel, int32_t channels, int32_t sampleRate,
             int64_t /*timestampNs*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !encoder_ || !samples || samplesPerChannel <= 0 || channels <= 0 || sampleRate <= 0)
      return -1;
    if (sampleRate % 100 != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": unsupported input rate " << sampleRate;
      return -1;
    }
    const int c = config_.channels;
    if (sampleRate != inputRate_) {
      inputRate_ = sampleRate;
      input_.clear();
      if (sampleRate == kRate) {
        resampler_.reset();
      } else {
        resampler_ = std::make_unique<webrtc::PushResampler<int16_t>>();
        resampler_->InitializeIfNeeded(sampleRate, kRate, static_cast<size_t>(c));
      }
      RTC_LOG(LS_WARNING) << kTag << ": input " << sampleRate << "Hz " << channels << "ch"
                          << (resampler_ ? " -> resampling to 48000Hz" : "");
    }
    for (int32_t i = 0; i < samplesPerChannel; ++i) {
      const int16_t* frame = samples + static_cast<int64_t>(i) * channels;
      if (channels == c) {
        input_.insert(input_.end(), frame, frame + c);
      } else if (c == 2) {
        input_.push_back(frame[0]);
        input_.push_back(frame[0]);
      } else {
        const int second = channels > 1 ? frame[1] : frame[0];
        input_.push_back(static_cast<int16_t>((frame[0] + second) / 2));
      }
    }
    const size_t n = static_cast<size_t>(c) * (sampleRate / 100);
    size_t pos = 0;
    std::vector<int16_t> resampled(static_cast<size_t>(c) * kBlock);
    while (input_.size() - pos >= n) {
      rtc::ArrayView<const int16_t> block(input_.data() + pos, n);
      if (resampler_) {
        resampler_->Resample(input_.data() + pos, n, resampled.data(), resampled.size());
        block = rtc::ArrayView<const int16_t>(resampled.data(), resampled.size());
      }
      packet_.Clear();
      const webrtc::AudioEncoder::EncodedInfo info = encoder_->Encode(rtpTimestamp_, block, &packet_);
      rtpTimestamp_ += kBlock;
      if (info.encoded_bytes > 0 && packet_.size() > 0)
        deliver(info.encoded_timestamp);
      pos += n;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<int64_t>(pos));
    return 0;
  }

  int setBitrate(int bitrate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!encoder_ || bitrate <= 0)
      return -1;
    const int applied = std::clamp(bitrate, 6000, 510000);
    encoder_->OnReceivedUplinkBandwidth(applied, absl::nullopt);
    config_.bitrate = applied;
    return 0;
  }

  AudioEncoderConfig config() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
  }

  std::string encoderName() const override { return "WebRTC Opus"; }

  void setEncodedFrameCallback(EncodedFrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    encodedFrameCallback_ = std::move(callback);
  }

  void setErrorCallback(ErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errorCallback_ = std::move(callback);
  }

  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.clear();
  }

  std::vector<uint8_t> codecConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return header_;
  }

 private:
  void releaseLocked() {
    initialized_ = false;
    encoder_.reset();
    resampler_.reset();
    input_.clear();
    inputRate_ = 0;
  }

  void deliver(uint32_t encodedTimestamp) {
    if (!encodedFrameCallback_)
      return;
    EncodedAudioFrame frame;
    frame.data.assign(packet_.data(), packet_.data() + packet_.size());
    frame.pts = frame.dts = static_cast<int64_t>(encodedTimestamp) * 1000000000 / kRate;
    frame.duration = 20000000;
    frame.codec = 1;
    frame.sampleRate = kRate;
    frame.channels = config_.channels;
    frame.samplesPerFrame = config_.frameSize;
    if (!headerSent_) {
      frame.codecConfig = header_;
      headerSent_ = true;
    }
    encodedFrameCallback_(frame);
  }

  mutable std::mutex mutex_;  // guards everything below
  AudioEncoderConfig config_;
  std::unique_ptr<webrtc::AudioEncoder> encoder_;
  std::unique_ptr<webrtc::PushResampler<int16_t>> resampler_;
  std::vector<int16_t> input_;
  int inputRate_ = 0;
  uint32_t rtpTimestamp_ = 0;
  rtc::Buffer packet_;
  std::vector<uint8_t> header_;
  bool headerSent_ = false;
  EncodedFrameCallback encodedFrameCallback_;
  ErrorCallback errorCallback_;
  bool initialized_ = false;
};

}  // namespace

std::vector<uint8_t> buildOpusHead(int channels, int inputSampleRate, int preSkip) {
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
  head.push_back(static_cast<uint8_t>(preSkip & 0xFF));
  head.push_back(static_cast<uint8_t>((preSkip >> 8) & 0xFF));
  for (int shift = 0; shift < 32; shift += 8)
    head.push_back(static_cast<uint8_t>((static_cast<uint32_t>(inputSampleRate) >> shift) & 0xFF));
  head.push_back(0);
  head.push_back(0);
  head.push_back(0);
  return head;
}

std::unique_ptr<IAudioEncoder> createWebRTCOpusAudioEncoder() { return std::make_unique<WebRTCOpusAudioEncoder>(); }

}  // namespace halvo::internal
