/*
 * Presents an ordered list of encoders as a single WebRTC encoder and moves to another one when
 * the current one fails. InitEncode only stores the settings; the first Encode puts the encoders
 * of the capture GPU in front and opens the first that accepts the settings. Rates, round-trip
 * time and loss reports are remembered as well as forwarded, so that an encoder opened later
 * starts from the same state. state_ runs from 0 (not initialized) through 1 (settings stored) to
 * 2 (an encoder is open), and current_ is the index of the encoder in use.
 */
#include "encoder/video_encoder_fallback_wrapper.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "diagnostics/task_queue_probe.h"
#include "engine/engine_utils.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "VideoEncoderFallbackWrapper";
// The first two failures in a row only lose their frame; the third starts the fallback.
constexpr uint32_t kFailuresBeforeFallback = 3;

// Returns a borrowed pointer that the frame's own buffer keeps alive, so it must not be used after
// the frame is gone. Null means that the frame carries no such texture, which callers treat as a
// normal case.
const D3D11TextureFrame* textureFrameOf(const webrtc::VideoFrame& frame) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative)
    return nullptr;
  const auto* carried = dynamic_cast<const D3D11TextureVideoFrameBuffer*>(buffer.get());
  if (!carried || !carried->frame())
    return nullptr;
  return dynamic_cast<const D3D11TextureFrame*>(carried->frame().get());
}

// The offset of a code address from the base of its module; 0 outside every module.
int64_t moduleOffset(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase)
    return 0;
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

}  // namespace

// A single encoder is handed back without a wrapper, so it has no deferred initialization and no
// failure counting.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFallbackWrapper::create(
    std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders) {
  if (encoders.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": Cannot create wrapper with empty encoder list";
    return nullptr;
  }
  if (encoders.size() == 1) {
    RTC_LOG(LS_INFO) << kTag << ": Single encoder, returning directly";
    return std::move(encoders.front());
  }
  return std::make_unique<VideoEncoderFallbackWrapper>(std::move(encoders));
}

VideoEncoderFallbackWrapper::VideoEncoderFallbackWrapper(std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders) {
  for (std::unique_ptr<webrtc::VideoEncoder>& encoder : encoders) {
    EncoderEntry entry;
    // The name has to be read before the move below, which leaves `encoder` null. A null encoder
    // keeps its place with an empty name, and the other methods skip it.
    entry.name = encoder ? encoder->GetEncoderInfo().implementation_name : std::string();
    entry.encoder = std::move(encoder);
    entries_.push_back(std::move(entry));
  }
  RTC_LOG(LS_INFO) << kTag << ": Created with " << entries_.size() << " encoders";
  for (size_t i = 0; i < entries_.size(); ++i)
    RTC_LOG(LS_INFO) << kTag << ": Encoder[" << i << "]: " << entries_[i].name;
}

