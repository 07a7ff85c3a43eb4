/*
 * Gives the encoder core a typed view of the AMF runtime's binary interface, so that it can call a
 * library opened at run time. The two function types at the end name the entry points; the init
 * one yields the factory, which makes contexts and components. A context allocates surfaces, a
 * component takes them in and hands encoded data back. A call goes through the object's pVtbl with
 * the object itself as first argument, so the order and number of slots in each table are the
 * contract.
 */
#ifndef TOVRELA_SRC_ENCODER_AMF_INTERFACE_H_
#define TOVRELA_SRC_ENCODER_AMF_INTERFACE_H_

// The part of AMD's Advanced Media Framework runtime interface (libamfrt64.so.1) the AMF encoder
// core calls, laid out as AMF's public API reference describes it: reference-counted objects whose
// first member is a table of functions taking the object first (the runtime's C binding). Table
// slots the core never calls are kept as placeholders so the used ones sit at their offsets.

#include <cstddef>
#include <cstdint>
#include <cwchar>

extern "C" {

typedef int32_t AMF_RESULT;
inline constexpr AMF_RESULT AMF_OK = 0;
inline constexpr AMF_RESULT AMF_FAIL = 1;
inline constexpr AMF_RESULT AMF_NO_INTERFACE = 8;
inline constexpr AMF_RESULT AMF_NOT_SUPPORTED = 10;
inline constexpr AMF_RESULT AMF_NOT_FOUND = 11;
// The core takes this from QueryOutput as nothing ready yet and asks again until its wait limit;
// AMF_NEED_MORE_INPUT is treated the same way.
inline constexpr AMF_RESULT AMF_REPEAT = 24;
// SubmitInput did not take the surface; the core submits the same one again after a pause.
inline constexpr AMF_RESULT AMF_INPUT_FULL = 25;
inline constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

inline constexpr uint64_t amfMakeFullVersion(uint64_t major, uint64_t minor, uint64_t subminor, uint64_t build) {
  return (major << 48) | (minor << 32) | (subminor << 16) | build;
}
// The newest version the core asks the runtime for; a runtime that reports an older one is asked
// for its own.
inline constexpr uint64_t kAmfHeaderVersion = amfMakeFullVersion(1, 4, 29, 0);

typedef int32_t AMF_MEMORY_TYPE;
inline constexpr AMF_MEMORY_TYPE AMF_MEMORY_HOST = 1;
typedef int32_t AMF_SURFACE_FORMAT;
inline constexpr AMF_SURFACE_FORMAT AMF_SURFACE_NV12 = 1;

typedef int32_t AMF_VARIANT_TYPE;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_EMPTY = 0;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_BOOL = 1;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_INT64 = 2;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_DOUBLE = 3;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_SIZE = 5;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_RATE = 7;
inline constexpr AMF_VARIANT_TYPE AMF_VARIANT_STRING = 10;

struct AMFSize {
  int32_t width;
  int32_t height;
};
struct AMFRate {
  uint32_t num;
  uint32_t den;
};
// SetProperty takes this by value, so its size is part of the call. The tag must name the union
// member that was written, since the receiver has nothing else to tell the members apart.
struct AMFVariantStruct {
  AMF_VARIANT_TYPE type;
  union {
    bool boolValue;
    int64_t int64Value;
    double doubleValue;
    AMFSize sizeValue;
    AMFRate rateValue;
    char* stringValue;
    // Makes the union 16 bytes and the struct 24. Without it the struct would be 16 bytes, which
    // the x86-64 Linux calling convention passes in registers instead of in memory, and
    // SetProperty would read garbage.
    int32_t rectValue[4];  // the widest member
  };
};

struct AMFGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data41, data42, data43, data44, data45, data46, data47, data48;
};
inline bool operator==(const AMFGuid& a, const AMFGuid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data41 == b.data41 &&
         a.data42 == b.data42 && a.data43 == b.data43 && a.data44 == b.data44 && a.data45 == b.data45 &&
         a.data46 == b.data46 && a.data47 == b.data47 && a.data48 == b.data48;
}
// Asked of the AMFData that QueryOutput returns, to reach GetSize and GetNative.
inline constexpr AMFGuid kAmfBufferIid = {0xb04b7248, 0xb6f0, 0x4321, 0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb};
inline constexpr AMFGuid kAmfContext1Iid = {0xd9e9f868, 0x6220, 0x44c6, 0xa2, 0x2f, 0x7c, 0xd6, 0xda, 0xc6, 0x86, 0x46};

