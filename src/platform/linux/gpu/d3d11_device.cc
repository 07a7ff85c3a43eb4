/*
 * Implements a subset of the D3D11 and DXGI interfaces on the CPU, with textures in anonymous
 * mapped memory. A device creates a TextureStorage and wraps it in an ID3D11Texture2D; a shared
 * texture also gets a handle in a process-wide table, through which another device can open a
 * second texture over the same storage. The immediate context copies and uploads pixels under the
 * device's context lock, and maps textures by handing out direct pointers. A keyed mutex in the
 * storage lets sharers take turns; the copy methods leave acquiring it to the caller.
 */
#include "platform/linux/gpu/d3d11_device.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "api/make_ref_counted.h"
#include "platform/linux/gpu/d3d11_video_device.h"

namespace halvo::internal {

namespace {

// Largest texture side the platform allows, and a cap on one texture's memory so that a
// corrupt size cannot ask for more than the machine could give.
constexpr uint32_t kMaxTextureSide = 16384;
constexpr uint32_t kMaxArraySize = 2048;
constexpr uint64_t kMaxTextureBytes = uint64_t{2} << 30;
constexpr uint32_t kRowAlignment = 64;

}  // namespace

// The memory and layout behind a texture, shared by the texture objects opened on it, possibly
// from several devices. Slices follow one another at slice_bytes intervals; within a slice of a
// planar format the chroma rows come right after the luma rows, at the same pitch. The handle
// table holds only a weak reference, so the memory goes when the last texture lets go.
struct TextureStorage {
  // Texture memory straight from the kernel: zero pages that take memory only where they are
  // first written. A decoder sets up dozens of full-size surfaces at its first picture and writes
  // a few of them per picture; from the heap they were cleared byte by byte first, which made a
  // new 1080p decoder's first picture take half as long again (no picture comes meanwhile).
  class PageMemory {
   public:
    PageMemory() = default;
    ~PageMemory() { reset(); }
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;

    // Drops any earlier mapping first, so the object is empty after a failed mmap.
    bool allocate(uint64_t bytes) {
      reset();
      void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED)
        return false;
      data_ = static_cast<uint8_t*>(pages);
      bytes_ = bytes;
      return true;
    }
    void reset() {
      if (data_)
        munmap(data_, bytes_);
      data_ = nullptr;
      bytes_ = 0;
    }
    uint8_t* get() const { return data_; }

   private:
    uint8_t* data_ = nullptr;
    uint64_t bytes_ = 0;
  };

  ~TextureStorage();

  D3D11_TEXTURE2D_DESC desc;
  uint32_t row_pitch = 0;
  uint32_t rows = 0;  // rows of one slice, all planes
  uint64_t slice_bytes = 0;
  PageMemory memory;
  // Kept here rather than in the texture object, so that textures opened through the shared handle
  // get the same mutex. Null without the keyed-mutex flag.
  rtc::scoped_refptr<IDXGIKeyedMutex> keyed_mutex;
  HANDLE shared_handle = nullptr;
};

namespace {

// Legacy shared handles name texture memory while it lives; they are never closed.
class SharedHandleTable {
 public:
  static SharedHandleTable& instance() {
    // Never deleted, so a storage destroyed during process exit can still remove its entry.
    static SharedHandleTable* table = new SharedHandleTable();
    return *table;
  }

  HANDLE add(const std::shared_ptr<TextureStorage>& storage) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Steps up from the start value, so the first handle is 0x40000004 and a removed handle's
    // number is not given out again soon.
    next_ += 4;
    HANDLE handle = reinterpret_cast<HANDLE>(next_);
    entries_[next_] = storage;
    return handle;
  }

  void remove(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(reinterpret_cast<uintptr_t>(handle));
  }

  std::shared_ptr<TextureStorage> find(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    // The reference is returned past the end of the lock. Were it the last one and dropped while
    // mutex_ is held, the storage's destructor would call remove() and lock the same mutex again.
    return it == entries_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;  // guards next_ and entries_
  uintptr_t next_ = 0x40000000;
  std::map<uintptr_t, std::weak_ptr<TextureStorage>> entries_;
};

// Bytes of pixels in one row, without the padding. It holds for NV12 chroma too: at width 1920 a
// luma row is 1920 bytes, and a chroma row is 960 pairs of two bytes.
uint32_t rowBytes(const D3D11_TEXTURE2D_DESC& desc) {
  return desc.Width * dxgiFormatLayout(desc.Format).bytes_per_pixel;
}

}  // namespace

