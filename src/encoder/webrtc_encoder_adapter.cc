/*
 * Takes frames from a producer, thins them to a target rate, queues them and encodes them on a
 * worker thread through a WebRTC video encoder. onFrame() passes a frame through admit() into the
 * queue; workerLoop() takes it out and calls encode(), which converts it and hands it to the
 * encoder, whose callback ends in deliver() and the user's callback. In deferred mode the encoder
 * is set up by the first encode() call, so usually on the worker. Rate changes and key frame
 * requests are left in shared state for encode() to pick up.
 */
#include "encoder/webrtc_encoder_adapter.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/engine_utils.h"
#include "internal/thread_name.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "WebRTCEncoderAdapter";
constexpr size_t kMaxWaitingFrames = 4;

// Shared by all adapters in the process, so the count in the log can include drops from other
// instances.
std::atomic<uint64_t> g_queueDrops{0};

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sets `length` only when it returns true. For 00 00 00 01 the three-byte test fails on the third
// zero and the four-byte test matches, so a scan stops at the first zero and that byte is not
// added to the preceding unit.
bool startCodeAt(const uint8_t* p, size_t remaining, size_t* length) {
  if (remaining >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
    *length = 3;
    return true;
  }
  if (remaining >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
    *length = 4;
    return true;
  }
  return false;
}

// Returns true once every wanted set is filled.
bool classify(const uint8_t* unit, size_t size, bool hevc, ParameterSets& out) {
  // `unit` starts at the NAL header, after the start code or length. An empty unit has no header
  // byte to read.
  if (size == 0)
    return false;
  const uint8_t b = unit[0];
  std::vector<uint8_t> bytes(unit, unit + size);
  // The HEVC type sits in bits 1 to 6 of the first byte, so the masked value is twice the type:
  // 0x40 is type 32 (VPS), 0x42 is 33 (SPS) and 0x44 is 34 (PPS).
  if (hevc) {
    if ((b & 0x7E) == 0x40)
      out.vps = std::move(bytes);
    else if ((b & 0x7E) == 0x42)
      out.sps = std::move(bytes);
    else if ((b & 0x7E) == 0x44)
      out.pps = std::move(bytes);
    return !out.vps.empty() && !out.sps.empty() && !out.pps.empty();
  }
  // H.264 keeps the type in the low five bits: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS). A
  // repeated set replaces the earlier one.
  if ((b & 0x1F) == 7)
    out.sps = std::move(bytes);
  else if ((b & 0x1F) == 8)
    out.pps = std::move(bytes);
  return !out.sps.empty() && !out.pps.empty();
}

// The adapter whose worker runs on this thread, if any.
thread_local const WebRTCEncoderAdapter* workerOwner = nullptr;

}  // namespace

// Adds to `out` and stops as soon as classify() reports the sets complete, so the large picture
// data behind them is normally not scanned. If a set is absent, its vector stays as it was.
void extractParameterSets(const uint8_t* bytes, size_t n, bool hevc, ParameterSets& out) {
  const bool annexB = (n > 2 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) ||
                      (n > 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
  if (annexB) {
    size_t pos = 0;
    size_t codeLength = 0;
    // The buffer is known to begin with a start code, so this stops at once; its use is to obtain
    // codeLength.
    while (pos < n && !startCodeAt(bytes + pos, n - pos, &codeLength))
      ++pos;
    // Each unit runs from behind its start code to the next one or the end of the buffer. In 00 00
    // 00 01 67 42 00 00 01 68 CE the first unit is bytes 4 to 5, the next code starts at 6 with
    // length 3, and the second unit is bytes 9 to 10.
    while (pos < n) {
      const size_t begin = pos + codeLength;
      size_t end = begin;
      size_t nextLength = 0;
      while (end < n && !startCodeAt(bytes + end, n - end, &nextLength))
        ++end;
      if (begin < end && classify(bytes + begin, end - begin, hevc, out))
        return;
      pos = end;
      codeLength = nextLength;
    }
    return;
  }
  if (n <= 3)
    return;
  size_t pos = 0;
  while (pos + 4 <= n) {
    // Big-endian length of the unit that follows: 00 00 00 02 means two bytes.
    const size_t length = (static_cast<size_t>(bytes[pos]) << 24) | (static_cast<size_t>(bytes[pos + 1]) << 16) |
                          (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
    pos += 4;
    // Compared with the bytes left rather than by adding to pos, so a huge length cannot overflow
    // the sum. A truncated unit ends the walk, and sets found before it are kept.
    if (length > n - pos)
      return;
    if (length > 0 && classify(bytes + pos, length, hevc, out))
      return;
    pos += length;
  }
}

// Forwards encoder output to the adapter that owns it. The encoder holds a raw pointer to this
// object, so the adapter has to destroy the encoder first.
class WebRTCEncoderAdapter::EncodedImageCallbackImpl final : public webrtc::EncodedImageCallback {
 public:
  explicit EncodedImageCallbackImpl(WebRTCEncoderAdapter* adapter) : adapter_(adapter) {}

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    if (adapter_)
      adapter_->deliver(image, info);
    return Result(Result::OK);
  }

  void OnDroppedFrame(DropReason reason) override {
    RTC_LOG(LS_WARNING) << kTag << ": Frame dropped, reason: " << static_cast<int>(reason);
  }

 private:
  WebRTCEncoderAdapter* const adapter_;
};

std::unique_ptr<WebRTCEncoderAdapter> createH264EncoderAdapter() {
  return std::make_unique<WebRTCEncoderAdapter>(createWebRTCVideoEncoderFactory({"H264"}));
}

uint64_t WebRTCEncoderAdapter::queueDropsForTest() { return g_queueDrops.load(); }

WebRTCEncoderAdapter::WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory)
    : factory_(std::move(factory)), nowNs_(&steadyNowNs) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

