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

class FfmpegDecodeBackend final : public VideoDecodeBackend {
 public:
  ~FfmpegDecodeBackend() override {
    dropCapture();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  HRESULT open(int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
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
    context_->thread_type = FF_THREAD_SLICE;
    context_->log_level_offset = kLogLevelOffset;
    return avcodec_open2(context_, codec, nullptr) < 0 ? E_FAIL : S_OK;
  }

  HRESULT beginFrame(ID3D11Texture2D* surface, uint32_t array_slice) override {
    surface_ = rtc::scoped_refptr<ID3D11Texture2D>(surface);
    slice_ = array_slice;
    stream_.clear();
    return S_OK;
  }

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
    if (!slices || !bitstream)
      return E_INVALIDARG;
    // Slices are appended in entry order; a slice chopped over two bitstream buffers continues
    // where its first piece (which carries the start code) ended.
    const size_t count = slices->size / sizeof(DXVA_Slice_H264_Short);
    for (size_t i = 0; i < count; ++i) {
      DXVA_Slice_H264_Short entry;
      std::memcpy(&entry, slices->data + i * sizeof(entry), sizeof(entry));
      if (uint64_t{entry.BSNALunitDataLocation} + entry.SliceBytesInBuffer > bitstream->size)
        return E_INVALIDARG;
      stream_.insert(stream_.end(), bitstream->data + entry.BSNALunitDataLocation,
                     bitstream->data + entry.BSNALunitDataLocation + entry.SliceBytesInBuffer);
    }
    return S_OK;
  }

  HRESULT endFrame() override {
    const bool new_parameter_sets = parameter_sets_ != sent_parameter_sets_;
    const size_t size = stream_.size() + (new_parameter_sets ? parameter_sets_.size() : 0);
    if (size > 0 && av_new_packet(packet_, static_cast<int>(size)) == 0) {
      uint8_t* out = packet_->data;
      if (new_parameter_sets) {
        std::memcpy(out, parameter_sets_.data(), parameter_sets_.size());
        out += parameter_sets_.size();
        sent_parameter_sets_ = parameter_sets_;
      }
      if (!stream_.empty())
        std::memcpy(out, stream_.data(), stream_.size());
      capturing_ = true;
      // Decoded data is final when the call returns: slices are decoded and error concealment
      // has run for this packet. The decoder's own output order is of no interest here.
      avcodec_send_packet(context_, packet_);
      capturing_ = false;
      av_packet_unref(packet_);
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
  struct Capture {
    AVBufferRef* buffers[AV_NUM_DATA_POINTERS] = {};
    uint8_t* data[3] = {};
    int linesize[3] = {};
    int width = 0;
    int height = 0;
    int format = AV_PIX_FMT_NONE;
  };

  // The last buffer FFmpeg allocates while decoding a packet holds that packet's picture (fillers
  // for frame-number gaps come first). An extra reference keeps it readable after FFmpeg drops it.
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    const int result = avcodec_default_get_buffer2(context, frame, flags);
    auto* self = static_cast<FfmpegDecodeBackend*>(context->opaque);
    if (result == 0 && self->capturing_) {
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

  void dropCapture() {
    for (AVBufferRef*& buffer : capture_.buffers)
      av_buffer_unref(&buffer);
    capture_ = Capture();
  }

  void writeCapture() {
    if (!surface_ || !capture_.data[0])
      return;
    D3D11_TEXTURE2D_DESC desc;
    surface_->GetDesc(&desc);
    uint8_t* y = surface_->sliceData(slice_);
    if (!y || desc.Format != DXGI_FORMAT_NV12)
      return;
    const int pitch = static_cast<int>(surface_->rowPitch());
    uint8_t* uv = y + static_cast<size_t>(desc.Height) * pitch;
    const int width = std::min<int>(capture_.width, desc.Width);
    const int height = std::min<int>(capture_.height, desc.Height);
    switch (capture_.format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P:
        libyuv::I420ToNV12(capture_.data[0], capture_.linesize[0], capture_.data[1],
                           capture_.linesize[1], capture_.data[2], capture_.linesize[2], y, pitch,
                           uv, pitch, width, height);
        break;
      case AV_PIX_FMT_GRAY8:
        libyuv::CopyPlane(capture_.data[0], capture_.linesize[0], y, pitch, width, height);
        libyuv::SetPlane(uv, pitch, (width + 1) & ~1, (height + 1) / 2, 128);
        break;
      default:
        // Other layouts never reach an NV12 decoder of a conformant 8-bit 4:2:0 stream.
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
  std::vector<uint8_t> sent_parameter_sets_;
  bool capturing_ = false;
  Capture capture_;
};

}  // namespace

std::vector<GUID> FfmpegDecodeBackendProvider::profiles() const {
  return {D3D11_DECODER_PROFILE_H264_VLD_NOFGT};
}

bool FfmpegDecodeBackendProvider::supportsFormat(const GUID& profile, DXGI_FORMAT format) const {
  return profile == D3D11_DECODER_PROFILE_H264_VLD_NOFGT && format == DXGI_FORMAT_NV12;
}

std::vector<D3D11_VIDEO_DECODER_CONFIG> FfmpegDecodeBackendProvider::configs(
    const D3D11_VIDEO_DECODER_DESC& desc) const {
  if (!supportsFormat(desc.Guid, desc.OutputFormat))
    return {};
  D3D11_VIDEO_DECODER_CONFIG config;
  config.guidConfigBitstreamEncryption = DXVA_NoEncrypt;
  config.guidConfigMBcontrolEncryption = DXVA_NoEncrypt;
  config.guidConfigResidDiffEncryption = DXVA_NoEncrypt;
  // Short slice format: the backend parses slice headers itself. A new sequence needs a new
  // decoder (bit 15 of ConfigDecoderSpecific clear).
  config.ConfigBitstreamRaw = 2;
  return {config};
}

HRESULT FfmpegDecodeBackendProvider::createBackend(const D3D11_VIDEO_DECODER_DESC& desc,
                                                   const D3D11_VIDEO_DECODER_CONFIG&,
                                                   std::unique_ptr<VideoDecodeBackend>* backend) {
  if (!backend || !supportsFormat(desc.Guid, desc.OutputFormat))
    return E_INVALIDARG;
  auto made = std::make_unique<FfmpegDecodeBackend>();
  const HRESULT hr = made->open(threads_);
  if (FAILED(hr))
    return hr;
  *backend = std::move(made);
  return S_OK;
}

}  // namespace halvo::internal
