#include "app/shell/host_service_start.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/core/host_service_status.h"

namespace tvl {

bool startHostServiceUnit(std::string* error) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) {
    *error = strerror(-rc);
    return false;
  }
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  rc = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", "StartUnit", &bus_error, &reply, "ss",
                          "TovrelaHostService.service", "replace");
  if (rc < 0) *error = bus_error.message ? bus_error.message : strerror(-rc);
  sd_bus_error_free(&bus_error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return rc >= 0;
}

void restartStoppedHostService() {
  if (isRunningAsSystem()) return;
  const HostServiceStatus status = hostServiceStatus();
  if (!status.exists || status.running) return;
  std::string error;
  if (startHostServiceUnit(&error)) {
    appLog("host service was stopped (quit earlier), started it again");
  } else {
    appLog("host service is stopped and could not be started, err=" + error);
  }
}

}  // namespace tvl
