#include "internal/device_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/known_folders.h"
#include "platform/linux/net/net_interfaces.h"
#include "qoe/qoe_session.h"

namespace halvo::internal {
namespace {

using qoe::QoeNetworkType;

constexpr int64_t kThreadCountRefreshMs = 60000;

std::mutex& appVersionMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::string& appVersionText() {
  static std::string* const text = new std::string();
  return *text;
}

bool readText(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

std::string readTrimmed(const std::string& path) {
  std::string text;
  return readText(path, &text) ? collapseWhitespace(text) : std::string();
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int64_t monotonicNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The value of the first "key<blanks>: value" line of a /proc text.
std::optional<std::string> procField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (collapseWhitespace(line.substr(0, colon)) == key) return collapseWhitespace(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Writes `id` to a fresh temporary file beside `path` and renames it into place, so readers see
// the old id or the new one, never a part. Flushed to disk first so a crash cannot leave an
// empty file behind the new name.
bool writeIdAtomically(const std::string& path, const std::string& id) {
  const std::string temporary = path + "." + qoe::generateUuidString() + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < id.size()) {
    const ssize_t n = write(fd, id.data() + written, id.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool stored = written == id.size() && fsync(fd) == 0;
  if (close(fd) != 0 || !stored) {
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  // A rename that cannot replace the target (another file system semantics, a directory in the
  // way) gets one more try after the old file is gone.
  std::remove(path.c_str());
  const bool renamed = std::rename(temporary.c_str(), path.c_str()) == 0;
  std::remove(temporary.c_str());
  return renamed;
}

std::string executableFileName() {
  std::optional<std::string> path = platform::executablePath();
  if (!path) return std::string();
  const size_t slash = path->find_last_of('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

// The name of a PCI device in the pci.ids database, when one is installed.
std::string pciDeviceName(unsigned vendor, unsigned device) {
  for (const char* database : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream file(database);
    if (!file.is_open()) continue;
    char vendor_key[8];
    char device_key[8];
    std::snprintf(vendor_key, sizeof(vendor_key), "%04x", vendor);
    std::snprintf(device_key, sizeof(device_key), "%04x", device);
    std::string line;
    std::string vendor_name;
    bool in_vendor = false;
    while (std::getline(file, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (in_vendor) break;
        if (line.compare(0, 4, vendor_key) == 0) {
          in_vendor = true;
          vendor_name = collapseWhitespace(line.substr(4));
        }
      } else if (in_vendor && line.size() > 1 && line[1] != '\t' && line.compare(1, 4, device_key) == 0) {
        return collapseWhitespace(vendor_name + " " + line.substr(5));
      }
    }
  }
  return std::string();
}

std::string linkTarget(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.filename().string();
}

// The graphics adapter with the most dedicated memory (the first on ties). Cards without a PCI
// vendor are software devices (vgem, vkms) and are skipped, as are unnamed ones.
std::string gpuName() {
  DIR* directory = opendir("/sys/class/drm");
  if (directory == nullptr) return std::string();
  std::vector<std::string> cards;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(0, 4, "card") == 0 &&
        std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      cards.push_back(name);
    }
  }
  closedir(directory);
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 4) < std::atoi(b.c_str() + 4);
  });

  std::string best;
  uint64_t best_memory = 0;
  for (const std::string& card : cards) {
    const std::string device = "/sys/class/drm/" + card + "/device";
    const std::string vendor_text = readTrimmed(device + "/vendor");
    if (vendor_text.empty()) continue;
    const unsigned vendor = static_cast<unsigned>(std::strtoul(vendor_text.c_str(), nullptr, 16));
    const unsigned device_id = static_cast<unsigned>(std::strtoul(readTrimmed(device + "/device").c_str(), nullptr, 16));
    std::string name;
    std::string nvidia_info;
    if (readText("/proc/driver/nvidia/gpus/" + linkTarget(device) + "/information", &nvidia_info)) {
      name = procField(nvidia_info, "Model").value_or(std::string());
    }
    if (name.empty()) name = pciDeviceName(vendor, device_id);
    if (name.empty()) {
      char ids[32];
      std::snprintf(ids, sizeof(ids), "[%04x:%04x]", vendor, device_id);
      const std::string driver = linkTarget(device + "/driver");
      name = driver.empty() ? std::string("GPU ") + ids : driver + " " + ids;
    }
    name = collapseWhitespace(name);
    if (name.empty()) continue;
    const uint64_t memory = std::strtoull(readTrimmed(device + "/mem_info_vram_total").c_str(), nullptr, 10);
    if (best.empty() || memory > best_memory) {
      best = name;
      best_memory = memory;
    }
  }
  return best;
}

}  // namespace

std::string installIdPath(const HostAppInfo& app) {
  std::optional<std::string> base = platform::knownFolder(platform::KnownFolder::kLocalAppData);
  if (!base || base->empty()) base = platform::knownFolder(platform::KnownFolder::kTemp);
  if (!base || base->empty()) base = "/tmp";
  const std::string package = app.package.empty() ? "unknown" : app.package;
  return *base + "/tovrela/" + package + "/qoe/install_id";
}

std::string loadOrCreateInstallId(const HostAppInfo& app) {
  const std::string path = installIdPath(app);
  std::string stored;
  if (readText(path, &stored)) {
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r' || stored.back() == ' ')) {
      stored.pop_back();
    }
    if (!stored.empty()) return stored;
  }
  const std::string id = qoe::generateUuidString();
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  writeIdAtomically(path, id);
  return id;
}

bool saveInstallId(const HostAppInfo& app, const std::string& id) {
  const std::string path = installIdPath(app);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return writeIdAtomically(path, id);
}

HostAppInfo queryHostAppInfo() {
  HostAppInfo info;
  info.package = lowerCase(executableFileName());
  info.appName = info.package;
  info.appVersion = hostAppVersion();
  if (info.appVersion.empty()) info.appVersion = "unknown";
  return info;
}

DeviceInfo queryDeviceInfo() {
  DeviceInfo info;
  info.model = readTrimmed("/sys/class/dmi/id/product_name");
  if (info.model.empty()) info.model = readTrimmed("/sys/firmware/devicetree/base/model");
  info.osVersion = osVersionText();
  info.deviceType = "desktop";
  std::string cpuinfo;
  if (readText("/proc/cpuinfo", &cpuinfo)) {
    info.cpu = procField(cpuinfo, "model name").value_or(std::string());
    if (info.cpu.empty()) info.cpu = procField(cpuinfo, "Hardware").value_or(std::string());
  }
  info.gpu = gpuName();
  return info;
}

qoe::QoeNetworkType detectNetworkType() {
  const std::optional<std::vector<NetRoute>> routes = readRoutes();
  if (!routes) return QoeNetworkType::UNKNOWN;
  std::vector<NetworkAdapter> adapters;
  for (const NetInterface& interface : listInterfaces()) {
    NetworkAdapter adapter;
    adapter.up = interface.up && interface.running;
    adapter.loopback = interface.loopback;
    adapter.hasGateway = std::any_of(routes->begin(), routes->end(), [&](const NetRoute& route) {
      return route.interfaceName == interface.name && route.viaGateway;
    });
    switch (interfaceKind(interface.name)) {
      case NetInterfaceKind::kWifi:
        adapter.type = QoeNetworkType::WIFI;
        break;
      case NetInterfaceKind::kCellular:
        adapter.type = QoeNetworkType::CELLULAR;
        break;
      case NetInterfaceKind::kEthernet:
        adapter.type = QoeNetworkType::ETHERNET;
        break;
      case NetInterfaceKind::kOther:
        adapter.type = QoeNetworkType::OTHER;
        break;
    }
    adapters.push_back(adapter);
  }
  return chooseNetworkType(adapters);
}

qoe::QoeNetworkType chooseNetworkType(const std::vector<NetworkAdapter>& adapters) {
  QoeNetworkType result = QoeNetworkType::UNKNOWN;
  for (const NetworkAdapter& adapter : adapters) {
    if (!adapter.up || adapter.loopback || !adapter.hasGateway) continue;
    if (result == QoeNetworkType::UNKNOWN || result == QoeNetworkType::OTHER) result = adapter.type;
  }
  return result;
}

int processThreadCount() {
  std::string status;
  if (!readText("/proc/self/status", &status)) return -1;
  const std::optional<std::string> threads = procField(status, "Threads");
  if (!threads || threads->empty()) return -1;
  const int count = std::atoi(threads->c_str());
  return count > 0 ? count : -1;
}

ResourceUsageSample sampleResourceUsage(ResourceSamplingState* state) {
  ResourceUsageSample sample;
  std::string statm;
  if (readText("/proc/self/statm", &statm)) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2) {
      sample.workingSetMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
    }
  }

