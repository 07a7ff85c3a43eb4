/*
 * Encodes CPU pictures through a Media Foundation style transform, one at a time. initialize picks
 * and configures the transform, and state_ 2 marks the core as ready. For each picture
 * prepareInput brings the pixels to NV12 at the configured size and submits them, then encode
 * fetches the bitstream into the same frame object. A transform that is full is emptied during
 * prepareInput, and encode then passes that output on. The per-picture calls take no lock, so they
 * must not overlap initialize or release.
 */
#include "encoder/mf_video_encoder_core.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "api/video/i420_buffer.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "MFVideoEncoderCore";
constexpr size_t kDefaultOutputSize = 1048576;

// The cast shows negative codes as their 32-bit pattern: -1 prints as 0xFFFFFFFF.
std::string hexCode(int code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::unique_ptr<MFVideoEncoderCore> MFVideoEncoderCore::create() { return std::make_unique<MFVideoEncoderCore>(); }

bool MFVideoEncoderCore::isHardwareAvailable() { return !mf::enumerateVideoEncoders(true, false).empty(); }

EncoderCapability MFVideoEncoderCore::capability() {
  EncoderCapability capability;
  capability.type = EncoderType::MediaFoundation;
  capability.name = "Media Foundation";
  capability.codecs = {VideoCodecType::H264};
  capability.maxWidth = 4096;
  capability.maxHeight = 4096;
  capability.isHardware = true;
  capability.flag1 = capability.flag2 = capability.flag3 = true;
  // H.264 is listed without a probe, while H.265 is added only if a hardware transform for it is
  // found at this moment.
  if (!mf::enumerateVideoEncoders(true, true).empty())
    capability.codecs.push_back(VideoCodecType::H265);
  return capability;
}

MFVideoEncoderCore::MFVideoEncoderCore() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

MFVideoEncoderCore::~MFVideoEncoderCore() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

std::string MFVideoEncoderCore::name() const { return name_; }

std::error_code MFVideoEncoderCore::initialize(const EncoderCoreConfig& config) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // Success here does not mean the new config was applied: the running encoder keeps its own until
  // release.
  if (state_ != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return {};
  }
  config_ = config;
  // Set before anything can fail, because releaseLocked returns at once when this is false and no
  // transform exists.
  started_ = true;
  const bool hevc = config.codec == EncoderCodec::H265;

  // The transform: hardware first (on the configured adapter when it encodes), then software.
  std::vector<mf::VideoTransformInfo> transforms = mf::enumerateVideoEncoders(true, hevc, config.adapterLuid);
  if (!transforms.empty()) {
    name_ = "MF Hardware Encoder";
    // The device whose GPU priority the encoder runs at.
    rtc::scoped_refptr<ID3D11Device> device;
    if (FAILED(D3D11CreateDevice(0, nullptr, &device, nullptr)))
      RTC_LOG(LS_WARNING) << kTag << ": D3D11 init failed, using software path";
    raiseGpuPriority(device.get(), "MF encode");
  } else {
    RTC_LOG(LS_VERBOSE) << kTag << ": No hardware encoder, trying software";
    transforms = mf::enumerateVideoEncoders(false, hevc);
    if (!transforms.empty())
      name_ = "MF Software Encoder";
  }
  if (transforms.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No encoder found";
  } else {
    transform_ = mf::VideoEncodeTransform::activate(transforms.front());
    if (!transform_) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to activate encoder: " << hexCode(-1);
    } else {
      // The transform's own name, when it has one, replaces the generic one chosen above.
      if (!transform_->friendlyName().empty())
        name_ = transform_->friendlyName();
      RTC_LOG(LS_INFO) << kTag << ": Using encoder: " << name_;
    }
  }
  if (!transform_) {
    RTC_LOG(LS_ERROR) << kTag << ": MFT initialization failed";
    releaseLocked();
    return makeEncoderError(EncoderError::HardwareError);
  }

  const int bitrate = config.bitrate.value_or(2000000);
  // A missing rate, zero or a negative one all become 30, since prepareInput divides by fps_.
  fps_ = config.frameRate.value_or(30);
  if (fps_ <= 0)
    fps_ = 30;
  mf::VideoTransformTypes types;
  types.width = config.width;
  types.height = config.height;
  types.bitrate = bitrate;
  types.maxBitrate = config.maxBitrate.value_or(0);
  types.frameRate = fps_;
  // One key frame interval is two seconds at the configured rate, 60 pictures at 30 fps.
  types.gopSize = 2 * fps_;
  const int typesResult = transform_->setTypes(types);
  if (typesResult < 0) {
    RTC_LOG(LS_ERROR) << kTag << ": SetOutputType failed: " << hexCode(typesResult);
    RTC_LOG(LS_ERROR) << kTag << ": Failed to configure media types";
    releaseLocked();
    return makeEncoderError(EncoderError::InvalidParameter);
  }

  // Set only once the types are accepted, so releaseLocked does not drain a transform that was
  // never configured.
  streaming_ = true;
  // Room for one NV12 picture: full-size luma plus half as much chroma, 1382400 bytes for
  // 1280x720.
  scratch_.assign(static_cast<size_t>(config.width) * config.height * 3 / 2, 0);
  state_ = 2;
  frameCount_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << name_ << " " << config.width << "x" << config.height << " @"
                   << fps_ << "fps " << bitrate / 1000 << "kbps";
  return {};
}

