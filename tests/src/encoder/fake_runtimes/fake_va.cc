// libva.so.2 as the Quick Sync core uses it: surfaces and coded buffers are
// host memory, a derived image maps the surface itself.

#include <va/va.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_vendor_journal.h"

namespace {

// Keeps VA surfaces and buffers as byte vectors in two maps under one mutex. Deriving an image
// only describes the planes of a surface, and mapping the image's buffer returns the surface's own
// bytes, so an upload lands where the fake encoder later reads. Buffer ids from this base upwards
// stand for such images, and lower ones for ordinary buffers. A static object registers the
// surface reader, through which the fake Media SDK reaches the pixels.
constexpr unsigned kImageBufferBase = 0x10000;

struct Surface {
  int width = 0;
  int height = 0;
  int pitch = 0;
  bool rgb = false;  // one BGRA plane; NV12 otherwise
  std::vector<uint8_t> bytes;
};

std::mutex mutex;  // guards the state below
std::map<VASurfaceID, Surface> surfaces;
std::map<VABufferID, std::vector<uint8_t>> buffers;
// Surfaces and buffers draw from the same counter, so their ids never coincide. Ids have to stay
// below kImageBufferBase, or vaMapBuffer would take an ordinary buffer for an image.
unsigned nextId = 1;

// Exists for its constructor, which runs during static initialization and so installs the reader
// without any VA call being made.
struct RegisterReader {
  RegisterReader();
};

}  // namespace

extern "C" const unsigned char* fakeVaSurfaceBytes(unsigned id, int* pitch);

namespace {

RegisterReader::RegisterReader() { fakeVendorSetSurfaceReader(&fakeVaSurfaceBytes); }
RegisterReader registerReader;

VAStatus scripted(const std::string& entry, const char* call) {
  fakeVendorRecord(entry.c_str());
  return static_cast<VAStatus>(fakeVendorFailure(call));
}

}  // namespace

extern "C" {

// The bytes of a surface, for tests (NV12 or BGRA rows at the returned pitch).
const unsigned char* fakeVaSurfaceBytes(unsigned id, int* pitch) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = surfaces.find(id);
  if (it == surfaces.end())
    return nullptr;
  *pitch = it->second.pitch;
  // The lock covers the lookup only. The returned pointer stays valid until the surface is
  // destroyed, so the caller must not read it while another thread may do that.
  return it->second.bytes.data();
}

// Drops to zero once all created surfaces and buffers have been destroyed. Derived images are not
// counted, since they allocate nothing.
size_t fakeVaLiveObjects() {
  std::lock_guard<std::mutex> lock(mutex);
  return surfaces.size() + buffers.size();
}

VAStatus vaInitialize(VADisplay, int* major, int* minor) {
  *major = 1;
  *minor = 17;
  return scripted("vaInitialize", "vaInitialize");
}

VAStatus vaTerminate(VADisplay) { return scripted("vaTerminate", "vaTerminate"); }

VAStatus vaCreateSurfaces(VADisplay, unsigned int format, unsigned int width, unsigned int height,
                          VASurfaceID* ids, unsigned int count, VASurfaceAttrib*, unsigned int) {
  const VAStatus status = scripted("vaCreateSurfaces format=" + std::to_string(format) + " " + std::to_string(width) +
                                       "x" + std::to_string(height) + " count=" + std::to_string(count),
                                   "vaCreateSurfaces");
  if (status != VA_STATUS_SUCCESS)
    return status;
  std::lock_guard<std::mutex> lock(mutex);
  for (unsigned i = 0; i < count; ++i) {
    Surface surface;
    surface.width = width;
    surface.height = height;
    surface.rgb = format == VA_RT_FORMAT_RGB32;
    if (surface.rgb) {
      // Rows are padded to 64 bytes: an RGB surface 100 pixels wide needs 400 bytes and gets a
      // pitch of 448.
      surface.pitch = (width * 4 + 63) / 64 * 64;
      surface.bytes.assign(static_cast<size_t>(surface.pitch) * height, 0);
    } else {
      surface.pitch = (width + 63) / 64 * 64;
      // The extra half holds the interleaved chroma rows below the luma at the same pitch. A
      // 100x80 surface has pitch 128 and takes 128 * 80 * 3 / 2 = 15360 bytes.
      surface.bytes.assign(static_cast<size_t>(surface.pitch) * height * 3 / 2, 0);
    }
    ids[i] = nextId++;
    surfaces[ids[i]] = std::move(surface);
  }
  return status;
}