// One pointer wide, like the function pointers around it on 64-bit Linux. Adding or dropping a
// name in a list of these shifts the later slots by eight bytes, and the core would then call the
// wrong function.
typedef void* AmfUnusedSlot;

struct AMFData;
struct AMFBuffer;
struct AMFSurface;
struct AMFPlane;
struct AMFContext;
struct AMFContext1;
struct AMFComponent;

// The leading slots every reference-counted interface shares, and the property storage after them.
#define TOVRELA_AMF_INTERFACE_SLOTS(Self)                                   \
  long (*Acquire)(Self * self);                                             \
  long (*Release)(Self * self);                                             \
  AMF_RESULT (*QueryInterface)(Self * self, const AMFGuid* iid, void** out);
// Thirteen slots in all: three leading ones, SetProperty, GetProperty and eight placeholders.
#define TOVRELA_AMF_PROPERTY_SLOTS(Self)                                                  \
  TOVRELA_AMF_INTERFACE_SLOTS(Self)                                                       \
  AMF_RESULT (*SetProperty)(Self * self, const wchar_t* name, AMFVariantStruct value);    \
  AMF_RESULT (*GetProperty)(Self * self, const wchar_t* name, AMFVariantStruct* value);   \
  AmfUnusedSlot HasProperty, GetPropertyCount, GetPropertyAt, Clear, AddTo, CopyTo, AddObserverStorage, \
      RemoveObserverStorage;
// Ten more slots after the thirteen property slots, so SetPts has index 19 and byte offset 152.
// Buffer and surface tables begin with the same 23 slots, which is what lets the core pass an
// AMFSurface to SubmitInput as AMFData.
#define TOVRELA_AMF_DATA_SLOTS(Self)                  \
  TOVRELA_AMF_PROPERTY_SLOTS(Self)                    \
  AmfUnusedSlot Duplicate, Convert, Interop, GetMemoryType, GetDataType, IsReusable; \
  void (*SetPts)(Self * self, int64_t pts);           \
  int64_t (*GetPts)(Self * self);                     \
  void (*SetDuration)(Self * self, int64_t duration); \
  int64_t (*GetDuration)(Self * self);

struct AMFDataVtbl {
  TOVRELA_AMF_DATA_SLOTS(AMFData)
};
struct AMFData {
  const AMFDataVtbl* pVtbl;
};

struct AMFBufferVtbl {
  TOVRELA_AMF_DATA_SLOTS(AMFBuffer)
  AMF_RESULT (*SetSize)(AMFBuffer* self, size_t size);
  size_t (*GetSize)(AMFBuffer* self);
  // The bytes belong to the buffer, so they have to be copied before its last Release.
  void* (*GetNative)(AMFBuffer* self);
};
struct AMFBuffer {
  const AMFBufferVtbl* pVtbl;
};

// A plane has the three leading slots but no property storage, so GetType follows directly as the
// fourth.
struct AMFPlaneVtbl {
  TOVRELA_AMF_INTERFACE_SLOTS(AMFPlane)
  AmfUnusedSlot GetType;
  void* (*GetNative)(AMFPlane* self);
  AmfUnusedSlot GetPixelSizeInBytes, GetOffsetX, GetOffsetY;
  int32_t (*GetWidth)(AMFPlane* self);
  int32_t (*GetHeight)(AMFPlane* self);
  // Bytes from one row to the next, which can exceed the width; the core uses it as the
  // destination stride.
  int32_t (*GetHPitch)(AMFPlane* self);
};
struct AMFPlane {
  const AMFPlaneVtbl* pVtbl;
};

struct AMFSurfaceVtbl {
  TOVRELA_AMF_DATA_SLOTS(AMFSurface)
  AmfUnusedSlot GetFormat, GetPlanesCount;
  // The core borrows the plane from the surface and does not release it.
  AMFPlane* (*GetPlaneAt)(AMFSurface* self, size_t index);
};
struct AMFSurface {
  const AMFSurfaceVtbl* pVtbl;
};

