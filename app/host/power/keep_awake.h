// Keeps the machine and its display awake while the program runs, so that a controller can
// reach it at any time: a logind "sleep:idle" block inhibitor (no suspend, no idle action) and
// the X screen saver suspended (no blanking, no DPMS). Also the user's idle time and the nudge
// that resets it: an XTest relative pointer move of zero distance, which counts as input
// without moving the pointer.
//
// UI thread. The X connection stays open while keep-awake is on, since the server ends the
// screen-saver suspension when its client goes.
#ifndef APP_HOST_POWER_KEEP_AWAKE_H_
#define APP_HOST_POWER_KEEP_AWAKE_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace tvl {

// The display to use (empty: $DISPLAY). Set before the first call.
void setKeepAwakeDisplay(const std::string& display_name);
// True when both the inhibitor is held and the screen saver is suspended; a second call keeps
// what the first got and retries what it did not.
bool requestKeepAwake();
// Lets both go and closes the X connection; nothing when not held.
void releaseKeepAwake();
// Milliseconds since the last user input; nothing when the server cannot tell.
std::optional<uint32_t> userIdleMs();
// True when the move was sent.
bool injectZeroMouseMove();

}  // namespace tvl

#endif  // APP_HOST_POWER_KEEP_AWAKE_H_