TextureStorage::~TextureStorage() {
  if (shared_handle)
    SharedHandleTable::instance().remove(shared_handle);
}

// Gives the bytes per pixel and whether a half-height plane of interleaved chroma follows. For
// planar formats the size is that of one luma sample: 1 for NV12, 2 for P010. A size of 0 marks an
// unsupported format, which CreateTexture2D refuses.
DxgiFormatLayout dxgiFormatLayout(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R8_UNORM:
      return {1, false};
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_UNORM:
      return {2, false};
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_AYUV:
    case DXGI_FORMAT_Y410:
      return {4, false};
    case DXGI_FORMAT_Y416:
      return {8, false};
    case DXGI_FORMAT_NV12:
      return {1, true};
    case DXGI_FORMAT_P010:
    case DXGI_FORMAT_P016:
      return {2, true};
    default:
      return {0, false};
  }
}

HRESULT IDXGIAdapter::GetDesc(DXGI_ADAPTER_DESC* desc) const {
  if (!desc)
    return E_INVALIDARG;
  *desc = desc_;
  return S_OK;
}

HRESULT IDXGIAdapter::CheckInterfaceSupport(int64_t* umd_version) const {
  if (umd_version)
    *umd_version = 0;
  return DXGI_ERROR_UNSUPPORTED;
}

// Waits until the mutex is free and its last release used this key; both must hold. After
// ReleaseSync(1) a waiter for key 0 stays blocked until a release with 0 or its timeout. Running
// out of time gives WAIT_TIMEOUT, so compare the result with S_OK to know that the mutex is held.
HRESULT IDXGIKeyedMutex::AcquireSync(uint64_t key, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool granted = released_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                          [&] { return !held_ && released_key_ == key; });
  if (!granted)
    return WAIT_TIMEOUT;
  held_ = true;
  return S_OK;
}

HRESULT IDXGIKeyedMutex::ReleaseSync(uint64_t key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ownership is this flag alone, not tied to a thread, so the release may come from another
    // thread than the acquire.
    if (!held_)
      return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    released_key_ = key;
  }
  // Waiters may want different keys. Waking just one could pick a thread whose key does not match
  // and leave the right one asleep.
  released_.notify_all();
  return S_OK;
}

ID3D11Texture2D::ID3D11Texture2D(rtc::scoped_refptr<ID3D11Device> device,
                                 std::shared_ptr<TextureStorage> storage)
    : device_(std::move(device)), storage_(std::move(storage)) {}

ID3D11Texture2D::~ID3D11Texture2D() = default;

void ID3D11Texture2D::GetDesc(D3D11_TEXTURE2D_DESC* desc) const {
  *desc = storage_->desc;
}

void ID3D11Texture2D::GetDevice(rtc::scoped_refptr<ID3D11Device>* device) const {
  *device = device_;
}

rtc::scoped_refptr<IDXGIKeyedMutex> ID3D11Texture2D::keyedMutex() const {
  return storage_->keyed_mutex;
}

// A texture created without a sharing flag has no handle: the output becomes null and the call
// fails.
HRESULT ID3D11Texture2D::GetSharedHandle(HANDLE* handle) const {
  if (!handle)
    return E_INVALIDARG;
  *handle = storage_->shared_handle;
  return storage_->shared_handle ? S_OK : E_INVALIDARG;
}

uint32_t ID3D11Texture2D::rowPitch() const {
  return storage_->row_pitch;
}

uint32_t ID3D11Texture2D::sliceRows() const {
  return storage_->rows;
}

// Null for a slice out of range; the copy, update and map methods rely on this as their bounds
// check.
uint8_t* ID3D11Texture2D::sliceData(uint32_t slice) const {
  if (slice >= storage_->desc.ArraySize)
    return nullptr;
  return storage_->memory.get() + storage_->slice_bytes * slice;
}

// The context is a member of its device, so its references are counted on the device: holding the
// context keeps the device alive.
void ID3D11DeviceContext::AddRef() const {
  device_->AddRef();
}

rtc::RefCountReleaseStatus ID3D11DeviceContext::Release() const {
  return device_->Release();
}

