// libvulkan.so.1 as the AMF core uses it: one physical device per PCI GPU of the fake sysfs tree,
// each offering VK_EXT_pci_bus_info (AMD ones also the interop extensions) and one compute
// queue family. A physical or logical device handle points at the GPU's PCI address text, so the
// fake AMF runtime can tell which GPU it was given. Journal: "vkCreateInstance",
// "vkCreateDevice <address> ext=<count>", "vkDestroyDevice <address>", "vkDestroyInstance".
// Scripted failures: "vkCreateInstance", "vkCreateDevice"; "vk.noPciInfo" hides the extension.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_vendor_journal.h"

namespace {

struct Gpu {
  // Holds "0000:03:00.0" (12 characters) and its terminator. As the first member it shares the
  // struct's address, so one handle can be read either as a Gpu or as the address text.
  char address[16] = {};  // first: handles point here
  unsigned domain = 0, bus = 0, device = 0, function = 0, vendor = 0;
};

std::mutex mutex;  // guards gpus
// An object of the library, not of the heap: the library is unloaded and loaded again between tests,
// and a heap vector would be lost with each unload.
std::vector<Gpu> gpuList;
std::vector<Gpu>* const gpus = &gpuList;
int instanceTag = 0;

// Rebuilds the list from the text set by the tests. Clearing and refilling it invalidates handles
// from an earlier enumeration, so devices have to be enumerated again after each vkCreateInstance.
void loadGpus() {
  std::lock_guard<std::mutex> lock(mutex);
  gpus->clear();
  std::stringstream list(fakeVendorGpuList());
  std::string entry;
  while (std::getline(list, entry, ';')) {
    Gpu gpu;
    // All five hex fields must parse, otherwise the entry is skipped, as is an empty piece between
    // two separators. "0000:03:00.0 1002" gives bus 3, device 0, function 0 and vendor 0x1002.
    if (std::sscanf(entry.c_str(), "%x:%x:%x.%x %x", &gpu.domain, &gpu.bus, &gpu.device, &gpu.function,
                    &gpu.vendor) != 5)
      continue;
    // Printing the numbers again gives one spelling whatever the padding of the input: "0:3:0.0"
    // becomes "0000:03:00.0".
    std::snprintf(gpu.address, sizeof(gpu.address), "%04x:%02x:%02x.%x", gpu.domain, gpu.bus, gpu.device,
                  gpu.function);
    gpus->push_back(gpu);
  }
}

const Gpu* gpuOf(const void* handle) { return static_cast<const Gpu*>(handle); }

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                              VkInstance* instance) {
  // Recorded before the scripted failure is looked up, so a failed attempt appears in the journal
  // too.
  fakeVendorRecord("vkCreateInstance");
  if (const int failure = fakeVendorFailure("vkCreateInstance"))
    return static_cast<VkResult>(failure);
  // The list is read here and not when the library loads, so a GPU list set before this call takes
  // effect.
  loadGpus();
  *instance = reinterpret_cast<VkInstance>(&instanceTag);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance, const VkAllocationCallbacks*) {
  fakeVendorRecord("vkDestroyInstance");
}

