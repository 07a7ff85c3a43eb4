/*
 * Decodes H.265 on the GPU through D3D11 and hands on NV12 or P010 texture frames, using
 * setUpDxvaDecoder from the H.264 front. initialize takes the bit depth and parameter sets from
 * the hvcC data, picks a device and prepares the core; decode needs that to have succeeded. decode
 * turns its input into Annex B and runs the core, which delivers pictures to onOutput from within
 * Decode or Flush. Two-plane pictures can be wrapped in place, while packed 4:4:4 ones are
 * converted on the CPU into pool textures. A changed stream configuration rebuilds the video
 * decoder inside the existing core.
 */
#include "platform/linux/h264hw/d3d11_chromium_h265_decoder.h"

#include <limits>

#include "api/video/encoded_image.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "platform/linux/h264hw/streamer_error.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

using streamer::decoder::D3D11H265Decoder;
using streamer::decoder::D3D11VideoDecoderImpl;
using streamer::decoder::DecodeResult;
using streamer::decoder::VideoDecodeFrameInfo;

namespace {

constexpr char kTag[] = "D3D11ChromiumH265";
// Enough slots for frames that consumers still hold; when all are taken, the picture is dropped
// rather than waited for.
constexpr int kPoolSize = 40;
constexpr int kMaxDirectFrames = 6;
constexpr int kMaxPoolExhaustionLogs = 5;
// Bounds how long the decoding thread can wait for a consumer that still holds the texture; after
// that the picture is reported as dropped.
constexpr uint32_t kKeyedMutexTimeoutMs = 100;
constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();
// More than any DPB holds back.
constexpr size_t kMaxRememberedInputs = 64;

// IRAP pictures (16 to 23) and the parameter sets (32 to 34).
bool isKeyUnitType(int type) {
  return (type >= 16 && type <= 23) || (type >= 32 && type <= 34);
}

// The type sits in bits 1 to 6 of the first header byte: 0x40 >> 1 gives 32, a parameter set, and
// 0x26 >> 1 gives 19, an IRAP picture. 0x02 gives 1 and does not count.
bool annexBHasKeyUnit(const uint8_t* data, int size) {
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && isKeyUnitType((data[i + 3] >> 1) & 0x3F))
      return true;
  }
  return false;
}

const char* formatName(DXGI_FORMAT format) {
  return format == DXGI_FORMAT_P010 ? "P010" : "NV12";
}

// 4:4:4 packed pictures into the 4:2:0 two-plane layout of the pool, over the visible rectangle;
// chroma is the mean of each 2x2 block.
void convertAyuvToNv12(const uint8_t* src, int src_pitch, uint8_t* dst, int dst_pitch, int dst_rows,
                       int left, int top, int width, int height) {
  // The chroma plane follows directly after `dst_rows` luma rows, so that value must be the height
  // of the destination texture. With 1080 rows and a pitch of 2048 it starts at byte 2211840.
  uint8_t* uv = dst + static_cast<size_t>(dst_rows) * dst_pitch;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<size_t>(top + y) * src_pitch + static_cast<size_t>(left) * 4;
    uint8_t* out = dst + static_cast<size_t>(y) * dst_pitch;
    // A packed AYUV pixel lies in memory as V, U, Y, A, so luma is byte 2, U byte 1 and V byte 0.
    for (int x = 0; x < width; ++x)
      out[x] = row[4 * x + 2];
  }
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row0 = src + static_cast<size_t>(top + y) * src_pitch + static_cast<size_t>(left) * 4;
    // With an odd height the last row stands in for the missing one; `x1` does the same for the
    // last column. At width 5 and x = 4 both samples come from column 4.
    const uint8_t* row1 = y + 1 < height ? row0 + src_pitch : row0;
    uint8_t* out = uv + static_cast<size_t>(y / 2) * dst_pitch;
    for (int x = 0; x < width; x += 2) {
      const int x1 = x + 1 < width ? x + 1 : x;
      const int u = row0[4 * x + 1] + row0[4 * x1 + 1] + row1[4 * x + 1] + row1[4 * x1 + 1];
      const int v = row0[4 * x] + row0[4 * x1] + row1[4 * x] + row1[4 * x1];
      // Adding 2 rounds to nearest: samples 100, 101, 101 and 101 sum to 403, and 405 / 4 gives
      // 101. U goes before V, as NV12 requires. With an odd width the pair ends one byte past it,
      // so the pitch must cover the width rounded up to even.
      out[x] = static_cast<uint8_t>((u + 2) / 4);
      out[x + 1] = static_cast<uint8_t>((v + 2) / 4);
    }
  }
}