void ID3D11DeviceContext::GetDevice(rtc::scoped_refptr<ID3D11Device>* device) const {
  *device = rtc::scoped_refptr<ID3D11Device>(device_);
}

// Copies a rectangle between two slices, clipped to both textures. Textures of another device,
// differing formats, an empty box or a target origin outside the texture make the call do nothing.
// For example, a 1920x1088 NV12 surface copied into a 1920x1080 texture is clipped to 1080 luma
// rows, and its 540 chroma rows are read from row 1088 of the source and written from row 1080 of
// the target.
void ID3D11DeviceContext::CopySubresourceRegion(ID3D11Texture2D* dst, uint32_t dst_subresource,
                                                uint32_t dst_x, uint32_t dst_y, uint32_t dst_z,
                                                ID3D11Texture2D* src, uint32_t src_subresource,
                                                const D3D11_BOX* src_box) {
  if (!dst || !src || dst_z != 0 || dst->device() != device_ || src->device() != device_)
    return;
  const D3D11_TEXTURE2D_DESC& dd = dst->storage()->desc;
  const D3D11_TEXTURE2D_DESC& sd = src->storage()->desc;
  if (dd.Format != sd.Format)
    return;
  const DxgiFormatLayout layout = dxgiFormatLayout(sd.Format);
  uint8_t* dst_base = dst->sliceData(dst_subresource);
  const uint8_t* src_base = src->sliceData(src_subresource);
  if (!dst_base || !src_base)
    return;
  D3D11_BOX box = src_box ? *src_box : D3D11_BOX{0, 0, 0, sd.Width, sd.Height, 1};
  box.right = std::min(box.right, sd.Width);
  box.bottom = std::min(box.bottom, sd.Height);
  if (box.left >= box.right || box.top >= box.bottom || dst_x >= dd.Width || dst_y >= dd.Height)
    return;
  // One chroma pair covers 2x2 pixels, so an odd origin would fall inside a pair and has no chroma
  // position of its own.
  if (layout.planar_420 && ((box.left | box.top | dst_x | dst_y) & 1))
    return;
  const uint32_t width = std::min(box.right - box.left, dd.Width - dst_x);
  const uint32_t height = std::min(box.bottom - box.top, dd.Height - dst_y);
  const uint32_t bpp = layout.bytes_per_pixel;
  const uint32_t dst_pitch = dst->rowPitch();
  const uint32_t src_pitch = src->rowPitch();

  // The mutex is recursive, so a thread that already holds the context lock can copy without
  // deadlocking.
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  // Whole rows at the same pitch are one block: one large copy streams far better than a copy
  // per row (a decoded picture into an output texture is the common case).
  const bool whole_rows = dst_pitch == src_pitch && dst_x == 0 && box.left == 0 &&
                          width == sd.Width && width == dd.Width;
  if (whole_rows) {
    // Row padding is copied along, which stays inside the slice because its last row has the full
    // pitch as well. memmove allows the two ranges to overlap when both textures share one
    // storage.
    std::memmove(dst_base + uint64_t{dst_y} * dst_pitch, src_base + uint64_t{box.top} * src_pitch,
                 uint64_t{height} * src_pitch);
  } else {
    for (uint32_t row = 0; row < height; ++row) {
      std::memmove(dst_base + uint64_t{dst_y + row} * dst_pitch + dst_x * bpp,
                   src_base + uint64_t{box.top + row} * src_pitch + box.left * bpp, width * bpp);
    }
  }
  if (layout.planar_420 && whole_rows) {
    // Each chroma plane starts after its own texture's full height, not after the copied height.
    // The row count rounds up, so 5 luma rows bring 3 chroma rows.
    std::memmove(dst_base + uint64_t{dd.Height} * dst_pitch + uint64_t{dst_y / 2} * dst_pitch,
                 src_base + uint64_t{sd.Height} * src_pitch + uint64_t{box.top / 2} * src_pitch,
                 uint64_t{(height + 1) / 2} * src_pitch);
  } else if (layout.planar_420) {
    // Interleaved chroma: one row per two luma rows, two samples per two luma columns.
    const uint32_t chroma_rows = (height + 1) / 2;
    // An odd width still needs its last chroma pair: 5 NV12 pixels round up to 6 bytes, which is
    // three pairs.
    const uint32_t chroma_bytes = ((width + 1) & ~1u) * bpp;
    uint8_t* dst_chroma = dst_base + uint64_t{dd.Height} * dst_pitch;
    const uint8_t* src_chroma = src_base + uint64_t{sd.Height} * src_pitch;
    for (uint32_t row = 0; row < chroma_rows; ++row) {
      std::memmove(dst_chroma + uint64_t{dst_y / 2 + row} * dst_pitch + dst_x * bpp,
                   src_chroma + uint64_t{box.top / 2 + row} * src_pitch + box.left * bpp,
                   std::min(chroma_bytes, dst_pitch - dst_x * bpp));
    }
  }
  // Counts copies carried out, not calls: the early returns skip it, and CopyResource can add one
  // for each slice.
  copy_count_.fetch_add(1);
}

