// libamfrt64.so.1: the AMF runtime entry points and objects the AMF core calls. Every property set
// is journalled as "<object>.SetProperty <name>=<value>", so the tests read the property table in
// order. An encoded buffer holds the first eight bytes of the submitted surface's Y plane.
//
// Settings: amf.version (AMFQueryVersion's answer), amf.outputType (the output data type; -1 none,
// -2 a string variant), amf.inputFull (SubmitInput answers AMF_INPUT_FULL that many times; -1
// always), amf.noOutput (QueryOutput never gives data), amf.notBuffer (output is no buffer).
// Scripted failures: "AMFInit", "CreateContext", "InitVulkan", "CreateComponent", "Init",
// "AllocSurface", "SubmitInput", "QueryOutput" and "SetProperty <name>=<value>".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encoder/amf_interface.h"
#include "fake_vendor_journal.h"

namespace {

// The journal gets the full entry with its arguments, while the failure is looked up under the
// short call name. Recording comes first, so a call that is scripted to fail still appears in the
// journal.
AMF_RESULT scripted(const std::string& entry, const char* call) {
  fakeVendorRecord(entry.c_str());
  return fakeVendorFailure(call);
}

// Each character is cut down to a char, which keeps ASCII names intact but nothing wider.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text)
    out += static_cast<char>(*text);
  return out;
}

// This text goes into the journal and also into the component's SetProperty failure key, so
// changing a format here changes what tests must match. A rate of 30 over 1 reads "30/1"; a type
// without a case reads "?".
std::string variantText(const AMFVariantStruct& value) {
  switch (value.type) {
    case AMF_VARIANT_BOOL: return value.boolValue ? "true" : "false";
    case AMF_VARIANT_INT64: return std::to_string(value.int64Value);
    case AMF_VARIANT_SIZE: return std::to_string(value.sizeValue.width) + "x" + std::to_string(value.sizeValue.height);
    case AMF_VARIANT_RATE: return std::to_string(value.rateValue.num) + "/" + std::to_string(value.rateValue.den);
    default: return "?";
  }
}

// Reports a count without keeping one. A surface, component or context is deleted by its first
// Release, however often it was acquired.
template <typename Self>
long acquire(Self*) { return 1; }
// Used for planes, which are members of their surface and must not be freed on their own.
template <typename Self>
long release(Self*) { return 0; }

// ---- planes and surfaces: host memory
struct FakePlane {
  // Must stay the first member, because the functions below cast the AMFPlane pointer back to the
  // FakePlane around it. The same holds for base in the surface, buffer, component and context.
  AMFPlane base;
  std::vector<uint8_t> bytes;
  int width = 0, height = 0, pitch = 0;
};
void* planeNative(AMFPlane* self) { return reinterpret_cast<FakePlane*>(self)->bytes.data(); }
int32_t planeWidth(AMFPlane* self) { return reinterpret_cast<FakePlane*>(self)->width; }
int32_t planeHeight(AMFPlane* self) { return reinterpret_cast<FakePlane*>(self)->height; }
int32_t planePitch(AMFPlane* self) { return reinterpret_cast<FakePlane*>(self)->pitch; }
AMF_RESULT planeQuery(AMFPlane*, const AMFGuid*, void**) { return AMF_NO_INTERFACE; }
// Value initialization leaves each slot not set here null, so an entry point that the core starts
// to call has to be added to its table first. The other tables built this way follow the same
// rule.
const AMFPlaneVtbl planeVtbl = [] {
  AMFPlaneVtbl v{};
  v.Acquire = acquire<AMFPlane>;
  v.Release = release<AMFPlane>;
  v.QueryInterface = planeQuery;
  v.GetNative = planeNative;
  v.GetWidth = planeWidth;
  v.GetHeight = planeHeight;
  v.GetHPitch = planePitch;
  return v;
}();

// Owns both planes by value, so plane pointers and their bytes end with the surface.
struct FakeSurface {
  AMFSurface base;
  int index = 0;
  FakePlane planes[2];
};
// Nothing here resets it, so surface numbers go on rising across contexts and no number comes back
// while the library stays loaded.
int surfaceCounter = 0;

