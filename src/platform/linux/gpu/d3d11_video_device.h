#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_VIDEO_DEVICE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_VIDEO_DEVICE_H_

// The decode accelerator layer: the library's stand-in for the D3D11 video decoding interfaces
// (video device, video context, video decoder, decoder output views). Callers drive it exactly as
// they would drive DXVA: they begin a frame on an output view, fill the buffers the decoder lends
// them (picture parameters, quantisation matrix, slice control, bitstream), submit them and end the
// frame. What decodes the picture is a backend: FFmpeg in software (the process default), a
// recording backend in tests, a GPU backend where the machine has one.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b);
  friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
};

// Decoder profiles and the no-encryption GUID.
extern const GUID D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN_444;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10_444;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12_444;
extern const GUID D3D11_DECODER_PROFILE_VP8_VLD;
extern const GUID D3D11_DECODER_PROFILE_VP9_VLD_PROFILE0;
extern const GUID D3D11_DECODER_PROFILE_AV1_VLD_PROFILE0;
extern const GUID DXVA_NoEncrypt;

struct D3D11_VIDEO_DECODER_DESC {
  GUID Guid;
  uint32_t SampleWidth = 0;
  uint32_t SampleHeight = 0;
  DXGI_FORMAT OutputFormat = DXGI_FORMAT_UNKNOWN;
};

struct D3D11_VIDEO_DECODER_CONFIG {
  GUID guidConfigBitstreamEncryption{};
  GUID guidConfigMBcontrolEncryption{};
  GUID guidConfigResidDiffEncryption{};
  uint32_t ConfigBitstreamRaw = 0;
  uint32_t ConfigMBcontrolRasterOrder = 0;
  uint32_t ConfigResidDiffHost = 0;
  uint32_t ConfigSpatialResid8 = 0;
  uint32_t ConfigResid8Subtraction = 0;
  uint32_t ConfigSpatialHost8or9Clipping = 0;
  uint32_t ConfigSpatialResidInterleaved = 0;
  uint32_t ConfigIntraResidUnsigned = 0;
  uint32_t ConfigResidDiffAccelerator = 0;
  uint32_t ConfigHostInverseScan = 0;
  uint32_t ConfigSpecificIDCT = 0;
  uint32_t Config4GroupedCoefs = 0;
  uint16_t ConfigMinRenderTargetBuffCount = 0;
  uint16_t ConfigDecoderSpecific = 0;
};

enum D3D11_VIDEO_DECODER_BUFFER_TYPE : uint32_t {
  D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS = 0,
  D3D11_VIDEO_DECODER_BUFFER_MACROBLOCK_CONTROL = 1,
  D3D11_VIDEO_DECODER_BUFFER_RESIDUAL_DIFFERENCE = 2,
  D3D11_VIDEO_DECODER_BUFFER_DEBLOCKING_CONTROL = 3,
  D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX = 4,
  D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL = 5,
  D3D11_VIDEO_DECODER_BUFFER_BITSTREAM = 6,
  D3D11_VIDEO_DECODER_BUFFER_MOTION_VECTOR = 7,
  D3D11_VIDEO_DECODER_BUFFER_FILM_GRAIN = 8,
  // Ours: the sequence and picture parameter sets of the picture as Annex B NAL units. Backends
  // that decode from the coded syntax (FFmpeg) need them; picture-parameter hardware ignores them.
  D3D11_VIDEO_DECODER_BUFFER_PARAMETER_SETS = 100,
};

struct D3D11_VIDEO_DECODER_BUFFER_DESC {
  D3D11_VIDEO_DECODER_BUFFER_TYPE BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
  uint32_t BufferIndex = 0;
  uint32_t DataOffset = 0;
  uint32_t DataSize = 0;
  uint32_t FirstMBaddress = 0;
  uint32_t NumMBsInBuffer = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Stride = 0;
  uint32_t ReservedBits = 0;
  void* pIV = nullptr;
  uint32_t IVSize = 0;
  bool PartialEncryption = false;
};

enum D3D11_VDOV_DIMENSION : uint32_t {
  D3D11_VDOV_DIMENSION_UNKNOWN = 0,
  D3D11_VDOV_DIMENSION_TEXTURE2D = 1,
};

struct D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC {
  GUID DecodeProfile{};
  D3D11_VDOV_DIMENSION ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
  uint32_t ArraySlice = 0;
};

// One buffer handed to a backend: the described bytes of a submitted decoder buffer. Valid only
// during the call that receives it.
struct DecodeBufferData {
  D3D11_VIDEO_DECODER_BUFFER_TYPE type;
  const uint8_t* data;
  uint32_t size;
};

// Decodes the pictures of one video decoder. Called on the decoding thread, one frame at a time:
// beginFrame, any number of submitBuffers, endFrame. When endFrame succeeds the picture is in the
// surface named by beginFrame.
class VideoDecodeBackend {
 public:
  virtual ~VideoDecodeBackend() = default;
  // E_PENDING or D3DERR_WASSTILLDRAWING: busy, the caller tries again.
  virtual HRESULT beginFrame(ID3D11Texture2D* surface, uint32_t array_slice) = 0;
  virtual HRESULT submitBuffers(const std::vector<DecodeBufferData>& buffers) = 0;
  virtual HRESULT endFrame() = 0;
};

