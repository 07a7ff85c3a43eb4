/*
 * Puts the Direct3D 11 video decoding calls on top of a backend that does the decoding. The video
 * device answers capability queries from its provider and creates decoders and output views; a
 * decoder owns its backend, its CPU buffers and the state of the picture in progress. The caller
 * fills buffers between GetDecoderBuffer and ReleaseDecoderBuffer, and submits them between
 * DecoderBeginFrame and DecoderEndFrame. The video context takes the device's context lock around
 * these calls, as the decoder's own methods take none.
 */
#include "platform/linux/gpu/d3d11_video_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/make_ref_counted.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"

namespace halvo::internal {

// The std::find over profiles in CheckVideoDecoderFormat relies on this operator.
bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

const GUID D3D11_DECODER_PROFILE_H264_VLD_NOFGT = {
    0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN = {
    0x5B11D51B, 0x2F4C, 0x4452, {0xBC, 0xC3, 0x09, 0xF2, 0xA1, 0x16, 0x0C, 0xC0}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10 = {
    0x107AF0E0, 0xEF1A, 0x4D19, {0xAB, 0xA8, 0x67, 0xA1, 0x63, 0x07, 0x3D, 0x13}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12 = {
    0x8FF8A3AA, 0xC456, 0x4132, {0xB6, 0xEF, 0x69, 0xD9, 0xDD, 0x72, 0x57, 0x1D}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN_444 = {
    0x41A5AF96, 0xE415, 0x4B0C, {0x9D, 0x03, 0x90, 0x78, 0x58, 0xE2, 0x3E, 0x78}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN10_444 = {
    0x6A6A81BA, 0x912A, 0x485D, {0xB5, 0x7F, 0xCC, 0xD2, 0xD3, 0x7B, 0x8D, 0x94}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN12_444 = {
    0x5B08E35D, 0x0C66, 0x4C51, {0xA6, 0xF1, 0x89, 0xD0, 0x0C, 0xB2, 0xC1, 0x97}};
const GUID D3D11_DECODER_PROFILE_VP8_VLD = {
    0x90B899EA, 0x3A62, 0x4705, {0x88, 0xB3, 0x8D, 0xF0, 0x4B, 0x27, 0x44, 0xE7}};
const GUID D3D11_DECODER_PROFILE_VP9_VLD_PROFILE0 = {
    0x463707F8, 0xA1D0, 0x4585, {0x87, 0x6D, 0x83, 0xAA, 0x6D, 0x60, 0xB8, 0x9E}};
const GUID D3D11_DECODER_PROFILE_AV1_VLD_PROFILE0 = {
    0xB8BE4CCB, 0xCF53, 0x46BA, {0x8D, 0x59, 0xD6, 0xB8, 0xA6, 0xDA, 0x5D, 0x2A}};
const GUID DXVA_NoEncrypt = {
    0x1B81BED0, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};

uint32_t VideoDecodeBackendProvider::maxDecodeSide() const {
  // The common limit of H.264 decoders in graphics hardware; larger pictures go to the caller's
  // software decoder instead of asking for gigabytes of surfaces.
  return 4096;
}

uint32_t VideoDecodeBackendProvider::bufferSize(const D3D11_VIDEO_DECODER_DESC& desc,
                                                D3D11_VIDEO_DECODER_BUFFER_TYPE type) const {
  // Rounds each side up to whole 16x16 blocks: 1920x1080 gives 120 * 68 = 8160. Widening to 64
  // bits comes before the multiplication, so the product can't wrap.
  const uint64_t macroblocks =
      uint64_t{(desc.SampleWidth + 15) / 16} * ((desc.SampleHeight + 15) / 16);
  switch (type) {
    case D3D11_VIDEO_DECODER_BUFFER_BITSTREAM:
      // Two bytes per pixel plus 1 MiB: 1920x1080 gets 4147200 + 1048576 = 5195776 bytes. The cap
      // keeps the cast to 32 bits lossless.
      return static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{desc.SampleWidth} * desc.SampleHeight * 2 + (1 << 20),
                             std::numeric_limits<int32_t>::max()));
    case D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL:
      // Sixteen bytes per macroblock with a floor of 64 KiB: 640x480 has 1200 blocks, needs 19200
      // bytes and gets 65536; 1920x1080 gets 130560.
      return static_cast<uint32_t>(std::max<uint64_t>(64 * 1024, macroblocks * 16));
    case D3D11_VIDEO_DECODER_BUFFER_PARAMETER_SETS:
      return 64 * 1024;
    default:
      return 4096;
  }
}

std::shared_ptr<VideoDecodeBackendProvider> defaultVideoDecodeBackendProvider() {
  // Built on the first call, which C++ runs once even with concurrent callers; later calls share
  // the same provider.
  static const std::shared_ptr<VideoDecodeBackendProvider> provider =
      std::make_shared<FfmpegDecodeBackendProvider>();
  return provider;
}

ID3D11VideoDecoder::ID3D11VideoDecoder(ID3D11Device* device, const D3D11_VIDEO_DECODER_DESC& desc,
                                       const D3D11_VIDEO_DECODER_CONFIG& config,
                                       std::shared_ptr<VideoDecodeBackendProvider> provider,
                                       std::unique_ptr<VideoDecodeBackend> backend)
    : device_(device),
      desc_(desc),
      config_(config),
      provider_(std::move(provider)),
      backend_(std::move(backend)) {}

ID3D11VideoDecoder::~ID3D11VideoDecoder() = default;

HRESULT ID3D11VideoDecoder::GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc,
                                                  D3D11_VIDEO_DECODER_CONFIG* config) const {
  if (desc)
    *desc = desc_;
  if (config)
    *config = config_;
  return S_OK;
}

// Lends the decoder's one buffer of this type until releaseBuffer. No open frame is needed, so
// data can be prepared before beginFrame.
HRESULT ID3D11VideoDecoder::getBuffer(D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t* size,
                                      void** data) {
  if (!size || !data)
    return E_INVALIDARG;
  Buffer& buffer = buffers_[type];
  if (buffer.lent)
    return DXGI_ERROR_INVALID_CALL;
  // Allocated on first use and kept at that size, so the address stays the same for the decoder's
  // life. A later loan still shows the earlier bytes, as nothing here clears them.
  if (buffer.memory.empty()) {
    const uint32_t bytes = provider_->bufferSize(desc_, type);
    if (bytes == 0)
      return E_INVALIDARG;
    buffer.memory.resize(bytes);
  }
  buffer.lent = true;
  *size = static_cast<uint32_t>(buffer.memory.size());
  *data = buffer.memory.data();
  return S_OK;
}

HRESULT ID3D11VideoDecoder::releaseBuffer(D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
  auto it = buffers_.find(type);
  if (it == buffers_.end() || !it->second.lent)
    return DXGI_ERROR_INVALID_CALL;
  it->second.lent = false;
  return S_OK;
}

HRESULT ID3D11VideoDecoder::beginFrame(ID3D11VideoDecoderOutputView* view) {
  if (!view || in_frame_)
    return view ? DXGI_ERROR_INVALID_CALL : E_INVALIDARG;
  D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC desc;
  view->GetDesc(&desc);
  const HRESULT hr = backend_->beginFrame(view->texture(), desc.ArraySlice);
  // Set only once the backend has accepted the picture, so a failed begin needs no endFrame and
  // may be tried again.
  if (SUCCEEDED(hr))
    in_frame_ = true;
  return hr;
}

HRESULT ID3D11VideoDecoder::submit(uint32_t count, const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) {
  if (!in_frame_)
    return DXGI_ERROR_INVALID_CALL;
  if (count == 0 || !descs)
    return E_INVALIDARG;
  std::vector<DecodeBufferData> data;
  data.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // A buffer still lent may be half written, so it must go through releaseBuffer first. A type
    // that was never requested gets the same error.
    auto it = buffers_.find(descs[i].BufferType);
    if (it == buffers_.end() || it->second.lent)
      return E_INVALIDARG;
    // Added in 64 bits: offset 4294967295 with size 2 would wrap to 1 in 32 bits and pass the
    // check.
    const uint64_t end = uint64_t{descs[i].DataOffset} + descs[i].DataSize;
    if (end > it->second.memory.size())
      return E_INVALIDARG;
    // Points into the decoder's memory without a copy; the next getBuffer of this type hands out
    // the same bytes for writing.
    data.push_back({descs[i].BufferType, it->second.memory.data() + descs[i].DataOffset,
                    descs[i].DataSize});
  }
  // Reached only when every descriptor has passed, so a bad one in the middle leaves the backend
  // untouched.
  return backend_->submitBuffers(data);
}

HRESULT ID3D11VideoDecoder::endFrame() {
  if (!in_frame_)
    return DXGI_ERROR_INVALID_CALL;
  // Cleared before the backend runs, so that a failing end still lets the next beginFrame through.
  in_frame_ = false;
  return backend_->endFrame();
}

// References are counted on the device, here and in ID3D11VideoContext: holding either interface
// keeps the device alive.
void ID3D11VideoDevice::AddRef() const {
  device_->AddRef();
}

rtc::RefCountReleaseStatus ID3D11VideoDevice::Release() const {
  return device_->Release();
}

uint32_t ID3D11VideoDevice::GetVideoDecoderProfileCount() const {
  return static_cast<uint32_t>(provider_->profiles().size());
}

HRESULT ID3D11VideoDevice::GetVideoDecoderProfile(uint32_t index, GUID* profile) const {
  const std::vector<GUID> profiles = provider_->profiles();
  if (!profile || index >= profiles.size())
    return E_INVALIDARG;
  *profile = profiles[index];
  return S_OK;
}

HRESULT ID3D11VideoDevice::CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format,
                                                   bool* supported) const {
  if (!profile || !supported)
    return E_INVALIDARG;
  const std::vector<GUID> profiles = provider_->profiles();
  // An unlisted profile is an error, while a listed one with an unsupported format succeeds and
  // reports false through `supported`.
  if (std::find(profiles.begin(), profiles.end(), *profile) == profiles.end())
    return E_INVALIDARG;
  *supported = provider_->supportsFormat(*profile, format);
  return S_OK;
}

HRESULT ID3D11VideoDevice::GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc,
                                                      uint32_t* count) const {
  if (!desc || !count)
    return E_INVALIDARG;
  *count = static_cast<uint32_t>(provider_->configs(*desc).size());
  return S_OK;
}

HRESULT ID3D11VideoDevice::GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc,
                                                 uint32_t index,
                                                 D3D11_VIDEO_DECODER_CONFIG* config) const {
  if (!desc || !config)
    return E_INVALIDARG;
  // The list depends on `desc`, so an index has meaning only with the description that was given
  // to GetVideoDecoderConfigCount.
  const std::vector<D3D11_VIDEO_DECODER_CONFIG> configs = provider_->configs(*desc);
  if (index >= configs.size())
    return E_INVALIDARG;
  *config = configs[index];
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                                              const D3D11_VIDEO_DECODER_CONFIG* config,
                                              rtc::scoped_refptr<ID3D11VideoDecoder>* decoder) {
  if (!desc || !config || !decoder)
    return E_INVALIDARG;
  const uint32_t max_side = provider_->maxDecodeSide();
  // Both sides must lie in 16..max_side: with a limit of 4096, 4096x2160 passes and 7680x4320
  // fails before a backend is created.
  if (desc->SampleWidth < 16 || desc->SampleHeight < 16 || desc->SampleWidth > max_side ||
      desc->SampleHeight > max_side) {
    return E_INVALIDARG;
  }
  if (!provider_->supportsFormat(desc->Guid, desc->OutputFormat))
    return E_INVALIDARG;
  std::unique_ptr<VideoDecodeBackend> backend;
  const HRESULT hr = provider_->createBackend(*desc, *config, &backend);
  if (FAILED(hr))
    return hr;
  // The decoder calls its backend without a null check, so success without a backend becomes a
  // failure here. `decoder` is written only after this point.
  if (!backend)
    return E_FAIL;
  *decoder = rtc::make_ref_counted<ID3D11VideoDecoder>(device_, *desc, *config, provider_,
                                                       std::move(backend));
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoDecoderOutputView(
    ID3D11Texture2D* texture, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
    rtc::scoped_refptr<ID3D11VideoDecoderOutputView>* view) {
  if (!texture || !desc || !view || texture->device() != device_)
    return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC td;
  texture->GetDesc(&td);
  // The slice is zero-based: an array of 20 accepts 0 to 19. The decoder's beginFrame later passes
  // texture and slice to the backend without checking them again.
  if (!(td.BindFlags & D3D11_BIND_DECODER) || desc->ViewDimension != D3D11_VDOV_DIMENSION_TEXTURE2D ||
      desc->ArraySlice >= td.ArraySize || !provider_->supportsFormat(desc->DecodeProfile, td.Format)) {
    return E_INVALIDARG;
  }
  *view = rtc::make_ref_counted<ID3D11VideoDecoderOutputView>(
      rtc::scoped_refptr<ID3D11Texture2D>(texture), *desc);
  return S_OK;
}

void ID3D11VideoContext::AddRef() const {
  device_->AddRef();
}

rtc::RefCountReleaseStatus ID3D11VideoContext::Release() const {
  return device_->Release();
}

HRESULT ID3D11VideoContext::GetDecoderBuffer(ID3D11VideoDecoder* decoder,
                                             D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t* size,
                                             void** data) {
  if (!decoder)
    return E_INVALIDARG;
  // Held for this call only. While the caller fills the memory, the lent flag is what keeps the
  // buffer from a second loan or a submit. The mutex is recursive, so a thread already holding it
  // may call in.
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  return decoder->getBuffer(type, size, data);
}

HRESULT ID3D11VideoContext::ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder,
                                                 D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
  if (!decoder)
    return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  return decoder->releaseBuffer(type);
}

// The two unnamed parameters are ignored. The open frame is recorded in the decoder, so different
// decoders can have frames open at the same time.
HRESULT ID3D11VideoContext::DecoderBeginFrame(ID3D11VideoDecoder* decoder,
                                              ID3D11VideoDecoderOutputView* view, uint32_t,
                                              const void*) {
  if (!decoder)
    return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  return decoder->beginFrame(view);
}

HRESULT ID3D11VideoContext::DecoderEndFrame(ID3D11VideoDecoder* decoder) {
  if (!decoder)
    return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  return decoder->endFrame();
}

HRESULT ID3D11VideoContext::SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, uint32_t count,
                                                 const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) {
  if (!decoder)
    return E_INVALIDARG;
  // One lock covers both the checks and the hand-over to the backend, so no other thread can
  // borrow a buffer through the context in between.
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  return decoder->submit(count, descs);
}

}  // namespace halvo::internal