AMF_RESULT surfaceQuery(AMFSurface*, const AMFGuid*, void**) { return AMF_NO_INTERFACE; }
// The entry is written before the delete, since the index is read from the surface.
long surfaceRelease(AMFSurface* self) {
  auto* surface = reinterpret_cast<FakeSurface*>(self);
  fakeVendorRecord(("surface" + std::to_string(surface->index) + ".Release").c_str());
  delete surface;
  return 0;
}
// Journals the property and succeeds without asking for a scripted failure, unlike the component's
// version.
AMF_RESULT surfaceSetProperty(AMFSurface* self, const wchar_t* name, AMFVariantStruct value) {
  fakeVendorRecord(("surface" + std::to_string(reinterpret_cast<FakeSurface*>(self)->index) + ".SetProperty " +
                    narrow(name) + "=" + variantText(value))
                       .c_str());
  return AMF_OK;
}
void surfaceSetPts(AMFSurface* self, int64_t pts) {
  fakeVendorRecord(("surface" + std::to_string(reinterpret_cast<FakeSurface*>(self)->index) +
                    ".SetPts " + std::to_string(pts))
                       .c_str());
}
// This entry carries no surface number, unlike the one for SetPts.
void surfaceSetDuration(AMFSurface*, int64_t duration) {
  fakeVendorRecord(("surface.SetDuration " + std::to_string(duration)).c_str());
}
// Plane 0 is luma and plane 1 the interleaved chroma; a higher index gives null.
AMFPlane* surfacePlane(AMFSurface* self, size_t index) {
  return index < 2 ? &reinterpret_cast<FakeSurface*>(self)->planes[index].base : nullptr;
}
const AMFSurfaceVtbl surfaceVtbl = [] {
  AMFSurfaceVtbl v{};
  v.Acquire = acquire<AMFSurface>;
  v.Release = surfaceRelease;
  v.QueryInterface = surfaceQuery;
  v.SetProperty = surfaceSetProperty;
  v.SetPts = surfaceSetPts;
  v.SetDuration = surfaceSetDuration;
  v.GetPlaneAt = surfacePlane;
  return v;
}();

// ---- output buffers
struct FakeBuffer {
  AMFBuffer base;
  std::vector<uint8_t> bytes;
  // The first reference belongs to the component while the buffer is pending, and passes to the
  // caller of QueryOutput.
  long references = 1;
};
// Only the last release is journalled, so a missing "buffer.Release" means that a reference is
// still held.
long bufferRelease(AMFBuffer* self) {
  auto* buffer = reinterpret_cast<FakeBuffer*>(self);
  const long left = --buffer->references;
  if (left == 0) {
    fakeVendorRecord("buffer.Release");
    delete buffer;
  }
  return left;
}
// On success the caller holds two references, one from QueryOutput and one from here, and both
// must be released before the buffer goes.
AMF_RESULT bufferQuery(AMFBuffer* self, const AMFGuid* iid, void** out) {
  if (*iid == kAmfBufferIid && !fakeVendorGet("amf.notBuffer", 0)) {
    ++reinterpret_cast<FakeBuffer*>(self)->references;  // the answer holds a reference
    *out = self;
    return AMF_OK;
  }
  *out = nullptr;
  return AMF_NO_INTERFACE;
}
// Answers the same for whatever property name is asked; the name only reaches the journal.
AMF_RESULT bufferGetProperty(AMFBuffer*, const wchar_t* name, AMFVariantStruct* value) {
  fakeVendorRecord(("buffer.GetProperty " + narrow(name)).c_str());
  const long type = fakeVendorGet("amf.outputType", 2);
  if (type == -1)
    return AMF_NOT_FOUND;
  if (type == -2) {
    // Static because the variant carries just the pointer, which must still be valid after the
    // call returns.
    static char text[] = "IDR";
    value->type = AMF_VARIANT_STRING;
    value->stringValue = text;
    return AMF_OK;
  }
  value->type = AMF_VARIANT_INT64;
  value->int64Value = type;
  return AMF_OK;
}
size_t bufferSize(AMFBuffer* self) { return reinterpret_cast<FakeBuffer*>(self)->bytes.size(); }
void* bufferNative(AMFBuffer* self) { return reinterpret_cast<FakeBuffer*>(self)->bytes.data(); }
const AMFBufferVtbl bufferVtbl = [] {
  AMFBufferVtbl v{};
  v.Acquire = acquire<AMFBuffer>;
  v.Release = bufferRelease;
  v.QueryInterface = bufferQuery;
  v.GetProperty = bufferGetProperty;
  v.GetSize = bufferSize;
  v.GetNative = bufferNative;
  return v;
}();

