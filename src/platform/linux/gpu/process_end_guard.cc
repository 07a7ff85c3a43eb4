#include "platform/linux/gpu/process_end_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "internal/thread_name.h"

namespace halvo::internal {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

struct GuardState {
  std::mutex mutex;  // guards everything below
  void (*action)() = nullptr;
  bool installed[std::size(kSignals)] = {};
  bool exitHandlerRegistered = false;
  // The process whose watcher thread reads the pipe: a forked child starts its own.
  pid_t watcherProcess = 0;
};

GuardState& guard() {
  static GuardState* const state = new GuardState();
  return *state;
}

// Write end of the pipe from the signal handler to the watcher thread, and the process whose
// watcher reads it.
std::atomic<int> g_signalPipe{-1};
std::atomic<pid_t> g_watcherProcess{0};

void setDefaultAction(int signo) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
}

// Only async-signal-safe calls here.
void onSignal(int signo) {
  const int fd = g_signalPipe.load();
  // A forked child that never armed the guard has its parent's handler and pipe: it just ends.
  if (fd < 0 || g_watcherProcess.load() != getpid()) {
    setDefaultAction(signo);
    kill(getpid(), signo);
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(signo);
  const ssize_t written = write(fd, &byte, 1);
  (void)written;
}

// Takes the action out, so that it runs once whichever way out comes first.
void (*takeAction())() {
  GuardState& state = guard();
  std::lock_guard<std::mutex> lock(state.mutex);
  void (*action)() = state.action;
  state.action = nullptr;
  return action;
}

void runAtExit() {
  if (void (*action)() = takeAction()) action();
}

// The signal's own action comes after ours: the process ends as it would have.
void watch(int readFd) {
  setCurrentThreadName("halvo-end-guard");
  unsigned char byte = 0;
  while (true) {
    const ssize_t got = read(readFd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    if (void (*action)() = takeAction()) action();
    setDefaultAction(byte);
    kill(getpid(), byte);
  }
}

// Under the guard's mutex.
void startWatcherLocked(GuardState& state) {
  if (state.watcherProcess == getpid()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  try {
    std::thread(watch, fds[0]).detach();
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  g_signalPipe.store(fds[1]);
  g_watcherProcess.store(getpid());
  state.watcherProcess = getpid();
}

}  // namespace

void ProcessEndGuard::arm(void (*action)()) {
  GuardState& state = guard();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.action = action;
  if (!state.exitHandlerRegistered) state.exitHandlerRegistered = std::atexit(runAtExit) == 0;
  startWatcherLocked(state);
  if (state.watcherProcess != getpid()) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (state.installed[i]) continue;
    struct sigaction current = {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours = {};
    ours.sa_handler = onSignal;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    state.installed[i] = sigaction(kSignals[i], &ours, nullptr) == 0;
  }
}

void ProcessEndGuard::disarm() {
  GuardState& state = guard();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.action = nullptr;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (!state.installed[i]) continue;
    state.installed[i] = false;
    struct sigaction current = {};
    // Someone may have put a handler of their own in since.
    if (sigaction(kSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == onSignal) {
      setDefaultAction(kSignals[i]);
    }
  }
}

}  // namespace halvo::internal