WebRTCEncoderAdapter::~WebRTCEncoderAdapter() {
  release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

std::string WebRTCEncoderAdapter::sinkName() const { return "WebRTCEncoderAdapter"; }

// A deferred adapter counts as ready before it has an encoder, because the first frame is what
// creates one.
bool WebRTCEncoderAdapter::isReady() const {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  return (initialized_.load() && encoder_) || deferred_.load();
}

std::string WebRTCEncoderAdapter::encoderName() const {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  if (!encoder_)
    return "WebRTCEncoderAdapter";
  return encoder_->GetEncoderInfo().implementation_name;
}

// Returns a copy taken under the lock. After a deferred set-up, width and height are those the
// encoder was created with, which may come from the first frame.
VideoEncoderConfig WebRTCEncoderAdapter::config() const {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  return config_;
}

void WebRTCEncoderAdapter::setEncodedFrameCallback(EncodedFrameCallback callback) {
  encodedFrameCallback_ = std::move(callback);
}

void WebRTCEncoderAdapter::setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }

void WebRTCEncoderAdapter::flush() {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  if (encoder_)
    RTC_LOG(LS_VERBOSE) << kTag << ": Flush called";
}

int WebRTCEncoderAdapter::initialize(const VideoEncoderConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  // A second call succeeds but ignores the new configuration; release() has to come first for it
  // to take effect.
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  return setUpEncoder(config.width, config.height);
}

// Only stores the configuration. onFrame() sees deferred_ and starts the worker, and encode()
// creates the encoder once a frame size is known.
int WebRTCEncoderAdapter::initializeDeferred(const VideoEncoderConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  deferred_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Deferred initialization mode - config: " << config.width << "x" << config.height
                   << " @" << config.frameRate << "fps, " << config.bitrate / 1000
                   << "kbps, GOP=" << config.keyFrameInterval << " frames";
  return 0;
}