// ---- encoder component
struct FakeComponent {
  AMFComponent base;
  // The only output slot: filled by SubmitInput, emptied by QueryOutput.
  FakeBuffer* pending = nullptr;
};
// An output nobody fetched is deleted directly, so it leaves no "buffer.Release" entry. Deleting a
// null pending does nothing.
long componentRelease(AMFComponent* self) {
  fakeVendorRecord("component.Release");
  auto* component = reinterpret_cast<FakeComponent*>(self);
  delete component->pending;
  delete component;
  return 0;
}
AMF_RESULT componentQuery(AMFComponent*, const AMFGuid*, void**) { return AMF_NO_INTERFACE; }
// The failure key lacks the "component." prefix that the journal entry has. It includes the value,
// so one value of a property can fail while others pass.
AMF_RESULT componentSetProperty(AMFComponent*, const wchar_t* name, AMFVariantStruct value) {
  const std::string call = "SetProperty " + narrow(name) + "=" + variantText(value);
  return scripted("component." + call, call.c_str());
}
AMF_RESULT componentInit(AMFComponent*, AMF_SURFACE_FORMAT format, int32_t width, int32_t height) {
  return scripted("component.Init format=" + std::to_string(format) + " " + std::to_string(width) + "x" +
                      std::to_string(height),
                  "Init");
}
AMF_RESULT componentTerminate(AMFComponent*) { return scripted("component.Terminate", "Terminate"); }
// A scripted failure is answered first, then a full input, and only then is the surface taken.
// Every attempt is journalled, so retries after AMF_INPUT_FULL show as repeated entries.
AMF_RESULT componentSubmit(AMFComponent* self, AMFData* input) {
  auto* surface = reinterpret_cast<FakeSurface*>(input);
  const AMF_RESULT status = scripted("component.SubmitInput surface" + std::to_string(surface->index), "SubmitInput");
  if (status != AMF_OK)
    return status;
  // Set to 2, it refuses two submissions and takes the third. A negative value is not counted
  // down, so it refuses until the setting is changed.
  const long full = fakeVendorGet("amf.inputFull", 0);
  if (full != 0) {
    if (full > 0)
      fakeVendorSet("amf.inputFull", full - 1);
    return AMF_INPUT_FULL;
  }
  auto* component = reinterpret_cast<FakeComponent*>(self);
  auto* buffer = new FakeBuffer{};
  buffer->base.pVtbl = &bufferVtbl;
  // Copying the bytes lets the caller release the surface before it fetches the output. The plane
  // needs at least eight bytes, which the 256-byte pitch gives for any positive size.
  buffer->bytes.assign(surface->planes[0].bytes.begin(), surface->planes[0].bytes.begin() + 8);
  // With one slot, a second submission before a query replaces the first output.
  delete component->pending;
  component->pending = buffer;
  return AMF_OK;
}
AMF_RESULT componentQueryOutput(AMFComponent* self, AMFData** output) {
  const AMF_RESULT status = scripted("component.QueryOutput", "QueryOutput");
  *output = nullptr;
  auto* component = reinterpret_cast<FakeComponent*>(self);
  if (status != AMF_OK)
    return status;
  // A pending buffer is kept while amf.noOutput is set, so it can still be fetched once the
  // setting is cleared.
  if (fakeVendorGet("amf.noOutput", 0) || !component->pending) {
    // The runtime waits a little (the query timeout) before saying so.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return AMF_REPEAT;
  }
  *output = reinterpret_cast<AMFData*>(component->pending);
  // The buffer and its reference now belong to the caller; clearing the slot keeps
  // componentRelease from deleting it a second time.
  component->pending = nullptr;
  return AMF_OK;
}
const AMFComponentVtbl componentVtbl = [] {
  AMFComponentVtbl v{};
  v.Acquire = acquire<AMFComponent>;
  v.Release = componentRelease;
  v.QueryInterface = componentQuery;
  v.SetProperty = componentSetProperty;
  v.Init = componentInit;
  v.Terminate = componentTerminate;
  v.SubmitInput = componentSubmit;
  v.QueryOutput = componentQueryOutput;
  return v;
}();