// Does nothing unless size, format and slice count agree. The lock is taken and dropped for each
// slice, so the copy of a texture array is not one atomic step.
void ID3D11DeviceContext::CopyResource(ID3D11Texture2D* dst, ID3D11Texture2D* src) {
  if (!dst || !src)
    return;
  const D3D11_TEXTURE2D_DESC& dd = dst->storage()->desc;
  const D3D11_TEXTURE2D_DESC& sd = src->storage()->desc;
  if (dd.Width != sd.Width || dd.Height != sd.Height || dd.Format != sd.Format ||
      dd.ArraySize != sd.ArraySize) {
    return;
  }
  for (uint32_t slice = 0; slice < sd.ArraySize; ++slice)
    CopySubresourceRegion(dst, slice, 0, 0, 0, src, slice, nullptr);
}

// Replaces a whole slice, chroma included, so for a 1280x720 NV12 texture src must hold 1080 rows
// at src_row_pitch. If that pitch is shorter than a texture row, the rest of each row keeps its
// old bytes.
void ID3D11DeviceContext::UpdateSubresource(ID3D11Texture2D* dst, uint32_t dst_subresource,
                                            const void* src, uint32_t src_row_pitch) {
  if (!dst || !src || dst->device() != device_)
    return;
  uint8_t* base = dst->sliceData(dst_subresource);
  if (!base)
    return;
  const uint32_t bytes = std::min(rowBytes(dst->storage()->desc), src_row_pitch);
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  for (uint32_t row = 0; row < dst->sliceRows(); ++row) {
    std::memcpy(base + uint64_t{row} * dst->rowPitch(),
                static_cast<const uint8_t*>(src) + uint64_t{row} * src_row_pitch, bytes);
  }
}

// Gives a direct pointer into the storage, without a copy or a lock, so writes take effect at once
// and Unmap has nothing to do. The map type and flags are ignored. The pointer lasts only as long
// as the storage, and the caller must keep other users of the slice away.
HRESULT ID3D11DeviceContext::Map(ID3D11Texture2D* texture, uint32_t subresource, D3D11_MAP,
                                 uint32_t, D3D11_MAPPED_SUBRESOURCE* mapped) {
  if (!texture || !mapped || texture->device() != device_)
    return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& desc = texture->storage()->desc;
  if (desc.Usage != D3D11_USAGE_STAGING && desc.Usage != D3D11_USAGE_DYNAMIC)
    return E_INVALIDARG;
  uint8_t* data = texture->sliceData(subresource);
  if (!data)
    return E_INVALIDARG;
  mapped->pData = data;
  mapped->RowPitch = texture->rowPitch();
  mapped->DepthPitch = texture->rowPitch() * texture->sliceRows();
  return S_OK;
}

void ID3D11DeviceContext::Unmap(ID3D11Texture2D*, uint32_t) {}

ID3D11Device::ID3D11Device(uint32_t flags,
                           std::shared_ptr<VideoDecodeBackendProvider> video_backends)
    : flags_(flags), context_(this) {
  DXGI_ADAPTER_DESC adapter;
  // Every device of the process sits on the one CPU adapter.
  adapter.AdapterLuid.LowPart = 1;
  adapter_ = rtc::make_ref_counted<IDXGIAdapter>(adapter);
  // Without this flag both video objects stay null and the two Query methods return E_NOINTERFACE.
  // A null provider selects the default one.
  if (flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) {
    video_backends_ = video_backends ? std::move(video_backends) : defaultVideoDecodeBackendProvider();
    video_device_ = std::make_unique<ID3D11VideoDevice>(this, video_backends_);
    video_context_ = std::make_unique<ID3D11VideoContext>(this);
  }
}