// The 10-bit counterpart of the conversion above. Both pitches are in bytes, so rows are addressed
// through byte pointers before the cast to wider samples.
void convertY410ToP010(const uint8_t* src, int src_pitch, uint8_t* dst, int dst_pitch, int dst_rows,
                       int left, int top, int width, int height) {
  uint8_t* uv = dst + static_cast<size_t>(dst_rows) * dst_pitch;
  // Reads one whole pixel as 32 bits, with U in bits 0 to 9, Y in 10 to 19, V in 20 to 29 and
  // alpha on top. `left` can be added to the index because it counts pixels.
  auto at = [&](int x, int y) {
    return reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(top + y) * src_pitch)[left + x];
  };
  for (int y = 0; y < height; ++y) {
    auto* out = reinterpret_cast<uint16_t*>(dst + static_cast<size_t>(y) * dst_pitch);
    // P010 keeps its ten bits at the top of a 16-bit sample, hence the shift by 6: a luma value of
    // 64 is stored as 4096 and 1023 as 65472.
    for (int x = 0; x < width; ++x)
      out[x] = static_cast<uint16_t>(((at(x, y) >> 10) & 0x3FF) << 6);
  }
  for (int y = 0; y < height; y += 2) {
    auto* out = reinterpret_cast<uint16_t*>(uv + static_cast<size_t>(y / 2) * dst_pitch);
    const int y1 = y + 1 < height ? y + 1 : y;
    for (int x = 0; x < width; x += 2) {
      const int x1 = x + 1 < width ? x + 1 : x;
      const uint32_t p[4] = {at(x, y), at(x1, y), at(x, y1), at(x1, y1)};
      uint32_t u = 0;
      uint32_t v = 0;
      for (uint32_t value : p) {
        u += value & 0x3FF;
        v += (value >> 20) & 0x3FF;
      }
      // The mean is taken on the 10-bit values before the shift. Four samples of 1023 give 4094 /
      // 4 = 1023, so the result still fits ten bits.
      out[x] = static_cast<uint16_t>(((u + 2) / 4) << 6);
      out[x + 1] = static_cast<uint16_t>(((v + 2) / 4) << 6);
    }
  }
}

}  // namespace

// Frames keep the counter and the scratch cache through shared pointers, so a frame released after
// this object is gone still finds its counter.
D3D11ChromiumH265Decoder::D3D11ChromiumH265Decoder()
    : scratch_(std::make_shared<D3D11ScratchCache>()),
      direct_in_flight_(std::make_shared<std::atomic<int32_t>>(0)) {}

D3D11ChromiumH265Decoder::~D3D11ChromiumH265Decoder() {
  release();
}

