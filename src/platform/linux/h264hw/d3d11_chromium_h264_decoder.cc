/*
 * Decodes H.264 on the GPU through D3D11 and passes the pictures on as texture frames; the decoder
 * setup here also serves the H.265 front. initialize reads the avcC data, picks a device and gives
 * a new core its video decoder, and decode refuses input until that has succeeded. decode rewrites
 * its input as Annex B and runs the core, which calls back into onOutput from inside Decode or
 * Flush. There a picture is wrapped in place while few such frames are alive, and otherwise copied
 * into a texture pool. When the stream changes its configuration, the video decoder is rebuilt
 * inside the same core.
 */
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"

#include <limits>

#include "api/video/encoded_image.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "platform/linux/h264hw/streamer_error.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

using streamer::decoder::D3D11H264Decoder;
using streamer::decoder::D3D11VideoDecoderImpl;
using streamer::decoder::DecodeResult;
using streamer::decoder::VideoDecodeFrameInfo;

namespace {

constexpr char kTag[] = "D3D11ChromiumH264";
constexpr int kPoolSize = 40;
// A frame that wraps a decoder texture keeps that texture from the core, so only this many may be
// alive at once; further pictures go through the pool.
constexpr int kMaxDirectFrames = 6;
constexpr int kMaxPoolExhaustionLogs = 5;
constexpr uint32_t kKeyedMutexTimeoutMs = 100;
// Marks a missing timestamp. The scaling by 1000 must skip it, because dividing and multiplying
// would give -9223372036854775000, which no longer equals the marker.
constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();
// More than any DPB holds back.
constexpr size_t kMaxRememberedInputs = 64;

// Ties the codec, chroma and depth numbers of DxvaDecoderConfig to an output format and to the
// profile GUID the driver has to list.
struct ProfileRow {
  int32_t codec;
  int32_t chroma_format;
  int32_t bit_depth;
  DXGI_FORMAT format;
  const GUID* profile;
};

// Only an exact match counts. H.264 in 4:2:0 with 10 bits (1, 1, 10) has no row, so
// setUpDxvaDecoder ends in SetupFailed for it.
const ProfileRow* findProfileRow(int32_t codec, int32_t chroma, int32_t depth) {
  static const ProfileRow kRows[] = {
      {2, 1, 8, DXGI_FORMAT_NV12, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN},
      {2, 1, 10, DXGI_FORMAT_P010, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10},
      {2, 1, 12, DXGI_FORMAT_P016, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12},
      {2, 3, 8, DXGI_FORMAT_AYUV, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN_444},
      {2, 3, 10, DXGI_FORMAT_Y410, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10_444},
      {2, 3, 12, DXGI_FORMAT_Y416, &D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12_444},
      {1, 1, 8, DXGI_FORMAT_NV12, &D3D11_DECODER_PROFILE_H264_VLD_NOFGT},
      {3, 1, 8, DXGI_FORMAT_NV12, &D3D11_DECODER_PROFILE_VP8_VLD},
      {4, 1, 8, DXGI_FORMAT_NV12, &D3D11_DECODER_PROFILE_VP9_VLD_PROFILE0},
      {5, 1, 8, DXGI_FORMAT_NV12, &D3D11_DECODER_PROFILE_AV1_VLD_PROFILE0},
  };
  for (const ProfileRow& row : kRows) {
    if (row.codec == codec && row.chroma_format == chroma && row.bit_depth == depth)
      return &row;
  }
  return nullptr;
}

// True when an Annex B unit of type 5 (IDR) or 7 (SPS) is in the data.
bool annexBHasKeyUnit(const uint8_t* data, int size) {
  // The bound keeps the header byte after the start code inside the data. A four-byte start code
  // is found as well, through its last three bytes.
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // The type is the low five bits of the header: 0x67 gives 7 and 0x65 gives 5, while 0x41
      // gives 1 and is passed over.
      const int type = data[i + 3] & 0x1F;
      if (type == 5 || type == 7)
        return true;
    }
  }
  return false;
}

}  // namespace

