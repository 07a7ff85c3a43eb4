// A VA-API driver that libva loads by name (LIBVA_DRIVER_NAME, LIBVA_DRIVERS_PATH) for FFmpeg's
// H.264 VA-API encoder: H.264 encoding on host memory. It journals the device file it was opened
// on, the profile and rate-control mode of each configuration, each rate-control parameter, and
// each picture; a picture's coded data is its packed headers followed by a made-up slice body.

#include <unistd.h>
#include <va/va.h>
#include <va/va_backend.h>
#include <va/va_drmcommon.h>
#include <va/va_enc_h264.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_vendor_journal.h"

namespace {

// Implements enough of a VA driver to run H.264 encoding without a GPU. The exported init function
// fills libva's call table and limits and journals the device. For each picture, beginPicture
// clears the picture state, renderPicture gathers packed headers, the coded buffer id and the IDR
// flag, and endPicture writes the headers and a fixed body into the coded buffer, which mapBuffer
// exposes as a segment. Surfaces are mere ids without pixels. The picture state is global, so the
// begin, render and end calls of two contexts must not interleave.
struct Buffer {
  VABufferType type = VABufferTypeMax;
  std::vector<uint8_t> bytes;
  VACodedBufferSegment segment{};
};

// Ties an image to the buffer holding its pixels, so that destroyImage can release both.
struct Image {
  VABufferID buffer = VA_INVALID_ID;
};

struct Config {
  VAProfile profile = VAProfileNone;
  // Stays 0 when the caller creates a configuration without a rate-control attribute, and is
  // journaled as such.
  uint32_t rateControl = 0;
};

std::mutex mutex;  // guards the state below
std::map<VABufferID, Buffer> buffers;
std::map<VAImageID, Image> images;
std::map<VAConfigID, Config> configs;
// One counter numbers configurations, surfaces, contexts, buffers and images, so an id of one kind
// never equals an id of another.
unsigned nextId = 1;
// This id, the idr flag and the headers describe the picture between beginPicture and endPicture;
// renderPicture fills them in.
VABufferID codedBuffer = VA_INVALID_ID;
bool idr = false;
std::vector<uint8_t> headers;

void record(const std::string& entry) { fakeVendorRecord(entry.c_str()); }

// The length of this array also sets max_profiles in the init function, so adding a profile keeps
// the reported limit in step.
const VAProfile kProfiles[] = {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High};

VAStatus terminate(VADriverContextP) { return VA_STATUS_SUCCESS; }

VAStatus queryProfiles(VADriverContextP, VAProfile* list, int* count) {
  *count = 0;
  for (VAProfile profile : kProfiles)
    list[(*count)++] = profile;
  return VA_STATUS_SUCCESS;
}

VAStatus queryEntrypoints(VADriverContextP, VAProfile, VAEntrypoint* list, int* count) {
  list[0] = VAEntrypointEncSlice;
  *count = 1;
  return VA_STATUS_SUCCESS;
}

// The answers are the same for each profile and entrypoint. An attribute not listed here is marked
// as unsupported in its value, while the call itself still succeeds.
VAStatus getConfigAttributes(VADriverContextP, VAProfile, VAEntrypoint, VAConfigAttrib* list, int count) {
  for (int i = 0; i < count; ++i) {
    switch (list[i].type) {
      case VAConfigAttribRTFormat: list[i].value = VA_RT_FORMAT_YUV420; break;
      case VAConfigAttribRateControl: list[i].value = VA_RC_CBR | VA_RC_VBR | VA_RC_CQP; break;
      case VAConfigAttribEncPackedHeaders:
        // Offering packed headers makes the encoder's user write the sequence and slice headers
        // itself. Those bytes are what endPicture puts at the front of the coded data.
        list[i].value = VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_SLICE | VA_ENC_PACKED_HEADER_MISC;
        break;
      // The low 16 bits give the maximum for reference list 0 and the high 16 bits that for list
      // 1, so this allows one reference in each.
      case VAConfigAttribEncMaxRefFrames: list[i].value = 1 | (1 << 16); break;
      default: list[i].value = VA_ATTRIB_NOT_SUPPORTED; break;
    }
  }
  return VA_STATUS_SUCCESS;
}

// Nothing is checked against the advertised attributes: the rate-control mode is stored and
// journaled as given, and other attributes are ignored. If the attribute appears twice, the last
// one counts.
VAStatus createConfig(VADriverContextP, VAProfile profile, VAEntrypoint, VAConfigAttrib* list, int count,
                      VAConfigID* id) {
  std::lock_guard<std::mutex> lock(mutex);
  Config config;
  config.profile = profile;
  for (int i = 0; i < count; ++i) {
    if (list[i].type == VAConfigAttribRateControl)
      config.rateControl = list[i].value;
  }
  *id = nextId++;
  configs[*id] = config;
  record("vadrv config profile=" + std::to_string(profile) + " rc=" + std::to_string(config.rateControl));
  return VA_STATUS_SUCCESS;
}

VAStatus destroyConfig(VADriverContextP, VAConfigID id) {
  std::lock_guard<std::mutex> lock(mutex);
  configs.erase(id);
  return VA_STATUS_SUCCESS;
}

VAStatus queryConfigAttributes(VADriverContextP, VAConfigID id, VAProfile* profile, VAEntrypoint* entrypoint,
                               VAConfigAttrib*, int* count) {
  std::lock_guard<std::mutex> lock(mutex);
  *profile = configs[id].profile;
  *entrypoint = VAEntrypointEncSlice;
  *count = 0;
  return VA_STATUS_SUCCESS;
}

// Size and format are ignored and no memory is set aside, because the coded output does not depend
// on the picture's pixels.
VAStatus createSurfaces(VADriverContextP, int, int, int, int count, VASurfaceID* surfaces) {
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < count; ++i)
    surfaces[i] = nextId++;
  return VA_STATUS_SUCCESS;
}

