/*
 * Crashes forked children on purpose and checks from the parent what the capture left on disk and
 * how each child died. `crashInChild` runs one crashing function after installing the capture into
 * a temporary folder, and returns the wait status as a number to compare. The tests then read
 * run1.txt, and the fault table also opens run1.dmp in a debugger to look for the crashing
 * function's name. Forking keeps the handlers and the deaths out of the test process. Exit codes
 * below 128 come from a child's own checks, those above from a signal.
 */
#include "diagnostics/crash_capture.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/thread_name.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

// The crashing functions live outside any namespace so that a debugger names them plainly. Their
// faults are the point, so the undefined-behaviour checks of a sanitizer build leave them alone.
#define CRASHING_FUNCTION __attribute__((noinline, no_sanitize("undefined")))
// The pointer itself is volatile, so each use loads it afresh and the compiler cannot see that it
// is null and drop or replace the faulting access.
int* volatile g_null_pointer = nullptr;
volatile int g_zero = 0;
alignas(64) unsigned char g_data_page_code[64] = {0xc3};  // "ret", but in a data page

extern "C" {

CRASHING_FUNCTION int crashReadNull() { return *g_null_pointer + 1; }

CRASHING_FUNCTION int crashWriteNull() {
  *g_null_pointer = 7;
  return 1;
}

// Adding 1 after the call keeps it from becoming a plain jump. The return address then lies on the
// stack, and a trace that starts in the data page can still find this function as the caller.
CRASHING_FUNCTION int crashExecuteData() {
  auto code = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(g_data_page_code));
  return code() + 1;
}

CRASHING_FUNCTION int crashDivideByZero() { return 100 / g_zero + 1; }

CRASHING_FUNCTION int crashAbort() {
  abort();
  return 1;
}

// Each frame holds at least the 512 volatile bytes, so an 8 MiB stack is gone after fewer than
// 16384 calls. Reading `pad[0]` once the inner call returns stops the compiler from turning the
// recursion into a loop, which would never overflow.
CRASHING_FUNCTION int crashOverflowStack(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  // No stack holds a frame for every int: the overflow comes long before this end.
  if (depth == INT_MAX)
    return pad[0];
  return crashOverflowStack(depth + 1) + pad[0];
}

}  // extern "C"

// External linkage, so the optimiser cannot assume it knows every derived class.
struct PureBase;
__attribute__((noinline)) void callThroughBase(PureBase* self);


struct PureBase {
  // While this constructor runs, the object is still a plain `PureBase`, even inside a
  // `PureDerived`, so the virtual call lands on the pure `value` and the C++ runtime aborts.
  PureBase() { callThroughBase(this); }
  virtual ~PureBase() = default;
  virtual int value() = 0;
};
struct PureDerived : PureBase {
  int value() override { return 1; }
};
__attribute__((noinline)) void callThroughBase(PureBase* self) {
  asm volatile("" : "+r"(self));  // hide the dynamic type from the optimiser
  self->value();
}

extern "C" __attribute__((noinline)) int crashPureVirtual() {
  PureDerived derived;
  return derived.value();
}

extern "C" __attribute__((noinline)) int crashOnNamedThread() {
  std::thread worker([] {
    halvo::internal::setCurrentThreadName("crash-overflow");
    crashOverflowStack(0);
  });
  worker.join();
  return 1;
}