// Both callers hold stateMutex_. On failure initialized_ stays false and deferred_ keeps its
// value, so in deferred mode the next frame tries again.
int WebRTCEncoderAdapter::setUpEncoder(int width, int height) {
  // Stored back because convert() scales to config_ and deliver() falls back on it when an image
  // carries no size.
  config_.width = width;
  config_.height = height;
  const std::vector<webrtc::SdpVideoFormat> formats = factory_->GetSupportedFormats();
  if (formats.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No supported formats from factory";
    return -1;
  }
  // H264 is preferred wherever it stands in the list; otherwise the factory's first format is
  // used.
  webrtc::SdpVideoFormat format = formats.front();
  for (const webrtc::SdpVideoFormat& candidate : formats) {
    if (candidate.name == "H264") {
      format = candidate;
      break;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Selected format: " << format.ToString();
  encoder_ = factory_->CreateVideoEncoder(format);
  if (!encoder_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create encoder for format: " << format.ToString();
    return -1;
  }
  callbackObject_ = std::make_unique<EncodedImageCallbackImpl>(this);
  encoder_->RegisterEncodeCompleteCallback(callbackObject_.get());

  codecSettings_ = webrtc::VideoCodec();
  codecSettings_.width = static_cast<uint16_t>(width);
  codecSettings_.height = static_cast<uint16_t>(height);
  codecSettings_.maxFramerate = static_cast<uint32_t>(config_.frameRate);
  // WebRTC takes these rates in kilobits per second while the configuration holds bits: 2500000
  // becomes 2500.
  codecSettings_.startBitrate = static_cast<unsigned>(config_.bitrate / 1000);
  codecSettings_.maxBitrate = static_cast<unsigned>(config_.maxBitrate / 1000);
  codecSettings_.minBitrate = static_cast<unsigned>(config_.minBitrate / 1000);
  codecSettings_.numberOfSimulcastStreams = 0;
  codecSettings_.mode = webrtc::VideoCodecMode::kScreensharing;
  if (format.name == "H264") {
    codecSettings_.codecType = webrtc::kVideoCodecH264;
    codecSettings_.H264()->numberOfTemporalLayers = 1;
    if (config_.keyFrameInterval >= 1) {
      codecSettings_.H264()->keyFrameInterval = config_.keyFrameInterval;
      RTC_LOG(LS_INFO) << kTag << ": H264 fixed GOP " << config_.keyFrameInterval << " frames";
    } else {
      // The largest interval keeps the encoder from placing key frames by itself.
      codecSettings_.H264()->keyFrameInterval = INT_MAX;
      RTC_LOG(LS_INFO) << kTag << ": H264 key frames on demand only";
    }
  } else if (format.name == "H265") {
    codecSettings_.codecType = webrtc::kVideoCodecH265;
  } else if (format.name == "VP8") {
    codecSettings_.codecType = webrtc::kVideoCodecVP8;
  } else if (format.name == "VP9") {
    codecSettings_.codecType = webrtc::kVideoCodecVP9;
  }
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 0);
  const int result = encoder_->InitEncode(&codecSettings_, settings);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": InitEncode failed with error: " << result;
    // The encoder goes before the callback object it points to.
    encoder_.reset();
    callbackObject_.reset();
    return -1;
  }
  currentBitrate_.store(config_.bitrate);
  // Set after InitEncode has succeeded, since other methods test this flag without the lock before
  // using the encoder.
  initialized_.store(true);
  deferred_.store(false);
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << width << "x" << height << " @" << config_.frameRate << "fps, "
                   << config_.bitrate / 1000 << "kbps, codec=" << format.ToString();
  // Does nothing when this runs on the worker itself during a deferred set-up.
  startWorker();
  return 0;
}

// Decides whether a frame fits the rate given to setFrameRate(). It compares the frames let
// through since a start time with the number due by now, so timing jitter does not add up as it
// would with a minimum gap between frames.
bool WebRTCEncoderAdapter::admit() {
  const int rate = currentFrameRate_.load();
  // currentFrameRate_ starts at 0, so nothing is limited until setFrameRate() has been called.
  if (rate <= 0) {
    ++admittedTotal_;
    return true;
  }
  const int64_t t = nowNs_();
  if (rate != limiterRate_) {
    limiterRate_ = rate;
    // Zero marks a limiter that has not started; a new rate begins a fresh count with the current
    // frame.
    limiterStartNs_ = 0;
  }
  if (limiterStartNs_ == 0) {
    limiterStartNs_ = t;
    limiterAdmitted_ = 1;
  } else {
    // Counted in thousandths of a frame, to stay in integers. At 30 fps, 33 ms after the first
    // frame due is 990, below 1000, and the frame is refused; at 34 ms it is 1020 and the second
    // frame passes.
    const int64_t due = rate * ((t - limiterStartNs_) / 1000000);
    if (due < limiterAdmitted_ * 1000)
      return false;
    limiterAdmitted_ += 1;
    // Limits the credit built up in a pause to one second of frames. At 30 fps after 10 s of
    // silence 300 frames are due; with 2 admitted the count jumps to 270, so a burst can catch up
    // on 30 frames and not 298.
    if (due / 1000 - limiterAdmitted_ > rate)
      limiterAdmitted_ = due / 1000 - rate;
  }
  lastAdmittedNs_ = t;
  ++admittedTotal_;
  return true;
}