VAStatus createSurfaces2(VADriverContextP, unsigned, unsigned, unsigned, VASurfaceID* surfaces, unsigned count,
                         VASurfaceAttrib*, unsigned) {
  // The mutex must not be taken here, because createSurfaces locks it and a std::mutex cannot be
  // locked twice by the same thread.
  return createSurfaces(nullptr, 0, 0, 0, static_cast<int>(count), surfaces);
}

VAStatus destroySurfaces(VADriverContextP, VASurfaceID*, int) { return VA_STATUS_SUCCESS; }

VAStatus createContext(VADriverContextP, VAConfigID, int, int, int, VASurfaceID*, int, VAContextID* context) {
  std::lock_guard<std::mutex> lock(mutex);
  *context = nextId++;
  return VA_STATUS_SUCCESS;
}

VAStatus destroyContext(VADriverContextP, VAContextID) { return VA_STATUS_SUCCESS; }

VAStatus createBuffer(VADriverContextP, VAContextID, VABufferType type, unsigned size, unsigned elements, void* data,
                      VABufferID* id) {
  std::lock_guard<std::mutex> lock(mutex);
  *id = nextId++;
  Buffer& buffer = buffers[*id];
  buffer.type = type;
  buffer.bytes.assign(static_cast<size_t>(size) * elements, 0);
  // A coded buffer is output only, so initial data is ignored for it and it starts zeroed. For
  // other types, data must supply the full size * elements bytes.
  if (data && type != VAEncCodedBufferType)
    std::memcpy(buffer.bytes.data(), data, buffer.bytes.size());
  return VA_STATUS_SUCCESS;
}

VAStatus setNumElements(VADriverContextP, VABufferID, unsigned) { return VA_STATUS_SUCCESS; }

// A coded buffer maps to its segment descriptor, whose buf field leads to the bytes, as VA callers
// expect; other types map straight to their bytes. Map entries do not move when others are added,
// so the pointer holds until this buffer is destroyed.
VAStatus mapBuffer(VADriverContextP, VABufferID id, void** out) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = buffers.find(id);
  if (it == buffers.end())
    return VA_STATUS_ERROR_INVALID_BUFFER;
  *out = it->second.type == VAEncCodedBufferType ? static_cast<void*>(&it->second.segment)
                                                 : static_cast<void*>(it->second.bytes.data());
  return VA_STATUS_SUCCESS;
}

VAStatus unmapBuffer(VADriverContextP, VABufferID) { return VA_STATUS_SUCCESS; }

VAStatus destroyBuffer(VADriverContextP, VABufferID id) {
  std::lock_guard<std::mutex> lock(mutex);
  buffers.erase(id);
  return VA_STATUS_SUCCESS;
}

