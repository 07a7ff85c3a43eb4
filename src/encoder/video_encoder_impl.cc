#include "encoder/video_encoder_impl.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "api/video/video_frame.h"
#include "engine/engine_utils.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "encoder/zero_playout_delay_encoder.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "VideoEncoderImpl";

int startBitrateFor(int64_t pixels) {
  if (pixels <= 307200)
    return 1600000;
  if (pixels <= 921600)
    return 4000000;
  if (pixels <= 2073600)
    return 8000000;
  if (pixels <= 3686400)
    return 16000000;
  return 30000000;
}

// The capture time (microseconds) of a texture frame, the key of the encode-stage trace; -1 else.
int64_t captureKeyOf(const webrtc::VideoFrameBuffer& buffer) {
  if (buffer.type() != webrtc::VideoFrameBuffer::Type::kNative)
    return -1;
  const auto* carried = dynamic_cast<const D3D11TextureVideoFrameBuffer*>(&buffer);
  if (!carried || !carried->frame())
    return -1;
  const auto* texture = dynamic_cast<const D3D11TextureFrame*>(carried->frame().get());
  if (!texture || texture->timestampNs() <= 0)
    return -1;
  return texture->timestampNs() / 1000;
}

bool playoutDelayZeroEnabled() {
  static const bool enabled = zeroPlayoutDelayTrialEnabled();
  return enabled;
}

}  // namespace

EncoderClock EncoderClock::system() {
  return EncoderClock{[] { return rtc::TimeMillis(); }, [] { return monotonicNowUs(); }};
}

int64_t rateParametersMaxBitrate(const webrtc::VideoEncoder::RateControlParameters& parameters) {
  return parameters.max_bitrate_bps;
}

VideoEncoderImpl::VideoEncoderImpl(std::unique_ptr<IVideoEncoderCore> core, uint32_t deviceId, uint64_t adapterId,
                                   EncoderClock clock)
    : VideoEncoder(deviceId, adapterId),
      core_(std::move(core)),
      clock_(std::move(clock)),
      diagnostics_(encodeDiagnostics()),
      dump_(diagnostics_.makeDump()),
      statistics_(clock_.nowUs) {
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
}

VideoEncoderImpl::~VideoEncoderImpl() {
  if (initialized_)
    releaseSteps();
}

int VideoEncoderImpl::initEncodeWithFormat(const webrtc::VideoCodec* codecSettings,
                                           const webrtc::VideoEncoder::Settings& settings, int inputFormat) {
  if (!codecSettings || codecSettings->maxFramerate == 0 || codecSettings->width == 0 || codecSettings->height == 0)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const int start = startBitrateFor(static_cast<int64_t>(codecSettings->width) * codecSettings->height);
  const int maximum = static_cast<int>(start * 1.5);
  knownMaxBitrate_ = static_cast<int64_t>(codecSettings->maxBitrate) * 1000;
  const EncoderCodec codec = encoderCodecFromType(codecSettings->codecType);
  RTC_LOG(LS_INFO) << kTag << ": InitEncode codec=" << encoderCodecName(codec) << " width: " << codecSettings->width
                   << " height:" << codecSettings->height << " start kbps:" << start / 1000;

  EncoderCoreConfig config;
  config.width = codecSettings->width;
  config.height = codecSettings->height;
  config.bitrate = start;
  config.maxBitrate = maximum;
  config.frameRate = static_cast<int>(codecSettings->maxFramerate);
  config.keyFrameInterval = codec == EncoderCodec::H264 ? codecSettings->H264().keyFrameInterval : 0;
  config.maxPayloadSize = static_cast<int>(settings.max_payload_size);
  config.adapterLuid = adapterId_;
  config.inputFormat = inputFormat;
  config.codec = codec;
  codec_ = codec;

  // Before the core makes its device: the raised mode applies to devices made afterwards.
  if (!performanceHold_) performanceHold_ = std::make_unique<NvidiaPerformanceHold>();
  const std::error_code error = core_->initialize(config);
  if (error) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to init " << core_->name() << " encoder: " << error.message();
    Release();
    return error == makeEncoderError(EncoderError::NeedsReset) ? WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE
                                                               : WEBRTC_VIDEO_CODEC_ERROR;
  }
  RTC_LOG(LS_INFO) << kTag << ": " << core_->name() << " encoder initialized successfully, format=" << inputFormat;
  inputFormat_ = inputFormat;
  ratesPending_ = true;
  initialized_ = true;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t VideoEncoderImpl::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

void VideoEncoderImpl::releaseSteps() {
  RTC_LOG(LS_INFO) << kTag << ": Releasing " << core_->name() << " encoder";
  initialized_ = false;
  core_->release();
  dump_->close();
  diagnostics_.timing->closeForThread();
  pool_.clear();
}