// Tries the driver's profiles in turn until one that matches the row yields a decoder. The core is
// not touched before a decoder exists, so a failed setup leaves its callback, size and flags as
// they were.
std::error_code setUpDxvaDecoder(D3D11VideoDecoderImpl* core, const DxvaDecoderConfig& config) {
  const std::error_code setup_failed = streamer::MakeStreamerError(streamer::StreamerError::SetupFailed);
  auto allocator = std::make_shared<streamer::D3D11Allocator>();
  if (allocator->SetDevice(config.device))
    return setup_failed;

  rtc::scoped_refptr<ID3D11VideoDecoder> decoder;
  D3D11_VIDEO_DECODER_CONFIG chosen;
  const ProfileRow* row = findProfileRow(config.codec, config.chroma_format, config.bit_depth);
  ID3D11VideoDevice* video_device = allocator->VideoDevice();
  if (row && video_device && allocator->VideoContext()) {
    const uint32_t profiles = video_device->GetVideoDecoderProfileCount();
    for (uint32_t p = 0; p < profiles && !decoder; ++p) {
      GUID profile;
      if (FAILED(video_device->GetVideoDecoderProfile(p, &profile)) || profile != *row->profile)
        continue;
      bool supported = false;
      if (FAILED(video_device->CheckVideoDecoderFormat(&profile, row->format, &supported)) || !supported)
        continue;
      D3D11_VIDEO_DECODER_DESC desc;
      desc.Guid = profile;
      desc.SampleWidth = static_cast<uint32_t>(config.coded_width);
      desc.SampleHeight = static_cast<uint32_t>(config.coded_height);
      desc.OutputFormat = row->format;
      uint32_t count = 0;
      if (FAILED(video_device->GetVideoDecoderConfigCount(&desc, &count)))
        continue;
      // Starts again for each profile. Zero after the loop means that no configuration was usable,
      // and then `chosen` must not be read.
      int best_score = 0;
      for (uint32_t i = 0; i < count; ++i) {
        D3D11_VIDEO_DECODER_CONFIG candidate;
        if (FAILED(video_device->GetVideoDecoderConfig(&desc, i, &candidate)))
          continue;
        // The codec decides which ConfigBitstreamRaw value is accepted; the two additions then
        // rank what is left. For H.264 an unencrypted candidate scores 2 + 16 = 18, one with only
        // the 0x4000 bit 2 + 32 = 34, and one with both 50.
        int score;
        if (candidate.ConfigBitstreamRaw == 1 && (config.codec == 2 || config.codec == 4 || config.codec == 5))
          score = 1;
        else if (candidate.ConfigBitstreamRaw == 2 && config.codec == 1)
          score = 2;
        else
          continue;
        if (candidate.guidConfigBitstreamEncryption == DXVA_NoEncrypt)
          score += 16;
        if (candidate.ConfigDecoderSpecific & 0x4000)
          score += 32;
        // The strict comparison keeps the first of several equal candidates, and so the driver's
        // own order.
        if (score > best_score) {
          best_score = score;
          chosen = candidate;
        }
      }
      if (best_score == 0)
        continue;
      if (FAILED(video_device->CreateVideoDecoder(&desc, &chosen, &decoder)))
        decoder = nullptr;
      D3D11_FEATURE_DATA_D3D11_OPTIONS options;
      // A decoder on a device without extended resource sharing is dropped again, and the search
      // goes on as if creation had failed.
      if (decoder && (FAILED(allocator->Device()->CheckFeatureSupport(&options)) ||
                      !options.ExtendedResourceSharing)) {
        decoder = nullptr;
      }
      if (decoder) {
        core->SetVideoDecoder(allocator, decoder, profile);
        uint64_t flags = 0;
        if (config.own_device)
          flags |= D3D11VideoDecoderImpl::kSharedOutput;
        // decodeBuffer reads this flag on a configuration change: when set, the decoder is
        // rebuilt; when clear, the core only releases its texture queues and goes on.
        if (!(chosen.ConfigDecoderSpecific & 0x8000))
          flags |= D3D11VideoDecoderImpl::kRecreateOnChange;
        // Old AMD drivers fail on shared decoder output.
        DXGI_ADAPTER_DESC adapter;
        int64_t umd_version = 0;
        // The last test compares the top 16 bits of the driver version, so 22 enters the branch
        // and 23 does not. The earlier tests guard the later ones: the adapter must exist and its
        // description must be filled before VendorId is read.
        if (config.codec == 1 && allocator->Adapter() && SUCCEEDED(allocator->Adapter()->GetDesc(&adapter)) &&
            adapter.VendorId == 0x1002 &&
            SUCCEEDED(allocator->Adapter()->CheckInterfaceSupport(&umd_version)) &&
            (static_cast<uint64_t>(umd_version) >> 48) < 23) {
          // recreateDecoder derives own_device from this flag, so once it is cleared here it stays
          // off through later rebuilds.
          flags &= ~D3D11VideoDecoderImpl::kSharedOutput;
          allocator->SetMultithreadProtected(allocator->Device(), true);
        }
        core->SetModeFlags(flags);
      }
    }
  }
  if (!decoder)
    return setup_failed;
  core->SetResultCallback(config.output_callback);
  core->SetCodedSize(config.coded_width, config.coded_height);
  // Only the H.264 core matches the cast. The H.265 front sets the stream configuration itself
  // after a rebuild, since it also has a profile to pass.
  if (auto* h264 = dynamic_cast<D3D11H264Decoder*>(core))
    h264->SetStreamConfig(config.chroma_format, config.bit_depth);
  return std::error_code();
}

