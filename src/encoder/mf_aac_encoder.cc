/*
 * Turns interleaved 16-bit PCM into AAC access units. initialize creates the transform, sets its
 * types and settles the codec config. encode then gathers samples in pcm_ until a frame is full;
 * submit passes it in and collectOne hands the result to the callback. flush pads the last partial
 * frame and empties the transform. Timestamps come from a running sample count added to the first
 * timestamp seen, in nanoseconds outside and in 100 ns units at the transform.
 */
#include "encoder/mf_aac_encoder.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "MFAACEncoder";

// Index of the rate in the MPEG-4 sampling frequency table. 44100 has no case of its own: it takes
// the default, 4, as does a rate that is not listed.
int samplingFrequencyIndex(int sampleRate) {
  switch (sampleRate) {
    case 96000: return 0;
    case 88200: return 1;
    case 64000: return 2;
    case 48000: return 3;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    default: return 4;
  }
}

}  // namespace

std::vector<uint8_t> makeAacAudioSpecificConfig(int sampleRate, int channels) {
  const int index = samplingFrequencyIndex(sampleRate);
  // From the top: 5 bits object type (2 is AAC LC), 4 bits rate index, 4 bits channel
  // configuration, 3 zero bits. For 48000 Hz stereo that is 0x1000 | 3 << 7 | 2 << 3 = 0x1190, so
  // the bytes are 0x11 0x90.
  const uint16_t bits = static_cast<uint16_t>((2 << 11) | (index << 7) | ((channels & 0x0F) << 3));
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xFF)};
}

MFAACEncoder::MFAACEncoder() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

MFAACEncoder::~MFAACEncoder() {
  release();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

void MFAACEncoder::reportError(int code, const std::string& text) {
  RTC_LOG(LS_ERROR) << kTag << ": " << text << " (code=" << code << ")";
  if (errorCallback_)
    errorCallback_(code, text);
}

int MFAACEncoder::initialize(const AudioEncoderConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A second call keeps the running encoder with its old settings and still returns 0; new
  // settings take effect only after release.
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  started_ = true;
  transform_ = mf::AacEncodeTransform::create();
  if (!transform_) {
    reportError(-1, "Failed to create AAC encoder");
    releaseLocked();
    return -2;
  }
  RTC_LOG(LS_VERBOSE) << kTag << ": AAC encoder created";
  // Checked before setTypes because these values are used again: frameSize times channels sizes
  // pcm_, and encode divides by the rate.
  if (config.sampleRate <= 0 || config.channels <= 0 || config.frameSize <= 0 ||
      transform_->setTypes(config.sampleRate, config.channels, config.bitrate) < 0) {
    reportError(-1, "Failed to set output type");
    releaseLocked();
    return -3;
  }
  RTC_LOG(LS_VERBOSE) << kTag << ": Output type set - AAC " << config.sampleRate << "Hz " << config.channels
                      << " channels " << config.bitrate << "bps";
  RTC_LOG(LS_VERBOSE) << kTag << ": Input type set - PCM " << config.sampleRate << "Hz " << config.channels
                      << " channels";

  const std::vector<uint8_t> blob = transform_->userData();
  // The config is read from byte 12 on, so a 14-byte blob yields 2 bytes. With 2 to 12 bytes
  // nothing lies there, and the config is built from rate and channel count instead.
  if (blob.size() > 1) {
    if (blob.size() >= 13)
      codecConfig_.assign(blob.begin() + 12, blob.end());
    else
      codecConfig_ = makeAacAudioSpecificConfig(config.sampleRate, config.channels);
    RTC_LOG(LS_VERBOSE) << kTag << ": Codec config extracted, size=" << codecConfig_.size();
  } else {
    codecConfig_ = makeAacAudioSpecificConfig(config.sampleRate, config.channels);
    RTC_LOG(LS_WARNING) << kTag << ": Failed to extract codec config, will generate manually";
  }

  pcm_.assign(static_cast<size_t>(config.frameSize) * config.channels, 0);
  pcmFrames_ = 0;
  initialized_.store(true);
  firstInput_ = true;
  sampleCount_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << config.sampleRate << "Hz, " << config.channels << " channels, "
                   << config.bitrate << "bps";
  return 0;
}

bool MFAACEncoder::submit(int64_t pts) {
  // Integer division drops what is below 100 ns: 21333333 ns goes in as 213333. The call takes a
  // full frame from pcm_, so a partial one must be padded first.
  if (transform_->processInput(pcm_.data(), config_.frameSize, pts / 100) < 0) {
    reportError(-1, "ProcessInput failed");
    return false;
  }
  return true;
}

// True means the transform gave an output, even an empty one that reaches no callback; the loop in
// flush depends on that to go on until nothing is left.
bool MFAACEncoder::collectOne() {
  mf::AacEncodeTransform::Output output;
  if (!transform_->processOutput(&output))
    return false;
  if (!output.data.empty()) {
    EncodedAudioFrame frame;
    frame.data = std::move(output.data);
    frame.pts = frame.dts = output.sampleTime * 100;
    frame.duration = output.duration * 100;
    frame.codec = 0;
    frame.sampleRate = config_.sampleRate;
    frame.channels = config_.channels;
    frame.samplesPerFrame = config_.frameSize;
    if (codecConfig_.empty())
      codecConfig_ = codecConfig();
    frame.codecConfig = codecConfig_;
    if (encodedFrameCallback_)
      encodedFrameCallback_(frame);
  }
  return true;
}

int MFAACEncoder::encode(const int16_t* samples, int32_t samplesPerChannel, int32_t channels, int32_t /*sampleRate*/,
                         int64_t timestampNs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialized_.load())
    return -1;
  if (!samples || samplesPerChannel <= 0 || channels <= 0)
    return -1;
  if (firstInput_) {
    // Later timestamps are ignored: pts follows the sample count, so jitter between calls does not
    // reach the output.
    baseTimestamp_ = timestampNs;
    firstInput_ = false;
  }
  // The frame must carry the configured channel count; only whole sample frames of that count
  // are taken, so a frame of another layout is never read past its end.
  const int64_t total = static_cast<int64_t>(samplesPerChannel) * channels;
  const int width = config_.channels;
  int64_t pos = 0;
  while (pos + width <= total) {
    // Fills what is left of the current frame. With frameSize 1024 and 480 samples per call, two
    // calls store 960; the third adds 64, sends the frame and starts the next with 416.
    const int64_t room = static_cast<int64_t>(config_.frameSize - pcmFrames_) * width;
    const int64_t take = std::min(room, (total - pos) / width * width);
    std::copy(samples + pos, samples + pos + take, pcm_.begin() + static_cast<int64_t>(pcmFrames_) * width);
    pcmFrames_ += static_cast<int>(take / width);
    pos += take;
    if (pcmFrames_ == config_.frameSize) {
      // At 48000 Hz and frameSize 1024 the second frame gets 1024 * 1000000000 / 48000 = 21333333
      // ns past the base. Multiplying the total count avoids adding up a rounding error per frame.
      const int64_t pts = sampleCount_ * 1000000000 / config_.sampleRate + baseTimestamp_;
      submit(pts);
      collectOne();
      sampleCount_ += config_.frameSize;
      pcmFrames_ = 0;
    }
  }
  return 0;
}

