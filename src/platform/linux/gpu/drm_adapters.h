#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_DRM_ADAPTERS_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_DRM_ADAPTERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::internal {

inline constexpr uint32_t kPciVendorNvidia = 0x10DE;
inline constexpr uint32_t kPciVendorIntel = 0x8086;
inline constexpr uint32_t kPciVendorAmd = 0x1002;

// A GPU as the encoders see it: one DRM render node of a PCI device. The adapter LUID is the PCI
// address packed as domain << 32 | bus << 16 | device << 8 | function, so it names the same GPU
// for the life of the machine.
struct GpuAdapter {
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint64_t luid = 0;
  std::string pciBusId;    // "0000:01:00.0"
  std::string renderNode;  // "/dev/dri/renderD128"
};

// The render nodes under <root>/class/drm in node order; PCI devices only.
std::vector<GpuAdapter> enumerateGpuAdapters();

// Parses "dddd:bb:dd.f"; 0 when malformed.
uint64_t pciAddressLuid(const std::string& pciBusId);

// The sysfs root ("/sys" by default) and the folder of the render node files ("/dev/dri"). Tests
// point them at trees of their own.
void setSysfsRoot(const std::string& root);
std::string sysfsRoot();
void setRenderNodeFolder(const std::string& folder);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_DRM_ADAPTERS_H_