// The scratch cache and the counter are shared with the frames, which may outlive this object.
D3D11ChromiumH264Decoder::D3D11ChromiumH264Decoder()
    : scratch_(std::make_shared<D3D11ScratchCache>()),
      direct_in_flight_(std::make_shared<std::atomic<int32_t>>(0)) {}

D3D11ChromiumH264Decoder::~D3D11ChromiumH264Decoder() {
  release();
}

// Collects the SPS and PPS units with start codes in front, ready to be put before a key frame.
// False makes initialize choose Annex B mode, where decode does not read the collected sets, so a
// parse that stops halfway has no effect on the input.
bool D3D11ChromiumH264Decoder::parseAvcc(const uint8_t* data, unsigned size) {
  if (!data || size < 7 || data[0] != 1)
    return false;
  // The low two bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes.
  nal_length_size_ = (data[4] & 3) + 1;
  parameter_sets_.clear();
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  size_t pos = 6;
  // The caller must have checked that two length bytes are left at `pos`. The length is
  // big-endian, so 0x00 0x19 means 25 bytes, and a unit that runs past the end fails the whole
  // parse.
  auto readUnit = [&]() -> bool {
    const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (pos + length > size)
      return false;
    parameter_sets_.insert(parameter_sets_.end(), kStartCode, kStartCode + 4);
    parameter_sets_.insert(parameter_sets_.end(), data + pos, data + pos + length);
    pos += length;
    return true;
  };
  const int sps_count = data[5] & 0x1F;
  for (int i = 0; i < sps_count && pos + 2 <= size; ++i) {
    if (!readUnit())
      return false;
  }
  // The PPS count byte must still lie inside the data. With no SPS, `pos` is 6 and the minimum
  // size of 7 already ensures that.
  if (sps_count > 0 && pos >= size)
    return false;
  const int pps_count = data[pos++];
  for (int i = 0; i < pps_count && pos + 2 <= size; ++i) {
    if (!readUnit())
      return false;
  }
  return true;
}