// Reads the fixed 23-byte head and then the arrays of parameter sets, which are stored in file
// order with start codes. The length size and bit depth are already overwritten when a later unit
// fails the parse, so the caller has to reset the depth.
bool D3D11ChromiumH265Decoder::parseHvcc(const uint8_t* data, unsigned size) {
  if (!data || size <= 22 || data[0] != 1)
    return false;
  nal_length_size_ = (data[21] & 3) + 1;
  // The low three bits hold the luma depth minus eight: 0xFA gives 8 + 2 = 10.
  bit_depth_ = 8 + (data[17] & 7);
  parameter_sets_.clear();
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  const int arrays = data[22];
  size_t pos = 23;
  // An array head takes three bytes, one for the type and two for the unit count. The type is
  // skipped, since units are kept whatever their array says.
  for (int a = 0; a < arrays && pos + 3 <= size; ++a) {
    ++pos;  // array type
    const int units = (data[pos] << 8) | data[pos + 1];
    pos += 2;
    for (int u = 0; u < units && pos + 2 <= size; ++u) {
      const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      // A unit that reaches past the data fails the parse, and initialize then goes over to Annex
      // B mode.
      if (pos + length > size)
        return false;
      parameter_sets_.insert(parameter_sets_.end(), kStartCode, kStartCode + 4);
      parameter_sets_.insert(parameter_sets_.end(), data + pos, data + pos + length);
      pos += length;
    }
  }
  return true;
}

// Prefers the renderer's device, so frames can be used there without crossing devices, and creates
// one only when no complete shared device was given.
bool D3D11ChromiumH265Decoder::chooseDevice() {
  if (shared_device_ && shared_device_->device && shared_device_->context) {
    device_ = rtc::scoped_refptr<ID3D11Device>(shared_device_->device);
    context_ = rtc::scoped_refptr<ID3D11DeviceContext>(shared_device_->context);
    context_lock_ = shared_device_->context_mutex;
    RTC_LOG(LS_INFO) << kTag << ": using shared renderer D3D11 device (zero-copy mode)";
    return true;
  }
  // Old references and the renderer's mutex are dropped first; a device created here has a context
  // of its own, and copies on it must not lock a mutex left from an earlier shared device.
  context_ = nullptr;
  device_ = nullptr;
  context_lock_ = nullptr;
  const HRESULT hr = D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device_, &context_);
  if (FAILED(hr)) {
    RTC_LOG(LS_WARNING) << kTag << ": D3D11CreateDevice failed 0x" << formatHresultHex(hr);
    return false;
  }
  raiseGpuPriority(device_.get(), "H265 decode");
  device_->SetMultithreadProtected(true);
  return true;
}

