#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_DEVICE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_DEVICE_H_

// The library's stand-in for Direct3D 11 textures: devices, immediate contexts, 2-D textures in
// CPU memory, keyed mutexes and shared handles. Ownership, sequencing and lock rules are those of
// the platform interfaces it replaces (reference-counted objects, a texture belongs to one device,
// a shared texture is opened on another device by its handle and guarded by its keyed mutex), so
// code written against those rules runs unchanged. Pixels live in memory; GPU-side operations
// (copies, maps) run on the calling thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/hresult.h"
#include "rtc_base/ref_count.h"

namespace halvo::internal {

using HANDLE = void*;

enum DXGI_FORMAT : int32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R16G16_UNORM = 35,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R16_UNORM = 56,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_AYUV = 100,
  DXGI_FORMAT_Y410 = 101,
  DXGI_FORMAT_Y416 = 102,
  DXGI_FORMAT_NV12 = 103,
  DXGI_FORMAT_P010 = 104,
  DXGI_FORMAT_P016 = 105,
};

enum D3D11_USAGE : uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr uint32_t D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr uint32_t D3D11_BIND_UNORDERED_ACCESS = 0x80;
inline constexpr uint32_t D3D11_BIND_DECODER = 0x200;
inline constexpr uint32_t D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr uint32_t D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr uint32_t D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr uint32_t D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;

inline constexpr uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

enum D3D11_MAP : uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
};

struct DXGI_SAMPLE_DESC {
  uint32_t Count = 1;
  uint32_t Quality = 0;
};

struct D3D11_TEXTURE2D_DESC {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t MipLevels = 1;
  uint32_t ArraySize = 1;
  DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage = D3D11_USAGE_DEFAULT;
  uint32_t BindFlags = 0;
  uint32_t CPUAccessFlags = 0;
  uint32_t MiscFlags = 0;
};

struct D3D11_BOX {
  uint32_t left;
  uint32_t top;
  uint32_t front;
  uint32_t right;
  uint32_t bottom;
  uint32_t back;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem = nullptr;
  uint32_t SysMemPitch = 0;
  uint32_t SysMemSlicePitch = 0;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData = nullptr;
  uint32_t RowPitch = 0;
  uint32_t DepthPitch = 0;
};

// Data of D3D11_FEATURE_D3D11_OPTIONS that callers read.
struct D3D11_FEATURE_DATA_D3D11_OPTIONS {
  bool ExtendedResourceSharing = false;
};

struct LUID {
  uint32_t LowPart = 0;
  int32_t HighPart = 0;
};

struct DXGI_ADAPTER_DESC {
  uint32_t VendorId = 0;
  uint32_t DeviceId = 0;
  LUID AdapterLuid;
};

enum D3D11_SRV_DIMENSION : uint32_t {
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
};

struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
  D3D11_SRV_DIMENSION ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  uint32_t MostDetailedMip = 0;
  uint32_t MipLevels = 1;
  uint32_t FirstArraySlice = 0;
  uint32_t ArraySize = 1;
};

class ID3D11Device;
class ID3D11DeviceContext;
class ID3D11VideoDevice;
class ID3D11VideoContext;
class VideoDecodeBackendProvider;

// The adapter a device was made on. The CPU adapter has no PCI vendor.
class IDXGIAdapter : public rtc::RefCountInterface {
 public:
  explicit IDXGIAdapter(const DXGI_ADAPTER_DESC& desc) : desc_(desc) {}
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) const;
  // The user-mode driver version; the CPU adapter has none.
  HRESULT CheckInterfaceSupport(int64_t* umd_version) const;

 private:
  DXGI_ADAPTER_DESC desc_;
};

// Keyed mutex of a shared texture. Windows rules: the mutex starts released with key 0; acquiring
// with a key waits until the mutex is released with that key; only the holder releases it, naming
// the key the next acquirer must use. Any thread may call; waiting blocks the caller.
class IDXGIKeyedMutex : public rtc::RefCountInterface {
 public:
  // S_OK, WAIT_TIMEOUT when not granted in time.
  HRESULT AcquireSync(uint64_t key, uint32_t timeout_ms);
  // DXGI_ERROR_INVALID_CALL when the mutex is not held.
  HRESULT ReleaseSync(uint64_t key);

