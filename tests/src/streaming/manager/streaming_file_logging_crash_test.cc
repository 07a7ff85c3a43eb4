// The streaming manager's file logging also installs the crash capture over the log folder.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diagnostics/crash_reporter.h"
#include "gtest/gtest.h"
#include "halvo/streaming_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

TEST(StreamingFileLoggingTest, ACrashAfterFileLoggingStartedLeavesADumpInTheLogFolder) {
  test_support::TempDir log("streaming-crash");
  const pid_t child = test_support::forkChild([&] {
    // A zero core limit, set in the child alone, asks the kernel for no core file when abort()
    // runs.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    IStreamingManager::initFileLogging(log.path(), 1);
    abort();
    return 0;
  });
  // The child has to die from the signal: SIGABRT is 6 on Linux, so 134 is expected, and reaching
  // the return 0 would fail here.
  EXPECT_EQ(test_support::waitChild(child), 128 + SIGABRT);
  const fs::path pending = fs::path(diagnostics::CrashReporter::crashDirectory(log.path())) / "pending";
  bool dump = false;
  std::error_code error;
  // With the error_code overload a missing folder gives an empty loop instead of an exception, so
  // the test ends in the expectation below with the path printed.
  for (const fs::directory_entry& entry : fs::directory_iterator(pending, error)) {
    dump = dump || entry.path().extension() == ".dmp";
  }
  EXPECT_TRUE(dump) << "no dump under " << pending;
}

}  // namespace
}  // namespace halvo
