/*
 * Decodes H.264 and HEVC pictures with FFmpeg behind the interface of a hardware video decoder.
 * For a picture, beginFrame names the target surface, submitBuffers collects slice bytes and
 * parameter sets, and endFrame sends them to FFmpeg as one packet. A buffer callback holds on to
 * the picture FFmpeg allocates during that call, and writeCapture converts it into the surface's
 * own format. The picture is thus written in decoding order, whatever FFmpeg's output order is.
 * The provider at the end lists the supported profiles and creates an opened backend for a
 * matching profile and format.
 */
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "platform/linux/h264hw/dxva_h264.h"

namespace halvo::internal {

namespace {

// FFmpeg reports concealed errors at error level; for this backend they are expected on lossy
// networks, so they move down to verbose.
constexpr int kLogLevelOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

// The codec context keeps a raw pointer to this object for its buffer callback, so the object must
// stay at one address while the context exists; the provider holds it by unique_ptr.
class FfmpegDecodeBackend final : public VideoDecodeBackend {
 public:
  // Also runs after a failed open(), when some members are still null; the FFmpeg free functions
  // accept that.
  ~FfmpegDecodeBackend() override {
    dropCapture();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  // On failure, whatever was already allocated is left to the destructor.
  HRESULT open(bool hevc, int threads) {
    hevc_ = hevc;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
      return E_NOTIMPL;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!context_ || !packet_ || !frame_)
      return E_OUTOFMEMORY;
    context_->opaque = this;
    context_->get_buffer2 = &FfmpegDecodeBackend::getBuffer;
    context_->thread_count = threads;
    // Slice threads finish a picture within the call that sends it. Frame threads would delay
    // pictures by some packets, and endFrame would then find no capture, or that of another
    // picture.
    context_->thread_type = FF_THREAD_SLICE;
    context_->log_level_offset = kLogLevelOffset;
    return avcodec_open2(context_, codec, nullptr) < 0 ? E_FAIL : S_OK;
  }

  // Takes a reference on the surface until endFrame and drops slice bytes left from an unfinished
  // picture. Parameter sets are kept, since they stay in force across pictures.
  HRESULT beginFrame(ID3D11Texture2D* surface, uint32_t array_slice) override {
    surface_ = rtc::scoped_refptr<ID3D11Texture2D>(surface);
    slice_ = array_slice;
    stream_.clear();
    return S_OK;
  }

  // May run several times for one picture: slice bytes add up in stream_, while new parameter sets
  // replace the old ones. Other buffer types, such as picture parameters, are ignored because
  // FFmpeg parses the stream's own headers.
  HRESULT submitBuffers(const std::vector<DecodeBufferData>& buffers) override {
    const DecodeBufferData* slices = nullptr;
    const DecodeBufferData* bitstream = nullptr;
    for (const DecodeBufferData& buffer : buffers) {
      if (buffer.type == D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL)
        slices = &buffer;
      else if (buffer.type == D3D11_VIDEO_DECODER_BUFFER_BITSTREAM)
        bitstream = &buffer;
      else if (buffer.type == D3D11_VIDEO_DECODER_BUFFER_PARAMETER_SETS)
        parameter_sets_.assign(buffer.data, buffer.data + buffer.size);
    }
    if (!slices && !bitstream)
      return S_OK;
    // Slice entries are positions in the bitstream buffer, so neither is usable without the other
    // in the same call.
    if (!slices || !bitstream)
      return E_INVALIDARG;
    // Slices are appended in entry order; a slice chopped over two bitstream buffers continues
    // where its first piece (which carries the start code) ended.
    const size_t count = slices->size / sizeof(DXVA_Slice_H264_Short);
    for (size_t i = 0; i < count; ++i) {
      DXVA_Slice_H264_Short entry;
      // Copied out because packed 10-byte entries are not aligned for direct access.
      std::memcpy(&entry, slices->data + i * sizeof(entry), sizeof(entry));
      // Added in 64 bits: a location of 0xFFFFFFF0 with 0x20 bytes would wrap to 0x10 in 32 bits
      // and pass the check.
      if (uint64_t{entry.BSNALunitDataLocation} + entry.SliceBytesInBuffer > bitstream->size)
        return E_INVALIDARG;
      stream_.insert(stream_.end(), bitstream->data + entry.BSNALunitDataLocation,
                     bitstream->data + entry.BSNALunitDataLocation + entry.SliceBytesInBuffer);
    }
    return S_OK;
  }

