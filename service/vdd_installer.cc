#include "service/vdd_installer.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/host/display/virtual_display.h"
#include "platform/known_folders.h"

namespace tvl {
namespace {

constexpr size_t kMaxClassNameLength = 32;

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool readFile(const std::string& path, std::string* contents, int* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = errno != 0 ? errno : ENOENT;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    *error = EIO;
    return false;
  }
  *contents = text.str();
  return true;
}

// "Key=Value" lines under "[Section]" headers; keys compare without case, as INF keys do.
std::string entry(const std::string& contents, const std::string& section, const std::string& key) {
  std::istringstream lines(contents);
  std::string line, current;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || strcasecmp(current.c_str(), section.c_str()) != 0) continue;
    if (strcasecmp(trim(line.substr(0, equals)).c_str(), key.c_str()) == 0) return trim(line.substr(equals + 1));
  }
  return {};
}

bool deviceNodeExists() {
  platform::RegistryStore* store = displayRegistry();
  std::string hardware_id;
  return store && store->getString(kVirtualDisplayKey, "HardwareId", &hardware_id) == 0 &&
         strcasecmp(hardware_id.c_str(), kVirtualDisplayHardwareId) == 0;
}

int createDeviceNode(const VddDescription& description) {
  platform::RegistryStore* store = displayRegistry();
  if (!store) return EACCES;
  if (int rc = store->createKey(kVirtualDisplayKey)) {
    logVdd("SetupDiCreateDeviceInfo failed err=" + std::to_string(rc));
    return rc;
  }
  int rc = store->setString(kVirtualDisplayKey, "Class", description.className);
  if (rc == 0) rc = store->setString(kVirtualDisplayKey, "ClassGuid", description.classGuid);
  if (rc == 0) rc = store->setString(kVirtualDisplayKey, "HardwareId", kVirtualDisplayHardwareId);
  if (rc != 0) {
    logVdd("registering device node failed err=" + std::to_string(rc));
    store->deleteTree(kVirtualDisplayKey);
    return rc;
  }
  logVdd("device node Root\\QelVDD created");
  return 0;
}

int copyPackage(const std::string& contents, const std::string& destination) {
  std::optional<std::string> program_data = platform::knownFolder(platform::KnownFolder::kProgramData);
  if (!program_data) return ENOENT;
  for (const std::string& folder : {*program_data + "/tovrela", *program_data + "/tovrela/drivers"}) {
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  const std::string partial = destination + ".new";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) return errno != 0 ? errno : EACCES;
    file << contents;
    file.flush();
    if (!file) {
      unlink(partial.c_str());
      return EIO;
    }
  }
  if (rename(partial.c_str(), destination.c_str()) != 0) {
    int rc = errno;
    unlink(partial.c_str());
    return rc;
  }
  return 0;
}

// The driver on the node: the package kept in ProgramData and the output and modes on the record.
int installDriver(const std::string& inf_path) {
  std::string contents;
  int rc = 0;
  if (!readFile(inf_path, &contents, &rc)) return rc;
  if (strcasecmp(entry(contents, "Device", "HardwareId").c_str(), kVirtualDisplayHardwareId) != 0) return ENODEV;
  const std::string output = entry(contents, "Device", "Output");
  if (output.empty()) return EINVAL;
  if ((rc = copyPackage(contents, vddPackagePath(inf_path)))) return rc;
  platform::RegistryStore* store = displayRegistry();
  if (!store) return EACCES;
  rc = store->setString(kVirtualDisplayKey, "Output", output);
  if (rc == 0) rc = store->setString(kVirtualDisplayKey, "Modes", entry(contents, "Device", "Modes"));
  return rc;
}

}  // namespace

std::optional<VddDescription> readVddDescription(const std::string& path, int* error) {
  std::string contents;
  if (!readFile(path, &contents, error)) return std::nullopt;
  VddDescription description;
  description.className = entry(contents, "Version", "Class");
  description.classGuid = entry(contents, "Version", "ClassGuid");
  description.hardwareId = entry(contents, "Device", "HardwareId");
  description.output = entry(contents, "Device", "Output");
  description.modes = entry(contents, "Device", "Modes");
  if (description.className.empty() || description.className.size() > kMaxClassNameLength ||
      description.classGuid.empty()) {
    *error = EINVAL;
    return std::nullopt;
  }
  *error = 0;
  return description;
}

std::string vddPackagePath(const std::string& inf_path) {
  std::string name = inf_path.substr(inf_path.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") name = "qelvdd.inf";
  std::optional<std::string> program_data = platform::knownFolder(platform::KnownFolder::kProgramData);
  return (program_data ? *program_data : std::string("/var/lib")) + "/tovrela/drivers/" + name;
}

int installVirtualDisplayDriver(const std::string& inf_path) {
  bool created = false;
  if (!deviceNodeExists()) {
    int rc = 0;
    std::optional<VddDescription> description = readVddDescription(inf_path, &rc);
    if (!description) {
      logVdd("cannot read device class from INF err=" + std::to_string(rc));
      return rc;
    }
    if ((rc = createDeviceNode(*description))) return rc;
    created = true;
  }
  const int rc = installDriver(inf_path);
  if (rc == 0) {
    logVdd("driver installed");
    // Off until the privacy screen turns it on; only a reachable display has an output to switch.
    if (created && displayTopology()) setVirtualDisplayEnabled(false);
    return 0;
  }
  logVdd("driver install failed err=" + std::to_string(rc));
  // No node without a driver is left behind.
  if (created && deviceNodeExists()) displayRegistry()->deleteTree(kVirtualDisplayKey);
  return rc;
}

int uninstallVirtualDisplayDriver(const std::string& inf_path) {
  while (deviceNodeExists()) {
    if (int rc = displayRegistry()->deleteTree(kVirtualDisplayKey)) {
      logVdd("removing device node failed err=" + std::to_string(rc));
      return rc;
    }
    logVdd("device node removed");
  }
  if (unlink(vddPackagePath(inf_path).c_str()) != 0) {
    const int rc = errno;
    if (rc == ENOENT) return 0;
    logVdd("removing driver package failed err=" + std::to_string(rc));
    return rc;
  }
  logVdd("driver package removed");
  return 0;
}

}  // namespace tvl