ID3D11Device::~ID3D11Device() = default;

// Checks the description, lays out and maps the memory, fills in the initial data and then sets up
// sharing. The output is written only on success.
HRESULT ID3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                      const D3D11_SUBRESOURCE_DATA* initial_data,
                                      rtc::scoped_refptr<ID3D11Texture2D>* texture) {
  if (!desc || !texture)
    return E_INVALIDARG;
  const DxgiFormatLayout layout = dxgiFormatLayout(desc->Format);
  if (layout.bytes_per_pixel == 0 || desc->Width < 1 || desc->Height < 1 ||
      desc->Width > kMaxTextureSide || desc->Height > kMaxTextureSide || desc->ArraySize < 1 ||
      desc->ArraySize > kMaxArraySize || desc->MipLevels > 1 || desc->SampleDesc.Count != 1) {
    return E_INVALIDARG;
  }
  // 4:2:0 chroma halves both sides, so an odd width or height would leave a partial chroma sample.
  if (layout.planar_420 && ((desc->Width | desc->Height) & 1))
    return E_INVALIDARG;
  const bool shared = desc->MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  if (desc->Usage == D3D11_USAGE_STAGING && (desc->BindFlags || shared))
    return E_INVALIDARG;

  auto storage = std::make_shared<TextureStorage>();
  storage->desc = *desc;
  // MipLevels 0 passes the check above and is stored as 1, so GetDesc reports the one level that
  // exists.
  storage->desc.MipLevels = 1;
  // Rounds up to the next multiple of 64: a BGRA row of 1366 pixels has 5464 bytes and gets a
  // pitch of 5504.
  storage->row_pitch = (rowBytes(*desc) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // An NV12 texture of height 1080 has 1080 + 540 = 1620 rows.
  storage->rows = layout.planar_420 ? desc->Height + desc->Height / 2 : desc->Height;
  storage->slice_bytes = uint64_t{storage->row_pitch} * storage->rows;
  // Cannot overflow: the limits above allow at most 16384 * 8 bytes by 16384 rows by 2048 slices,
  // which is 2^42.
  const uint64_t total = storage->slice_bytes * desc->ArraySize;
  if (total > kMaxTextureBytes)
    return E_OUTOFMEMORY;
  if (!storage->memory.allocate(total))
    return E_OUTOFMEMORY;
  if (initial_data) {
    // The caller passes one entry per slice. An entry without pSysMem leaves its slice zeroed; any
    // other must cover all rows, chroma included.
    for (uint32_t slice = 0; slice < desc->ArraySize; ++slice) {
      const D3D11_SUBRESOURCE_DATA& data = initial_data[slice];
      if (!data.pSysMem)
        continue;
      const uint32_t bytes = std::min(rowBytes(*desc), data.SysMemPitch);
      for (uint32_t row = 0; row < storage->rows; ++row) {
        std::memcpy(storage->memory.get() + storage->slice_bytes * slice + uint64_t{row} * storage->row_pitch,
                    static_cast<const uint8_t*>(data.pSysMem) + uint64_t{row} * data.SysMemPitch, bytes);
      }
    }
  }
  if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)
    storage->keyed_mutex = rtc::make_ref_counted<IDXGIKeyedMutex>();
  // Registered only after the memory is filled and the mutex exists, so a lookup by handle finds a
  // finished storage.
  if (shared)
    storage->shared_handle = SharedHandleTable::instance().add(storage);
  *texture = rtc::make_ref_counted<ID3D11Texture2D>(rtc::scoped_refptr<ID3D11Device>(this),
                                                    std::move(storage));
  return S_OK;
}

// Makes a texture of this device over the storage that the handle names, so both sides see the
// same pixels and keyed mutex. Belonging to this device is what lets it pass the device checks of
// this device's context. A handle whose storage is gone fails like an unknown one.
HRESULT ID3D11Device::OpenSharedResource(HANDLE handle,
                                         rtc::scoped_refptr<ID3D11Texture2D>* texture) {
  if (!texture)
    return E_INVALIDARG;
  std::shared_ptr<TextureStorage> storage = SharedHandleTable::instance().find(handle);
  if (!storage)
    return E_INVALIDARG;
  *texture = rtc::make_ref_counted<ID3D11Texture2D>(rtc::scoped_refptr<ID3D11Device>(this),
                                                    std::move(storage));
  return S_OK;
}