void WebRTCEncoderAdapter::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame || !admit())
    return;
  if (deferred_.load() || initialized_.load())
    startWorker();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.size() > kMaxWaitingFrames) {
      // The oldest waiting frame gives way to the new one, which keeps the delay bounded when
      // encoding falls behind.
      queue_.pop_front();
      const uint64_t drops = ++g_queueDrops;
      // Logs the 1st, 31st, 61st drop and so on, so a long overload does not flood the log.
      if (drops % 30 == 1)
        RTC_LOG(LS_WARNING) << kTag << ": Frame queue full, dropping frames (total drops: " << drops << ")";
    }
    queue_.push_back(frame);
  }
  queueWake_.notify_one();
}

void WebRTCEncoderAdapter::startWorker() {
  // The worker sets the encoder up itself on a deferred first frame. It is running, or release is
  // stopping it and must find the flag cleared; it can neither restart nor join itself.
  if (workerOwner == this)
    return;
  // The exchange lets one caller start the thread; later calls find true and return.
  if (running_.exchange(true))
    return;
  // Assigning to a std::thread that is still joinable terminates the process, so a finished worker
  // is joined first.
  if (worker_.joinable())
    worker_.join();
  worker_ = std::thread([this] { workerLoop(); });
}

void WebRTCEncoderAdapter::workerLoop() {
  setCurrentThreadName("halvo-enc-adapter");
  workerOwner = this;
  RTC_LOG(LS_INFO) << kTag << ": Worker thread started";
  while (true) {
    std::shared_ptr<IVideoFrame> frame;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueWake_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
      // Tested before the queue, so a stop leaves waiting frames unencoded; release() clears them.
      if (!running_.load())
        break;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the queue lock, so the producer can add frames during a slow encode.
    encode(frame);
  }
  RTC_LOG(LS_INFO) << kTag << ": Worker thread stopped";
}

// Returns null for a frame without the needed planes or of an unknown type, and encode() then
// reports -1. The memory formats are copied into a new I420 buffer, so the encoder does not depend
// on the frame's memory.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> WebRTCEncoderAdapter::convert(const std::shared_ptr<IVideoFrame>& frame) {
  const int w = frame->width();
  const int h = frame->height();
  rtc::scoped_refptr<webrtc::I420Buffer> i420;
  switch (frame->type()) {
    case VideoFrameType::I420: {
      if (!frame->dataY() || !frame->dataU() || !frame->dataV())
        return nullptr;
      i420 = webrtc::I420Buffer::Create(w, h);
      // A stride of 0 is taken to mean tightly packed rows.
      const int strideY = frame->strideY() != 0 ? frame->strideY() : w;
      // Chroma is half size, rounded up so that an odd last column is kept: a width of 1919 gives
      // 960. The rows below follow the same rule.
      const int chromaW = (w + 1) / 2;
      const int strideU = frame->strideU() != 0 ? frame->strideU() : chromaW;
      const int strideV = frame->strideV() != 0 ? frame->strideV() : chromaW;
      for (int row = 0; row < h; ++row)
        std::memcpy(i420->MutableDataY() + row * i420->StrideY(), frame->dataY() + row * strideY, w);
      for (int row = 0; row < (h + 1) / 2; ++row) {
        std::memcpy(i420->MutableDataU() + row * i420->StrideU(), frame->dataU() + row * strideU, chromaW);
        std::memcpy(i420->MutableDataV() + row * i420->StrideV(), frame->dataV() + row * strideV, chromaW);
      }
      break;
    }
    case VideoFrameType::NV12: {
      if (!frame->dataY() || !frame->dataUV())
        return nullptr;
      i420 = webrtc::I420Buffer::Create(w, h);
      libyuv::NV12ToI420(frame->dataY(), frame->strideY() != 0 ? frame->strideY() : w, frame->dataUV(),
                         frame->strideUV() != 0 ? frame->strideUV() : w, i420->MutableDataY(), i420->StrideY(),
                         i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(), i420->StrideV(), w, h);
      break;
    }
    case VideoFrameType::BGRA: {
      if (!frame->dataY())
        return nullptr;
      i420 = webrtc::I420Buffer::Create(w, h);
      // libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in memory, which
      // is this frame type.
      libyuv::ARGBToI420(frame->dataY(), frame->strideY() != 0 ? frame->strideY() : w * 4, i420->MutableDataY(),
                         i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                         i420->StrideV(), w, h);
      break;
    }
    case VideoFrameType::D3D11Texture:
      // Wraps the frame together with the configured size and returns here, so the scaling below
      // does not apply to textures.
      return rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame, config_.width, config_.height);
    default:
      RTC_LOG(LS_WARNING) << kTag << ": Unsupported frame type: " << static_cast<int>(frame->type());
      return nullptr;
  }
  // The encoder was initialised for one fixed size, so frames of another size are scaled to it.
  // Width and height are fitted separately and the aspect ratio is not kept.
  if (initialized_.load() && config_.width >= 1 && config_.height >= 1 &&
      (i420->width() != config_.width || i420->height() != config_.height)) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(config_.width, config_.height);
    libyuv::I420Scale(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                      i420->width(), i420->height(), scaled->MutableDataY(), scaled->StrideY(),
                      scaled->MutableDataU(), scaled->StrideU(), scaled->MutableDataV(), scaled->StrideV(),
                      config_.width, config_.height, libyuv::kFilterBox);
    return scaled;
  }
  return i420;
}

