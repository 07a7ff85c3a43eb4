/*
 * Opens the Vulkan loader at run time, then builds an instance and a one-queue logical device on
 * the physical GPU that matches the given adapter. create() works in a fixed order because each
 * stage supplies the next: the library yields vkGetInstanceProcAddr, that yields vkCreateInstance,
 * and the instance yields the remaining functions. Handles go into the half-built object as soon
 * as they exist, so an early return leaves the destructor to undo whatever was reached.
 */
#include "encoder/vulkan_gpu_device.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace halvo::internal {
namespace {

constexpr const char* kLoaderFile = "libvulkan.so.1";

// Device extensions a media runtime shares memory and synchronisation through, enabled where the
// GPU offers them.
constexpr const char* kInteropExtensions[] = {
    VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME,
    VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME,
};

std::string resultText(const char* step, VkResult result) { return std::string(step) + " " + std::to_string(result); }

}  // namespace

// `error` must point to a string; it is written only on the paths that return nothing.
std::unique_ptr<VulkanGpuDevice> VulkanGpuDevice::create(const GpuAdapter& adapter, std::string* error) {
  std::unique_ptr<VulkanGpuDevice> made(new VulkanGpuDevice());
  made->loader_ = VendorLibrary::open(kLoaderFile);
  if (!made->loader_) {
    *error = std::string(kLoaderFile) + " not found";
    return nullptr;
  }
  // With VK_NO_PROTOTYPES there are no Vulkan functions to link against, so this one symbol is
  // looked up in the library and the others are reached through it.
  auto getInstanceProc = made->loader_->function<std::remove_pointer_t<PFN_vkGetInstanceProcAddr>>(
      "vkGetInstanceProcAddr");
  // vkCreateInstance can be queried before an instance exists, hence the null handle.
  auto createInstance =
      getInstanceProc ? reinterpret_cast<PFN_vkCreateInstance>(getInstanceProc(VK_NULL_HANDLE, "vkCreateInstance"))
                      : nullptr;
  if (!createInstance) {
    *error = std::string("vkCreateInstance missing in ") + kLoaderFile;
    return nullptr;
  }
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = "Tovrela";
  // Version 1.1 has vkGetPhysicalDeviceProperties2 in core, so it is looked up below under its
  // plain name, without an instance extension.
  application.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{};
  instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instanceInfo.pApplicationInfo = &application;
  VkResult result = createInstance(&instanceInfo, nullptr, &made->instance_);
  if (result != VK_SUCCESS) {
    // Reset so that the destructor does not pass a handle from a failed call to vkDestroyInstance.
    made->instance_ = VK_NULL_HANDLE;
    *error = resultText("vkCreateInstance", result);
    return nullptr;
  }
  const auto instanceProc = [&](const char* name) { return getInstanceProc(made->instance_, name); };
  // The two destroy functions are members because the destructor needs them after the locals here
  // are gone.
  made->destroyInstance_ = reinterpret_cast<PFN_vkDestroyInstance>(instanceProc("vkDestroyInstance"));
  made->destroyDevice_ = reinterpret_cast<PFN_vkDestroyDevice>(instanceProc("vkDestroyDevice"));
  auto enumerateDevices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(instanceProc("vkEnumeratePhysicalDevices"));
  auto properties2 =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(instanceProc("vkGetPhysicalDeviceProperties2"));
  auto extensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      instanceProc("vkEnumerateDeviceExtensionProperties"));
  auto queueFamilies = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
      instanceProc("vkGetPhysicalDeviceQueueFamilyProperties"));
  auto createDevice = reinterpret_cast<PFN_vkCreateDevice>(instanceProc("vkCreateDevice"));
  if (!made->destroyInstance_ || !made->destroyDevice_ || !enumerateDevices || !properties2 || !extensions ||
      !queueFamilies || !createDevice) {
    *error = "Vulkan instance lacks an entry point";
    return nullptr;
  }

  uint32_t count = 0;
  // Vulkan's two-call pattern: the first call gives the count, the second fills the array and may
  // lower the count, so the vector is cut to what was written.
  enumerateDevices(made->instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (count > 0)
    enumerateDevices(made->instance_, &count, devices.data());
  devices.resize(count);
  std::vector<VkExtensionProperties> offered;
  for (VkPhysicalDevice candidate : devices) {
    uint32_t extensionCount = 0;
    extensions(candidate, nullptr, &extensionCount, nullptr);
    offered.assign(extensionCount, VkExtensionProperties{});
    if (extensionCount > 0)
      extensions(candidate, nullptr, &extensionCount, offered.data());
    offered.resize(extensionCount);
    const auto offers = [&](const char* name) {
      for (const VkExtensionProperties& extension : offered) {
        if (std::strcmp(extension.extensionName, name) == 0)
          return true;
      }
      return false;
    };
    // Without this extension the driver would not fill the bus structure, and its zeros would read
    // as a real address.
    if (!offers(VK_EXT_PCI_BUS_INFO_EXTENSION_NAME))
      continue;
    VkPhysicalDevicePCIBusInfoPropertiesEXT bus{};
    bus.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &bus;
    properties2(candidate, &properties);
    // Packs the address as domain, bus, device and function, from the high bits down, to compare
    // with adapter.luid. Domain 1, bus 3, device 0, function 1 gives 0x100030001.
    const uint64_t luid = static_cast<uint64_t>(bus.pciDomain) << 32 | (bus.pciBus & 0xFF) << 16 |
                          (bus.pciDevice & 0xFF) << 8 | (bus.pciFunction & 0xFF);
    if (luid != adapter.luid || properties.properties.vendorID != adapter.vendorId)
      continue;

    uint32_t familyCount = 0;
    queueFamilies(candidate, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    if (familyCount > 0)
      queueFamilies(candidate, &familyCount, families.data());
    families.resize(familyCount);
    // familyCount stands for "none found" and also ends the loop at the first match. If family 0
    // only transfers and family 1 computes, the result is 1.
    uint32_t family = familyCount;
    for (uint32_t i = 0; i < familyCount && family == familyCount; ++i) {
      if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT))
        family = i;
    }
    // The address has already matched, so another candidate would be a different GPU; the search
    // ends here.
    if (family == familyCount) {
      *error = "no compute queue on " + adapter.pciBusId;
      return nullptr;
    }
    std::vector<const char*> enabled;
    // vkCreateDevice fails if asked for an extension the device lacks, so the list is filtered
    // first. It may end up empty, and the device is still made.
    for (const char* name : kInteropExtensions) {
      if (offers(name))
        enabled.push_back(name);
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    deviceInfo.ppEnabledExtensionNames = enabled.data();
    result = createDevice(candidate, &deviceInfo, nullptr, &made->device_);
    if (result != VK_SUCCESS) {
      made->device_ = VK_NULL_HANDLE;
      *error = resultText("vkCreateDevice", result);
      return nullptr;
    }
    made->physicalDevice_ = candidate;
    made->queueFamily_ = family;
    return made;
  }
  *error = "no Vulkan device at " + adapter.pciBusId;
  return nullptr;
}

// The body runs before the members are destroyed, so loader_ still holds the library while these
// functions are called.
VulkanGpuDevice::~VulkanGpuDevice() {
  if (device_ != VK_NULL_HANDLE && destroyDevice_)
    destroyDevice_(device_, nullptr);
  if (instance_ != VK_NULL_HANDLE && destroyInstance_)
    destroyInstance_(instance_, nullptr);
}

}  // namespace halvo::internal