HRESULT ID3D11Device::CreateShaderResourceView(ID3D11Texture2D* texture,
                                               const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                               rtc::scoped_refptr<ID3D11ShaderResourceView>* view) {
  if (!texture || !desc || !view || texture->device() != this)
    return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC td;
  texture->GetDesc(&td);
  // The slice range matters for array views only: with 4 slices, a view from slice 2 may span 2
  // slices but not 3.
  if (desc->ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY &&
      (desc->ArraySize < 1 || desc->FirstArraySlice + desc->ArraySize > td.ArraySize)) {
    return E_INVALIDARG;
  }
  // A planar texture is viewed one plane at a time, through a one- or two-channel format.
  const DxgiFormatLayout layout = dxgiFormatLayout(td.Format);
  const DxgiFormatLayout view_layout = dxgiFormatLayout(desc->Format);
  // Compared by bytes per pixel: NV12 luma fits R8 and its chroma R8G8, P010 luma fits R16 and its
  // chroma R16G16. Other textures need a view of exactly their own format.
  const bool planar_view = layout.planar_420 &&
                           (view_layout.bytes_per_pixel == layout.bytes_per_pixel ||
                            view_layout.bytes_per_pixel == 2 * layout.bytes_per_pixel);
  if (!planar_view && desc->Format != td.Format)
    return E_INVALIDARG;
  *view = rtc::make_ref_counted<ID3D11ShaderResourceView>(rtc::scoped_refptr<ID3D11Texture2D>(texture),
                                                          *desc);
  return S_OK;
}

void ID3D11Device::GetImmediateContext(rtc::scoped_refptr<ID3D11DeviceContext>* context) {
  *context = rtc::scoped_refptr<ID3D11DeviceContext>(&context_);
}

HRESULT ID3D11Device::CheckFeatureSupport(D3D11_FEATURE_DATA_D3D11_OPTIONS* options) const {
  if (!options)
    return E_INVALIDARG;
  // Memory textures can be shared in every format.
  options->ExtendedResourceSharing = true;
  return S_OK;
}

HRESULT ID3D11Device::GetAdapter(rtc::scoped_refptr<IDXGIAdapter>* adapter) const {
  if (!adapter)
    return E_INVALIDARG;
  *adapter = adapter_;
  return S_OK;
}

// Stores the flag and returns the previous one. The copy and update methods take the context lock
// whatever it says.
bool ID3D11Device::SetMultithreadProtected(bool on) {
  return multithread_protected_.exchange(on);
}

bool ID3D11Device::GetMultithreadProtected() const {
  return multithread_protected_.load();
}

// The output is written even without video support; it is then null.
HRESULT ID3D11Device::QueryVideoDevice(rtc::scoped_refptr<ID3D11VideoDevice>* video_device) {
  if (!video_device)
    return E_INVALIDARG;
  *video_device = rtc::scoped_refptr<ID3D11VideoDevice>(video_device_.get());
  return video_device_ ? S_OK : E_NOINTERFACE;
}

HRESULT ID3D11Device::QueryVideoContext(rtc::scoped_refptr<ID3D11VideoContext>* video_context) {
  if (!video_context)
    return E_INVALIDARG;
  *video_context = rtc::scoped_refptr<ID3D11VideoContext>(video_context_.get());
  return video_context_ ? S_OK : E_NOINTERFACE;
}

HRESULT D3D11CreateDevice(uint32_t flags, std::shared_ptr<VideoDecodeBackendProvider> video_backends,
                          rtc::scoped_refptr<ID3D11Device>* device,
                          rtc::scoped_refptr<ID3D11DeviceContext>* context) {
  auto made = rtc::make_ref_counted<ID3D11Device>(flags, std::move(video_backends));
  // Must come before the move below, which empties made. Either output may be null; if only the
  // context is asked for, its reference keeps the device alive.
  if (context)
    made->GetImmediateContext(context);
  if (device)
    *device = std::move(made);
  return S_OK;
}

}  // namespace halvo::internal