bool D3D11ChromiumH265Decoder::initialize(int codec_id, int width, int height,
                                          const uint8_t* extradata, unsigned extradata_size) {
  if (codec_id != kCodecIdHevc)
    return false;
  if (width < 1 || height < 1) {
    RTC_LOG(LS_WARNING) << kTag << ": no coded size at init, deferring to fallback";
    return false;
  }
  // Set before parsing, because parseHvcc returns early without touching these values when the
  // extradata is absent or has another form.
  bit_depth_ = 8;
  nal_length_size_ = 4;
  hvcc_mode_ = parseHvcc(extradata, extradata_size);
  if (!hvcc_mode_) {
    // Undoes what a parse that failed midway has left, so Annex B mode starts from 8 bits and
    // without stored sets.
    bit_depth_ = 8;
    parameter_sets_.clear();
    RTC_LOG(LS_INFO) << kTag << ": no hvcC extradata -> Annex-B input mode";
  }
  if (!chooseDevice())
    return false;
  // Destroys the old core before the new one is constructed, so two cores never exist side by
  // side.
  core_.reset();
  core_ = std::make_unique<D3D11H265Decoder>();

  DxvaDecoderConfig config;
  config.coded_width = config.visible_width = width;
  config.coded_height = config.visible_height = height;
  config.codec = 2;
  config.chroma_format = 1;
  // Reduces the depth to the two starting choices: 9 becomes 8 and 12 becomes 10. Chroma likewise
  // starts as 4:2:0. recreateDecoder later uses the values the core reports.
  config.bit_depth = bit_depth_ < 10 ? 8 : 10;
  config.output_callback = [this](OutputTuple output) { onOutput(std::move(output)); };
  config.device = device_;
  config.own_device = !(shared_device_ && shared_device_->device && shared_device_->context);
  const std::error_code error = setUpDxvaDecoder(core_.get(), config);
  if (error) {
    RTC_LOG(LS_WARNING) << kTag << ": Chromium decoder Init failed: " << error.message();
    release();
    return false;
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": init ok " << width << "x" << height << " nalLen=" << nal_length_size_
                   << " bitDepth=" << bit_depth_;
  return true;
}

// Accepts one buffer per call and returns false when nothing could be decoded from it. An error
// does not bar later calls, so decoding can be tried again with the next buffer.
bool D3D11ChromiumH265Decoder::decode(const uint8_t* data, int size, int64_t timestamp) {
  if (!initialized_ || !core_ || !data || size < 1)
    return false;
  bool key_frame = false;
  rtc::scoped_refptr<webrtc::EncodedImageBuffer> buffer;
  if (hvcc_mode_) {
    std::vector<std::pair<size_t, size_t>> units;
    size_t pos = 0;
    const size_t total = static_cast<size_t>(size);
    // The length prefix is big-endian and one to four bytes long. The loop condition ensures it is
    // complete; trailing bytes too short for a prefix are ignored.
    while (pos + nal_length_size_ <= total) {
      size_t length = 0;
      for (int i = 0; i < nal_length_size_; ++i)
        length = (length << 8) | data[pos + i];
      pos += nal_length_size_;
      // Keeps the units found so far when a length is zero or runs past the end. It also ensures
      // that `data[pos]` exists for the type test below.
      if (length == 0 || length > total - pos)
        break;
      if (isKeyUnitType((data[pos] >> 1) & 0x3F))
        key_frame = true;
      units.emplace_back(pos, length);
      pos += length;
    }
    std::vector<uint8_t> annexb;
    // Stored sets are repeated before every key buffer, so a decoder that was just rebuilt or
    // flushed finds them in the same buffer.
    if (key_frame)
      annexb = parameter_sets_;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const auto& [offset, length] : units) {
      annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
      annexb.insert(annexb.end(), data + offset, data + offset + length);
    }
    if (annexb.empty())
      return false;
    buffer = webrtc::EncodedImageBuffer::Create(annexb.data(), annexb.size());
  } else {
    key_frame = annexBHasKeyUnit(data, size);
    buffer = webrtc::EncodedImageBuffer::Create(data, static_cast<size_t>(size));
  }
  last_input_timestamp_ = timestamp;
  // Remembered before decoding, because onOutput can already look the buffer up while decodeBuffer
  // runs.
  input_timestamps_.emplace_back(buffer.get(), timestamp);
  while (input_timestamps_.size() > kMaxRememberedInputs)
    input_timestamps_.pop_front();
  VideoDecodeFrameInfo info;
  info.buffer = buffer;
  info.frame_type = key_frame ? streamer::decoder::kFrameTypeKey : streamer::decoder::kFrameTypeDelta;
  // The missing-timestamp marker passes undivided, so that onOutput still recognizes it on the
  // other side.
  info.timestamp = timestamp == kNoTimestamp ? timestamp : timestamp / 1000;
  const std::error_code error = decodeBuffer(info, key_frame, false);
  if (error) {
    RTC_LOG(LS_WARNING) << kTag << ": Decode returned: " << error.message();
    return false;
  }
  return true;
}

// Repeats Decode until the core asks for more data, which means the buffer is used up. After a
// rebuild the same buffer is submitted again from its start; a delta buffer fails instead, as the
// new decoder has no reference pictures.
std::error_code D3D11ChromiumH265Decoder::decodeBuffer(const VideoDecodeFrameInfo& info,
                                                       bool key_frame, bool recreated) {
  const std::error_code failed = streamer::MakeStreamerError(streamer::StreamerError::DecodeFailed);
  core_->SetStream(info);
  core_->SetCurrentFrameSize(static_cast<uint32_t>(info.buffer->size()));
  while (true) {
    switch (core_->Decode(info)) {
      case DecodeResult::NeedMoreData:
        return std::error_code();
      case DecodeResult::Error:
      case DecodeResult::FinishFailed:
        return failed;
      case DecodeResult::ConfigChanged:
        if ((core_->ModeFlags() & D3D11VideoDecoderImpl::kRecreateOnChange) && core_->HasStreamConfig()) {
          // One re-creation per buffer: a second change inside it would recurse without end.
          if (recreated || !recreateDecoder() || !key_frame)
            return failed;
          return decodeBuffer(info, key_frame, true);
        }
        core_->ReleaseTextureQueues();
        break;
    }
  }
}

