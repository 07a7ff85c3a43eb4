// Starting the host service again after a user's quit left it stopped.
#ifndef APP_SHELL_HOST_SERVICE_START_H_
#define APP_SHELL_HOST_SERVICE_START_H_

#include <string>

namespace tvl {

// Asks systemd to start TovrelaHostService.service; false with `error` when that fails.
bool startHostServiceUnit(std::string* error);

// At program start, unless running as root: a host service that is installed but not running is
// started again, and the outcome logged.
void restartStoppedHostService();

}  // namespace tvl

#endif  // APP_SHELL_HOST_SERVICE_START_H_