  const int64_t now_ms = monotonicNs(CLOCK_MONOTONIC) / 1000000;
  if (!state->threadCountSampled || now_ms - state->threadCountRefreshedMs > kThreadCountRefreshMs - 1) {
    state->cachedThreadCount = processThreadCount();
    state->threadCountRefreshedMs = now_ms;
    state->threadCountSampled = true;
  }
  sample.threadCount = state->cachedThreadCount;

  // Process time from /proc/self/stat (utime and stime, fields 14 and 15, after the command name
  // in parentheses); system times from the first line of /proc/stat. Both count clock ticks.
  bool have_process = false;
  uint64_t process_ticks = 0;
  std::string stat;
  if (readText("/proc/self/stat", &stat)) {
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
      std::istringstream fields(stat.substr(close_paren + 2));
      std::string field;
      uint64_t utime = 0;
      uint64_t stime = 0;
      // Fields 3..13 come first.
      for (int i = 3; i <= 13 && (fields >> field); ++i) {
      }
      have_process = static_cast<bool>(fields >> utime >> stime);
      process_ticks = utime + stime;
    }
  }
  bool have_system = false;
  uint64_t idle_ticks = 0;
  uint64_t total_ticks = 0;
  std::string proc_stat;
  if (readText("/proc/stat", &proc_stat) && proc_stat.compare(0, 4, "cpu ") == 0) {
    std::istringstream fields(proc_stat.substr(4, proc_stat.find('\n') - 4));
    uint64_t value = 0;
    int index = 0;
    // user nice system idle iowait irq softirq steal (guest time is inside user already).
    while (index < 8 && (fields >> value)) {
      total_ticks += value;
      if (index == 3 || index == 4) idle_ticks += value;
      ++index;
    }
    have_system = index >= 4;
  }
  const int64_t wall_ns = monotonicNs(CLOCK_MONOTONIC);

  if (state->valid) {
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const int64_t wall_delta = wall_ns - state->wallNs;
    if (have_process && wall_delta > 0 && ticks_per_second > 0 && process_ticks >= state->processCpuTicks) {
      const double cpu_seconds = static_cast<double>(process_ticks - state->processCpuTicks) / ticks_per_second;
      const double percent = cpu_seconds * 100.0 / (static_cast<double>(processors) * wall_delta / 1e9);
      sample.processCpuPercent = std::clamp(percent, 0.0, 100.0);
    }
    if (have_system && total_ticks > state->systemTotalTicks) {
      const double total = static_cast<double>(total_ticks - state->systemTotalTicks);
      const double idle = static_cast<double>(idle_ticks - std::min(idle_ticks, state->systemIdleTicks));
      sample.systemCpuPercent = std::clamp((total - idle) * 100.0 / total, 0.0, 100.0);
    }
  }
  if (have_process) state->processCpuTicks = process_ticks;
  if (have_system) {
    state->systemIdleTicks = idle_ticks;
    state->systemTotalTicks = total_ticks;
  }
  state->wallNs = wall_ns;
  if (have_process || have_system) state->valid = true;
  return sample;
}