std::error_code MFVideoEncoderCore::prepareInput(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  if (!frame.frameBuffer)
    return makeEncoderError(EncoderError::InvalidParameter);

  const int width = config_.width;
  const int height = config_.height;
  const uint8_t* y = nullptr;
  const uint8_t* uv = nullptr;
  int strideY = 0, strideUV = 0;
  // Holds the pixels until processInput has returned: y and uv may point straight into this
  // buffer, which can be the scaled copy made below.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.frameBuffer;
  const webrtc::VideoFrameBuffer::Type type = buffer->type();
  if (type != webrtc::VideoFrameBuffer::Type::kI420 && type != webrtc::VideoFrameBuffer::Type::kNV12) {
    RTC_LOG(LS_WARNING) << kTag << ": Unsupported buffer type: " << static_cast<int>(type);
    return makeEncoderError(EncoderError::HardwareError);
  }
  // A frame of another size is scaled to the configured one; no copy reads past either buffer.
  if (buffer->width() != width || buffer->height() != height) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width, height);
    scaled->ScaleFrom(*buffer->ToI420());
    buffer = scaled;
  }
  // NV12 of the right size is submitted in place with its own strides. A scaled picture is I420
  // whatever it was before, so it takes the other branch.
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
    const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
    y = nv12->DataY();
    strideY = nv12->StrideY();
    uv = nv12->DataUV();
    strideUV = nv12->StrideUV();
  } else {
    const webrtc::I420BufferInterface* i420 = buffer->GetI420();
    uint8_t* outY = scratch_.data();
    uint8_t* outUV = scratch_.data() + static_cast<size_t>(width) * height;
    for (int row = 0; row < height; ++row)
      std::memcpy(outY + row * width, i420->DataY() + row * i420->StrideY(), width);
    for (int row = 0; row < height / 2; ++row) {
      const uint8_t* u = i420->DataU() + row * i420->StrideU();
      const uint8_t* v = i420->DataV() + row * i420->StrideV();
      // NV12 keeps chroma in one plane as U, V, U, V, so a row of width / 2 pairs is as long as a
      // luma row.
      uint8_t* out = outUV + row * width;
      for (int col = 0; col < width / 2; ++col) {
        out[2 * col] = u[col];
        out[2 * col + 1] = v[col];
      }
    }
    y = outY;
    strideY = width;
    uv = outUV;
    strideUV = width;
  }

  // Times are in 100 ns units and come from the picture count, not from the capture time. At 30
  // fps the step is 333333, so the fourth picture gets 999999.
  const int64_t frameDuration = 10000000 / fps_;
  const int64_t sampleTime = frameDuration * static_cast<int64_t>(frameCount_);
  // The exchange stands first so that a pending request is consumed even if the frame asks for a
  // key itself. The answer must be fixed before collectOutput runs, as that overwrites
  // frame.frameType.
  const bool forceKey = keyFrameRequested_.exchange(false) || frame.frameType == kFrameTypeKey;

  int result = transform_->processInput(y, strideY, uv, strideUV, sampleTime, forceKey);
  // A full transform has to give up an output before it takes more. That output goes into this
  // frame, and the input is tried once more with the same time and key flag.
  if (result == mf::kNotAccepting) {
    collectOutput(frame);
    result = transform_->processInput(y, strideY, uv, strideUV, sampleTime, forceKey);
  }
  if (result != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": ProcessInput failed: " << hexCode(result);
    return makeEncoderError(EncoderError::HardwareError);
  }
  // Counted only after acceptance, so a rejected picture leaves no gap in the sample times.
  ++frameCount_;
  return {};
}

std::error_code MFVideoEncoderCore::collectOutput(EncoderCoreFrame& frame) {
  output_.clear();
  bool cleanPoint = false;
  // No output yet is not an error: the frame stays untouched and the caller sees success without
  // new bytes.
  if (transform_->processOutput(output_, &cleanPoint) != 0 || output_.empty())
    return {};
  if (!frame.output)
    frame.output = EncodedImageBuffer::create(kDefaultOutputSize);
  frame.output->setSize(0);
  frame.output->append(output_.data(), output_.size());
  frame.frameType = cleanPoint ? kFrameTypeKey : kFrameTypeDelta;
  return {};
}

std::error_code MFVideoEncoderCore::encode(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  // Output collected while the input was retried is delivered now; the next picture waits for
  // the next call rather than overwriting it.
  if (frame.output && frame.output->size() > 0)
    return {};
  return collectOutput(frame);
}

void MFVideoEncoderCore::reconfigure(const EncoderCoreRates& rates) {
  if (state_ != 2)
    return;
  // Changes the mean bitrate alone; fps_ and the time step built on it stay as they were.
  transform_->setMeanBitrate(rates.targetBitrate);
  RTC_LOG(LS_VERBOSE) << kTag << ": SetRate target=" << rates.targetBitrate / 1000 << "kbps";
}

void MFVideoEncoderCore::release() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
}

void MFVideoEncoderCore::releaseLocked() {
  // Draining comes first because it needs the live transform. Whatever it yields is not fetched
  // here.
  if (transform_ && streaming_)
    transform_->drain();
  // Makes a repeated release a silent no-op.
  if (!started_ && !transform_)
    return;
  transform_.reset();
  started_ = false;
  state_ = 0;
  streaming_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

}  // namespace halvo::internal