  HRESULT endFrame() override {
    // Parameter sets go ahead of the slices when they differ from the last ones sent, so an
    // unchanged set is not parsed again for each picture.
    const bool new_parameter_sets = parameter_sets_ != sent_parameter_sets_;
    const size_t size = stream_.size() + (new_parameter_sets ? parameter_sets_.size() : 0);
    if (size > 0 && av_new_packet(packet_, static_cast<int>(size)) == 0) {
      uint8_t* out = packet_->data;
      if (new_parameter_sets) {
        std::memcpy(out, parameter_sets_.data(), parameter_sets_.size());
        out += parameter_sets_.size();
        // Recorded once the packet exists; if its allocation fails, the next picture still carries
        // the new sets.
        sent_parameter_sets_ = parameter_sets_;
      }
      if (!stream_.empty())
        std::memcpy(out, stream_.data(), stream_.size());
      // Limits the callback to buffers allocated while this packet is being sent.
      capturing_ = true;
      // Decoded data is final when the call returns: slices are decoded and error concealment
      // has run for this packet. The decoder's own output order is of no interest here.
      avcodec_send_packet(context_, packet_);
      capturing_ = false;
      av_packet_unref(packet_);
      // Output frames are discarded but must be drained, or FFmpeg would in time refuse further
      // packets. The capture survives this through its own references.
      while (avcodec_receive_frame(context_, frame_) == 0)
        av_frame_unref(frame_);
      writeCapture();
    }
    dropCapture();
    surface_ = nullptr;
    stream_.clear();
    // A picture FFmpeg could not decode leaves its surface as it was, as hardware conceals; the
    // picture management above goes on.
    return S_OK;
  }

 private:
  // The plane pointers point into memory kept alive by the buffer references, so both are set and
  // dropped together. A null data[0] means nothing was captured.
  struct Capture {
    AVBufferRef* buffers[AV_NUM_DATA_POINTERS] = {};
    uint8_t* data[3] = {};
    int linesize[3] = {};
    int width = 0;
    int height = 0;
    int format = AV_PIX_FMT_NONE;
  };

  // H.264: the last buffer FFmpeg allocates while decoding a packet holds that packet's picture
  // (fillers for frame-number gaps come first). HEVC: the first one (stand-ins for missing
  // references come after it). An extra reference keeps it readable after FFmpeg drops it.
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    const int result = avcodec_default_get_buffer2(context, frame, flags);
    auto* self = static_cast<FfmpegDecodeBackend*>(context->opaque);
    // If one packet leads to allocations A and then B, H.264 ends up with B and HEVC stays with A.
    if (result == 0 && self->capturing_ && !(self->hevc_ && self->capture_.data[0])) {
      // Releases the references of the earlier capture before they are overwritten.
      self->dropCapture();
      for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        self->capture_.buffers[i] = av_buffer_ref(frame->buf[i]);
      for (int i = 0; i < 3; ++i) {
        self->capture_.data[i] = frame->data[i];
        self->capture_.linesize[i] = frame->linesize[i];
      }
      self->capture_.width = frame->width;
      self->capture_.height = frame->height;
      self->capture_.format = frame->format;
    }
    return result;
  }

  // Can be called repeatedly: av_buffer_unref accepts null and clears the pointer it is given.
  void dropCapture() {
    for (AVBufferRef*& buffer : capture_.buffers)
      av_buffer_unref(&buffer);
    capture_ = Capture();
  }