namespace halvo::diagnostics {
namespace {

using test_support::TempDir;

constexpr char kHeader[] = "Crash Report v1\nLaunch Time (unix ms): 1700000000000\n";

void noCoreFiles() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Runs `crash` in a forked child that installed the capture into `dir`; the child's wait status
// as 128 + signal, or its exit code. The child starts from the default dispositions: a sanitizer
// runtime's own handlers would otherwise be the ones the capture hands the signal on to.
int crashInChild(const TempDir& dir, const std::function<int()>& crash, bool enabled = true,
                 const std::string& header = kHeader) {
  const pid_t pid = test_support::forkChild([&] {
    noCoreFiles();
    // This has to come before the installation; done afterwards it would throw out the handlers
    // just installed.
    for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(fatal, SIG_DFL);
    // 90 cannot be mistaken for a crash, as a death by SIGSEGV gives 128 + 11 = 139.
    if (!CrashCapture::install(dir.path(), "run1", header)) return 90;
    CrashCapture::setEnabled(enabled);
    return crash();
  });
  return test_support::waitChild(pid);
}

std::string backtraceOf(const std::string& dump) {
  const test_support::ToolResult result = test_support::runTool(
      {"lldb-14", "--batch", "--no-lldbinit", "-c", dump, "-o", "thread backtrace -c 40"}, {},
      std::chrono::seconds(240));
  return result.output;
}

TEST(CrashCaptureTest, EachFaultLeavesAReportAndADumpThatNamesTheCrashingFunction) {
  struct Case {
    const char* function;
    std::function<int()> crash;
    int signal;
    const char* kind;
    const char* code;
    std::string access;  // expected access line, empty for none
  };
  // The address is only known at run time. A forked child keeps the parent's memory layout, so the
  // text made here also fits the child's fault.
  const std::string dataPage = [] {
    char text[64];
    snprintf(text, sizeof(text), "Access: execute at 0x%llx\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_data_page_code)));
    return std::string(text);
  }();
  const Case cases[] = {
      {"crashReadNull", crashReadNull, SIGSEGV, "unhandled exception", "0xC0000005", "Access: read at 0x0\n"},
      {"crashWriteNull", crashWriteNull, SIGSEGV, "unhandled exception", "0xC0000005", "Access: write at 0x0\n"},
      {"crashExecuteData", crashExecuteData, SIGSEGV, "unhandled exception", "0xC0000005", dataPage},
      {"crashDivideByZero", crashDivideByZero, SIGFPE, "unhandled exception", "0xC0000094", ""},
      {"crashAbort", crashAbort, SIGABRT, "abort", "0xE0000001", ""},
      {"crashPureVirtual", crashPureVirtual, SIGABRT, "abort", "0xE0000001", ""},
      {"crashOverflowStack", crashOnNamedThread, SIGSEGV, "unhandled exception", "0xC0000005", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    TempDir dir("crash-capture");
    EXPECT_EQ(crashInChild(dir, c.crash), 128 + c.signal);

    const std::string text = test_support::readFile(dir.file("run1.txt"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
    EXPECT_NE(text.find("\nCrash Time (unix ms): "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nKind: ") + c.kind + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nException Code: ") + c.code + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nException Address: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\nThread Id: "), std::string::npos) << text;
    if (!c.access.empty()) {
      EXPECT_NE(text.find("\n" + c.access), std::string::npos) << text;
    }
    // The overflow row has no access text but does raise SIGSEGV, so neither check applies to it:
    // its fault address cannot be known beforehand. The SIGFPE and SIGABRT rows must have no
    // access line at all.
    if (c.access.empty() && c.signal != SIGSEGV) {
      EXPECT_EQ(text.find("\nAccess: "), std::string::npos) << text;
    }
    EXPECT_NE(text.find("\nModule: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nDump: written\n"), std::string::npos) << text;
    EXPECT_FALSE(exists(dir.file("run1.txt.tmp")));
    EXPECT_FALSE(exists(dir.file("run1.dmp.tmp")));

    ASSERT_TRUE(exists(dir.file("run1.dmp")));
    const std::string trace = backtraceOf(dir.file("run1.dmp"));
    EXPECT_NE(trace.find(c.function), std::string::npos) << trace;
  }
}

TEST(CrashCaptureTest, ModuleLineNamesTheExecutableForAFaultInIt) {
  TempDir dir("crash-capture");
  EXPECT_EQ(crashInChild(dir, crashReadNull), 128 + SIGSEGV);
  const std::string text = test_support::readFile(dir.file("run1.txt"));
  EXPECT_NE(text.find("\nModule: diagnostics_tests + 0x"), std::string::npos) << text;
}

TEST(CrashCaptureTest, DisabledCaptureWritesNothingAndTheProcessStillDies) {
  TempDir dir("crash-capture");
  EXPECT_EQ(crashInChild(dir, crashReadNull, /*enabled=*/false), 128 + SIGSEGV);
  EXPECT_FALSE(exists(dir.file("run1.txt")));
  EXPECT_FALSE(exists(dir.file("run1.dmp")));
  EXPECT_FALSE(exists(dir.file("run1.txt.tmp")));
}

sigjmp_buf g_recover;
// Jumps out of the handler back to the `sigsetjmp` point, so the child outlives its fault. Both
// calls there save the signal mask (the 1) and the jump restores it; otherwise SIGSEGV would stay
// blocked and the second fault would kill the child.
void recoverFromFault(int) { siglongjmp(g_recover, 1); }

TEST(CrashCaptureTest, ChainsToTheHandlerItReplacedAndASecondCrashWritesNothing) {
  TempDir dir("crash-capture");
  const std::string text = dir.file("run1.txt");
  const std::string dump = dir.file("run1.dmp");
  const pid_t pid = test_support::forkChild([&] {
    noCoreFiles();
    struct sigaction previous {};
    previous.sa_handler = &recoverFromFault;
    sigemptyset(&previous.sa_mask);
    sigaction(SIGSEGV, &previous, nullptr);
    if (!CrashCapture::install(dir.path(), "run1", kHeader)) return 90;
    // A second installation reports success but changes nothing: the check for exit code 10 still
    // expects the files under the first folder and name.
    if (!CrashCapture::install("/elsewhere", "other", "x")) return 91;
    if (sigsetjmp(g_recover, 1) == 0) crashReadNull();
    if (!exists(text) || !exists(dump)) return 10;
    // With the first pair gone, any file found after the next fault must come from that fault.
    unlink(text.c_str());
    unlink(dump.c_str());
    if (sigsetjmp(g_recover, 1) == 0) crashWriteNull();
    if (exists(text) || exists(dump) || exists(text + ".tmp")) return 11;
    return 42;
  });
  EXPECT_EQ(test_support::waitChild(pid), 42);
}

TEST(CrashCaptureTest, LongHeaderIsCutAndTheTextStaysWithinItsBuffer) {
  TempDir dir("crash-capture");
  const std::string header(5000, 'h');
  EXPECT_EQ(crashInChild(dir, crashReadNull, true, header), 128 + SIGSEGV);
  const std::string text = test_support::readFile(dir.file("run1.txt"));
  // Of the 5000 header bytes 4095 remain, at indexes 0 to 4094, so the first other character sits
  // at 4095.
  EXPECT_EQ(text.find_first_not_of('h'), 4095u);
  EXPECT_LE(text.size(), 8191u);
  EXPECT_NE(text.find("\nDump: written\n"), std::string::npos);
}

TEST(CrashCaptureTest, TooLongPathFailsInstallation) {
  const pid_t pid = test_support::forkChild([] {
    return CrashCapture::install("/tmp/" + std::string(1100, 'p'), "run1", kHeader) ? 1 : 0;
  });
  EXPECT_EQ(test_support::waitChild(pid), 0);
}

}  // namespace
}  // namespace halvo::diagnostics