// Called by encode() just before Encode(), so SetRates() does not run in the middle of a picture.
// Several changes between two frames collapse into the last one. The swap keeps the lock short and
// leaves the pending value empty.
void WebRTCEncoderAdapter::applyPendingRates() {
  std::optional<webrtc::VideoEncoder::RateControlParameters> rates;
  {
    std::lock_guard<std::mutex> lock(ratesMutex_);
    rates.swap(pendingRates_);
  }
  if (rates && encoder_)
    encoder_->SetRates(*rates);
}

int WebRTCEncoderAdapter::encode(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame)
    return -1;
  if (deferred_.load() && !initialized_.load()) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Tested again under the lock, because another thread may have finished the set-up or released
    // the adapter in between.
    if (deferred_.load() && !initialized_.load()) {
      // A configured size wins; a dimension below 1 is taken from the first frame.
      const int width = config_.width >= 1 ? config_.width : frame->width();
      const int height = config_.height >= 1 ? config_.height : frame->height();
      RTC_LOG(LS_INFO) << kTag << ": First frame received, initializing encoder with " << width << "x" << height
                       << " @" << config_.frameRate << "fps (frame: " << frame->width() << "x" << frame->height()
                       << ", config: " << config_.width << "x" << config_.height
                       << ", bitrate: " << config_.bitrate / 1000 << "kbps)";
      if (setUpEncoder(width, height) != 0) {
        RTC_LOG(LS_ERROR) << kTag << ": Deferred encoder initialization failed";
        return -1;
      }
    }
  }
  if (!initialized_.load() || !encoder_)
    return -1;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = convert(frame);
  if (!buffer) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to convert frame to WebRTC buffer";
    return -1;
  }
  const int fps = config_.frameRate >= 1 ? config_.frameRate : 30;
  const int64_t timestampNs = frame->timestampNs();
  // The RTP timestamp counts encoded frames on a 90 kHz clock rather than capture time: at 30 fps
  // the step is 3000, so frame 10 gets 30000. The capture time travels separately, in
  // microseconds.
  webrtc::VideoFrame input = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(static_cast<uint32_t>((90000 / fps) * frameCounter_))
                                 .set_timestamp_us(timestampNs / 1000)
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .set_id(static_cast<uint16_t>(frameCounter_ & 0xFFFF))
                                 .build();
  const uint32_t interval = config_.keyFrameInterval >= 1 ? static_cast<uint32_t>(config_.keyFrameInterval) : 30;
  // Frame 0 is a key frame, and with an interval of 60 so are 60, 120 and so on.
  bool key = frameCounter_ % interval == 0;
  if (!key)
    key = keyFrameRequested_.exchange(false);
  const std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                         : webrtc::VideoFrameType::kVideoFrameDelta};
  applyPendingRates();
  const int result = encoder_->Encode(input, &types);
  if (result > 0) {
    // No picture this time, not a failure: the encoder chain answers so while it counts the
    // failures of one core before it falls back to the next.
    RTC_LOG(LS_VERBOSE) << kTag << ": Encode gave no output: " << result;
    return result;
  }
  if (result != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Encode failed with error: " << result;
    if (errorCallback_)
      errorCallback_(result, "Encode failed");
    return result;
  }
  // Advances only on success, so a periodic key frame that failed is asked for again with the next
  // input, and output timestamps have no gap.
  ++frameCounter_;
  return 0;
}

