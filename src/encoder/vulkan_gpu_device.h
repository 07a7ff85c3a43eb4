#ifndef TOVRELA_SRC_ENCODER_VULKAN_GPU_DEVICE_H_
#define TOVRELA_SRC_ENCODER_VULKAN_GPU_DEVICE_H_

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <memory>
#include <string>

#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/gpu/vendor_library.h"

namespace halvo::internal {

// A Vulkan device on one PCI GPU, made through the system's Vulkan loader (libvulkan.so.1,
// opened at run time), for a media runtime that takes the application's device: the GPU is the
// physical device whose PCI address (VK_EXT_pci_bus_info) is the adapter's. The device has one
// queue of a compute-capable family. Destroyed with the object, device before instance.
class VulkanGpuDevice {
 public:
  // Nothing, with `error` saying why, when the loader, an instance, the GPU or its device is
  // missing.
  static std::unique_ptr<VulkanGpuDevice> create(const GpuAdapter& adapter, std::string* error);
  ~VulkanGpuDevice();
  VulkanGpuDevice(const VulkanGpuDevice&) = delete;
  VulkanGpuDevice& operator=(const VulkanGpuDevice&) = delete;

  VkInstance instance() const { return instance_; }
  VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
  VkDevice device() const { return device_; }
  uint32_t queueFamily() const { return queueFamily_; }

 private:
  VulkanGpuDevice() = default;

  std::unique_ptr<VendorLibrary> loader_;
  PFN_vkDestroyInstance destroyInstance_ = nullptr;
  PFN_vkDestroyDevice destroyDevice_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queueFamily_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_VULKAN_GPU_DEVICE_H_
