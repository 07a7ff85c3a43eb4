/*
 * Lists the PCI GPUs that have a DRM render node by walking sysfs, and packs a PCI address into a
 * number that identifies the adapter. Both folder settings sit in process-wide strings behind one
 * mutex; enumeration copies each under a brief lock and walks the files unlocked. A node whose ids
 * or device link cannot be read is left out.
 */
#include "platform/linux/gpu/drm_adapters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace halvo::internal {
namespace {

// Allocated once and never freed, so callers running during static destruction still find a live
// mutex.
std::mutex& rootMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string& rootValue() {
  static std::string* root = new std::string("/sys");
  return *root;
}

// Parses the first word in base 16, prefix optional: "0x10de" gives 4318. On failure the target
// keeps its value.
bool readHex(const std::filesystem::path& path, uint32_t* value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text))
    return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str())
    return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

std::string& nodeFolderValue() {
  static std::string* folder = new std::string("/dev/dri");
  return *folder;
}

}  // namespace

void setRenderNodeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(rootMutex());
  nodeFolderValue() = folder;
}

void setSysfsRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(rootMutex());
  rootValue() = root;
}

std::string sysfsRoot() {
  std::lock_guard<std::mutex> lock(rootMutex());
  return rootValue();
}

uint64_t pciAddressLuid(const std::string& pciBusId) {
  // Exactly "dddd:bb:dd.f" in hex.
  static constexpr char kShape[] = "hhhh:hh:hh.h";
  if (pciBusId.size() != sizeof(kShape) - 1)
    return 0;
  for (size_t i = 0; i < pciBusId.size(); ++i) {
    if (kShape[i] == 'h' ? !std::isxdigit(static_cast<unsigned char>(pciBusId[i])) : pciBusId[i] != kShape[i])
      return 0;
  }
  const auto field = [&](size_t at, size_t length) {
    return std::strtoull(pciBusId.substr(at, length).c_str(), nullptr, 16);
  };
  const uint64_t domain = field(0, 4), bus = field(5, 2), device = field(8, 2), function = field(11, 1);
  // Two hex digits reach FF, but PCI has 32 devices per bus and 8 functions per device.
  if (device > 0x1F || function > 7)
    return 0;
  return (domain << 32) | (bus << 16) | (device << 8) | function;
}

std::vector<GpuAdapter> enumerateGpuAdapters() {
  namespace fs = std::filesystem;
  std::vector<std::pair<int, GpuAdapter>> found;
  std::error_code error;
  const fs::path drm = fs::path(sysfsRoot()) / "class" / "drm";
  std::string nodeFolder;
  {
    // sysfsRoot() locks this same non-recursive mutex, so it has to return before this block.
    std::lock_guard<std::mutex> lock(rootMutex());
    nodeFolder = nodeFolderValue();
  }
  // A missing folder sets the error code and yields an empty range, hence an empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator(drm, error)) {
    const std::string node = entry.path().filename().string();
    if (node.rfind("renderD", 0) != 0)
      continue;
    const int number = std::atoi(node.c_str() + 7);
    const fs::path device = entry.path() / "device";
    GpuAdapter adapter;
    if (!readHex(device / "vendor", &adapter.vendorId) || !readHex(device / "device", &adapter.deviceId))
      continue;
    std::error_code linkError;
    const fs::path target = fs::canonical(device, linkError);
    if (linkError)
      continue;
    adapter.pciBusId = target.filename().string();
    adapter.luid = pciAddressLuid(adapter.pciBusId);
    // Zero is also the valid packing of 0000:00:00.0, so the text decides.
    if (adapter.luid == 0 && adapter.pciBusId != "0000:00:00.0")
      continue;  // not a PCI device
    adapter.renderNode = nodeFolder + "/" + node;
    found.emplace_back(number, std::move(adapter));
  }
  // Directory order is unspecified; comparing numbers puts renderD128 before renderD1000, which
  // text order would not.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GpuAdapter> adapters;
  for (auto& [number, adapter] : found)
    adapters.push_back(std::move(adapter));
  return adapters;
}

}  // namespace halvo::internal
