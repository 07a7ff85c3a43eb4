// What the host service and the app agree on when the host is to end.
#ifndef PLATFORM_HOST_EXIT_H_
#define PLATFORM_HOST_EXIT_H_

#include <stdint.h>

namespace platform {

// Carried in data.l[0] of a ClientMessage of type kExitCloseAtom sent to a top-level window of
// the app: the one close that shuts the app down; any other close only hides its main window.
inline constexpr uint32_t ExitCloseCode = 0x54564C43u;
inline constexpr char kExitCloseAtom[] = "_TOVRELA_EXIT_CLOSE";

// Exit code of a host that the user quit: the service stops and does not start it again.
inline constexpr int kUserQuitExitCode = 91;

// The event the app signals when the user quits it; the service owns it.
inline constexpr char kUserQuitEventName[] = "Global\\TovrelaUserQuit";

}  // namespace platform

#endif  // PLATFORM_HOST_EXIT_H_