// Returns -1 until the encoder exists, which in deferred mode means until the first frame has been
// encoded. The encoder is not called here; the new rates wait for applyPendingRates().
int WebRTCEncoderAdapter::setBitrate(int bitrate) {
  if (!initialized_.load() || !encoder_)
    return -1;
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, static_cast<uint32_t>(bitrate));
  {
    std::lock_guard<std::mutex> lock(ratesMutex_);
    pendingRates_ = webrtc::VideoEncoder::RateControlParameters(allocation, config_.frameRate);
  }
  currentBitrate_.store(bitrate);
  RTC_LOG(LS_INFO) << kTag << ": Bitrate set to " << bitrate / 1000 << "kbps";
  return 0;
}

int WebRTCEncoderAdapter::setFrameRate(int frameRate) {
  if (!initialized_.load() || !encoder_)
    return -1;
  webrtc::VideoBitrateAllocation allocation;
  // The pending value is replaced as a whole, so the current bitrate goes along with the new frame
  // rate.
  allocation.SetBitrate(0, 0, static_cast<uint32_t>(currentBitrate_.load()));
  {
    std::lock_guard<std::mutex> lock(ratesMutex_);
    pendingRates_ = webrtc::VideoEncoder::RateControlParameters(allocation, frameRate);
  }
  // This also switches on the input limiter in admit(), or switches it off with 0 or less.
  currentFrameRate_.store(frameRate);
  RTC_LOG(LS_INFO) << kTag << ": Frame rate set to " << frameRate << "fps";
  return 0;
}

// Called through EncodedImageCallbackImpl. It copies the bytes, so the frame given to the user
// does not depend on the encoder's buffer.
void WebRTCEncoderAdapter::deliver(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) {
  if (!encodedFrameCallback_)
    return;
  EncodedVideoFrame out;
  out.data.assign(image.data(), image.data() + image.size());
  const bool hevc = info && info->codecType == webrtc::kVideoCodecH265;
  out.codec = hevc ? 1 : 0;
  out.keyFrame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  // Parameter sets are looked for in key frames of H.264 and HEVC only. Missing codec information
  // is treated as H.264.
  if (out.keyFrame && (!info || info->codecType == webrtc::kVideoCodecH264 || hevc)) {
    ParameterSets sets;
    extractParameterSets(out.data.data(), out.data.size(), hevc, sets);
    out.sps = std::move(sets.sps);
    out.pps = std::move(sets.pps);
    out.vps = std::move(sets.vps);
  }
  // Turns 90 kHz ticks into microseconds, as one tick is 100/9 of them: 30000 gives 333333. The
  // multiplication is done in 64 bits, before the division, to keep precision.
  out.pts = out.dts = static_cast<int64_t>(image.Timestamp()) * 100 / 9;
  out.width = image._encodedWidth != 0 ? static_cast<int32_t>(image._encodedWidth) : config_.width;
  out.height = image._encodedHeight != 0 ? static_cast<int32_t>(image._encodedHeight) : config_.height;
  encodedFrameCallback_(out);
}

// Stops the worker, then frees the encoder and clears both mode flags, so the adapter can be
// initialised again. Calling it twice is harmless, and the destructor relies on that.
void WebRTCEncoderAdapter::release() {
  bool wasRunning;
  {
    // Cleared under the queue lock so a worker between its check and its wait cannot miss the wake.
    std::lock_guard<std::mutex> lock(queueMutex_);
    wasRunning = running_.exchange(false);
  }
  if (wasRunning) {
    queueWake_.notify_all();
    // Joined before stateMutex_ is taken, because the worker may need that lock for a deferred
    // set-up; holding it here would leave each waiting for the other.
    if (worker_.joinable())
      worker_.join();
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
  } else if (worker_.joinable()) {
    worker_.join();
  }
  std::lock_guard<std::recursive_mutex> lock(stateMutex_);
  if (encoder_)
    encoder_->Release();
  // The encoder is destroyed before the callback object it was registered with.
  encoder_.reset();
  callbackObject_.reset();
  initialized_.store(false);
  deferred_.store(false);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

}  // namespace halvo::internal