// Follows Vulkan's two-call pattern: without an array it reports the number of GPUs, with one it
// writes at most *count handles and sets *count to the number written. Handles point into the list
// itself, not at copies.
VKAPI_ATTR VkResult VKAPI_CALL enumeratePhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice* devices) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!devices) {
    *count = static_cast<uint32_t>(gpus->size());
    return VK_SUCCESS;
  }
  uint32_t written = 0;
  for (; written < *count && written < gpus->size(); ++written)
    devices[written] = reinterpret_cast<VkPhysicalDevice>(&(*gpus)[written]);
  *count = written;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL physicalDeviceProperties2(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) {
  const Gpu* gpu = gpuOf(device);
  properties->properties.vendorID = gpu->vendor;
  // Vulkan's extensible structures begin with sType and pNext, so the chain can be walked without
  // knowing each type. Structures other than the PCI one are passed over unchanged.
  for (auto* next = static_cast<VkBaseOutStructure*>(properties->pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT) {
      auto* bus = reinterpret_cast<VkPhysicalDevicePCIBusInfoPropertiesEXT*>(next);
      bus->pciDomain = gpu->domain;
      bus->pciBus = gpu->bus;
      bus->pciDevice = gpu->device;
      bus->pciFunction = gpu->function;
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL deviceExtensions(VkPhysicalDevice device, const char*, uint32_t* count,
                                                VkExtensionProperties* properties) {
  // Built anew on each call, so the counting call and the filling call agree only while
  // "vk.noPciInfo" keeps its value between them.
  std::vector<const char*> names;
  if (!fakeVendorGet("vk.noPciInfo", 0))
    names.push_back(VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);
  if (gpuOf(device)->vendor == 0x1002) {
    names.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
    names.push_back(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
  }
  if (!properties) {
    *count = static_cast<uint32_t>(names.size());
    return VK_SUCCESS;
  }
  uint32_t written = 0;
  for (; written < *count && written < names.size(); ++written) {
    // Zeroing first and copying at most one character less than the array keeps the name
    // terminated; specVersion stays 0.
    std::memset(&properties[written], 0, sizeof(VkExtensionProperties));
    std::strncpy(properties[written].extensionName, names[written], VK_MAX_EXTENSION_NAME_SIZE - 1);
  }
  *count = written;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL queueFamilyProperties(VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* families) {
  if (!families) {
    *count = 2;
    return;
  }
  // Family 0 can only transfer and family 1 has compute, so a caller has to check the flags to
  // find the right one. Its choice shows up as queueFamily in the vkCreateDevice journal entry.
  const VkQueueFlags flags[] = {VK_QUEUE_TRANSFER_BIT, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT};
  uint32_t written = 0;
  for (; written < *count && written < 2; ++written) {
    families[written] = VkQueueFamilyProperties{};
    families[written].queueFlags = flags[written];
    families[written].queueCount = 1;
  }
  *count = written;
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkDevice* device) {
  // Reads the first queue request, so info must hold at least one. A device on family 1 with two
  // extensions gives "vkCreateDevice 0000:03:00.0 queueFamily=1 ext=2".
  std::string entry = std::string("vkCreateDevice ") + gpuOf(physical)->address +
                      " queueFamily=" + std::to_string(info->pQueueCreateInfos[0].queueFamilyIndex) +
                      " ext=" + std::to_string(info->enabledExtensionCount);
  fakeVendorRecord(entry.c_str());
  // On a scripted failure *device is left untouched, and the attempt is already in the journal.
  if (const int failure = fakeVendorFailure("vkCreateDevice"))
    return static_cast<VkResult>(failure);
  *device = reinterpret_cast<VkDevice>(physical);
  return VK_SUCCESS;
}

// The logical handle is the physical one under another type, so gpuOf reads the address from it.
// The handle must be non-null and the GPU list must not have been reloaded since it was obtained.
VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks*) {
  fakeVendorRecord((std::string("vkDestroyDevice ") + gpuOf(device)->address).c_str());
}

}  // namespace

// The table is the way to every function above, since they have internal linkage. The instance is
// ignored, and an unlisted name gives null, so a newly needed Vulkan call must be added here.
extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance, const char* name) {
  struct Entry {
    const char* name;
    PFN_vkVoidFunction function;
  };
  static const Entry entries[] = {
      {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&createInstance)},
      {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(&destroyInstance)},
      {"vkEnumeratePhysicalDevices", reinterpret_cast<PFN_vkVoidFunction>(&enumeratePhysicalDevices)},
      {"vkGetPhysicalDeviceProperties2", reinterpret_cast<PFN_vkVoidFunction>(&physicalDeviceProperties2)},
      {"vkEnumerateDeviceExtensionProperties", reinterpret_cast<PFN_vkVoidFunction>(&deviceExtensions)},
      {"vkGetPhysicalDeviceQueueFamilyProperties", reinterpret_cast<PFN_vkVoidFunction>(&queueFamilyProperties)},
      {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(&createDevice)},
      {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&destroyDevice)},
  };
  // Names are compared in full and with case.
  for (const Entry& entry : entries) {
    if (std::strcmp(entry.name, name) == 0)
      return entry.function;
  }
  return nullptr;
}