 private:
  std::mutex mutex_;  // guards held_ and released_key_
  std::condition_variable released_;
  bool held_ = false;
  uint64_t released_key_ = 0;
};

// Pixel memory of a texture, shared by every texture object that names it (the creating device's
// and those opened from its shared handle).
struct TextureStorage;

// A 2-D texture or texture array. Each array slice holds all planes of the format: a planar YUV
// slice is its luma rows followed by its chroma rows at the same row pitch.
class ID3D11Texture2D : public rtc::RefCountInterface {
 public:
  ID3D11Texture2D(rtc::scoped_refptr<ID3D11Device> device, std::shared_ptr<TextureStorage> storage);
  ~ID3D11Texture2D() override;

  void GetDesc(D3D11_TEXTURE2D_DESC* desc) const;
  // A new reference to the owning device.
  void GetDevice(rtc::scoped_refptr<ID3D11Device>* device) const;
  ID3D11Device* device() const { return device_.get(); }
  // Null unless the texture was made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX.
  rtc::scoped_refptr<IDXGIKeyedMutex> keyedMutex() const;
  // The legacy shared handle (IDXGIResource::GetSharedHandle); E_INVALIDARG for a texture that
  // is not shared. The handle is not closed: it is valid while the texture memory lives.
  HRESULT GetSharedHandle(HANDLE* handle) const;

  // Row pitch and rows of one slice (all planes), in bytes and rows.
  uint32_t rowPitch() const;
  uint32_t sliceRows() const;
  // Start of one array slice; null for a slice outside the array.
  uint8_t* sliceData(uint32_t slice) const;
  TextureStorage* storage() const { return storage_.get(); }

 private:
  rtc::scoped_refptr<ID3D11Device> device_;
  std::shared_ptr<TextureStorage> storage_;
};

class ID3D11ShaderResourceView : public rtc::RefCountInterface {
 public:
  ID3D11ShaderResourceView(rtc::scoped_refptr<ID3D11Texture2D> texture,
                           const D3D11_SHADER_RESOURCE_VIEW_DESC& desc)
      : texture_(std::move(texture)), desc_(desc) {}
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) const { *desc = desc_; }
  ID3D11Texture2D* texture() const { return texture_.get(); }

 private:
  rtc::scoped_refptr<ID3D11Texture2D> texture_;
  D3D11_SHADER_RESOURCE_VIEW_DESC desc_;
};

// The immediate context. It is part of its device: its reference count is the device's, as the
// platform's immediate context shares its device's lifetime. Every operation takes the device's
// context lock, which is the multithread protection that the platform offers through
// ID3D10Multithread; here it is always on so that a context shared by a decoder and a renderer
// stays consistent.
class ID3D11DeviceContext : public rtc::RefCountInterface {
 public:
  explicit ID3D11DeviceContext(ID3D11Device* device) : device_(device) {}
  ~ID3D11DeviceContext() override = default;

  void AddRef() const override;
  rtc::RefCountReleaseStatus Release() const override;

  void GetDevice(rtc::scoped_refptr<ID3D11Device>* device) const;
  // Copies a box of one subresource into another texture of the same format on this device.
  // Planar formats take luma coordinates; chroma follows at half resolution. Out-of-range boxes
  // are clipped to both textures; a copy between devices or formats is ignored, as the platform
  // ignores invalid copies.
  void CopySubresourceRegion(ID3D11Texture2D* dst, uint32_t dst_subresource, uint32_t dst_x,
                             uint32_t dst_y, uint32_t dst_z, ID3D11Texture2D* src,
                             uint32_t src_subresource, const D3D11_BOX* src_box);
  // Whole texture into a texture of the same description.
  void CopyResource(ID3D11Texture2D* dst, ID3D11Texture2D* src);
  // Fills a subresource from memory: `src` holds the slice's rows (all planes) at `src_row_pitch`.
  void UpdateSubresource(ID3D11Texture2D* dst, uint32_t dst_subresource, const void* src,
                         uint32_t src_row_pitch);
  // Staging or dynamic textures only.
  HRESULT Map(ID3D11Texture2D* texture, uint32_t subresource, D3D11_MAP map_type, uint32_t flags,
              D3D11_MAPPED_SUBRESOURCE* mapped);
  void Unmap(ID3D11Texture2D* texture, uint32_t subresource);
  // Work is done when each call returns; kept so callers can state where the platform flushes.
  void Flush() {}
  // Copies issued so far, for tests that check where copies happen.
  uint64_t copyCount() const { return copy_count_.load(); }

