// Runs the host service's install or removal script that ships beside the program, as root: run
// directly when this process is root, else through pkexec (the system asks for an administrator).
//
// A script runs only when no account other than root can change it or its folder, since it runs
// with root's rights. Called on the UI thread, which it blocks while it waits.
#ifndef APP_HOME_SERVICE_SCRIPT_H_
#define APP_HOME_SERVICE_SCRIPT_H_

#include <string>

namespace tvl {

inline constexpr const char* kInstallServiceScript = "install-service.sh";
inline constexpr const char* kUninstallServiceScript = "uninstall-service.sh";
inline constexpr int kServiceScriptWaitMs = 60000;

// True when the script was started (its exit code and a time-out do not matter); false when it is
// missing, may be changed by another account, or could not be started or was refused. Waits at
// most `waitMs` for it; a script still running afterwards is reaped later.
bool runServiceScript(const std::string& folder, bool install, int waitMs = kServiceScriptWaitMs);

// Opens a folder or file with xdg-open (an argument vector, no shell). A process running as root
// starts it in the console session as the console user, never with root's rights.
bool shellOpen(const std::string& path);

}  // namespace tvl

#endif  // APP_HOME_SERVICE_SCRIPT_H_
