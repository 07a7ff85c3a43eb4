#include "app/core/host_service_status.h"

#include <stdlib.h>

#include <cstring>

#include <systemd/sd-bus.h>

namespace tvl {

namespace {

constexpr const char* kServiceNames[] = {"TovrelaHostService", "HalvoRemoteService"};

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

class SystemdServiceManager : public ServiceManager {
 public:
  ~SystemdServiceManager() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  bool connect() override { return bus_ || sd_bus_open_system(&bus_) >= 0; }

  std::optional<bool> queryRunning(const std::string& name) override {
    if (!bus_) return std::nullopt;
    const std::string unit = name + ".service";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit also finds installed units that systemd has not loaded since they last ran.
    int rc = sd_bus_call_method(bus_, kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                "LoadUnit", &error, &reply, "s", unit.c_str());
    sd_bus_error_free(&error);
    if (rc < 0) return std::nullopt;
    const char* object = nullptr;
    std::string path;
    if (sd_bus_message_read(reply, "o", &object) >= 0 && object) path = object;
    sd_bus_message_unref(reply);
    if (path.empty()) return std::nullopt;

    std::optional<std::string> load_state = property(path, "LoadState");
    if (!load_state || *load_state == "not-found") return std::nullopt;
    std::optional<std::string> active_state = property(path, "ActiveState");
    if (!active_state) return false;
    return *active_state == "active" || *active_state == "activating" || *active_state == "reloading";
  }

 private:
  std::optional<std::string> property(const std::string& path, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int rc = sd_bus_get_property_string(bus_, kSystemd, path.c_str(), kUnitInterface, name, &error, &value);
    sd_bus_error_free(&error);
    if (rc < 0 || !value) return std::nullopt;
    std::string result(value);
    free(value);
    return result;
  }

  sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<ServiceManager> makeSystemdServiceManager() {
  return std::make_unique<SystemdServiceManager>();
}

HostServiceStatus hostServiceStatus(ServiceManager& manager) {
  HostServiceStatus status;
  if (!manager.connect()) return status;
  for (const char* name : kServiceNames) {
    std::optional<bool> running = manager.queryRunning(name);
    if (!running) continue;
    status.exists = true;
    status.running = *running;
    break;
  }
  return status;
}

HostServiceStatus hostServiceStatus() {
  std::unique_ptr<ServiceManager> manager = makeSystemdServiceManager();
  return hostServiceStatus(*manager);
}

}  // namespace tvl
