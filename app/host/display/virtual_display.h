// The virtual display: a RandR output set aside for the host (on the dummy or a headless
// server, a spare output such as DUMMY2). Its "device node" is the machine-registry record
// SOFTWARE\Tovrela\VirtualDisplay that the host service's --install-vdd writes: HardwareId
// "Root\QelVDD", Output (the output's name) and Modes ("1920x1080,1280x720", the sizes offered).
// No record or no such output: NotInstalled; the output off: Disabled; on: Enabled.
//
// Shared with the host service. Called on the host's UI thread (or at start-up), one thread at
// a time; the log sink is installed once before any other call.
#ifndef APP_HOST_DISPLAY_VIRTUAL_DISPLAY_H_
#define APP_HOST_DISPLAY_VIRTUAL_DISPLAY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/randr_topology.h"
#include "platform/registry_store.h"

namespace tvl {

enum class VirtualDisplayState { NotInstalled = 0, Disabled = 1, Enabled = 2 };

inline constexpr char kVirtualDisplayKey[] = "SOFTWARE\\Tovrela\\VirtualDisplay";
inline constexpr char kVirtualDisplayHardwareId[] = "Root\\QelVDD";

// The device record.
struct VirtualDisplayDevice {
  std::string output;
  std::vector<std::pair<int, int>> modes;  // offered sizes, in the record's order
};

using VirtualDisplayLogger = void (*)(const char* line);
void setVirtualDisplayLogger(VirtualDisplayLogger sink);
// "[vdd] " + line to the sink, when one is set.
void logVdd(const std::string& line);

// Where the display code reaches the server and the machine registry (default: $DISPLAY and the
// machine store, opened at first use). Tests and the service install their own.
void setDisplayTopology(std::unique_ptr<platform::DisplayTopology> topology);
void setDisplayRegistry(std::unique_ptr<platform::RegistryStore> registry);
platform::DisplayTopology* displayTopology();
platform::RegistryStore* displayRegistry();

// The record, when it names the virtual display's hardware id and the server has its output.
std::optional<VirtualDisplayDevice> findVirtualDisplayDevice();
VirtualDisplayState virtualDisplayState();
bool setVirtualDisplayEnabled(bool enable);
// The output's name: the key by which a path is recognised; empty when absent.
std::string virtualDisplayAdapterKey();
bool isVirtualDisplayTarget(const platform::DisplayPathRecord& path, const std::string& key);
bool queryDisplayConfig(bool active_only, platform::DisplaySnapshot* snapshot);
bool hasActiveRealDisplay();
struct DisplayRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
bool findVirtualDisplayRect(DisplayRect* rect);
// Up to 5 s for the output to be available.
bool waitForVirtualDisplay(const std::string& key);
// Width x height when offered (and both > 0), else 1920 x 1080, else nothing.
void setVirtualDisplayMode(const std::string& output, int width, int height);
bool plugVirtualDisplayIfHeadless();

}  // namespace tvl

#endif  // APP_HOST_DISPLAY_VIRTUAL_DISPLAY_H_
