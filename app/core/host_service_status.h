// Whether the host service is installed and running, asked of the service manager (systemd).
//
// The service is looked up as "TovrelaHostService", then under its older name
// "HalvoRemoteService"; the first name the manager knows answers and the other is not tried.
#ifndef APP_CORE_HOST_SERVICE_STATUS_H_
#define APP_CORE_HOST_SERVICE_STATUS_H_

#include <memory>
#include <optional>
#include <string>

namespace tvl {

struct HostServiceStatus {
  bool exists = false;
  bool running = false;  // running or starting
};

// The status queries of a service manager. Owned by one thread.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // False when the manager cannot be reached.
  virtual bool connect() = 0;
  // Nullopt when no service of that name is installed; else whether it runs or is starting.
  virtual std::optional<bool> queryRunning(const std::string& name) = 0;
};

// systemd on the system bus; the unit of a service is its name + ".service".
std::unique_ptr<ServiceManager> makeSystemdServiceManager();

HostServiceStatus hostServiceStatus(ServiceManager& manager);
HostServiceStatus hostServiceStatus();

}  // namespace tvl

#endif  // APP_CORE_HOST_SERVICE_STATUS_H_
