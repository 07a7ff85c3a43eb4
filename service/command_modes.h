// The program's command-line modes. The mode word is compared exactly and the number of
// arguments must match, otherwise the program is the service:
//   --terminate <pid>        close the host's windows (0, or ENOENT when none was found)
//   --install-vdd <inf>      install the virtual display; lines to standard output
//   --uninstall-vdd <inf>    restore the display layout, then remove the virtual display
//   --restore-display        restore the layout the privacy screen left; lines to the service log
#ifndef SERVICE_COMMAND_MODES_H_
#define SERVICE_COMMAND_MODES_H_

#include <sys/types.h>

#include <string>

namespace tvl {

enum class ServiceMode { kService, kTerminate, kInstallVdd, kUninstallVdd, kRestoreDisplay };

struct CommandLine {
  ServiceMode mode = ServiceMode::kService;
  pid_t pid = 0;        // --terminate: the decimal argument; 0 when it is not a number
  std::string infPath;  // --install-vdd, --uninstall-vdd
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// Each returns the process's exit code.
int runTerminateMode(pid_t pid);
int runInstallVddMode(const std::string& inf_path);
int runUninstallVddMode(const std::string& inf_path);
int runRestoreDisplayMode();

// Log sinks for the display code: standard output, the service log.
void printLine(const char* line);

}  // namespace tvl

#endif  // SERVICE_COMMAND_MODES_H_
