// TovrelaHostService: the host service and its command-line modes (see command_modes.h).
#include "service/command_modes.h"
#include "service/host_service.h"

int main(int argc, char** argv) {
  const tvl::CommandLine line = tvl::parseCommandLine(argc, argv);
  switch (line.mode) {
    case tvl::ServiceMode::kTerminate:
      return tvl::runTerminateMode(line.pid);
    case tvl::ServiceMode::kInstallVdd:
      return tvl::runInstallVddMode(line.infPath);
    case tvl::ServiceMode::kUninstallVdd:
      return tvl::runUninstallVddMode(line.infPath);
    case tvl::ServiceMode::kRestoreDisplay:
      return tvl::runRestoreDisplayMode();
    case tvl::ServiceMode::kService:
      break;
  }
  return tvl::runServiceProgram();
}
