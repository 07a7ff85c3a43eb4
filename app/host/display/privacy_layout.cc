#include "app/host/display/privacy_layout.h"

#include <errno.h>
#include <string.h>

namespace tvl {
namespace {

template <typename Record>
std::string recordBytes(const std::vector<Record>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

template <typename Record>
bool recordsFrom(const std::string& bytes, std::vector<Record>* records) {
  if (bytes.size() % sizeof(Record) != 0) return false;
  records->resize(bytes.size() / sizeof(Record));
  if (!bytes.empty()) memcpy(records->data(), bytes.data(), bytes.size());
  return true;
}

// The database layout: the connected real outputs at their preferred modes.
int applyDatabaseLayout() {
  platform::DisplayTopology* server = displayTopology();
  return server ? server->applyConnected(virtualDisplayAdapterKey(), false) : 1;
}

}  // namespace

const char* privacyDisplayStatusName(PrivacyDisplayStatus status) {
  switch (status) {
    case PrivacyDisplayStatus::Ok:
      return "ok";
    case PrivacyDisplayStatus::DriverMissing:
      return "driver-missing";
    case PrivacyDisplayStatus::AccessDenied:
      return "access-denied";
    case PrivacyDisplayStatus::DisplayTimeout:
      return "display-timeout";
    case PrivacyDisplayStatus::TopologyFailed:
      return "topology-failed";
  }
  return "unknown";
}

bool writeRestoreMarker(const platform::DisplaySnapshot& snapshot, bool vdd_was_enabled) {
  platform::RegistryStore* store = displayRegistry();
  int rc = store ? store->createKey(kPrivacyMarkerKey) : EACCES;
  if (rc != 0) {
    logVdd("cannot write restore marker rc=" + std::to_string(rc) + " (not admin/SYSTEM?)");
    return false;
  }
  rc = store->setValue(kPrivacyMarkerKey, "Paths", platform::RegistryType::kBinary, recordBytes(snapshot.paths));
  if (rc == 0) {
    rc = store->setValue(kPrivacyMarkerKey, "Modes", platform::RegistryType::kBinary, recordBytes(snapshot.modes));
  }
  if (rc == 0) rc = store->setDword(kPrivacyMarkerKey, "VddWasEnabled", vdd_was_enabled ? 1 : 0);
  if (rc != 0) {
    logVdd("cannot write restore marker rc=" + std::to_string(rc));
    store->deleteTree(kPrivacyMarkerKey);
    return false;
  }
  return true;
}

bool privacyRestoreMarkerExists() {
  platform::RegistryStore* store = displayRegistry();
  return store && store->keyExists(kPrivacyMarkerKey);
}

PrivacyDisplayStatus switchToVirtualDisplayOnly(int width, int height) {
  const VirtualDisplayState state = virtualDisplayState();
  if (state == VirtualDisplayState::NotInstalled) return PrivacyDisplayStatus::DriverMissing;
  if (!privacyRestoreMarkerExists()) {
    platform::DisplaySnapshot current;
    if (!queryDisplayConfig(true, &current) || current.paths.empty()) {
      return PrivacyDisplayStatus::TopologyFailed;
    }
    if (!writeRestoreMarker(current, state == VirtualDisplayState::Enabled)) {
      return PrivacyDisplayStatus::AccessDenied;
    }
    logVdd("original layout saved: " + std::to_string(current.paths.size()) + " path(s)");
  }
  if (state == VirtualDisplayState::Disabled && !setVirtualDisplayEnabled(true)) {
    restoreDisplayLayout();
    return PrivacyDisplayStatus::AccessDenied;
  }
  const std::string key = virtualDisplayAdapterKey();
  if (!waitForVirtualDisplay(key)) {
    logVdd("virtual display did not appear within 5000ms");
    restoreDisplayLayout();
    return PrivacyDisplayStatus::DisplayTimeout;
  }
  platform::DisplaySnapshot all;
  if (!queryDisplayConfig(false, &all)) {
    restoreDisplayLayout();
    return PrivacyDisplayStatus::TopologyFailed;
  }
  // The virtual output alone, at the origin, with the mode it has now.
  platform::DisplaySnapshot only;
  for (const platform::DisplayPathRecord& path : all.paths) {
    if (!(path.flags & platform::kPathTargetAvailable) || !isVirtualDisplayTarget(path, key)) continue;
    if (!(path.flags & platform::kPathActive) || path.sourceModeIndex >= all.modes.size()) break;
    platform::DisplayPathRecord alone = path;
    alone.x = 0;
    alone.y = 0;
    alone.flags = platform::kPathActive | platform::kPathPrimary | platform::kPathTargetAvailable;
    alone.sourceModeIndex = 0;
    only.paths.push_back(alone);
    only.modes.push_back(all.modes[path.sourceModeIndex]);
    break;
  }
  if (only.paths.empty()) {
    restoreDisplayLayout();
    return PrivacyDisplayStatus::DisplayTimeout;
  }
  const int rc = displayTopology()->apply(only);
  if (rc != 0) {
    logVdd("SetDisplayConfig(virtual only) failed rc=" + std::to_string(rc));
    restoreDisplayLayout();
    return PrivacyDisplayStatus::TopologyFailed;
  }
  setVirtualDisplayMode(key, width, height);
  logVdd("privacy mode on: virtual display only");
  return PrivacyDisplayStatus::Ok;
}

bool restoreDisplayLayout() {
  platform::RegistryStore* store = displayRegistry();
  if (!store || !store->keyExists(kPrivacyMarkerKey)) return true;
  platform::DisplaySnapshot saved;
  platform::RegistryValue paths, modes;
  uint32_t vdd_was_enabled = 0;
  const bool readable =
      store->getValue(kPrivacyMarkerKey, "Paths", &paths) == 0 &&
      paths.type == platform::RegistryType::kBinary && recordsFrom(paths.data, &saved.paths) &&
      store->getValue(kPrivacyMarkerKey, "Modes", &modes) == 0 &&
      modes.type == platform::RegistryType::kBinary && recordsFrom(modes.data, &saved.modes) &&
      store->getDword(kPrivacyMarkerKey, "VddWasEnabled", &vdd_was_enabled) == 0;
  if (!readable) {
    logVdd("restore marker is damaged, applying the database layout");
    applyDatabaseLayout();
    store->deleteTree(kPrivacyMarkerKey);
    return true;
  }
  logVdd("restoring layout: " + std::to_string(saved.paths.size()) + " path(s), virtual display was " +
         (vdd_was_enabled ? "enabled" : "disabled"));
  int rc = 87;
  if (!saved.paths.empty()) {
    rc = displayTopology() ? displayTopology()->apply(saved) : 1;
    logVdd("re-apply saved layout rc=" + std::to_string(rc));
  }
  // The saved layout never has the virtual output on unless it was on before.
  if (!vdd_was_enabled && virtualDisplayState() == VirtualDisplayState::Enabled) {
    setVirtualDisplayEnabled(false);
  }
  if (rc != 0) {
    rc = applyDatabaseLayout();
    logVdd("apply database layout rc=" + std::to_string(rc));
    if (rc != 0) {
      rc = displayTopology() ? displayTopology()->applyConnected(virtualDisplayAdapterKey(), true) : 1;
      logVdd("apply extend layout rc=" + std::to_string(rc));
    }
  }
  if (rc != 0) {
    logVdd("restore failed, marker kept for the next attempt");
    return false;
  }
  store->deleteTree(kPrivacyMarkerKey);
  return true;
}

bool unplugLeftoverVirtualDisplay() {
  if (privacyRestoreMarkerExists()) return false;
  if (virtualDisplayState() != VirtualDisplayState::Enabled) return false;
  return setVirtualDisplayEnabled(false);
}

}  // namespace tvl