void MFAACEncoder::flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialized_.load() || !transform_)
    return;
  if (pcmFrames_ > 0) {
    // Silence replaces the rest of the frame, which still holds samples of the one before.
    std::fill(pcm_.begin() + static_cast<int64_t>(pcmFrames_) * config_.channels, pcm_.end(), 0);
    submit(sampleCount_ * 1000000000 / config_.sampleRate + baseTimestamp_);
    pcmFrames_ = 0;
  }
  transform_->drain();
  while (collectOne()) {
  }
}

int MFAACEncoder::setBitrate(int bitrate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.bitrate = bitrate;
  return 0;
}

AudioEncoderConfig MFAACEncoder::config() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_;
}

void MFAACEncoder::setEncodedFrameCallback(EncodedFrameCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  encodedFrameCallback_ = std::move(callback);
}

void MFAACEncoder::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  errorCallback_ = std::move(callback);
}

std::vector<uint8_t> MFAACEncoder::codecConfig() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // collectOne calls this with the lock already held, which works because the mutex is recursive.
  if (!codecConfig_.empty())
    return codecConfig_;
  return makeAacAudioSpecificConfig(config_.sampleRate, config_.channels);
}

void MFAACEncoder::release() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  releaseLocked();
}

// Needs the lock held. Both callbacks and config_ survive, so a later initialize delivers to the
// same callbacks.
void MFAACEncoder::releaseLocked() {
  transform_.reset();
  started_ = false;
  codecConfig_.clear();
  pcm_.clear();
  pcmFrames_ = 0;
  initialized_.store(false);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

}  // namespace halvo::internal