// ---- context
struct FakeContext {
  // Two interfaces share one allocation. The extended one is not at the start, so its pointer
  // cannot be cast back to FakeContext the way base can.
  AMFContext base;
  AMFContext1 extended;
};
// Frees the extended interface too, so an AMFContext1 pointer must not be used after this.
long contextRelease(AMFContext* self) {
  fakeVendorRecord("context.Release");
  delete reinterpret_cast<FakeContext*>(self);
  return 0;
}
// Hands out the extended interface without counting a reference, which fits context1Release: that
// only journals, and the memory goes with the context.
AMF_RESULT contextQuery(AMFContext* self, const AMFGuid* iid, void** out) {
  if (*iid == kAmfContext1Iid) {
    *out = &reinterpret_cast<FakeContext*>(self)->extended;
    return AMF_OK;
  }
  *out = nullptr;
  return AMF_NO_INTERFACE;
}
// Has its own failure key, so that the context's and the component's Terminate can fail
// separately.
AMF_RESULT contextTerminate(AMFContext*) { return scripted("context.Terminate", "ContextTerminate"); }
AMF_RESULT contextAllocSurface(AMFContext*, AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, int32_t width,
                               int32_t height, AMFSurface** out) {
  const AMF_RESULT status = scripted("context.AllocSurface memory=" + std::to_string(type) + " format=" +
                                         std::to_string(format) + " " + std::to_string(width) + "x" +
                                         std::to_string(height),
                                     "AllocSurface");
  *out = nullptr;
  if (status != AMF_OK)
    return status;
  auto* surface = new FakeSurface{};
  surface->base.pVtbl = &surfaceVtbl;
  surface->index = surfaceCounter++;
  // Rounds up to a multiple of 256: a width of 1920 gives 2048, while 1280 stays 1280. Writers
  // must therefore step by the pitch and not by the width.
  const int pitch = (width + 255) & ~255;
  // The planes are laid out as NV12 whatever format is asked for, which is only journalled. Chroma
  // has half the rows but the same pitch, since each of its width / 2 samples is a two-byte pair.
  const int heights[2] = {height, height / 2};
  for (int i = 0; i < 2; ++i) {
    FakePlane& plane = surface->planes[i];
    plane.base.pVtbl = &planeVtbl;
    plane.width = i == 0 ? width : width / 2;
    plane.height = heights[i];
    plane.pitch = pitch;
    plane.bytes.assign(static_cast<size_t>(pitch) * heights[i], 0);
  }
  *out = &surface->base;
  return AMF_OK;
}
const AMFContextVtbl contextVtbl = [] {
  AMFContextVtbl v{};
  v.Acquire = acquire<AMFContext>;
  v.Release = contextRelease;
  v.QueryInterface = contextQuery;
  v.Terminate = contextTerminate;
  v.AllocSurface = contextAllocSurface;
  return v;
}();
long context1Release(AMFContext1*) {
  fakeVendorRecord("context1.Release");
  return 1;
}
// Names the GPU of the Vulkan device it is given (the fake Vulkan's handles point at the PCI
// address text).
AMF_RESULT context1InitVulkan(AMFContext1*, void* device) {
  // Stays "default" when no device is passed.
  std::string given = "default";
  if (device) {
    const auto* record = static_cast<const AMFVulkanDevice*>(device);
    // The size is compared first, then the handles must be set and the device must equal the
    // physical device before its text is read. Otherwise the journal says "invalid", though the
    // call itself fails only when scripted to.
    given = record->cbSizeof == sizeof(AMFVulkanDevice) && record->hInstance && record->hPhysicalDevice &&
                    record->hDevice == record->hPhysicalDevice
                ? static_cast<const char*>(record->hPhysicalDevice)
                : "invalid";
  }
  return scripted("context1.InitVulkan device=" + given, "InitVulkan");
}
const AMFContext1Vtbl context1Vtbl = [] {
  AMFContext1Vtbl v{};
  v.Acquire = acquire<AMFContext1>;
  v.Release = context1Release;
  v.InitVulkan = context1InitVulkan;
  return v;
}();

// ---- factory
AMF_RESULT factoryCreateContext(AMFFactory*, AMFContext** out) {
  const AMF_RESULT status = scripted("factory.CreateContext", "CreateContext");
  *out = nullptr;
  if (status != AMF_OK)
    return status;
  auto* context = new FakeContext{};
  context->base.pVtbl = &contextVtbl;
  context->extended.pVtbl = &context1Vtbl;
  *out = &context->base;
  return AMF_OK;
}
// A scripted failure takes precedence; without one, a null context gives AMF_FAIL.
AMF_RESULT factoryCreateComponent(AMFFactory*, AMFContext* context, const wchar_t* id, AMFComponent** out) {
  const AMF_RESULT status = scripted("factory.CreateComponent " + narrow(id), "CreateComponent");
  *out = nullptr;
  if (status != AMF_OK || !context)
    return status != AMF_OK ? status : AMF_FAIL;
  auto* component = new FakeComponent{};
  component->base.pVtbl = &componentVtbl;
  *out = &component->base;
  return AMF_OK;
}
// Filled by position, so the order must follow the members of AMFFactoryVtbl.
const AMFFactoryVtbl factoryVtbl = {factoryCreateContext, factoryCreateComponent};
// One static object serves every AMFInit call, so there is nothing to release.
AMFFactory factory{&factoryVtbl};

}  // namespace

extern "C" {

// C linkage keeps the exported name unmangled, so it can be looked up by name in the loaded
// library.
AMF_RESULT AMFQueryVersion(uint64_t* version) {
  *version = static_cast<uint64_t>(fakeVendorGet("amf.version", static_cast<long>(amfMakeFullVersion(1, 4, 26, 0))));
  fakeVendorRecord("AMFQueryVersion");
  return AMF_OK;
}

AMF_RESULT AMFInit(uint64_t version, AMFFactory** out) {
  char text[64];
  std::snprintf(text, sizeof(text), "AMFInit %u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF), static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  const AMF_RESULT status = scripted(text, "AMFInit");
  *out = status == AMF_OK ? &factory : nullptr;
  return status;
}
}