// Without the reset, headers of the previous picture would be written again. The invalid coded
// buffer id makes endPicture fail if no picture parameters arrive in between.
VAStatus beginPicture(VADriverContextP, VAContextID, VASurfaceID) {
  std::lock_guard<std::mutex> lock(mutex);
  headers.clear();
  idr = false;
  codedBuffer = VA_INVALID_ID;
  return VA_STATUS_SUCCESS;
}

// May be called several times for one picture. Headers are appended in the order given, so that
// order decides the layout of the coded data. An unknown id ends the call with an error, but what
// earlier buffers contributed stays.
VAStatus renderPicture(VADriverContextP, VAContextID, VABufferID* list, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < count; ++i) {
    auto it = buffers.find(list[i]);
    if (it == buffers.end())
      return VA_STATUS_ERROR_INVALID_BUFFER;
    const Buffer& buffer = it->second;
    if (buffer.type == VAEncPictureParameterBufferType &&
        buffer.bytes.size() >= sizeof(VAEncPictureParameterBufferH264)) {
      // The structure is copied out instead of reading the byte vector through a cast pointer; the
      // size test above keeps the copy within the buffer.
      VAEncPictureParameterBufferH264 picture;
      std::memcpy(&picture, buffer.bytes.data(), sizeof(picture));
      codedBuffer = picture.coded_buf;
      idr = picture.pic_fields.bits.idr_pic_flag != 0;
    } else if (buffer.type == VAEncPackedHeaderDataBufferType) {
      // Only the header bytes are used. Buffer types without a branch here, such as slice
      // parameters, are accepted and ignored.
      headers.insert(headers.end(), buffer.bytes.begin(), buffer.bytes.end());
    } else if (buffer.type == VAEncMiscParameterBufferType &&
               buffer.bytes.size() >= sizeof(VAEncMiscParameterBuffer) + sizeof(VAEncMiscParameterRateControl)) {
      // A misc buffer begins with its type, and the payload follows the VAEncMiscParameterBuffer
      // header. The type decides whether that payload may be read as rate control.
      VAEncMiscParameterType type;
      std::memcpy(&type, buffer.bytes.data(), sizeof(type));
      if (type == VAEncMiscParameterTypeRateControl) {
        VAEncMiscParameterRateControl rate;
        std::memcpy(&rate, buffer.bytes.data() + sizeof(VAEncMiscParameterBuffer), sizeof(rate));
        // Each rate-control buffer adds an entry, even if the rate is unchanged, so the journal
        // shows how often the rate was sent as well as its value.
        record("vadrv rate bits=" + std::to_string(rate.bits_per_second));
      }
    }
  }
  return VA_STATUS_SUCCESS;
}

VAStatus endPicture(VADriverContextP, VAContextID) {
  std::lock_guard<std::mutex> lock(mutex);
  // This fails both when no picture parameters named a coded buffer and when the named buffer has
  // been destroyed since.
  auto it = buffers.find(codedBuffer);
  if (it == buffers.end())
    return VA_STATUS_ERROR_INVALID_BUFFER;
  Buffer& coded = it->second;
  std::vector<uint8_t> data = headers;
  const uint8_t body[] = {0x88, 0x84, 0x21, 0xA0};
  data.insert(data.end(), body, body + sizeof(body));
  // Cuts the data to the coded buffer's capacity so the copy cannot run past it: 40 header bytes
  // plus a 4-byte body in a 32-byte buffer leave 32 bytes and no error.
  data.resize(std::min(data.size(), coded.bytes.size()));
  std::memcpy(coded.bytes.data(), data.data(), data.size());
  // Starting from an empty segment clears any status and next pointer, so the caller sees one
  // segment, not a chain.
  coded.segment = VACodedBufferSegment{};
  coded.segment.size = static_cast<uint32_t>(data.size());
  coded.segment.buf = coded.bytes.data();
  record(std::string("vadrv picture idr=") + (idr ? "1" : "0"));
  return VA_STATUS_SUCCESS;
}

VAStatus syncSurface(VADriverContextP, VASurfaceID) { return VA_STATUS_SUCCESS; }

VAStatus querySurfaceStatus(VADriverContextP, VASurfaceID, VASurfaceStatus* status) {
  *status = VASurfaceReady;
  return VA_STATUS_SUCCESS;
}

