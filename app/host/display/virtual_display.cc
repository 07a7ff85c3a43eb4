#include "app/host/display/virtual_display.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace tvl {
namespace {

std::atomic<VirtualDisplayLogger> log_sink{nullptr};
std::unique_ptr<platform::DisplayTopology> topology;
std::unique_ptr<platform::RegistryStore> registry;

constexpr int kFallbackWidth = 1920;
constexpr int kFallbackHeight = 1080;

std::vector<std::pair<int, int>> parseModes(const std::string& text) {
  std::vector<std::pair<int, int>> modes;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    int width = 0, height = 0;
    if (sscanf(item.c_str(), " %dx%d", &width, &height) == 2 && width > 0 && height > 0) {
      modes.emplace_back(width, height);
    }
  }
  return modes;
}

std::string pathOutput(const platform::DisplayPathRecord& path) {
  return std::string(path.output, strnlen(path.output, sizeof(path.output)));
}

}  // namespace

void setVirtualDisplayLogger(VirtualDisplayLogger sink) { log_sink.store(sink); }

void logVdd(const std::string& line) {
  if (VirtualDisplayLogger sink = log_sink.load()) sink(("[vdd] " + line).c_str());
}

void setDisplayTopology(std::unique_ptr<platform::DisplayTopology> replacement) {
  topology = std::move(replacement);
}

void setDisplayRegistry(std::unique_ptr<platform::RegistryStore> replacement) {
  registry = std::move(replacement);
}

platform::DisplayTopology* displayTopology() {
  if (!topology) topology = platform::DisplayTopology::open();
  return topology.get();
}

platform::RegistryStore* displayRegistry() {
  if (!registry) platform::RegistryStore::open(platform::RegistryScope::kMachine, &registry);
  return registry.get();
}

std::optional<VirtualDisplayDevice> findVirtualDisplayDevice() {
  platform::RegistryStore* store = displayRegistry();
  platform::DisplayTopology* server = displayTopology();
  if (!store || !server) return std::nullopt;
  std::string hardware_id, output, modes;
  if (store->getString(kVirtualDisplayKey, "HardwareId", &hardware_id) != 0 ||
      strcasecmp(hardware_id.c_str(), kVirtualDisplayHardwareId) != 0 ||
      store->getString(kVirtualDisplayKey, "Output", &output) != 0 || output.empty()) {
    return std::nullopt;
  }
  store->getString(kVirtualDisplayKey, "Modes", &modes);
  platform::DisplaySnapshot all;
  if (!server->query(false, &all)) return std::nullopt;
  for (const platform::DisplayPathRecord& path : all.paths) {
    if (pathOutput(path) == output) return VirtualDisplayDevice{output, parseModes(modes)};
  }
  return std::nullopt;
}

VirtualDisplayState virtualDisplayState() {
  std::optional<VirtualDisplayDevice> device = findVirtualDisplayDevice();
  if (!device) return VirtualDisplayState::NotInstalled;
  platform::DisplaySnapshot active;
  if (!displayTopology()->query(true, &active)) return VirtualDisplayState::Enabled;
  for (const platform::DisplayPathRecord& path : active.paths) {
    if (pathOutput(path) == device->output) return VirtualDisplayState::Enabled;
  }
  return VirtualDisplayState::Disabled;
}

bool setVirtualDisplayEnabled(bool enable) {
  std::optional<VirtualDisplayDevice> device = findVirtualDisplayDevice();
  if (!device) {
    logVdd("virtual display device not found (driver not installed?)");
    return false;
  }
  int result = 0;
  if (enable) {
    const std::pair<int, int> size =
        device->modes.empty() ? std::make_pair(kFallbackWidth, kFallbackHeight) : device->modes.front();
    result = displayTopology()->enableOutput(device->output, size.first, size.second);
  } else {
    result = displayTopology()->disableOutput(device->output);
  }
  if (result != 0) {
    logVdd(std::string(enable ? "enable" : "disable") + " virtual display failed err=" + std::to_string(result));
    return false;
  }
  logVdd(std::string("virtual display ") + (enable ? "enabled" : "disabled"));
  return true;
}

