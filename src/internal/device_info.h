#ifndef TOVRELA_SRC_INTERNAL_DEVICE_INFO_H_
#define TOVRELA_SRC_INTERNAL_DEVICE_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::qoe {

// The kind of network the machine uses, as QoE records and the remote configuration name it.
enum class QoeNetworkType : int { UNKNOWN = 0, WIFI = 1, CELLULAR = 2, ETHERNET = 3, OTHER = 4 };

}  // namespace halvo::qoe

namespace halvo::internal {

// Who and where the library runs: the install id, the host program's facts, the device facts,
// the network type and the process's resource use. Free routines that keep no state of their own
// (except the application version set through the C interface); any thread may call them. Each
// degrades to an empty text, UNKNOWN or -1 instead of failing.

struct HostAppInfo {
  std::string package;     // the executable's file name in lower case
  std::string appName;     // the same (Linux executables carry no product name)
  std::string appVersion;  // set through the C interface, else "unknown"
};

struct DeviceInfo {
  std::string model;       // DMI product name, else the device-tree model
  std::string osVersion;   // distribution and kernel version
  std::string deviceType;  // always "desktop"
  std::string cpu;         // processor model name
  std::string gpu;         // the graphics adapter with the most video memory
};

struct ResourceUsageSample {
  double processCpuPercent = -1;  // over all processors
  double systemCpuPercent = -1;
  double workingSetMiB = -1;
  int threadCount = -1;
};

// Owned by the caller and passed to every sampleResourceUsage() call; zero-initialised at start.
// Not to be shared between threads without the caller's own lock.
struct ResourceSamplingState {
  uint64_t processCpuTicks = 0;
  uint64_t systemIdleTicks = 0;
  uint64_t systemTotalTicks = 0;
  int64_t wallNs = 0;
  bool valid = false;
  int cachedThreadCount = -1;
  int64_t threadCountRefreshedMs = 0;
  bool threadCountSampled = false;
};

// <LocalAppData, else Temp>/tovrela/<package, or "unknown">/qoe/install_id.
std::string installIdPath(const HostAppInfo& app);
// The id kept in the install id file (trailing blanks and line ends removed); when there is none,
// a new UUID that is written to the file atomically (a temporary file renamed into place). The
// new id is returned also when it could not be stored.
std::string loadOrCreateInstallId(const HostAppInfo& app);
// Replaces the stored id atomically; false when writing or renaming failed (nothing changed).
bool saveInstallId(const HostAppInfo& app, const std::string& id);

HostAppInfo queryHostAppInfo();
DeviceInfo queryDeviceInfo();
qoe::QoeNetworkType detectNetworkType();
ResourceUsageSample sampleResourceUsage(ResourceSamplingState* state);
int processThreadCount();
// The distribution's name and version and the kernel's major.minor.patch, e.g.
// "Debian GNU/Linux 12 (kernel 6.1.0)"; empty when neither is known.
std::string osVersionText();
// Trims white space at both ends and turns each inner run into one space; stops at a NUL.
std::string collapseWhitespace(const std::string& text);

// The application version that the C interface sets; queryHostAppInfo reports it when it is not
// empty. Under a process-wide mutex.
void setHostAppVersion(const std::string& version);
std::string hostAppVersion();

// A network adapter as detectNetworkType weighs it.
struct NetworkAdapter {
  bool up = false;
  bool loopback = false;
  bool hasGateway = false;
  qoe::QoeNetworkType type = qoe::QoeNetworkType::OTHER;
};
// The first adapter that is up, not loopback and has a gateway sets the type; a later one
// replaces it only while it is UNKNOWN or OTHER.
qoe::QoeNetworkType chooseNetworkType(const std::vector<NetworkAdapter>& adapters);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_INTERNAL_DEVICE_INFO_H_
