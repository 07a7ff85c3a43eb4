#include "service/command_modes.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/host/display/privacy_layout.h"
#include "platform/close_windows.h"
#include "service/service_log.h"
#include "service/vdd_installer.h"

namespace tvl {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  if (argc == 3 && strcmp(argv[1], "--terminate") == 0) {
    line.mode = ServiceMode::kTerminate;
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(argv[2], &end, 10);
    if (errno == 0 && end != argv[2] && pid > 0 && pid <= 0x7FFFFFFF) line.pid = static_cast<pid_t>(pid);
  } else if (argc == 3 && strcmp(argv[1], "--install-vdd") == 0) {
    line.mode = ServiceMode::kInstallVdd;
    line.infPath = argv[2];
  } else if (argc == 3 && strcmp(argv[1], "--uninstall-vdd") == 0) {
    line.mode = ServiceMode::kUninstallVdd;
    line.infPath = argv[2];
  } else if (argc == 2 && strcmp(argv[1], "--restore-display") == 0) {
    line.mode = ServiceMode::kRestoreDisplay;
  }
  return line;
}

void printLine(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int runTerminateMode(pid_t pid) {
  if (pid <= 0) return ENOENT;
  return platform::postExitCloseToProcess(pid);
}

int runInstallVddMode(const std::string& inf_path) {
  setVirtualDisplayLogger(printLine);
  return installVirtualDisplayDriver(inf_path);
}

int runUninstallVddMode(const std::string& inf_path) {
  setVirtualDisplayLogger(printLine);
  restoreDisplayLayout();
  return uninstallVirtualDisplayDriver(inf_path);
}

int runRestoreDisplayMode() {
  openServiceLog();
  setVirtualDisplayLogger(serviceLogText);
  return restoreDisplayLayout() ? 0 : 1;
}

}  // namespace tvl