std::string osVersionText() {
  std::string distribution;
  std::string release;
  if (readText("/etc/os-release", &release) || readText("/usr/lib/os-release", &release)) {
    std::string name;
    std::string version;
    std::istringstream lines(release);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string value = line.substr(equals + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      const std::string key = line.substr(0, equals);
      if (key == "NAME") name = value;
      if (key == "VERSION_ID") version = value;
    }
    distribution = collapseWhitespace(name + " " + version);
  }
  std::string kernel;
  utsname names{};
  if (uname(&names) == 0) {
    // The leading "major.minor.patch" of a release such as "6.1.0-18-amd64".
    const std::string text = names.release;
    size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    kernel = text.substr(0, end);
    while (!kernel.empty() && kernel.back() == '.') kernel.pop_back();
  }
  if (kernel.empty()) return distribution;
  if (distribution.empty()) return "kernel " + kernel;
  return distribution + " (kernel " + kernel + ")";
}

std::string collapseWhitespace(const std::string& text) {
  std::string result;
  bool pending_space = false;
  for (const char c : text) {
    if (c == '\0') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = !result.empty();
      continue;
    }
    if (pending_space) result.push_back(' ');
    pending_space = false;
    result.push_back(c);
  }
  return result;
}

void setHostAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(appVersionMutex());
  appVersionText() = version;
}

std::string hostAppVersion() {
  std::lock_guard<std::mutex> lock(appVersionMutex());
  return appVersionText();
}

}  // namespace halvo::internal