// Unknown ids are skipped silently, and the call cannot be scripted to fail.
VAStatus vaDestroySurfaces(VADisplay, VASurfaceID* ids, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < count; ++i)
    surfaces.erase(ids[i]);
  fakeVendorRecord(("vaDestroySurfaces count=" + std::to_string(count)).c_str());
  return VA_STATUS_SUCCESS;
}

VAStatus vaCreateBuffer(VADisplay, VAContextID, VABufferType type, unsigned int size, unsigned int elements, void*,
                        VABufferID* id) {
  const VAStatus status = scripted("vaCreateBuffer type=" + std::to_string(type), "vaCreateBuffer");
  if (status != VA_STATUS_SUCCESS)
    return status;
  std::lock_guard<std::mutex> lock(mutex);
  *id = nextId++;
  // The caller's initial data is not copied; the buffer starts as size * elements zero bytes.
  buffers[*id].assign(static_cast<size_t>(size) * elements, 0);
  return status;
}

VAStatus vaDestroyBuffer(VADisplay, VABufferID id) {
  std::lock_guard<std::mutex> lock(mutex);
  buffers.erase(id);
  fakeVendorRecord("vaDestroyBuffer");
  return VA_STATUS_SUCCESS;
}

VAStatus vaDeriveImage(VADisplay, VASurfaceID surface, VAImage* image) {
  const VAStatus status = scripted("vaDeriveImage", "vaDeriveImage");
  if (status != VA_STATUS_SUCCESS)
    return status;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = surfaces.find(surface);
  if (it == surfaces.end())
    return VA_STATUS_ERROR_INVALID_SURFACE;
  std::memset(image, 0, sizeof(*image));
  image->image_id = surface;
  // The buffer id encodes the surface: surface 3 yields 0x10003, and vaMapBuffer subtracts the
  // base to find surface 3 again.
  image->buf = kImageBufferBase + surface;
  image->width = it->second.width;
  image->height = it->second.height;
  image->num_planes = it->second.rgb ? 1 : 2;
  image->pitches[0] = it->second.pitch;
  if (!it->second.rgb) {
    image->pitches[1] = it->second.pitch;
    // Chroma begins right after the last luma row, matching the layout chosen in vaCreateSurfaces.
    // An RGB image has one plane and leaves these fields zero.
    image->offsets[1] = it->second.pitch * it->second.height;
  }
  return status;
}

VAStatus vaDestroyImage(VADisplay, VAImageID) { return VA_STATUS_SUCCESS; }

VAStatus vaMapBuffer(VADisplay, VABufferID id, void** data) {
  std::lock_guard<std::mutex> lock(mutex);
  // The id range decides which map is searched. Either way the caller gets the live storage, so
  // unmapping has nothing to write back.
  if (id >= kImageBufferBase) {
    auto it = surfaces.find(id - kImageBufferBase);
    if (it == surfaces.end())
      return VA_STATUS_ERROR_INVALID_BUFFER;
    *data = it->second.bytes.data();
    return VA_STATUS_SUCCESS;
  }
  auto it = buffers.find(id);
  if (it == buffers.end())
    return VA_STATUS_ERROR_INVALID_BUFFER;
  *data = it->second.data();
  return VA_STATUS_SUCCESS;
}

VAStatus vaUnmapBuffer(VADisplay, VABufferID) { return VA_STATUS_SUCCESS; }
}