bool D3D11ChromiumH264Decoder::chooseDevice() {
  if (shared_device_ && shared_device_->device && shared_device_->context) {
    device_ = rtc::scoped_refptr<ID3D11Device>(shared_device_->device);
    context_ = rtc::scoped_refptr<ID3D11DeviceContext>(shared_device_->context);
    // The mutex belongs to the renderer. copyToPool holds it around copies, because both sides
    // then issue work on the same context.
    context_lock_ = shared_device_->context_mutex;
    RTC_LOG(LS_INFO) << kTag << ": using shared renderer D3D11 device (zero-copy mode)";
    return true;
  }
  context_ = nullptr;
  device_ = nullptr;
  const HRESULT hr = D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device_, &context_);
  if (FAILED(hr)) {
    RTC_LOG(LS_WARNING) << kTag << ": D3D11CreateDevice failed 0x" << formatHresultHex(hr);
    return false;
  }
  // Priority and multithread protection are set only on a device created here; a shared device
  // keeps the renderer's settings.
  raiseGpuPriority(device_.get(), "H264 decode");
  device_->SetMultithreadProtected(true);
  return true;
}

bool D3D11ChromiumH264Decoder::initialize(int codec_id, int width, int height,
                                          const uint8_t* extradata, unsigned extradata_size) {
  // Cleared before any check, so a new initialize lifts an earlier fallback even when it then
  // fails.
  software_fallback_ = false;
  if (codec_id != kCodecIdH264)
    return false;
  if (width < 1 || height < 1) {
    RTC_LOG(LS_WARNING) << kTag << ": no coded size at init, deferring to fallback";
    return false;
  }
  avcc_mode_ = parseAvcc(extradata, extradata_size);
  if (!avcc_mode_)
    RTC_LOG(LS_INFO) << kTag << ": no avcC extradata -> Annex-B input mode";
  if (!chooseDevice())
    return false;
  core_.reset();
  core_ = std::make_unique<D3D11H264Decoder>();

  DxvaDecoderConfig config;
  config.coded_width = config.visible_width = width;
  config.coded_height = config.visible_height = height;
  // The callback captures `this`, which holds because the core is owned by this object.
  // recreateDecoder passes the same callback on to the rebuilt decoder.
  config.output_callback = [this](OutputTuple output) { onOutput(std::move(output)); };
  config.device = device_;
  // Has to stay the same condition as in chooseDevice, so that the output flags fit the device
  // really in use.
  config.own_device = !(shared_device_ && shared_device_->device && shared_device_->context);
  const std::error_code error = setUpDxvaDecoder(core_.get(), config);
  if (error) {
    RTC_LOG(LS_WARNING) << kTag << ": Chromium decoder Init failed: " << error.message();
    // Drops the device and the partly set up core, so that a later decode returns false.
    release();
    return false;
  }
  coded_width_ = width;
  coded_height_ = height;
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": init ok " << width << "x" << height << " nalLen=" << nal_length_size_;
  return true;
}

