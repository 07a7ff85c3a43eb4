#ifndef TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_
#define TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_

#include <string>

namespace halvo::diagnostics {

// Process-wide crash capture, backed by POSIX signal handlers: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGTRAP stand for an unhandled exception, SIGABRT for abort (pure-virtual calls and fortify
// failures end there too). The first crash of the process is handed to a watcher thread that
// writes <pending>/<stem>.txt and <stem>.dmp while the crashing thread waits (at most 10 s);
// then the handler that was in place before runs, or the signal is raised again under the
// default action, so the process ends as it would have. Handlers run on alternate signal stacks
// (installing thread and every thread that names itself through setCurrentThreadName), so a
// stack overflow is captured too. Nothing is logged at crash time.
// Every method may be called from any thread.
class CrashCapture {
 public:
  // Installs the hooks once per process; later calls return true and change nothing. False (and
  // nothing hooked) when a path is too long or the watcher cannot be started.
  static bool install(const std::string& pendingDir, const std::string& runStem, const std::string& header);

  // While off, every hook only passes the signal on to what it replaced.
  static bool isEnabled();
  static void setEnabled(bool enabled);

  // Gives the calling thread an alternate signal stack unless it has one; installed threads get
  // one through the thread-naming hook.
  static void prepareCurrentThread();
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_
