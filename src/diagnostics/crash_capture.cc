#include "diagnostics/crash_capture.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diagnostics/minidump_writer.h"
#include "internal/thread_name.h"

namespace halvo::diagnostics {
namespace {

constexpr size_t kPathBytes = 1024;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kTextBytes = 8192;
constexpr int kWaitMs = 10000;
constexpr size_t kAltStackBytes = 64 * 1024;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Read from signal handlers: lock-free atomics, constant-initialised.
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_captured{false};

// Everything below is prepared by install() before the first hook is set.
std::mutex g_install_mutex;
bool g_installed = false;
char g_dump_path[kPathBytes];
char g_dump_tmp_path[kPathBytes];
char g_text_path[kPathBytes];
char g_text_tmp_path[kPathBytes];
char g_header[kHeaderBytes];
char g_text[kTextBytes];
int g_start_pipe[2] = {-1, -1};
int g_done_pipe[2] = {-1, -1};
struct sigaction g_previous[kSignalCount];
MinidumpSystemFacts g_facts;
ProcessMaps g_maps;
MinidumpWriter g_dump_writer;

// Hand-over slots, written by the crashing thread before it wakes the watcher.
int g_slot_signo = 0;
const siginfo_t* g_slot_info = nullptr;
const ucontext_t* g_slot_context = nullptr;
pid_t g_slot_tid = 0;
const char* g_slot_kind = "";

size_t signalIndex(int signo) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signo) return i;
  }
  return 0;
}

// The exception code a Windows reader of the report expects for the signal.
uint32_t exceptionCode(int signo, int code) {
  switch (signo) {
    case SIGSEGV:
      return 0xC0000005;  // access violation
    case SIGBUS:
      return 0xC0000006;  // in-page error
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094;
        case FPE_INTOVF:
          return 0xC0000095;
        case FPE_FLTDIV:
          return 0xC000008E;
        case FPE_FLTOVF:
          return 0xC0000091;
        case FPE_FLTUND:
          return 0xC0000093;
        case FPE_FLTRES:
          return 0xC000008F;
        default:
          return 0xC0000090;
      }
    case SIGTRAP:
      return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    case SIGABRT:
      return 0xE0000001;
    default:
      return 0;
  }
}