// Gives the core a video decoder for the stream it has just found, which is where 4:4:4 and other
// depths come in. The values are copied out first because the teardown comes before the new setup.
bool D3D11ChromiumH265Decoder::recreateDecoder() {
  DxvaDecoderConfig config;
  config.coded_width = core_->CodedWidth();
  config.coded_height = core_->CodedHeight();
  const auto& rect = core_->VisibleRect();
  // An empty rectangle means that the core reports no cropping, and the coded size is used in its
  // place.
  const bool has_rect = rect.right > rect.left && rect.bottom > rect.top;
  config.visible_width = has_rect ? rect.right - rect.left : config.coded_width;
  config.visible_height = has_rect ? rect.bottom - rect.top : config.coded_height;
  const int32_t chroma = core_->ChromaSampling();
  const int32_t depth = core_->BitDepth();
  const int32_t profile = core_->Profile();
  config.chroma_format = chroma;
  config.bit_depth = depth;
  config.codec = 2;
  config.output_callback = core_->GetResultCallback();
  config.own_device = core_->ModeFlags() & D3D11VideoDecoderImpl::kSharedOutput;
  config.device = core_->Allocator() ? rtc::scoped_refptr<ID3D11Device>(core_->Allocator()->Device()) : nullptr;
  core_->TeardownDecoder();
  if (setUpDxvaDecoder(core_.get(), config))
    return false;
  // setUpDxvaDecoder gives a stream configuration only to an H.264 core, so it is set here from
  // the values saved before the teardown.
  core_->SetStreamConfig(chroma, depth, profile);
  return true;
}

