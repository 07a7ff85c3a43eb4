// The privacy screen's display switch: the layout in force is saved into the machine registry
// (SOFTWARE\Tovrela\Privacy: Paths, Modes as raw 72- and 64-byte records, VddWasEnabled)
// before only the virtual display is left on, so that the host, its next start or the host
// service can put the layout back even after the host was killed.
//
// Shared with the host service; same threading as virtual_display.h.
#ifndef APP_HOST_DISPLAY_PRIVACY_LAYOUT_H_
#define APP_HOST_DISPLAY_PRIVACY_LAYOUT_H_

#include "app/host/display/virtual_display.h"

namespace tvl {

inline constexpr char kPrivacyMarkerKey[] = "SOFTWARE\\Tovrela\\Privacy";

enum class PrivacyDisplayStatus {
  Ok = 0,
  DriverMissing = 1,
  AccessDenied = 2,
  DisplayTimeout = 3,
  TopologyFailed = 4,
};

// `width` x `height`: the size wanted for the virtual display (<= 0: none).
PrivacyDisplayStatus switchToVirtualDisplayOnly(int width, int height);
const char* privacyDisplayStatusName(PrivacyDisplayStatus status);
bool writeRestoreMarker(const platform::DisplaySnapshot& snapshot, bool vdd_was_enabled);
bool privacyRestoreMarkerExists();
bool restoreDisplayLayout();
bool unplugLeftoverVirtualDisplay();

}  // namespace tvl

#endif  // APP_HOST_DISPLAY_PRIVACY_LAYOUT_H_