std::string virtualDisplayAdapterKey() {
  std::optional<VirtualDisplayDevice> device = findVirtualDisplayDevice();
  return device ? device->output : std::string();
}

bool isVirtualDisplayTarget(const platform::DisplayPathRecord& path, const std::string& key) {
  return !key.empty() && pathOutput(path) == key;
}

bool queryDisplayConfig(bool active_only, platform::DisplaySnapshot* snapshot) {
  platform::DisplayTopology* server = displayTopology();
  if (!server || !server->query(active_only, snapshot)) {
    logVdd("QueryDisplayConfig failed rc=1");
    return false;
  }
  return true;
}

bool hasActiveRealDisplay() {
  const std::string key = virtualDisplayAdapterKey();
  platform::DisplaySnapshot active;
  if (!queryDisplayConfig(true, &active)) return true;
  for (const platform::DisplayPathRecord& path : active.paths) {
    if (!isVirtualDisplayTarget(path, key)) return true;
  }
  return false;
}

bool findVirtualDisplayRect(DisplayRect* rect) {
  const std::string key = virtualDisplayAdapterKey();
  if (key.empty()) return false;
  platform::DisplaySnapshot active;
  if (!queryDisplayConfig(true, &active)) return false;
  for (const platform::DisplayPathRecord& path : active.paths) {
    if (!isVirtualDisplayTarget(path, key)) continue;
    if (path.sourceModeIndex == platform::kInvalidModeIndex || path.sourceModeIndex >= active.modes.size()) {
      return false;
    }
    const platform::DisplayModeRecord& mode = active.modes[path.sourceModeIndex];
    if (rect) {
      rect->left = path.x;
      rect->top = path.y;
      rect->right = path.x + static_cast<int>(mode.width);
      rect->bottom = path.y + static_cast<int>(mode.height);
    }
    return true;
  }
  return false;
}

bool waitForVirtualDisplay(const std::string& key) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    platform::DisplaySnapshot all;
    if (displayTopology() && displayTopology()->query(false, &all)) {
      for (const platform::DisplayPathRecord& path : all.paths) {
        if ((path.flags & platform::kPathTargetAvailable) && isVirtualDisplayTarget(path, key)) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(5000)) return false;
  }
}

void setVirtualDisplayMode(const std::string& output, int width, int height) {
  if (output.empty()) return;
  std::optional<VirtualDisplayDevice> device = findVirtualDisplayDevice();
  const std::vector<std::pair<int, int>> offered =
      device ? device->modes : std::vector<std::pair<int, int>>();
  auto offers = [&](int w, int h) {
    for (const auto& mode : offered) {
      if (mode.first == w && mode.second == h) return true;
    }
    return false;
  };
  int chosen_width = 0, chosen_height = 0;
  if (width > 0 && height > 0 && offers(width, height)) {
    chosen_width = width;
    chosen_height = height;
  } else if (offers(kFallbackWidth, kFallbackHeight)) {
    chosen_width = kFallbackWidth;
    chosen_height = kFallbackHeight;
  } else {
    logVdd("virtual display has neither " + std::to_string(width) + "x" + std::to_string(height) +
           " nor 1920x1080, keeping driver default");
    return;
  }
  const int result = displayTopology()->setOutputSize(output, chosen_width, chosen_height);
  logVdd("virtual display mode -> " + std::to_string(chosen_width) + "x" + std::to_string(chosen_height) +
         "@60 rc=" + std::to_string(result));
}

bool plugVirtualDisplayIfHeadless() {
  const VirtualDisplayState state = virtualDisplayState();
  if (state == VirtualDisplayState::NotInstalled) return false;
  if (hasActiveRealDisplay()) return false;
  if (state == VirtualDisplayState::Enabled) return false;
  logVdd("no display is active, plugging in the virtual display");
  return setVirtualDisplayEnabled(true);
}

}  // namespace tvl