VideoEncoderFallbackWrapper::~VideoEncoderFallbackWrapper() {
  if (state_ != 0)
    releaseAll();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

void VideoEncoderFallbackWrapper::SetFecControllerOverride(webrtc::FecControllerOverride* override) {
  for (EncoderEntry& entry : entries_) {
    if (entry.encoder)
      entry.encoder->SetFecControllerOverride(override);
  }
}

// Opens no encoder, so OK here says nothing about whether one will accept the settings; that shows
// at the first Encode. Settings are copied because the later initialization runs after the
// caller's pointer may have gone.
int VideoEncoderFallbackWrapper::InitEncode(const webrtc::VideoCodec* codecSettings,
                                            const webrtc::VideoEncoder::Settings& settings) {
  if (!codecSettings)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codecSettings_ = *codecSettings;
  encoderSettings_ = settings;
  // Dropping the old rates makes applyRateState derive fresh defaults from the new settings,
  // unless SetRates arrives before the first frame.
  rates_.reset();
  // The stack's periodic key frames would fight the capture pacing; key frames come on request.
  if (codecSettings_->codecType == webrtc::kVideoCodecH264)
    codecSettings_->H264()->keyFrameInterval = INT_MAX;
  consecutiveErrors_ = 0;
  state_ = 1;
  RTC_LOG(LS_INFO) << kTag << ": InitEncode - stored settings " << codecSettings->width << "x"
                   << codecSettings->height << ", will init on first frame";
  return WEBRTC_VIDEO_CODEC_OK;
}

// Goes to every entry, not just the current one, and is kept so that applyRateState can register
// it again after an encoder has been initialized.
int32_t VideoEncoderFallbackWrapper::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  for (EncoderEntry& entry : entries_) {
    if (entry.encoder)
      entry.encoder->RegisterEncodeCompleteCallback(callback);
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// Returns to the state before InitEncode, so Encode is refused until it is called again. The
// entries' `available` flags and their order are left alone: an encoder ruled out by a fallback
// stays ruled out.
void VideoEncoderFallbackWrapper::releaseAll() {
  for (EncoderEntry& entry : entries_) {
    if (entry.encoder)
      entry.encoder->Release();
  }
  state_ = 0;
  current_ = 0;
  currentWidth_ = 0;
  currentHeight_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Released all encoders";
}

int32_t VideoEncoderFallbackWrapper::Release() {
  if (state_ != 0)
    releaseAll();
  return WEBRTC_VIDEO_CODEC_OK;
}

// Stored before it is forwarded, so a later encoder receives the latest rates through
// applyRateState. Only the current encoder hears of the change now; the feedback methods below
// work the same way.
void VideoEncoderFallbackWrapper::SetRates(const RateControlParameters& parameters) {
  rates_ = parameters;
  if (current_ < entries_.size() && entries_[current_].encoder)
    entries_[current_].encoder->SetRates(parameters);
}

void VideoEncoderFallbackWrapper::OnPacketLossRateUpdate(float packetLossRate) {
  packetLossRate_ = packetLossRate;
  if (current_ < entries_.size() && entries_[current_].encoder)
    entries_[current_].encoder->OnPacketLossRateUpdate(packetLossRate);
}

void VideoEncoderFallbackWrapper::OnRttUpdate(int64_t rttMs) {
  rttMs_ = rttMs;
  if (current_ < entries_.size() && entries_[current_].encoder)
    entries_[current_].encoder->OnRttUpdate(rttMs);
}

void VideoEncoderFallbackWrapper::OnLossNotification(const LossNotification& lossNotification) {
  lossNotification_ = lossNotification;
  if (current_ < entries_.size() && entries_[current_].encoder)
    entries_[current_].encoder->OnLossNotification(lossNotification);
}

// Follows the current encoder, so the answer can change after a fallback or a reorder, including
// whether native frames are accepted.
webrtc::VideoEncoder::EncoderInfo VideoEncoderFallbackWrapper::GetEncoderInfo() const {
  if (current_ < entries_.size() && entries_[current_].encoder)
    return entries_[current_].encoder->GetEncoderInfo();
  EncoderInfo info;
  info.implementation_name = "FallbackWrapper(none)";
  return info;
}

// Brings a newly initialized encoder up to date; it must run after the encoder's InitEncode, and
// codecSettings_ must be set. Round-trip time and loss reports are passed on only if they were
// ever received.
void VideoEncoderFallbackWrapper::applyRateState(webrtc::VideoEncoder& encoder) {
  if (callback_)
    encoder.RegisterEncodeCompleteCallback(callback_);
  if (!rates_) {
    // The settings are in kbps and the allocation is in bps. A start bitrate of 0 with a maximum
    // of 2500 gives 2500 * 1000 = 2500000; if both are 0, 2000000 is used.
    uint32_t bitrate = codecSettings_->startBitrate * 1000;
    if (bitrate == 0)
      bitrate = codecSettings_->maxBitrate * 1000;
    if (bitrate == 0)
      bitrate = 2000000;
    const uint32_t fps = codecSettings_->maxFramerate != 0 ? codecSettings_->maxFramerate : 30;
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bitrate);
    RTC_LOG(LS_INFO) << kTag << ": Applying default rate control: " << bitrate / 1000 << "kbps @ " << fps << "fps";
    // The default is kept in rates_, so an encoder taken up later gets the same values until
    // SetRates replaces them.
    rates_ = RateControlParameters(allocation, fps, webrtc::DataRate::BitsPerSec(bitrate));
  }
  encoder.SetRates(*rates_);
  if (rttMs_)
    encoder.OnRttUpdate(*rttMs_);
  if (packetLossRate_)
    encoder.OnPacketLossRateUpdate(*packetLossRate_);
  if (lossNotification_)
    encoder.OnLossNotification(*lossNotification_);
}

// Opens one entry with the stored settings and hands it the remembered state. It changes neither
// current_ nor the entry's `available` flag: the callers do that, because a failure means
// something different to each of them.
bool VideoEncoderFallbackWrapper::initializeEntry(size_t index) {
  if (index >= entries_.size() || !entries_[index].available || !entries_[index].encoder)
    return false;
  EncoderEntry& entry = entries_[index];
  RTC_LOG(LS_INFO) << kTag << ": Trying to init encoder[" << index << "]: " << entry.name;
  const int result = entry.encoder->InitEncode(&*codecSettings_, *encoderSettings_);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to init encoder[" << index << "]: " << entry.name
                        << ", error=" << result;
    return false;
  }
  // Records the size the encoder was really opened with; encodeInner scales converted frames to
  // it.
  currentWidth_ = codecSettings_->width;
  currentHeight_ = codecSettings_->height;
  applyRateState(*entry.encoder);
  return true;
}