bool D3D11ChromiumH264Decoder::decode(const uint8_t* data, int size, int64_t timestamp) {
  // After a decode error the fallback flag rejects further input until initialize is called again.
  if (software_fallback_ || !initialized_ || !core_ || !data || size < 1)
    return false;
  bool key_frame = false;
  rtc::scoped_refptr<webrtc::EncodedImageBuffer> buffer;
  if (avcc_mode_) {
    std::vector<uint8_t> annexb;
    std::vector<std::pair<size_t, size_t>> units;
    size_t pos = 0;
    const size_t total = static_cast<size_t>(size);
    // Walks the length-prefixed units and keeps only offsets, because whether the parameter sets
    // go first is not known until the walk ends.
    while (pos + nal_length_size_ <= total) {
      size_t length = 0;
      for (int i = 0; i < nal_length_size_; ++i)
        length = (length << 8) | data[pos + i];
      pos += nal_length_size_;
      // A zero or too long length ends the walk, and the units found before it are still decoded.
      // Comparing with `total - pos` avoids the overflow that `pos + length` could have.
      if (length == 0 || length > total - pos)
        break;
      const int type = data[pos] & 0x1F;
      if (type == 5 || type == 7)
        key_frame = true;
      units.emplace_back(pos, length);
      pos += length;
    }
    // The stored sets go before the units, so in-band sets with the same ids come later and
    // replace them.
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
  // Only the address is remembered, not a reference. It can be used again by a later buffer, which
  // is why reportDropped searches from the newest entry.
  input_timestamps_.emplace_back(buffer.get(), timestamp);
  while (input_timestamps_.size() > kMaxRememberedInputs)
    input_timestamps_.pop_front();
  VideoDecodeFrameInfo info;
  info.buffer = buffer;
  info.frame_type = key_frame ? streamer::decoder::kFrameTypeKey : streamer::decoder::kFrameTypeDelta;
  // The division loses the last three digits: 1234567 becomes 1234, and onOutput makes 1234000 of
  // it. Dropped pictures are therefore reported from input_timestamps_ instead.
  info.timestamp = timestamp == kNoTimestamp ? timestamp : timestamp / 1000;
  const std::error_code error = decodeBuffer(info, key_frame, false);
  if (error) {
    // decodeBuffer reports every failure as DecodeFailed, so any error that arrives here switches
    // on the fallback.
    const bool fallback = error == streamer::MakeStreamerError(streamer::StreamerError::DecodeFailed);
    if (fallback)
      software_fallback_ = true;
    RTC_LOG(LS_WARNING) << kTag << ": Decode returned code=" << error.value()
                        << " category=" << error.category().name()
                        << " software_fallback=" << (fallback ? 1 : 0)
                        << " message=" << error.message();
    return false;
  }
  return true;
}

// Runs the core until it has used up the buffer; output pictures arrive through onOutput
// meanwhile. `recreated` is true only in the nested call, which limits the recursion to one level.
std::error_code D3D11ChromiumH264Decoder::decodeBuffer(const VideoDecodeFrameInfo& info,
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
          // Decoding the buffer again after one re-creation is enough for any valid access unit;
          // a second change inside it (sequences that alternate) would recurse without end.
          if (recreated || !recreateDecoder() || !key_frame)
            return failed;
          return decodeBuffer(info, key_frame, true);
        }
        // Without the recreate flag or a stream configuration the decoder is kept, and the loop
        // calls Decode again with the same buffer.
        core_->ReleaseTextureQueues();
        break;
    }
  }
}

// Builds a new video decoder from the stream values the core has just parsed. The core object
// itself stays. False here becomes DecodeFailed in decodeBuffer, for example when the new stream
// has 10 bits.
bool D3D11ChromiumH264Decoder::recreateDecoder() {
  DxvaDecoderConfig config;
  config.coded_width = core_->CodedWidth();
  config.coded_height = core_->CodedHeight();
  const auto& rect = core_->VisibleRect();
  const bool has_rect = rect.right > rect.left && rect.bottom > rect.top;
  config.visible_width = has_rect ? rect.right - rect.left : config.coded_width;
  config.visible_height = has_rect ? rect.bottom - rect.top : config.coded_height;
  config.chroma_format = core_->ChromaSampling();
  config.bit_depth = core_->BitDepth();
  config.codec = 1;
  config.output_callback = core_->GetResultCallback();
  config.own_device = core_->ModeFlags() & D3D11VideoDecoderImpl::kSharedOutput;
  // Takes its own reference to the device, so that the device outlives the teardown below. For the
  // same reason everything else is read from the core before that call.
  config.device = core_->Allocator() ? rtc::scoped_refptr<ID3D11Device>(core_->Allocator()->Device()) : nullptr;
  core_->TeardownDecoder();
  return !setUpDxvaDecoder(core_.get(), config);
}

