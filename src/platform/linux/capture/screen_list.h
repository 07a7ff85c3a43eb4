#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_LIST_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_LIST_H_

// The host's monitors as numbered screen lists. Monitors are the X server's RandR monitors; a
// screen's id is its position after sorting by name, so the numbering does not depend on the order
// in which the server reports them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/capture/desktop_capturer.h"

typedef unsigned long XID;

namespace halvo::internal {

class XConnection;

// One monitor attached to the desktop, as the walk hands it out.
struct AttachedOutput {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
  // The RandR outputs that make up the monitor (for its mode and refresh rate).
  std::vector<XID> outputs;
};

// Calls `visit` for every active monitor of the display in the server's order. Without RandR
// monitors nothing is visited.
void walkAttachedOutputs(XConnection& connection,
                         const std::function<void(const AttachedOutput&)>& visit);

// Refresh rate of the mode that drives the monitor's first enabled output, as a fraction (the
// mode's dot clock over its total pixels per frame). False when no such mode is found.
bool monitorRefreshRate(XConnection& connection, const AttachedOutput& output, uint64_t* numerator,
                        uint64_t* denominator);

// Sorts by name, bytes compared unsigned, a prefix before the longer name; then numbers the ids.
void orderScreenList(std::vector<ScreenInfo>* screens);

// The list used while shared-memory capture works: every attached monitor, a monitor at the
// desktop origin counting as primary. Empty when that capture cannot be used.
std::vector<ScreenInfo> enumerateDuplicationScreens();

// The list used otherwise: the RandR monitors with the server's primary flag, or the whole root
// window as one screen when the server has no RandR monitors. Empty without a display.
std::vector<ScreenInfo> enumerateGdiScreens();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_LIST_H_
