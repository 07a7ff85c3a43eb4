#include "app/shell/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "platform/known_folders.h"

namespace tvl {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

char report_path[4096];
struct sigaction previous[kSignalCount];
std::atomic<bool> writing{false};

void writeText(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t done = write(fd, text, left);
    if (done <= 0) return;
    text += done;
    left -= static_cast<size_t>(done);
  }
}

// Decimal without allocation.
void writeNumber(int fd, long value) {
  char digits[24];
  char* end = digits + sizeof(digits) - 1;
  *end = '\0';
  char* p = end;
  const bool negative = value < 0;
  unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  writeText(fd, p);
}

void writeReport(int signal_number, const siginfo_t* info) {
  unlink(report_path);
  const int fd = open(report_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeText(fd, "Tovrela crash\nsignal ");
  writeNumber(fd, signal_number);
  writeText(fd, " (");
  writeText(fd, sigabbrev_np(signal_number) ? sigabbrev_np(signal_number) : "?");
  writeText(fd, ")\ncode ");
  writeNumber(fd, info ? info->si_code : 0);
  writeText(fd, "\npid ");
  writeNumber(fd, getpid());
  writeText(fd, "\nthread ");
  writeNumber(fd, static_cast<long>(syscall(SYS_gettid)));
  writeText(fd, "\nbacktrace:\n");
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
}

void onFatalSignal(int signal_number, siginfo_t* info, void* context) {
  if (!writing.exchange(true)) writeReport(signal_number, info);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal_number) continue;
    const struct sigaction& old = previous[i];
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
      old.sa_sigaction(signal_number, info, context);
      return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(signal_number);
      return;
    }
    // The default action: back to it, and the signal again once this handler returns (a fault
    // repeats by itself; a raised signal stays pending while it is blocked here).
    sigaction(signal_number, &old, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal_number);
    return;
  }
}

}  // namespace

std::string defaultCrashReportPath() {
  const std::optional<std::string> temp = platform::knownFolder(platform::KnownFolder::kTemp);
  if (!temp || temp->empty()) return {};
  return *temp + "/" + kCrashReportName;
}

bool installCrashReport(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(report_path)) return false;
  memcpy(report_path, path.c_str(), path.size() + 1);
  static bool installed = false;
  if (installed) return true;  // a second install would chain to itself
  installed = true;
  // backtrace() loads its unwinder on first use; do that now, not inside a handler.
  void* warm[1];
  backtrace(warm, 1);
  static const size_t stack_size = 64 * 1024;
  static void* stack_memory = malloc(stack_size);
  if (stack_memory) {
    stack_t stack = {};
    stack.ss_sp = stack_memory;
    stack.ss_size = stack_size;
    sigaltstack(&stack, nullptr);
  }
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &previous[i]);
  }
  return true;
}

}  // namespace tvl