// Runs inside Decode or Flush of the core, so core_ is valid here. It ends with a frame handed on,
// a reported drop or a silent return.
void D3D11ChromiumH264Decoder::onOutput(OutputTuple output) {
  auto& [error, info, buffer] = output;
  if (resetting_ || error || !buffer)
    return;
  std::shared_ptr<streamer::decoder::D3D11TextureFrame> texture = buffer->Texture();
  if (!texture)
    return;
  // The slice index matters only for a texture array; a single texture is read from slice 0.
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
  // Rejects empty rectangles and those that reach outside the buffer, so the width and height
  // below are positive and the unsigned copy box cannot wrap.
  if (left >= right || top >= bottom || left < 0 || top < 0 || right > buffer->width() ||
      bottom > buffer->height()) {
    return;
  }
  const int width = right - left;
  const int height = bottom - top;
  const int64_t timestamp = info.timestamp == kNoTimestamp ? kNoTimestamp : info.timestamp * 1000;

  std::shared_ptr<D3D11TextureFrame> frame;
  // A direct frame carries no slice and no offset, so the picture must be a single texture that
  // starts at the top left. A 1920x1080 rectangle in a 1920x1088 buffer qualifies; one that starts
  // at row 8 is copied.
  if (texture->ArraySize() < 2 && !texture->OutputView() && left == 0 && top == 0) {
    // fetch_add returns the old value: 5 lets the sixth frame through, while 6 is refused and the
    // increment is undone.
    if (direct_in_flight_->fetch_add(1) >= kMaxDirectFrames) {
      direct_in_flight_->fetch_sub(1);
    } else {
      // The frame holds the output buffer, so the core cannot reuse the texture while it lives.
      rtc::scoped_refptr<streamer::decoder::OutputNativeFrameBuffer> hold = buffer;
      std::shared_ptr<std::atomic<int32_t>> counter = direct_in_flight_;
      frame = makeD3D11TextureFrame(device_.get(), texture->Texture(), width, height, timestamp, 0,
                                    texture->SharedHandle(), DXGI_FORMAT_NV12,
                                    [hold, counter]() mutable {
                                      // Gives the output buffer back before the count drops, so
                                      // the counter never shows room while the texture is still
                                      // held.
                                      hold = nullptr;
                                      counter->fetch_sub(1);
                                    },
                                    scratch_);
      frame->setCropToFrameSize(true);
    }
  }
  if (!frame)
    frame = copyToPool(texture.get(), source_slice, left, top, right, bottom, timestamp);
  if (!frame) {
    reportDropped(info);
    return;
  }
  frame->setFullRange(core_->ColorSpace().range() == webrtc::ColorSpace::RangeID::kFull);
  if (frame) {
    ++frames_delivered_;
    // The sizes start at 0, so the first picture is logged too. The timestamp in the log is that
    // of the newest input, which with reordered pictures need not belong to this one.
    if (width != last_output_width_ || height != last_output_height_) {
      RTC_LOG(LS_WARNING) << kTag << ": decoded "
                          << (size_changes_logged_ == 0 ? "first frame " : "resolution change ")
                          << width << "x" << height << " fmt=NV12"
                          << " array=" << (texture->ArraySize() > 1 ? 1 : 0)
                          << " slice=" << source_slice << " pts_ns=" << last_input_timestamp_
                          << " frames=" << frames_delivered_;
      last_output_width_ = width;
      last_output_height_ = height;
      ++size_changes_logged_;
    }
    if (frame_callback_)
      frame_callback_(std::move(frame));
  }
}

void D3D11ChromiumH264Decoder::reportDropped(const VideoDecodeFrameInfo& info) {
  if (!dropped_callback_)
    return;
  // Stays -1 when the input is no longer among the remembered ones.
  int64_t timestamp = -1;
  for (auto it = input_timestamps_.rbegin(); it != input_timestamps_.rend(); ++it) {
    if (it->first == info.buffer.get()) {
      timestamp = it->second;
      break;
    }
  }
  dropped_callback_(timestamp, false);
}

