#include "halvo/audio_encoder.h"

#include "encoder/mf_aac_encoder.h"
#include "encoder/webrtc_opus_audio_encoder.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr const char* kTag = "AudioEncoderFactory";

const char* codecLogName(int codec) {
  switch (codec) {
    case 0: return "AAC";
    case 1: return "Opus";
    case 2: return "MP3";
    case 3: return "PCM";
    default: return "UNKNOWN";
  }
}

}  // namespace

void IAudioEncoder::onAudioFrame(const AudioFrame& frame) {
  encode(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate, frame.timestamp);
}

std::string IAudioEncoder::sinkName() const { return "AudioEncoder"; }

bool IAudioEncoder::isReady() const { return isInitialized(); }

std::unique_ptr<IAudioEncoder> AudioEncoderFactory::create(const AudioEncoderConfig& config) {
  RTC_LOG(LS_INFO) << kTag << ": Creating audio encoder - codec=" << codecLogName(config.codec) << ", "
                   << config.sampleRate << "Hz, " << config.channels << " channels, " << config.bitrate << "bps";
  switch (config.codec) {
    case 0: return std::make_unique<internal::MFAACEncoder>();
    case 1: return internal::createWebRTCOpusAudioEncoder();
    case 2: RTC_LOG(LS_ERROR) << kTag << ": MP3 encoder not supported"; return nullptr;
    case 3: RTC_LOG(LS_ERROR) << kTag << ": PCM passthrough not implemented"; return nullptr;
    default: RTC_LOG(LS_ERROR) << kTag << ": Unknown codec type"; return nullptr;
  }
}

bool AudioEncoderFactory::isCodecSupported(AudioCodecType codec) {
  return codec == AudioCodecType::AAC || codec == AudioCodecType::Opus;
}

}  // namespace halvo
