// Asks a process to shut down through its X11 windows: the ExitCloseCode ClientMessage of
// host_exit.h goes to every top-level client window whose _NET_WM_PID is the process and that
// has no WM_TRANSIENT_FOR (dialogs belong to an owner window that gets the message itself).
// Top-level client windows are the root's children and, under a reparenting window manager,
// the clients inside its frames (those with WM_STATE), plus _NET_CLIENT_LIST.
#ifndef PLATFORM_CLOSE_WINDOWS_H_
#define PLATFORM_CLOSE_WINDOWS_H_

#include <sys/types.h>

#include <string>

namespace platform {

// 0 when at least one window got the message; ENOENT when none was found (also when the display
// cannot be opened). `display_name` empty: $DISPLAY. Replaces the process-wide X error handler
// while it runs (windows may vanish meanwhile), so it suits a process of its own.
int postExitCloseToProcess(pid_t pid, const std::string& display_name = "");

}  // namespace platform

#endif  // PLATFORM_CLOSE_WINDOWS_H_