std::shared_ptr<D3D11TextureFrame> D3D11ChromiumH264Decoder::copyToPool(
    streamer::decoder::D3D11TextureFrame* texture, uint32_t source_slice, int left, int top,
    int right, int bottom, int64_t timestamp) {
  const int width = right - left;
  const int height = bottom - top;
  // The pool has exactly the size of the visible rectangle, so a change of cropping alone also
  // replaces it.
  if (!pool_ || pool_->width() != width || pool_->height() != height ||
      pool_->format() != DXGI_FORMAT_NV12) {
    // Frames of an old pool keep their textures; their callbacks find the pool gone.
    auto pool = std::make_shared<D3D11NV12TexturePool>();
    const bool not_shared = shared_device_ != nullptr;
    if (!pool->init(device_.get(), width, height, kPoolSize, DXGI_FORMAT_NV12, not_shared)) {
      RTC_LOG(LS_ERROR) << kTag << ": texture pool init failed " << width << "x" << height;
      pool_.reset();
      return nullptr;
    }
    pool_ = std::move(pool);
    RTC_LOG(LS_INFO) << kTag << ": NV12 pool (re)created " << width << "x" << height;
  }
  PooledTexture* pooled = pool_->acquire();
  if (!pooled) {
    // Only the first five exhaustions are logged, but the count goes on.
    if (pool_exhaustions_ < kMaxPoolExhaustionLogs)
      RTC_LOG(LS_WARNING) << kTag << ": NV12 pool exhausted, dropping frame";
    ++pool_exhaustions_;
    return nullptr;
  }
  // Right and bottom are exclusive, and the depth range 0 to 1 selects the single layer of a 2D
  // texture.
  const D3D11_BOX box{static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0,
                      static_cast<uint32_t>(right), static_cast<uint32_t>(bottom), 1};
  if (pooled->keyed_mutex) {
    // Compared with S_OK and not with SUCCEEDED, because a timeout is returned as a positive code
    // that would count as success. The slot has to go back to the pool here, since no frame will
    // return it.
    if (pooled->keyed_mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != S_OK) {
      pool_->release(pooled->index);
      return nullptr;
    }
    context_->CopySubresourceRegion(pooled->texture.get(), 0, 0, 0, 0, texture->Texture(),
                                    source_slice, &box);
    pooled->keyed_mutex->ReleaseSync(0);
  } else {
    // Stays empty, and locks nothing, when no renderer mutex was given.
    std::unique_lock<std::mutex> lock;
    if (context_lock_)
      lock = std::unique_lock<std::mutex>(*context_lock_);
    context_->CopySubresourceRegion(pooled->texture.get(), 0, 0, 0, 0, texture->Texture(),
                                    source_slice, &box);
  }
  // The frame's callback must not keep the pool alive: after a size change or release the lock
  // fails and the slot number is simply forgotten.
  std::weak_ptr<D3D11NV12TexturePool> weak_pool = pool_;
  const int index = pooled->index;
  std::shared_ptr<D3D11TextureFrame> frame = makeD3D11TextureFrame(
      device_.get(), pooled->texture.get(), width, height, timestamp, 0, pooled->shared_handle,
      DXGI_FORMAT_NV12,
      [weak_pool, index]() {
        if (std::shared_ptr<D3D11NV12TexturePool> pool = weak_pool.lock())
          pool->release(index);
      },
      scratch_);
  if (!frame)
    pool_->release(index);
  return frame;
}

// Empties the core as flush does, but `resetting_` makes onOutput discard the pictures that come
// out, without reporting them as dropped. The decoder stays ready for the next input.
void D3D11ChromiumH264Decoder::reset() {
  if (!initialized_ || !core_)
    return;
  resetting_ = true;
  core_->Flush();
  resetting_ = false;
  last_input_timestamp_ = 0;
}

// Delivers the pictures the core still holds back; the frame callback runs before this returns.
void D3D11ChromiumH264Decoder::flush() {
  if (!initialized_ || !core_)
    return;
  core_->Flush();
}

// Can be called repeatedly, and also serves the destructor and a failed initialize. The core is
// torn down while the device reference is still held. Frames already handed out keep their
// textures.
void D3D11ChromiumH264Decoder::release() {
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
