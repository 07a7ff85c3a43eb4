// The real keep-awake system on X11 and logind: a "sleep:idle" block inhibitor and
// XScreenSaverSuspend hold the machine and the display awake; XScreenSaverQueryInfo gives the
// idle time and XTest's zero relative move resets it.
#ifndef APP_SHELL_KEEP_AWAKE_SYSTEM_H_
#define APP_SHELL_KEEP_AWAKE_SYSTEM_H_

#include <string>

#include "app/shell/keep_awake.h"

namespace tvl {

// Uses its own connection to `display_name` (empty: $DISPLAY), opened at the first call.
KeepAwakeSystem x11KeepAwakeSystem(const std::string& display_name = "");

}  // namespace tvl

#endif  // APP_SHELL_KEEP_AWAKE_SYSTEM_H_