bool writeWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const size_t piece = size < 0x100000 ? size : 0x100000;
    const ssize_t n = write(fd, data, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the text to the temporary name and moves it onto the report name.
void writeTextFile(size_t length) {
  const int fd = open(g_text_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = writeWhole(fd, g_text, length);
  close(fd);
  if (ok) rename(g_text_tmp_path, g_text_path);
}

size_t clampText(int length) {
  if (length < 0) return 0;
  return static_cast<size_t>(length) < kTextBytes - 1 ? static_cast<size_t>(length) : kTextBytes - 1;
}

void writeCrashFiles() {
  const int signo = g_slot_signo;
  const siginfo_t* info = g_slot_info;
  const ucontext_t* uc = g_slot_context;
  const int sigCode = info != nullptr ? info->si_code : 0;
  const uint32_t code = exceptionCode(signo, sigCode);
  const uint64_t address = uc != nullptr ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  const uint64_t faultAddress = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long long crashMs =
      static_cast<unsigned long long>(now.tv_sec) * 1000ULL + static_cast<unsigned long long>(now.tv_nsec / 1000000);

  int n = snprintf(g_text, kTextBytes,
                   "%sCrash Time (unix ms): %llu\nKind: %s\nException Code: 0x%08lX\nException Address: 0x%llx\n"
                   "Thread Id: %lu\n",
                   g_header, crashMs, g_slot_kind, static_cast<unsigned long>(code),
                   static_cast<unsigned long long>(address), static_cast<unsigned long>(g_slot_tid));
  if (signo == SIGSEGV && n > 0 && uc != nullptr) {
    // Page-fault error bits: 0x2 a write, 0x10 an instruction fetch.
    const uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    const char* access = (err & 0x10) != 0 ? "execute" : (err & 0x2) != 0 ? "write" : "read";
    const size_t at = clampText(n);
    const int more = snprintf(g_text + at, kTextBytes - at, "Access: %s at 0x%llx\n", access,
                              static_cast<unsigned long long>(faultAddress));
    if (more > 0) n = static_cast<int>(at) + more;
  }
  const size_t length = clampText(n);
  writeTextFile(length);

  const bool haveMaps = g_maps.read();
  const char* dumpStatus = "written";
  const int fd = open(g_dump_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    dumpStatus = "cannot create file";
  } else {
    MinidumpCrash crash;
    crash.pid = getpid();
    crash.tid = g_slot_tid;
    crash.signo = signo;
    crash.sigCode = sigCode;
    crash.faultAddress = faultAddress;
    crash.context = uc;
    const bool ok = g_dump_writer.write(fd, crash, g_maps, g_facts);
    close(fd);
    if (!ok || rename(g_dump_tmp_path, g_dump_path) != 0) {
      unlink(g_dump_tmp_path);
      dumpStatus = "minidump write failed";
    }
  }

  char module[812] = "?";
  const ProcessMaps::Module* holder = haveMaps && address != 0 ? g_maps.moduleAt(address) : nullptr;
  if (holder != nullptr) {
    size_t nameAt = holder->pathLength;
    while (nameAt > 0 && holder->path[nameAt - 1] != '/') --nameAt;
    size_t nameLength = holder->pathLength - nameAt;
    if (nameLength > 779) nameLength = 779;
    snprintf(module, sizeof(module), "%.*s + 0x%llx", static_cast<int>(nameLength), holder->path + nameAt,
             static_cast<unsigned long long>(address - holder->base));
  }
  const int more = snprintf(g_text + length, kTextBytes - length, "Module: %s\nDump: %s\n", module, dumpStatus);
  writeTextFile(clampText(static_cast<int>(length) + (more > 0 ? more : 0)));
}

void* watcherThread(void*) {
  char byte = 0;
  for (;;) {
    const ssize_t n = read(g_start_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  writeCrashFiles();
  while (write(g_done_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void handOver(int signo, const siginfo_t* info, const ucontext_t* uc, const char* kind) {
  if (!g_enabled.load() || g_start_pipe[1] < 0 || g_captured.exchange(true)) return;
  g_slot_signo = signo;
  g_slot_info = info;
  g_slot_context = uc;
  g_slot_tid = static_cast<pid_t>(syscall(SYS_gettid));
  g_slot_kind = kind;
  const char byte = 1;
  while (write(g_start_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  const int64_t deadline = monotonicMs() + kWaitMs;
  for (;;) {
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) return;
    pollfd done{g_done_pipe[0], POLLIN, 0};
    const int r = poll(&done, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

// Passes the signal on to what was there before; under the default action the process then
// ends by the same signal: a fault repeats when the instruction runs again, a sent or trapping
// signal is raised anew (it stays blocked until this handler returns).
void chain(int signo, siginfo_t* info, void* uc) {
  const struct sigaction& previous = g_previous[signalIndex(signo)];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signo, info, uc);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != SIG_ERR) {
    previous.sa_handler(signo);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  if (signo == SIGABRT || signo == SIGTRAP || info == nullptr || info->si_code <= 0) {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  }
}

void onSignal(int signo, siginfo_t* info, void* uc) {
  const int savedErrno = errno;
  handOver(signo, info, static_cast<const ucontext_t*>(uc), signo == SIGABRT ? "abort" : "unhandled exception");
  errno = savedErrno;
  chain(signo, info, uc);
}

// Frees the thread's alternate stack when the thread ends.
struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(memory, kAltStackBytes);
  }
};
thread_local AltStack t_alt_stack;

void gatherSystemFacts() {
  utsname name{};
  if (uname(&name) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    g_facts.majorVersion = major;
    g_facts.minorVersion = minor;
    g_facts.buildNumber = patch;
    snprintf(g_facts.description, sizeof(g_facts.description), "Linux %s %s %s", name.release, name.version,
             name.machine);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  g_facts.processorCount = static_cast<uint8_t>(cpus > 255 ? 255 : cpus < 1 ? 1 : cpus);
}

bool buildPath(char* out, const std::string& dir, const std::string& stem, const char* suffix) {
  const int n = snprintf(out, kPathBytes, "%s/%s%s", dir.c_str(), stem.c_str(), suffix);
  return n > 0 && static_cast<size_t>(n) < kPathBytes;
}

void closePipes() {
  for (int* p : {g_start_pipe, g_done_pipe}) {
    for (int i = 0; i < 2; ++i) {
      if (p[i] >= 0) close(p[i]);
      p[i] = -1;
    }
  }
}

}  // namespace

bool CrashCapture::install(const std::string& pendingDir, const std::string& runStem, const std::string& header) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed) return true;
  if (!buildPath(g_dump_path, pendingDir, runStem, ".dmp") ||
      !buildPath(g_dump_tmp_path, pendingDir, runStem, ".dmp.tmp") ||
      !buildPath(g_text_path, pendingDir, runStem, ".txt") ||
      !buildPath(g_text_tmp_path, pendingDir, runStem, ".txt.tmp")) {
    return false;
  }
  snprintf(g_header, kHeaderBytes, "%s", header.c_str());
  gatherSystemFacts();

  if (pipe2(g_start_pipe, O_CLOEXEC) != 0 || pipe2(g_done_pipe, O_CLOEXEC) != 0) {
    closePipes();
    return false;
  }
  // The watcher takes no signals of its own: every signal stays with the threads that run code.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t watcher;
  const int started = pthread_create(&watcher, nullptr, &watcherThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started != 0) {
    closePipes();
    return false;
  }
  pthread_detach(watcher);

  // Pin the library: its handlers stay in place for the life of the process.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&onSignal), &self) != 0 && self.dli_fname != nullptr) {
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }

  prepareCurrentThread();
  internal::setThreadNamedHook(&CrashCapture::prepareCurrentThread);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = &onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_installed = true;
  return true;
}

bool CrashCapture::isEnabled() { return g_enabled.load(); }

void CrashCapture::setEnabled(bool enabled) { g_enabled.store(enabled); }

void CrashCapture::prepareCurrentThread() {
  if (t_alt_stack.memory != nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // has one
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackBytes);
    return;
  }
  t_alt_stack.memory = memory;
}

}  // namespace halvo::diagnostics