// Checks the picture, then wraps or copies it and hands it on. It is called on the decoding thread
// while the core is still inside Decode or Flush.
void D3D11ChromiumH265Decoder::onOutput(OutputTuple output) {
  auto& [error, info, buffer] = output;
  if (resetting_ || error)
    return;
  if (!buffer) {
    // The core could not hand the picture on.
    reportDropped(info);
    return;
  }
  std::shared_ptr<streamer::decoder::D3D11TextureFrame> texture = buffer->Texture();
  if (!texture)
    return;
  const uint32_t source_slice = texture->ArraySize() > 1 ? texture->ArraySlice() : 0;
  int left = 0;
  int top = 0;
  int right = buffer->width();
  int bottom = buffer->height();
  if (auto rect = buffer->VisibleRect()) {
    left = rect->left;
    top = rect->top;
    right = rect->right;
    bottom = rect->bottom;
  }
  // Past this point the size is at least 1x1 and the rectangle lies within the buffer, which the
  // conversions and the copy box rely on.
  if (left >= right || top >= bottom || left < 0 || top < 0 || right > buffer->width() ||
      bottom > buffer->height()) {
    return;
  }
  const int width = right - left;
  const int height = bottom - top;
  const int64_t timestamp = info.timestamp == kNoTimestamp ? kNoTimestamp : info.timestamp * 1000;
  const int32_t kind = texture->Kind();
  // Depth and packing are independent: Y410 is both ten-bit and packed, so it ends as P010, while
  // AYUV ends as NV12.
  const bool ten_bit = kind == streamer::decoder::kPixelFormatP010 || kind == streamer::decoder::kPixelFormatY410;
  const bool packed = kind == streamer::decoder::kPixelFormatAyuv || kind == streamer::decoder::kPixelFormatY410;
  const DXGI_FORMAT format = ten_bit ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;

  std::shared_ptr<D3D11TextureFrame> frame;
  // Packed pictures are excluded because the frame announces NV12 or P010, which their texture
  // does not contain. Arrays, output views and shifted rectangles need a copy too.
  if (!packed && texture->ArraySize() < 2 && !texture->OutputView() && left == 0 && top == 0) {
    // The increment comes first and is undone on refusal, so frames released on other threads at
    // the same moment are counted correctly.
    if (direct_in_flight_->fetch_add(1) >= kMaxDirectFrames) {
      direct_in_flight_->fetch_sub(1);
    } else {
      // The frame holds the output buffer, so the core cannot reuse the texture while it lives.
      rtc::scoped_refptr<streamer::decoder::OutputNativeFrameBuffer> hold = buffer;
      std::shared_ptr<std::atomic<int32_t>> counter = direct_in_flight_;
      frame = makeD3D11TextureFrame(device_.get(), texture->Texture(), width, height, timestamp, 0,
                                    texture->SharedHandle(), format,
                                    [hold, counter]() mutable {
                                      // Letting go of the buffer allows the core to use the
                                      // texture again; only then is the place counted as free.
                                      hold = nullptr;
                                      counter->fetch_sub(1);
                                    },
                                    scratch_);
      frame->setCropToFrameSize(true);
    }
  }
  // Also taken when the limit on direct frames is reached, so a slow consumer costs a copy before
  // it costs a picture.
  if (!frame)
    frame = copyToPool(texture.get(), source_slice, format, left, top, right, bottom, timestamp);
  if (!frame) {
    reportDropped(info);
    return;
  }
  frame->setFullRange(core_->ColorSpace().range() == webrtc::ColorSpace::RangeID::kFull);
  ++frames_delivered_;
  // The format takes part, so a switch from 8 to 10 bits at the same size is logged as well.
  if (width != last_output_width_ || height != last_output_height_ || format != last_output_format_) {
    RTC_LOG(LS_WARNING) << kTag << ": decoded "
                        << (size_changes_logged_ == 0 ? "first frame " : "resolution change ") << width
                        << "x" << height << " fmt=" << formatName(format)
                        << " array=" << (texture->ArraySize() > 1 ? 1 : 0) << " slice=" << source_slice
                        << " pts_ns=" << last_input_timestamp_ << " frames=" << frames_delivered_;
    last_output_width_ = width;
    last_output_height_ = height;
    last_output_format_ = format;
    ++size_changes_logged_;
  }
  if (frame_callback_)
    frame_callback_(std::move(frame));
}

// Looks the input up by its buffer address, because info.timestamp has lost its last three digits.
// The newest entry wins if an address was used twice, and -1 means the input is no longer
// remembered.
void D3D11ChromiumH265Decoder::reportDropped(const VideoDecodeFrameInfo& info) {
  if (!dropped_callback_)
    return;
  int64_t timestamp = -1;
  for (auto it = input_timestamps_.rbegin(); it != input_timestamps_.rend(); ++it) {
    if (it->first == info.buffer.get()) {
      timestamp = it->second;
      break;
    }
  }
  dropped_callback_(timestamp, false);
}

