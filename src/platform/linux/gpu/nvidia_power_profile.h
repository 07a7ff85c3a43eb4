#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_

#include <memory>

namespace halvo::internal {

// The NVIDIA driver's maximum-performance state, through the NV-CONTROL X extension (libXNVCtrl,
// opened at run time) in place of a per-application driver profile. The first GPU's PowerMizer
// mode holds for the whole X screen, so it is raised only while a process of the program captures
// or encodes, and counted across processes: each such process is a user of the raised mode while
// it holds a shared lock on a file in the account's runtime folder, and the last user to leave
// puts back the mode that the first one replaced (kept in a file beside it). A mode that already
// prefers the maximum is left alone, and with [gpu] nvidia_max_performance=false nothing is
// changed. Without the library, an X display or the NVIDIA driver nothing happens, silently.
//
// While this process is a user, exit(), the stop of the SDK runtime and the terminating signals
// that still have their default action make it leave first. A user that ends without leaving
// (SIGKILL, a crash, _exit) leaves its lock behind to the kernel, which drops it: the next user
// to leave then sees itself last, and the next process to start puts back a raise that no user
// holds any more.

// Once per process (when a session is made, before the first GPU device): puts back a raise that
// no live user holds any more. Raises nothing. Any thread.
void ensureNvidiaPowerProfile();

// Holds the raised mode while it lives; the first hold of the process makes the process a user,
// the last one's end makes it leave. Made by capture and encoding for as long as they run; any
// thread.
class NvidiaPerformanceHold {
 public:
  NvidiaPerformanceHold();
  ~NvidiaPerformanceHold();
  NvidiaPerformanceHold(const NvidiaPerformanceHold&) = delete;
  NvidiaPerformanceHold& operator=(const NvidiaPerformanceHold&) = delete;
};

// The two steps behind the holds, any thread. apply: this process becomes a user (when it is one
// already, nothing happens) and raises the mode when no other user is alive. restore: this
// process stops being a user and, when it was the last one, puts the replaced mode back unless
// someone changed the mode since; nothing when it is no user.
void applyNvidiaPowerProfile();
void restoreNvidiaPowerProfile();

// What ensureNvidiaPowerProfile does once: puts back a raise that no live user holds any more.
void restoreAbandonedNvidiaPowerProfile();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