VAImageFormat nv12Format() {
  VAImageFormat format{};
  format.fourcc = VA_FOURCC_NV12;
  format.byte_order = VA_LSB_FIRST;
  // NV12 has 8 luma bits per pixel plus two chroma bytes shared by four pixels: 8 + 16 / 4 = 12.
  format.bits_per_pixel = 12;
  return format;
}

VAStatus queryImageFormats(VADriverContextP, VAImageFormat* list, int* count) {
  list[0] = nv12Format();
  *count = 1;
  return VA_STATUS_SUCCESS;
}

// The planes are packed without row padding: a 64x48 image has pitch 64, chroma at offset 3072 and
// a size of 4608 bytes. The image belongs to no surface, and the requested format is recorded but
// does not change the layout.
VAStatus createImage(VADriverContextP, VAImageFormat* format, int width, int height, VAImage* image) {
  std::lock_guard<std::mutex> lock(mutex);
  *image = VAImage{};
  image->image_id = nextId++;
  image->buf = nextId++;
  image->format = *format;
  image->width = static_cast<uint16_t>(width);
  image->height = static_cast<uint16_t>(height);
  image->num_planes = 2;
  image->pitches[0] = image->pitches[1] = static_cast<uint32_t>(width);
  image->offsets[1] = static_cast<uint32_t>(width * height);
  image->data_size = static_cast<uint32_t>(width * height * 3 / 2);
  // The pixels live in an ordinary buffer entry, so mapBuffer serves images without a special
  // case.
  Buffer& buffer = buffers[image->buf];
  buffer.type = VAImageBufferType;
  buffer.bytes.assign(image->data_size, 0);
  images[image->image_id].buffer = image->buf;
  return VA_STATUS_SUCCESS;
}

// The backing buffer goes along with the image, so the caller need not destroy it separately. An
// unknown id counts as success.
VAStatus destroyImage(VADriverContextP, VAImageID id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = images.find(id);
  if (it != images.end()) {
    buffers.erase(it->second.buffer);
    images.erase(it);
  }
  return VA_STATUS_SUCCESS;
}

// Meant to be called twice: with a null list it only reports the count, then the caller passes a
// list with room for that many. A count that is too small gives an error before anything is
// written.
VAStatus querySurfaceAttributes(VADriverContextP, VAConfigID, VASurfaceAttrib* list, unsigned* count) {
  const unsigned kCount = 5;
  if (!list) {
    *count = kCount;
    return VA_STATUS_SUCCESS;
  }
  if (*count < kCount)
    return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
  const struct {
    VASurfaceAttribType type;
    int value;
  } values[kCount] = {{VASurfaceAttribPixelFormat, static_cast<int>(VA_FOURCC_NV12)},
                      {VASurfaceAttribMinWidth, 16},
                      {VASurfaceAttribMinHeight, 16},
                      {VASurfaceAttribMaxWidth, 4096},
                      {VASurfaceAttribMaxHeight, 4096}};
  for (unsigned i = 0; i < kCount; ++i) {
    list[i] = VASurfaceAttrib{};
    list[i].type = values[i].type;
    // Marked as gettable only, so callers see the format and the size limits from 16 to 4096 as
    // facts they cannot set.
    list[i].flags = VA_SURFACE_ATTRIB_GETTABLE;
    list[i].value.type = VAGenericValueTypeInteger;
    list[i].value.value.i = values[i].value;
  }
  *count = kCount;
  return VA_STATUS_SUCCESS;
}

// Entry points FFmpeg's encoder never needs, each with the signature of its slot: libva calls
// through the slot's type.
template <typename... Args>
VAStatus unsupported(Args...) {
  // Assigning this template to a slot deduces Args from the slot's type, so one body fits all
  // these signatures.
  return VA_STATUS_ERROR_UNIMPLEMENTED;
}

}  // namespace

// Two levels are needed because ## pastes its arguments unexpanded. The outer macro first turns
// the version macros into numbers, so versions 1 and 20 would give __vaDriverInit_1_20.
#define FAKE_VA_INIT_NAME2(major, minor) __vaDriverInit_##major##_##minor
#define FAKE_VA_INIT_NAME(major, minor) FAKE_VA_INIT_NAME2(major, minor)