struct AMFContextVtbl {
  TOVRELA_AMF_PROPERTY_SLOTS(AMFContext)
  AMF_RESULT (*Terminate)(AMFContext* self);
  AmfUnusedSlot InitDX9, GetDX9Device, LockDX9, UnlockDX9, InitDX11, GetDX11Device, LockDX11, UnlockDX11,
      InitOpenCL, GetOpenCLContext, GetOpenCLCommandQueue, GetOpenCLDeviceID, GetOpenCLComputeFactory,
      InitOpenCLEx, LockOpenCL, UnlockOpenCL, InitOpenGL, GetOpenGLContext, GetOpenGLDrawable, LockOpenGL,
      UnlockOpenGL, InitXV, GetXVDevice, LockXV, UnlockXV, InitGralloc, GetGrallocDevice, LockGralloc,
      UnlockGralloc, AllocBuffer;
  AMF_RESULT (*AllocSurface)(AMFContext* self, AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, int32_t width,
                             int32_t height, AMFSurface** surface);
};
struct AMFContext {
  const AMFContextVtbl* pVtbl;
};

// The extended context (reached by QueryInterface) carries the Vulkan device of Linux.
struct AMFContext1Vtbl {
  TOVRELA_AMF_PROPERTY_SLOTS(AMFContext1)
  AMF_RESULT (*Terminate)(AMFContext1* self);
  AmfUnusedSlot contextSlots[41];  // InitDX9 .. GetCompute
  AmfUnusedSlot CreateBufferFromDX11Native, AllocBufferEx, AllocSurfaceEx;
  AMF_RESULT (*InitVulkan)(AMFContext1* self, void* vulkanDevice);
};
struct AMFContext1 {
  const AMFContext1Vtbl* pVtbl;
};

struct AMFComponentVtbl {
  TOVRELA_AMF_PROPERTY_SLOTS(AMFComponent)
  AmfUnusedSlot GetPropertiesInfoCount, GetPropertyInfoAt, GetPropertyInfo, ValidateProperty;
  // Fixes format and size. The core sets its static properties first and calls this last.
  AMF_RESULT (*Init)(AMFComponent* self, AMF_SURFACE_FORMAT format, int32_t width, int32_t height);
  AmfUnusedSlot ReInit;
  AMF_RESULT (*Terminate)(AMFComponent* self);
  AmfUnusedSlot Drain, Flush;
  AMF_RESULT (*SubmitInput)(AMFComponent* self, AMFData* input);
  // The core looks at the output pointer before the result code, and releases the data it
  // receives.
  AMF_RESULT (*QueryOutput)(AMFComponent* self, AMFData** output);
};
struct AMFComponent {
  const AMFComponentVtbl* pVtbl;
};

struct AMFFactory;
// No Acquire or Release here: the factory is not reference-counted, and the core only drops its
// pointer to it.
struct AMFFactoryVtbl {
  AMF_RESULT (*CreateContext)(AMFFactory* self, AMFContext** context);
  AMF_RESULT (*CreateComponent)(AMFFactory* self, AMFContext* context, const wchar_t* id, AMFComponent** component);
};
struct AMFFactory {
  const AMFFactoryVtbl* pVtbl;
};

// The application's Vulkan device handed to InitVulkan; the handles are Vulkan's own.
struct AMFVulkanDevice {
  size_t cbSizeof;  // sizeof(AMFVulkanDevice)
  void* pNext;
  void* hInstance;
  void* hPhysicalDevice;
  void* hDevice;
};

// These two are function types, not pointers; the core uses them as template arguments when it
// looks up the symbols by name.
typedef AMF_RESULT AMFInitFunction(uint64_t version, AMFFactory** factory);
typedef AMF_RESULT AMFQueryVersionFunction(uint64_t* version);

}  // extern "C"

#undef TOVRELA_AMF_DATA_SLOTS
#undef TOVRELA_AMF_PROPERTY_SLOTS
#undef TOVRELA_AMF_INTERFACE_SLOTS

#endif  // TOVRELA_SRC_ENCODER_AMF_INTERFACE_H_