  // Copies the captured planes into the surface slice. When the captured format does not fit the
  // surface's, nothing is written and the old content stays.
  void writeCapture() {
    if (!surface_ || !capture_.data[0])
      return;
    D3D11_TEXTURE2D_DESC desc;
    surface_->GetDesc(&desc);
    uint8_t* base = surface_->sliceData(slice_);
    if (!base)
      return;
    const int pitch = static_cast<int>(surface_->rowPitch());
    // Clipped to the smaller of picture and texture: a 1088-row picture in a 1080-row texture
    // loses its last 8 rows.
    const int width = std::min<int>(capture_.width, desc.Width);
    const int height = std::min<int>(capture_.height, desc.Height);
    const int format = capture_.format;
    const uint8_t* const* src = capture_.data;
    const int* stride = capture_.linesize;
    switch (desc.Format) {
      case DXGI_FORMAT_NV12: {
        // Chroma begins after the texture's full height, not the clipped one: 1088 rows at a pitch
        // of 2048 put it at byte 2228224.
        uint8_t* uv = base + static_cast<size_t>(desc.Height) * pitch;
        if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
          libyuv::I420ToNV12(src[0], stride[0], src[1], stride[1], src[2], stride[2], base, pitch, uv,
                             pitch, width, height);
        } else if (format == AV_PIX_FMT_GRAY8) {
          libyuv::CopyPlane(src[0], stride[0], base, pitch, width, height);
          // Monochrome pictures get neutral chroma. Sizes round up to whole chroma pairs: a 5x3
          // picture fills 6 bytes in each of 2 rows.
          libyuv::SetPlane(uv, pitch, (width + 1) & ~1, (height + 1) / 2, 128);
        }
        break;
      }
      case DXGI_FORMAT_P010: {
        if (format != AV_PIX_FMT_YUV420P10LE)
          break;
        uint8_t* uv = base + static_cast<size_t>(desc.Height) * pitch;
        // FFmpeg's line sizes and the pitch count bytes, while libyuv wants 16-bit samples here,
        // hence the halving: 3840 bytes are 1920 samples.
        libyuv::I010ToP010(reinterpret_cast<const uint16_t*>(src[0]), stride[0] / 2,
                           reinterpret_cast<const uint16_t*>(src[1]), stride[1] / 2,
                           reinterpret_cast<const uint16_t*>(src[2]), stride[2] / 2,
                           reinterpret_cast<uint16_t*>(base), pitch / 2, reinterpret_cast<uint16_t*>(uv),
                           pitch / 2, width, height);
        break;
      }
      case DXGI_FORMAT_AYUV: {
        // Bytes V, U, Y, A.
        if (format != AV_PIX_FMT_YUV444P && format != AV_PIX_FMT_YUVJ444P)
          break;
        for (int y = 0; y < height; ++y) {
          uint8_t* out = base + static_cast<size_t>(y) * pitch;
          const uint8_t* sy = src[0] + static_cast<size_t>(y) * stride[0];
          const uint8_t* su = src[1] + static_cast<size_t>(y) * stride[1];
          const uint8_t* sv = src[2] + static_cast<size_t>(y) * stride[2];
          for (int x = 0; x < width; ++x) {
            out[4 * x] = sv[x];
            out[4 * x + 1] = su[x];
            out[4 * x + 2] = sy[x];
            out[4 * x + 3] = 0xFF;
          }
        }
        break;
      }
      case DXGI_FORMAT_Y410: {
        // U in bits 0-9, Y in 10-19, V in 20-29, alpha in 30-31.
        if (format != AV_PIX_FMT_YUV444P10LE)
          break;
        for (int y = 0; y < height; ++y) {
          uint32_t* out = reinterpret_cast<uint32_t*>(base + static_cast<size_t>(y) * pitch);
          const auto* sy = reinterpret_cast<const uint16_t*>(src[0] + static_cast<size_t>(y) * stride[0]);
          const auto* su = reinterpret_cast<const uint16_t*>(src[1] + static_cast<size_t>(y) * stride[1]);
          const auto* sv = reinterpret_cast<const uint16_t*>(src[2] + static_cast<size_t>(y) * stride[2]);
          for (int x = 0; x < width; ++x) {
            // The masks keep stray high bits out of the neighbouring field. Y = 64 with U = V =
            // 512 packs to 0xE0010200, alpha at its maximum.
            out[x] = (uint32_t{su[x]} & 0x3FF) | ((uint32_t{sy[x]} & 0x3FF) << 10) |
                     ((uint32_t{sv[x]} & 0x3FF) << 20) | (3u << 30);
          }
        }
        break;
      }
      default:
        // Other layouts never reach a decoder of these profiles.
        break;
    }
  }

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  rtc::scoped_refptr<ID3D11Texture2D> surface_;
  uint32_t slice_ = 0;
  std::vector<uint8_t> stream_;
  std::vector<uint8_t> parameter_sets_;
  // The sets FFmpeg last received, compared in endFrame with the latest submitted ones.
  std::vector<uint8_t> sent_parameter_sets_;
  bool capturing_ = false;
  bool hevc_ = false;
  Capture capture_;
};

}  // namespace