// libva looks the driver up by this versioned symbol, so the name follows the VA headers the
// driver is built with.
extern "C" VAStatus FAKE_VA_INIT_NAME(VA_MAJOR_VERSION, VA_MINOR_VERSION)(VADriverContextP ctx) {
  // libva owns the table and frees it at vaTerminate.
  VADriverVTable& vtable = *ctx->vtable;
  vtable.vaTerminate = terminate;
  vtable.vaQueryConfigProfiles = queryProfiles;
  vtable.vaQueryConfigEntrypoints = queryEntrypoints;
  vtable.vaGetConfigAttributes = getConfigAttributes;
  vtable.vaCreateConfig = createConfig;
  vtable.vaDestroyConfig = destroyConfig;
  vtable.vaQueryConfigAttributes = queryConfigAttributes;
  vtable.vaCreateSurfaces = createSurfaces;
  vtable.vaCreateSurfaces2 = createSurfaces2;
  vtable.vaDestroySurfaces = destroySurfaces;
  vtable.vaCreateContext = createContext;
  vtable.vaDestroyContext = destroyContext;
  vtable.vaCreateBuffer = createBuffer;
  vtable.vaBufferSetNumElements = setNumElements;
  vtable.vaMapBuffer = mapBuffer;
  vtable.vaUnmapBuffer = unmapBuffer;
  vtable.vaDestroyBuffer = destroyBuffer;
  vtable.vaBeginPicture = beginPicture;
  vtable.vaRenderPicture = renderPicture;
  vtable.vaEndPicture = endPicture;
  vtable.vaSyncSurface = syncSurface;
  vtable.vaQuerySurfaceStatus = querySurfaceStatus;
  vtable.vaQuerySurfaceError = unsupported;
  vtable.vaPutSurface = unsupported;
  vtable.vaQueryImageFormats = queryImageFormats;
  vtable.vaCreateImage = createImage;
  // With no derived images on offer, callers that upload pixels go through vaCreateImage and
  // vaPutImage instead.
  vtable.vaDeriveImage = unsupported;
  vtable.vaDestroyImage = destroyImage;
  vtable.vaSetImagePalette = unsupported;
  vtable.vaGetImage = unsupported;
  // Reports success without copying, since surfaces here have nowhere to keep pixels; an error
  // would make a caller's upload fail.
  vtable.vaPutImage = [](VADriverContextP, VASurfaceID, VAImageID, int, int, unsigned, unsigned, int, int, unsigned,
                         unsigned) -> VAStatus { return VA_STATUS_SUCCESS; };
  vtable.vaQuerySubpictureFormats = unsupported;
  vtable.vaCreateSubpicture = unsupported;
  vtable.vaDestroySubpicture = unsupported;
  vtable.vaSetSubpictureImage = unsupported;
  vtable.vaSetSubpictureChromakey = unsupported;
  vtable.vaSetSubpictureGlobalAlpha = unsupported;
  vtable.vaAssociateSubpicture = unsupported;
  vtable.vaDeassociateSubpicture = unsupported;
  vtable.vaQueryDisplayAttributes = unsupported;
  vtable.vaGetDisplayAttributes = unsupported;
  vtable.vaSetDisplayAttributes = unsupported;
  vtable.vaQuerySurfaceAttributes = querySurfaceAttributes;

  ctx->version_major = VA_MAJOR_VERSION;
  ctx->version_minor = VA_MINOR_VERSION;
  // Callers size their arrays by these maxima, so each must cover what the matching query writes:
  // three profiles, one entrypoint and one image format.
  ctx->max_profiles = static_cast<int>(sizeof(kProfiles) / sizeof(kProfiles[0]));
  ctx->max_entrypoints = 1;
  ctx->max_attributes = 16;
  ctx->max_image_formats = 1;
  ctx->max_subpic_formats = 1;
  ctx->max_display_attributes = 1;
  ctx->str_vendor = "Tovrela fake VA driver";

  // This text is journaled when there is no DRM state or its descriptor cannot be resolved, so an
  // open entry is written in either case.
  std::string device = "(none)";
  if (const auto* drm = static_cast<const drm_state*>(ctx->drm_state)) {
    char link[PATH_MAX] = {};
    const std::string fd = "/proc/self/fd/" + std::to_string(drm->fd);
    // readlink does not terminate its result. The zeroed array and the byte held back from the
    // size do that, even for a path that fills the buffer.
    if (readlink(fd.c_str(), link, sizeof(link) - 1) > 0)
      device = link;
  }
  record("vadrv open " + device);
  return VA_STATUS_SUCCESS;
}
