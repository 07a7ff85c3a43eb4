// libcuda.so.1 as the NVENC core uses it: device memory is host memory, so uploads can be read
// back by the fake encoder.

#include <ffnvcodec/dynlink_cuda.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_vendor_journal.h"

namespace {

// Stands in for the CUDA driver with plain host memory: a device pointer is a heap address, so an
// upload is a row-by-row memcpy. Most calls go through a helper that journals the call name and
// returns the status scripted for it, zero meaning success. No real context exists; the address of
// a static tag serves as the handle.
CUresult scripted(const char* call) {
  fakeVendorRecord(call);
  return static_cast<CUresult>(fakeVendorFailure(call));
}

int contextTag = 0;

}  // namespace

extern "C" {

CUresult cuInit(unsigned int) { return scripted("cuInit"); }

// The bus id appears only in the journal entry; the failure lookup uses the bare call name, so a
// scripted failure applies to whichever device is asked for.
CUresult cuDeviceGetByPCIBusId(CUdevice* device, const char* busId) {
  const std::string entry = std::string("cuDeviceGetByPCIBusId ") + busId;
  fakeVendorRecord(entry.c_str());
  *device = 0;
  return static_cast<CUresult>(fakeVendorFailure("cuDeviceGetByPCIBusId"));
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned int, CUdevice) {
  const CUresult result = scripted("cuCtxCreate");
  *context = result == 0 ? reinterpret_cast<CUcontext>(&contextTag) : nullptr;
  return result;
}

CUresult cuCtxDestroy_v2(CUcontext) { return scripted("cuCtxDestroy"); }
CUresult cuCtxPushCurrent_v2(CUcontext) { return static_cast<CUresult>(0); }
CUresult cuCtxPopCurrent_v2(CUcontext* context) {
  *context = reinterpret_cast<CUcontext>(&contextTag);
  return static_cast<CUresult>(0);
}

// Rows are padded to 256 bytes: a 1000-byte row gets pitch (1000 + 255) / 256 * 256 = 1024. The
// memory comes zeroed, and a scripted failure leaves both outputs unwritten.
CUresult cuMemAllocPitch_v2(CUdeviceptr* pointer, size_t* pitch, size_t widthInBytes, size_t height, unsigned int) {
  const CUresult result = scripted("cuMemAllocPitch");
  if (result != 0)
    return result;
  *pitch = (widthInBytes + 255) / 256 * 256;
  *pointer = reinterpret_cast<CUdeviceptr>(std::calloc(*pitch * height, 1));
  return result;
}

// The memory is released before the status is looked up, so a scripted failure does not leak it.
CUresult cuMemFree_v2(CUdeviceptr pointer) {
  std::free(reinterpret_cast<void*>(pointer));
  return scripted("cuMemFree");
}

CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
  const CUresult result = scripted("cuMemcpy2D");
  if (result != 0)
    return result;
  // The two pitches may differ, so rows are copied one at a time and the padding after
  // WidthInBytes is left alone.
  for (size_t row = 0; row < copy->Height; ++row) {
    std::memcpy(reinterpret_cast<uint8_t*>(copy->dstDevice) + row * copy->dstPitch,
                static_cast<const uint8_t*>(copy->srcHost) + row * copy->srcPitch, copy->WidthInBytes);
  }
  return result;
}
}
