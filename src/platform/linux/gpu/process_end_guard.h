#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_PROCESS_END_GUARD_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_PROCESS_END_GUARD_H_

namespace halvo::internal {

// Runs an action before the process ends on a way out that can be caught: exit() (also Xlib's
// default end on a lost X server), and SIGTERM, SIGINT, SIGHUP and SIGQUIT where they still have
// their default action when the guard is armed (a program that handles or blocks them ends in its
// own orderly way). A caught signal is passed on once the action ran, with its default action, so
// the process ends as it would have. The action runs on a thread of the guard or in the exit
// handlers, never in a signal handler, so it may do anything a normal thread may. SIGKILL and
// crashes cannot be caught: whatever the action undoes then stays until someone cleans up.
// Any thread.
class ProcessEndGuard {
 public:
  // Arms the guard with `action` (replacing any); it stays armed until disarm() or until the action ran.
  static void arm(void (*action)());
  // Takes the guard's signal handlers out again; a later exit runs nothing.
  static void disarm();
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_PROCESS_END_GUARD_H_