// Releases the current encoder first, then tries the entries from the front, so the list order is
// the order of preference. An entry that fails here stays available and can be tried again, unlike
// one that fails during a fallback.
bool VideoEncoderFallbackWrapper::initializeAt(int width, int height) {
  RTC_LOG(LS_INFO) << kTag << ": Reinitializing with new resolution " << width << "x" << height;
  if (current_ < entries_.size() && entries_[current_].encoder)
    entries_[current_].encoder->Release();
  codecSettings_->width = static_cast<uint16_t>(width);
  codecSettings_->height = static_cast<uint16_t>(height);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].available || !entries_[i].encoder)
      continue;
    RTC_LOG(LS_INFO) << kTag << ": Trying encoder[" << i << "]: " << entries_[i].name << " with new resolution "
                     << width << "x" << height;
    if (initializeEntry(i)) {
      current_ = i;
      RTC_LOG(LS_INFO) << kTag << ": Reinit successful with encoder[" << i << "]: " << entries_[i].name;
      return true;
    }
  }
  RTC_LOG(LS_ERROR) << kTag << ": Failed to reinitialize any encoder with resolution " << width << "x" << height;
  return false;
}

// Moves the encoders that match the capture GPU to the front and returns true only if a different
// name is now first, which tells encodeInner to open an encoder again. Frames without a texture,
// an unknown adapter and an adapter already handled all give false.
bool VideoEncoderFallbackWrapper::preferCaptureGpu(const webrtc::VideoFrame& frame) {
  // The setting is read once and cached, so this per-frame path doesn't look it up again; a later
  // change of the setting has no effect on this object.
  if (!preferCaptureGpu_)
    preferCaptureGpu_ = InternalConfig::instance().getBool("encoder", "prefer_capture_gpu").value_or(true);
  if (!*preferCaptureGpu_)
    return false;
  const D3D11TextureFrame* texture = textureFrameOf(frame);
  if (!texture)
    return false;
  uint32_t vendor = 0;
  LUID luid;
  // The adapter recorded with the texture takes precedence; the device is asked for its adapter
  // only when none is recorded.
  if (texture->sourceAdapterKnown()) {
    vendor = texture->sourceAdapterVendorId();
    luid = texture->sourceAdapterLuid();
  } else {
    rtc::scoped_refptr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc;
    if (!texture->d3d11Device() || FAILED(texture->d3d11Device()->GetAdapter(&adapter)) || !adapter ||
        FAILED(adapter->GetDesc(&desc)))
      return false;
    vendor = desc.VendorId;
    luid = desc.AdapterLuid;
  }
  // Joins both halves of the LUID into one comparable number: HighPart 1 and LowPart 2 give
  // 0x100000002.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
  if (captureAdapterSeen_ && key == captureAdapter_)
    return false;
  // Remembered before the vendor is looked at, so an adapter without a matching tag is logged once
  // and not on every frame.
  captureAdapterSeen_ = true;
  captureAdapter_ = key;

  char vendorHex[16];
  std::snprintf(vendorHex, sizeof(vendorHex), "%08X", vendor);
  const char* tag = vendor == 0x8086 ? "QSV" : vendor == 0x10DE ? "NVENC" : vendor == 0x1002 ? "AMF" : nullptr;
  if (!tag) {
    RTC_LOG(LS_INFO) << kTag << ": capture GPU vendor 0x" << vendorHex << ", keeping encoder order";
    return false;
  }
  const std::string firstBefore = entries_.empty() ? std::string() : entries_.front().name;
  // The running encoder keeps its index through the move, so that the re-initialisation releases it.
  const webrtc::VideoEncoder* running = current_ < entries_.size() ? entries_[current_].encoder.get() : nullptr;
  // Stable, so each group keeps its own order: with the tag QSV, the names [NVENC, QSV, OpenH264]
  // become [QSV, NVENC, OpenH264]. The encoder objects stay at their addresses, which is why
  // `running` can be found again below.
  std::stable_partition(entries_.begin(), entries_.end(),
                        [tag](const EncoderEntry& entry) { return entry.name.find(tag) != std::string::npos; });
  for (size_t i = 0; running && i < entries_.size(); ++i) {
    if (entries_[i].encoder.get() == running)
      current_ = i;
  }
  RTC_LOG(LS_INFO) << kTag << ": capture GPU vendor 0x" << vendorHex << " -> preferring " << tag << "; order now:";
  for (size_t i = 0; i < entries_.size(); ++i)
    RTC_LOG(LS_INFO) << kTag << ":   Encoder[" << i << "]: " << entries_[i].name;
  // Compares names rather than positions: if the tagged encoder was already in front, the running
  // one is kept and not opened again.
  return !entries_.empty() && entries_.front().name != firstBefore;
}