namespace {

// Ties a profile to the one surface format it decodes into and to the codec that FFmpeg must open.
struct ProfileFormat {
  const GUID* profile;
  DXGI_FORMAT format;
  bool hevc;
};

// HEVC Main 12 is not offered: no texture kind carries 12-bit pictures.
const ProfileFormat kProfiles[] = {
    {&D3D11_DECODER_PROFILE_H264_VLD_NOFGT, DXGI_FORMAT_NV12, false},
    {&D3D11_DECODER_PROFILE_HEVC_VLD_MAIN, DXGI_FORMAT_NV12, true},
    {&D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10, DXGI_FORMAT_P010, true},
    {&D3D11_DECODER_PROFILE_HEVC_VLD_MAIN_444, DXGI_FORMAT_AYUV, true},
    {&D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10_444, DXGI_FORMAT_Y410, true},
};

// Returns a pointer into the static table, or null for an unknown profile. Callers that
// dereference the result check supportsFormat first.
const ProfileFormat* findProfile(const GUID& profile) {
  for (const ProfileFormat& entry : kProfiles) {
    if (*entry.profile == profile)
      return &entry;
  }
  return nullptr;
}

}  // namespace

std::vector<GUID> FfmpegDecodeBackendProvider::profiles() const {
  std::vector<GUID> out;
  for (const ProfileFormat& entry : kProfiles)
    out.push_back(*entry.profile);
  return out;
}

bool FfmpegDecodeBackendProvider::supportsFormat(const GUID& profile, DXGI_FORMAT format) const {
  const ProfileFormat* entry = findProfile(profile);
  return entry && entry->format == format;
}

std::vector<D3D11_VIDEO_DECODER_CONFIG> FfmpegDecodeBackendProvider::configs(
    const D3D11_VIDEO_DECODER_DESC& desc) const {
  // An unsupported pair yields an empty list, not an error.
  if (!supportsFormat(desc.Guid, desc.OutputFormat))
    return {};
  D3D11_VIDEO_DECODER_CONFIG config;
  config.guidConfigBitstreamEncryption = DXVA_NoEncrypt;
  config.guidConfigMBcontrolEncryption = DXVA_NoEncrypt;
  config.guidConfigResidDiffEncryption = DXVA_NoEncrypt;
  // Short slice format (2 for H.264, 1 for HEVC): the backend parses slice headers itself. A new
  // sequence needs a new decoder (bit 15 of ConfigDecoderSpecific clear).
  config.ConfigBitstreamRaw = findProfile(desc.Guid)->hevc ? 1 : 2;
  return {config};
}

HRESULT FfmpegDecodeBackendProvider::createBackend(const D3D11_VIDEO_DECODER_DESC& desc,
                                                   const D3D11_VIDEO_DECODER_CONFIG&,
                                                   std::unique_ptr<VideoDecodeBackend>* backend) {
  if (!backend || !supportsFormat(desc.Guid, desc.OutputFormat))
    return E_INVALIDARG;
  auto made = std::make_unique<FfmpegDecodeBackend>();
  // If opening fails, the local pointer destroys the half-made backend and the caller's pointer is
  // left untouched.
  const HRESULT hr = made->open(findProfile(desc.Guid)->hevc, threads_);
  if (FAILED(hr))
    return hr;
  *backend = std::move(made);
  return S_OK;
}

}  // namespace halvo::internal