 private:
  ID3D11Device* const device_;  // owns this context
  std::atomic<uint64_t> copy_count_{0};
};

class ID3D11Device : public rtc::RefCountInterface {
 public:
  ~ID3D11Device() override;

  // `initial_data`, when given, has one entry per array slice: the slice's rows (all planes) at
  // SysMemPitch. Textures start zeroed otherwise.
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          rtc::scoped_refptr<ID3D11Texture2D>* texture);
  // Opens a texture of another device (or of this one) by its legacy shared handle.
  HRESULT OpenSharedResource(HANDLE handle, rtc::scoped_refptr<ID3D11Texture2D>* texture);
  HRESULT CreateShaderResourceView(ID3D11Texture2D* texture,
                                   const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   rtc::scoped_refptr<ID3D11ShaderResourceView>* view);
  void GetImmediateContext(rtc::scoped_refptr<ID3D11DeviceContext>* context);
  HRESULT CheckFeatureSupport(D3D11_FEATURE_DATA_D3D11_OPTIONS* options) const;
  HRESULT GetAdapter(rtc::scoped_refptr<IDXGIAdapter>* adapter) const;
  uint32_t GetCreationFlags() const { return flags_; }
  // ID3D10Multithread: returns the earlier setting. Context operations are serialised either way.
  bool SetMultithreadProtected(bool on);
  bool GetMultithreadProtected() const;
  // The video interfaces, present only on devices made with D3D11_CREATE_DEVICE_VIDEO_SUPPORT.
  HRESULT QueryVideoDevice(rtc::scoped_refptr<ID3D11VideoDevice>* video_device);
  HRESULT QueryVideoContext(rtc::scoped_refptr<ID3D11VideoContext>* video_context);

  // Serialises the immediate context (and the video context) of this device.
  std::recursive_mutex& contextLock() { return context_lock_; }

  // Use D3D11CreateDevice.
  ID3D11Device(uint32_t flags, std::shared_ptr<VideoDecodeBackendProvider> video_backends);

 private:
  const uint32_t flags_;
  std::recursive_mutex context_lock_;
  ID3D11DeviceContext context_;
  rtc::scoped_refptr<IDXGIAdapter> adapter_;
  std::shared_ptr<VideoDecodeBackendProvider> video_backends_;
  // The video interfaces share the device's reference count, like the context.
  std::unique_ptr<ID3D11VideoDevice> video_device_;
  std::unique_ptr<ID3D11VideoContext> video_context_;
  std::atomic<bool> multithread_protected_{false};
};

// Makes a device on the CPU adapter with its immediate context. With
// D3D11_CREATE_DEVICE_VIDEO_SUPPORT the device offers video decoding through `video_backends`, or
// through the process default (FFmpeg in software) when it is null.
HRESULT D3D11CreateDevice(uint32_t flags, std::shared_ptr<VideoDecodeBackendProvider> video_backends,
                          rtc::scoped_refptr<ID3D11Device>* device,
                          rtc::scoped_refptr<ID3D11DeviceContext>* context);

// Byte layout of a format: bytes per pixel of the first plane and whether a half-height chroma
// plane follows it. Unknown formats give 0 bytes.
struct DxgiFormatLayout {
  uint32_t bytes_per_pixel;
  bool planar_420;
};
DxgiFormatLayout dxgiFormatLayout(DXGI_FORMAT format);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_DEVICE_H_