// A fallback calls this method again for the same frame. callDepth_ lets only the outermost call
// record its timing, so the duration covers the failed attempt and the retry as one call.
int32_t VideoEncoderFallbackWrapper::Encode(const webrtc::VideoFrame& frame,
                                            const std::vector<webrtc::VideoFrameType>* frameTypes) {
  const int64_t t0 = monotonicNowUs();
  const bool outermost = callDepth_++ == 0;
  const int32_t result = encodeInner(frame, frameTypes, t0, outermost);
  --callDepth_;
  if (outermost) {
    const int64_t now = monotonicNowUs();
    // Written after encodeInner has returned, so what that call stored in its trace entry was the
    // end and duration of the previous call.
    lastCallDurationUs_ = now - t0;
    lastCallEndUs_ = now;
  }
  return result;
}

int32_t VideoEncoderFallbackWrapper::encodeInner(const webrtc::VideoFrame& frame,
                                                 const std::vector<webrtc::VideoFrameType>* frameTypes, int64_t t0,
                                                 bool outermost) {
  if (state_ == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Encode called but InitEncode was never called";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  // A size from the settings wins; a dimension left at 0 is taken from the first frame and then
  // stored by initializeAt.
  const int width = codecSettings_->width != 0 ? codecSettings_->width : frame.width();
  const int height = codecSettings_->height != 0 ? codecSettings_->height : frame.height();

  const D3D11TextureFrame* texture = textureFrameOf(frame);
  // Nanoseconds become whole microseconds: 1234567890 gives 1234567. A key of 0 means that no
  // trace is written for this frame.
  const int64_t key = texture && texture->timestampNs() > 0 ? texture->timestampNs() / 1000 : 0;
  EncodeStageTrace::Entry* entry = nullptr;
  if (key > 0) {
    stampEncodeStage(key, 5);
    entry = &EncodeStageTrace::instance().entryFor(key);
    entry->stageUs[5].store(t0, std::memory_order_relaxed);
  }
  if (outermost) {
    if (entry && lastCallEndUs_ > 0) {
      entry->values[0].store(static_cast<uint64_t>(lastCallEndUs_), std::memory_order_relaxed);
      entry->values[1].store(static_cast<uint64_t>(lastCallDurationUs_), std::memory_order_relaxed);
    }
    const diagnostics::task_queue_probe::ThreadTaskLog& log = diagnostics::task_queue_probe::currentThreadTaskLog();
    if (log.inTask && entry) {
      // From here the loop measures what this thread did while the current task was waiting, that
      // is, after `post`.
      const int64_t post = log.current.postOrDueUs;
      int count = 0;
      int64_t busy = 0, longest = 0, longestPoster = 0;
      const uint64_t finished = log.finished;
      // Walks the ring from the newest record to the oldest: with 5 finished tasks it starts at 4
      // % kRing. The bound stops it reading slots not yet filled or visiting one twice.
      for (uint64_t i = 0; i < std::min<uint64_t>(finished, diagnostics::task_queue_probe::ThreadTaskLog::kRing); ++i) {
        const diagnostics::task_queue_probe::TaskRecord& record =
            log.ring[(finished - 1 - i) % diagnostics::task_queue_probe::ThreadTaskLog::kRing];
        if (record.endUs <= post)
          continue;
        ++count;
        // Only the part after `post` counts as waiting: with post at 100, a task that ran from 80
        // to 130 adds 30. The longest task is still judged by its whole run, here 50.
        busy += record.endUs - std::max(record.startUs, post);
        if (record.endUs - record.startUs > longest) {
          longest = record.endUs - record.startUs;
          const int64_t offset = moduleOffset(record.site);
          // The sign carries the record's kind: an offset is stored as negative when the kind is
          // 1.
          longestPoster = record.kind == 1 ? -offset : offset;
        }
      }
      const int64_t values[6] = {post, log.current.startUs, count, busy, longest, longestPoster};
      // A negative value is stored as its two's complement bits, so converting it back to int64_t
      // restores the sign.
      for (int i = 0; i < 6; ++i)
        entry->values[2 + i].store(static_cast<uint64_t>(values[i]), std::memory_order_relaxed);
    }
  }

  // Has to come before the initialization below, which follows the new order, and before `encoder`
  // is bound, since the reorder can change current_.
  const bool changed = preferCaptureGpu(frame);
  if (entry)
    entry->stageUs[6].store(monotonicNowUs(), std::memory_order_relaxed);

  if (state_ == 1 || changed) {
    if (state_ == 1) {
      RTC_LOG(LS_INFO) << kTag << ": First frame received " << frame.width() << "x" << frame.height()
                       << ", initializing encoder at " << width << "x" << height;
    } else {
      RTC_LOG(LS_INFO) << kTag << ": Capture GPU changed, reinitializing encoder on it";
    }
    if (!initializeAt(width, height)) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder with resolution " << width << "x" << height;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // Reached only on success. If no encoder opens on the first frame, state_ stays 1 and the next
    // frame tries again.
    state_ = 2;
  }

  if (current_ >= entries_.size() || !entries_[current_].encoder) {
    RTC_LOG(LS_ERROR) << kTag << ": No current encoder available";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  webrtc::VideoEncoder& encoder = *entries_[current_].encoder;

  // Only this copy is replaced by a converted picture; `frame` stays as it came, so a fallback
  // encoder that takes native frames still gets the texture.
  webrtc::VideoFrame copy = frame;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative &&
      !encoder.GetEncoderInfo().supports_native_handle) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
    if (!i420) {
      // The frame gave no picture (its texture was busy, or took a later image before this
      // encoder came to it): it is skipped. An error would have the stack switch codecs, and "no
      // output" has it drop a key-frame request, which the next frame keeps.
      RTC_LOG(LS_WARNING) << kTag << ": Failed to convert kNative frame to I420 for software encoder (frame skipped)";
      // Only sets the flag: a key frame owed from an earlier frame stays owed even if this one
      // asked for none.
      if (frameTypes &&
          std::find(frameTypes->begin(), frameTypes->end(), webrtc::VideoFrameType::kVideoFrameKey) != frameTypes->end())
        keyFrameOwed_ = true;
      return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
    }
    // The encoder was opened at a fixed size, so a 1920x1080 picture for an encoder opened at
    // 1280x720 is scaled down to that. The scaling fills the target and doesn't keep the aspect
    // ratio.
    if (i420->width() != currentWidth_ || i420->height() != currentHeight_) {
      rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(currentWidth_, currentHeight_);
      scaled->ScaleFrom(*i420);
      i420 = scaled;
    }
    copy = webrtc::VideoFrame::Builder()
               .set_video_frame_buffer(i420)
               .set_timestamp_rtp(frame.timestamp())
               .set_timestamp_us(frame.timestamp_us())
               .set_rotation(frame.rotation())
               .set_id(frame.id())
               .build();
  }

  // Declared outside the block because frameTypes may point to it until Encode has returned.
  std::vector<webrtc::VideoFrameType> owedTypes;
  if (keyFrameOwed_) {
    // Keeps one entry for each stream the caller listed: three delta types become three key types.
    // A null or empty list becomes a single key type.
    owedTypes.assign(frameTypes && !frameTypes->empty() ? frameTypes->size() : 1,
                     webrtc::VideoFrameType::kVideoFrameKey);
    frameTypes = &owedTypes;
  }
  // Worked out after the owed types are put in, so an owed key frame that fails again remains
  // owed.
  const bool keyRequested =
      frameTypes && std::find(frameTypes->begin(), frameTypes->end(), webrtc::VideoFrameType::kVideoFrameKey) !=
                        frameTypes->end();
  const int32_t result = encoder.Encode(copy, frameTypes);
  if (result == WEBRTC_VIDEO_CODEC_OK) {
    consecutiveErrors_ = 0;
    keyFrameOwed_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  ++consecutiveErrors_;
  RTC_LOG(LS_WARNING) << kTag << ": Encoder[" << current_ << "] " << entries_[current_].name
                      << " failed, error=" << result << ", consecutive_errors=" << consecutiveErrors_;
  // With a limit of 3, errors 1 and 2 return here and the third goes on to the fallback. An
  // explicit request for software fallback doesn't wait for the count.
  if (result != WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE && consecutiveErrors_ < kFailuresBeforeFallback) {
    // This stack answers any negative result with a switch to another negotiated codec, which
    // would end the stream on the first failure; failures still being counted report no output.
    // On that answer the stack drops its pending key-frame request: keep it here.
    keyFrameOwed_ = keyRequested;
    return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
  }

  RTC_LOG(LS_WARNING) << kTag << ": Attempting fallback from encoder[" << current_ << "]: " << entries_[current_].name;
  // Nothing in this class sets the flag back, so the failed encoder is out for the wrapper's
  // lifetime.
  entries_[current_].available = false;
  entries_[current_].encoder->Release();
  // Starts again from the front rather than after current_, so an entry ahead of the failed one
  // also gets its chance if it is still available.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i == current_ || !entries_[i].available || !entries_[i].encoder)
      continue;
    RTC_LOG(LS_INFO) << kTag << ": Trying fallback to encoder[" << i << "]: " << entries_[i].name;
    if (initializeEntry(i)) {
      current_ = i;
      RTC_LOG(LS_INFO) << kTag << ": Fallback successful to encoder[" << i << "]: " << entries_[i].name;
      // Cleared before the retry, so the new encoder gets its own full count of failures.
      consecutiveErrors_ = 0;
      RTC_LOG(LS_INFO) << kTag << ": Requesting keyframe after encoder fallback";
      // The new encoder has none of the earlier frames to refer to, so its stream has to begin
      // with a key frame.
      const std::vector<webrtc::VideoFrameType> keyTypes = {webrtc::VideoFrameType::kVideoFrameKey};
      // Sends the original frame through the whole path again, including conversion for the new
      // encoder. Each fallback rules out one more entry, so the recursion can go no deeper than
      // the list is long.
      return Encode(frame, &keyTypes);
    }
    // An entry that can't be opened during a fallback is ruled out too, so later fallbacks don't
    // spend time on it.
    entries_[i].available = false;
  }
  RTC_LOG(LS_ERROR) << kTag << ": No fallback encoder available";
  return WEBRTC_VIDEO_CODEC_ERROR;
}

}  // namespace halvo::internal