// What one kind of backend offers, and the maker of its decoders. Shared by the devices that use
// it; any thread may call.
class VideoDecodeBackendProvider {
 public:
  virtual ~VideoDecodeBackendProvider() = default;
  virtual std::vector<GUID> profiles() const = 0;
  virtual bool supportsFormat(const GUID& profile, DXGI_FORMAT format) const = 0;
  virtual std::vector<D3D11_VIDEO_DECODER_CONFIG> configs(const D3D11_VIDEO_DECODER_DESC& desc) const = 0;
  // Largest picture a decoder accepts, per side.
  virtual uint32_t maxDecodeSide() const;
  // Bytes a decoder lends for a buffer type. The defaults hold a whole access unit of a
  // conformant stream in one bitstream buffer and one slice-control entry per macroblock.
  virtual uint32_t bufferSize(const D3D11_VIDEO_DECODER_DESC& desc,
                              D3D11_VIDEO_DECODER_BUFFER_TYPE type) const;
  virtual HRESULT createBackend(const D3D11_VIDEO_DECODER_DESC& desc,
                                const D3D11_VIDEO_DECODER_CONFIG& config,
                                std::unique_ptr<VideoDecodeBackend>* backend) = 0;
};

// FFmpeg in software; made once per process.
std::shared_ptr<VideoDecodeBackendProvider> defaultVideoDecodeBackendProvider();

class ID3D11VideoDecoderOutputView : public rtc::RefCountInterface {
 public:
  ID3D11VideoDecoderOutputView(rtc::scoped_refptr<ID3D11Texture2D> texture,
                               const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc)
      : texture_(std::move(texture)), desc_(desc) {}
  void GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) const { *desc = desc_; }
  ID3D11Texture2D* texture() const { return texture_.get(); }

 private:
  rtc::scoped_refptr<ID3D11Texture2D> texture_;
  D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC desc_;
};

// One decoding session. Driven through ID3D11VideoContext on one thread at a time.
class ID3D11VideoDecoder : public rtc::RefCountInterface {
 public:
  ID3D11VideoDecoder(ID3D11Device* device, const D3D11_VIDEO_DECODER_DESC& desc,
                     const D3D11_VIDEO_DECODER_CONFIG& config,
                     std::shared_ptr<VideoDecodeBackendProvider> provider,
                     std::unique_ptr<VideoDecodeBackend> backend);
  ~ID3D11VideoDecoder() override;

  HRESULT GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc,
                                D3D11_VIDEO_DECODER_CONFIG* config) const;

 private:
  friend class ID3D11VideoContext;

  struct Buffer {
    std::vector<uint8_t> memory;
    bool lent = false;
  };

  HRESULT getBuffer(D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t* size, void** data);
  HRESULT releaseBuffer(D3D11_VIDEO_DECODER_BUFFER_TYPE type);
  HRESULT beginFrame(ID3D11VideoDecoderOutputView* view);
  HRESULT submit(uint32_t count, const D3D11_VIDEO_DECODER_BUFFER_DESC* descs);
  HRESULT endFrame();

  rtc::scoped_refptr<ID3D11Device> device_;
  const D3D11_VIDEO_DECODER_DESC desc_;
  const D3D11_VIDEO_DECODER_CONFIG config_;
  std::shared_ptr<VideoDecodeBackendProvider> provider_;
  std::unique_ptr<VideoDecodeBackend> backend_;
  std::map<uint32_t, Buffer> buffers_;
  bool in_frame_ = false;
};

// ID3D11VideoDevice: part of its device (same reference count).
class ID3D11VideoDevice : public rtc::RefCountInterface {
 public:
  ID3D11VideoDevice(ID3D11Device* device, std::shared_ptr<VideoDecodeBackendProvider> provider)
      : device_(device), provider_(std::move(provider)) {}
  ~ID3D11VideoDevice() override = default;

  void AddRef() const override;
  rtc::RefCountReleaseStatus Release() const override;

  uint32_t GetVideoDecoderProfileCount() const;
  HRESULT GetVideoDecoderProfile(uint32_t index, GUID* profile) const;
  HRESULT CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, bool* supported) const;
  HRESULT GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, uint32_t* count) const;
  HRESULT GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, uint32_t index,
                                D3D11_VIDEO_DECODER_CONFIG* config) const;
  HRESULT CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                             const D3D11_VIDEO_DECODER_CONFIG* config,
                             rtc::scoped_refptr<ID3D11VideoDecoder>* decoder);
  HRESULT CreateVideoDecoderOutputView(ID3D11Texture2D* texture,
                                       const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                       rtc::scoped_refptr<ID3D11VideoDecoderOutputView>* view);

 private:
  ID3D11Device* const device_;
  std::shared_ptr<VideoDecodeBackendProvider> provider_;
};

// ID3D11VideoContext: part of its device (same reference count). Calls are serialised with the
// device's immediate context.
class ID3D11VideoContext : public rtc::RefCountInterface {
 public:
  explicit ID3D11VideoContext(ID3D11Device* device) : device_(device) {}
  ~ID3D11VideoContext() override = default;

  void AddRef() const override;
  rtc::RefCountReleaseStatus Release() const override;

  HRESULT GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type,
                           uint32_t* size, void** data);
  HRESULT ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type);
  HRESULT DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view,
                            uint32_t content_key_size, const void* content_key);
  HRESULT DecoderEndFrame(ID3D11VideoDecoder* decoder);
  HRESULT SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, uint32_t count,
                               const D3D11_VIDEO_DECODER_BUFFER_DESC* descs);

 private:
  ID3D11Device* const device_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_VIDEO_DEVICE_H_