int32_t VideoEncoderImpl::Release() {
  if (initialized_)
    releaseSteps();
  performanceHold_.reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

rtc::scoped_refptr<EncodedImageBuffer> VideoEncoderImpl::takeOutputBuffer() {
  for (const rtc::scoped_refptr<EncodedImageBuffer>& buffer : pool_) {
    if (buffer->hasOneRef()) {
      buffer->setSize(0);
      buffer->setOffset(0);
      return buffer;
    }
  }
  if (pool_.size() >= kPoolSize) {
    RTC_LOG(LS_WARNING) << kTag << ": Output buffer pool exhausted, creating temporary buffer";
    return EncodedImageBuffer::create(kOutputCapacity);
  }
  pool_.push_back(EncodedImageBuffer::create(kOutputCapacity));
  return pool_.back();
}

int32_t VideoEncoderImpl::Encode(const webrtc::VideoFrame& frame,
                                 const std::vector<webrtc::VideoFrameType>* frameTypes) {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": Encoder not initialized";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  int frameType = kFrameTypeDelta;
  if (frameTypes && !frameTypes->empty()) {
    if ((*frameTypes)[0] == webrtc::VideoFrameType::kEmptyFrame)
      return WEBRTC_VIDEO_CODEC_OK;
    frameType = static_cast<int>((*frameTypes)[0]);
  }
  if (frameType == kFrameTypeKey) {
    RTC_LOG(LS_VERBOSE) << kTag << ": Key frame requested";
    core_->requestKeyFrame();
  }

  EncoderCoreFrame request;
  request.frameId = frame.id();
  request.width = frame.width();
  request.height = frame.height();
  request.ntpTimeMs = frame.ntp_time_ms();
  request.captureTimeMs = clock_.nowMs();
  request.rtpTimestamp = frame.timestamp();
  request.rotation = static_cast<int>(frame.rotation());
  request.frameType = frameType;
  request.contentType = 1;
  if (frame.color_space())
    request.colorSpace = *frame.color_space();
  request.output = takeOutputBuffer();
  request.frameBuffer = frame.video_frame_buffer();
  request.encodeStartMs = clock_.nowMs();

  currentFrameId_ = frame.id();
  diagnostics_.probe->logEncodeStart(currentFrameId_);
  queueLatencyMs_ = frame.timestamp_us() > 0 ? request.encodeStartMs - frame.timestamp_us() / 1000 : 0;

  encodeEntryUs_ = clock_.nowUs();
  captureKey_ = request.frameBuffer ? captureKeyOf(*request.frameBuffer) : -1;
  stampEncodeStage(captureKey_, 7);
  diagnostics_.timing->record(1, captureKey_ > 0 ? captureKey_ * 1000 : 0, request.rtpTimestamp, 0);

  std::error_code result;
  if (!callback_) {
    RTC_LOG(LS_WARNING) << kTag << ": No encoded image callback";
  } else {
    result = core_->prepareInput(request);
    if (!result) {
      submitDoneUs_ = clock_.nowUs();
      stampEncodeStage(captureKey_, 10);
      encodeAndDeliver(request, result);
    }
  }
  diagnostics_.timing->record(5, captureKey_ > 0 ? captureKey_ * 1000 : 0, request.rtpTimestamp, result.value());

  if (!result || result == makeEncoderError(EncoderError::FrameDropped))
    return WEBRTC_VIDEO_CODEC_OK;
  if (result == makeEncoderError(EncoderError::FallbackToSoftware) ||
      result == makeEncoderError(EncoderError::NeedsReset)) {
    RTC_LOG(LS_ERROR) << kTag << ": Encoder needs fallback";
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
}

int VideoEncoderImpl::encodeAndDeliver(EncoderCoreFrame& request, std::error_code& result) {
  result = core_->encode(request);
  if (result)
    return 0;
  const int64_t finishMs = clock_.nowMs();
  const int64_t encodeEndUs = clock_.nowUs();
  if (!request.output || request.output->size() == 0)
    return 0;
  const size_t size = request.output->size();
  const bool key = request.frameType == kFrameTypeKey;

  webrtc::EncodedImage image;
  image._encodedWidth = request.width;
  image._encodedHeight = request.height;
  image.SetTimestamp(request.rtpTimestamp);
  image._frameType = static_cast<webrtc::VideoFrameType>(request.frameType);
  image.ntp_time_ms_ = request.ntpTimeMs;
  image.capture_time_ms_ = request.captureTimeMs;
  image.rotation_ = static_cast<webrtc::VideoRotation>(request.rotation);
  image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
  image.qp_ = request.qp.value_or(-1);
  image.SetEncodeTime(request.encodeStartMs, finishMs);
  image.SetSpatialIndex(0);
  if (request.colorSpace)
    image.SetColorSpace(*request.colorSpace);
  image.SetEncodedData(request.output);
  image.set_size(size);
  if (playoutDelayZeroEnabled())
    image.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);

  webrtc::CodecSpecificInfo info;
  if (codec_ == EncoderCodec::H264) {
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.idr_frame = key;
  } else if (codec_ == EncoderCodec::H265) {
    info.codecType = webrtc::kVideoCodecH265;
  } else if (codec_ == EncoderCodec::VP9) {
    info.codecType = webrtc::kVideoCodecVP9;
  }

  statistics_.checkFrameGap(finishMs, request.encodeStartMs, queueLatencyMs_, size, key);
  diagnostics_.probe->logEncodeEnd(currentFrameId_, size, request.rtpTimestamp);
  const bool fresh = statistics_.checkSlowFrame(captureKey_, encodeEntryUs_, submitDoneUs_, queueLatencyMs_, size, key);

  const int64_t deliverStartUs = clock_.nowUs();
  const int codecTag = codec_ == EncoderCodec::H264 ? 264 : (codec_ == EncoderCodec::H265 ? 265 : 0);
  dump_->appendFrame(request.output->data(), size, codecTag, key, request.rtpTimestamp,
                     captureKey_ > 0 ? captureKey_ * 1000 : 0, currentFrameId_, request.width, request.height);
  const int64_t sourceNs = captureKey_ > 0 ? captureKey_ * 1000 : 0;
  diagnostics_.timing->record(3, sourceNs, request.rtpTimestamp, static_cast<int64_t>(size));
  const webrtc::EncodedImageCallback::Result delivered = callback_->OnEncodedImage(image, &info);
  diagnostics_.timing->record(4, sourceNs, request.rtpTimestamp, static_cast<int64_t>(delivered.error));
  const int64_t deliverEndUs = clock_.nowUs();

  if (fresh)
    statistics_.addTraceSamples(captureKey_);
  statistics_.addFrame(core_->name(), size, encodeEndUs - encodeEntryUs_, deliverEndUs - deliverStartUs, captureKey_,
                       encodeEntryUs_, encodeEndUs, key);
  return 0;
}

void VideoEncoderImpl::SetRates(const RateControlParameters& parameters) {
  if (!initialized_)
    return;
  if (parameters.framerate_fps < 1.0) {
    RTC_LOG(LS_WARNING) << kTag << ": Invalid frame rate: " << parameters.framerate_fps;
    return;
  }
  if (parameters.bitrate.get_sum_bps() == 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Bitrate is zero, encoder paused";
    return;
  }
  const int64_t target = parameters.bitrate.GetSpatialLayerSum(0);
  const int64_t bandwidth = parameters.bandwidth_allocation.bps();
  const int64_t maxBitrate = rateParametersMaxBitrate(parameters);
  if (maxBitrate > 0 && maxBitrate != knownMaxBitrate_) {
    RTC_LOG(LS_INFO) << kTag << ": max bitrate " << std::lround(knownMaxBitrate_ / 1000.0) << " -> "
                     << std::lround(maxBitrate / 1000.0) << "kbps";
    knownMaxBitrate_ = maxBitrate;
  }
  const bool bottleneck = knownMaxBitrate_ == 0 || bandwidth * 100 < knownMaxBitrate_ * 95;

  const uint32_t f = static_cast<uint32_t>(parameters.framerate_fps);
  const uint32_t h = lastFrameRate_;
  const uint32_t band = 5 * (h / 5);
  const uint32_t rate = (h != 0 && f + 1 >= band && f <= band + 5) ? h : 5 * (f / 5) + 2;

  if (!ratesPending_ && h != 0 && lastTargetBitrate_ > 0) {
    const double change = std::abs(static_cast<double>(target - lastTargetBitrate_)) / lastTargetBitrate_ * 100;
    if (change <= 15 && rate == h && bottleneck == lastBottleneck_)
      return;
  }
  EncoderCoreRates rates;
  rates.targetBitrate = static_cast<uint32_t>(target);
  rates.maxBitrate = static_cast<uint32_t>(bandwidth);
  rates.frameRate = rate;
  rates.previousFrameRate = h;
  rates.bottleneck = bottleneck;
  core_->reconfigure(rates);
  lastBottleneck_ = bottleneck;
  lastTargetBitrate_ = target;
  lastFrameRate_ = rate;
  ratesPending_ = false;
  RTC_LOG(LS_VERBOSE) << kTag << ": SetRates target=" << target / 1000 << "kbps max=" << bandwidth / 1000
                      << "kbps fps=" << rate << " (in " << f << ")";
}

webrtc::VideoEncoder::EncoderInfo VideoEncoderImpl::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = core_->name();
  info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
  info.supports_native_handle = true;
  info.is_hardware_accelerated = true;
  info.has_trusted_rate_controller = false;
  info.supports_simulcast = false;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
  return info;
}

}  // namespace halvo::internal