std::shared_ptr<D3D11TextureFrame> D3D11ChromiumH265Decoder::copyToPool(
    streamer::decoder::D3D11TextureFrame* texture, uint32_t source_slice, DXGI_FORMAT format,
    int left, int top, int right, int bottom, int64_t timestamp) {
  const int width = right - left;
  const int height = bottom - top;
  // A pool serves one size and one format, so a change from NV12 to P010 needs a new one even at
  // the same size.
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->format() != format) {
    // Frames of an old pool keep their textures; their callbacks find the pool gone.
    auto pool = std::make_shared<D3D11NV12TexturePool>();
    const bool not_shared = shared_device_ != nullptr;
    if (!pool->init(device_.get(), width, height, kPoolSize, format, not_shared)) {
      RTC_LOG(LS_ERROR) << kTag << ": texture pool init failed " << width << "x" << height;
      pool_.reset();
      return nullptr;
    }
    pool_ = std::move(pool);
    RTC_LOG(LS_INFO) << kTag << ": output pool (re)created " << width << "x" << height
                     << " fmt=" << formatName(format);
  }
  PooledTexture* pooled = pool_->acquire();
  if (!pooled) {
    if (pool_exhaustions_ < kMaxPoolExhaustionLogs)
      RTC_LOG(LS_WARNING) << kTag << ": output pool exhausted, dropping frame";
    ++pool_exhaustions_;
    return nullptr;
  }
  const int32_t kind = texture->Kind();
  // One body for both locking paths below. The packed formats are converted on the CPU, since
  // CopySubresourceRegion copies texels without changing their layout.
  auto copy = [&] {
    if (kind == streamer::decoder::kPixelFormatAyuv || kind == streamer::decoder::kPixelFormatY410) {
      const uint8_t* src = texture->Texture()->sliceData(source_slice);
      uint8_t* dst = pooled->texture->sliceData(0);
      if (!src || !dst)
        return;
      const int src_pitch = static_cast<int>(texture->Texture()->rowPitch());
      const int dst_pitch = static_cast<int>(pooled->texture->rowPitch());
      // `height` serves as the number of destination rows too, because the pool textures were
      // created with exactly the visible height.
      if (kind == streamer::decoder::kPixelFormatAyuv)
        convertAyuvToNv12(src, src_pitch, dst, dst_pitch, height, left, top, width, height);
      else
        convertY410ToP010(src, src_pitch, dst, dst_pitch, height, left, top, width, height);
      return;
    }
    const D3D11_BOX box{static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0,
                        static_cast<uint32_t>(right), static_cast<uint32_t>(bottom), 1};
    context_->CopySubresourceRegion(pooled->texture.get(), 0, 0, 0, 0, texture->Texture(), source_slice, &box);
  };
  // A texture with a keyed mutex is guarded by that mutex. Key 0 is used for both acquire and
  // release, so the texture can be acquired again under the same key.
  if (pooled->keyed_mutex) {
    if (pooled->keyed_mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != S_OK) {
      // No frame exists yet to return the slot, so it goes back here; otherwise each timeout would
      // shrink the pool by one.
      pool_->release(pooled->index);
      return nullptr;
    }
    copy();
    pooled->keyed_mutex->ReleaseSync(0);
  } else {
    // Held until the copy is done when the renderer gave a mutex, and left empty otherwise.
    std::unique_lock<std::mutex> lock;
    if (context_lock_)
      lock = std::unique_lock<std::mutex>(*context_lock_);
    copy();
  }
  std::weak_ptr<D3D11NV12TexturePool> weak_pool = pool_;
  const int index = pooled->index;
  std::shared_ptr<D3D11TextureFrame> frame = makeD3D11TextureFrame(
      device_.get(), pooled->texture.get(), width, height, timestamp, 0, pooled->shared_handle, format,
      [weak_pool, index]() {
        if (std::shared_ptr<D3D11NV12TexturePool> pool = weak_pool.lock())
          pool->release(index);
      },
      scratch_);
  if (!frame)
    pool_->release(index);
  return frame;
}

// Discards what the core holds back: the flag must be set before Flush, since the pictures come
// out during that call, and cleared after it, or later output would vanish too.
void D3D11ChromiumH265Decoder::reset() {
  if (!initialized_ || !core_)
    return;
  resetting_ = true;
  core_->Flush();
  resetting_ = false;
  last_input_timestamp_ = 0;
}

// With `resetting_` false the held-back pictures take the normal way through onOutput to the frame
// callback.
void D3D11ChromiumH265Decoder::flush() {
  if (!initialized_ || !core_)
    return;
  core_->Flush();
}

// Leaves the object as before initialize as far as decode is concerned: it returns false until a
// new initialize succeeds. The callbacks stay set, and the pool goes while frames may still hold
// its textures.
void D3D11ChromiumH265Decoder::release() {
  initialized_ = false;
  if (core_) {
    core_->TeardownDecoder();
    core_.reset();
  }
  pool_.reset();
  context_ = nullptr;
  device_ = nullptr;
}

}  // namespace halvo::internal
