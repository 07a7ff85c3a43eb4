// Installs and removes the virtual display. Linux needs no driver, so what stands in for each is ours:
// - the "INF" is a description file: [Version] with Class and ClassGuid, [Device] with
//   HardwareId, Output (the RandR output set aside, e.g. DUMMY3) and Modes ("1920x1080,...");
// - the "device node" is the machine-registry record SOFTWARE\Tovrela\VirtualDisplay that the
//   display code reads (HardwareId, then Output and Modes once the driver is on it);
// - the "driver package" is the description file copied to <ProgramData>/tovrela/drivers.
// Lines go through the display code's log sink with "[vdd] " in front.
//
// Results are 0 or an errno value. One thread at a time.
#ifndef SERVICE_VDD_INSTALLER_H_
#define SERVICE_VDD_INSTALLER_H_

#include <optional>
#include <string>

namespace tvl {

struct VddDescription {
  std::string className;
  std::string classGuid;
  std::string hardwareId;
  std::string output;
  std::string modes;
};

// The description file's entries; errno value in `error` when the file cannot be read.
std::optional<VddDescription> readVddDescription(const std::string& path, int* error);

// Where the package of description file `inf_path` is kept.
std::string vddPackagePath(const std::string& inf_path);

int installVirtualDisplayDriver(const std::string& inf_path);
int uninstallVirtualDisplayDriver(const std::string& inf_path);

}  // namespace tvl

#endif  // SERVICE_VDD_INSTALLER_H_
