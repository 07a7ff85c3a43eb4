// The crash report: written by the fatal-signal handlers of a child process that crashes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/shell/crash_report.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

// Forks a child that installs the report at `path` (after `before`, its own earlier handler
// setup) and runs `crash`; returns the child's wait status. The child starts from the default
// dispositions: a sanitizer runtime's own handlers would otherwise be the earlier ones.
int runChild(const std::string& path, void (*before)(), void (*crash)()) {
  const pid_t child = fork();
  if (child == 0) {
    for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(fatal, SIG_DFL);
    if (before) before();
    installCrashReport(path);
    crash();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// The fault is the point: the undefined-behaviour checks of a sanitizer build leave it alone.
__attribute__((no_sanitize("undefined"))) void segfault() {
  volatile int* nothing = nullptr;
  *nothing = 1;
}

void abortNow() { abort(); }

void earlierHandler(int) { _exit(42); }

void installEarlierHandler() {
  struct sigaction action = {};
  action.sa_handler = earlierHandler;
  sigaction(SIGSEGV, &action, nullptr);
}

TEST(CrashReportTest, FatalSignalsWriteAPrivateReportAndEndTheProcessAsBefore) {
  test_support::TempDir folder;
  const std::string path = folder.file(kCrashReportName);
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
  };
  const Case cases[] = {{"segfault", segfault, SIGSEGV}, {"abort", abortNow, SIGABRT}};
  for (const Case& c : cases) {
    const int status = runChild(path, nullptr, c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    // Each crash replaces the report of the one before.
    const std::string report = test_support::readFile(path);
    EXPECT_NE(report.find("signal " + std::to_string(c.signal) + " ("), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:"), std::string::npos) << report;
  }
}

TEST(CrashReportTest, HandlerInstalledBeforeRunsAfterTheReport) {
  test_support::TempDir folder;
  const std::string path = folder.file(kCrashReportName);
  const int status = runChild(path, installEarlierHandler, segfault);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_NE(test_support::readFile(path).find("signal 11"), std::string::npos);
}

TEST(CrashReportTest, PlantedLinkIsNotFollowed) {
  test_support::TempDir folder;
  const std::string path = folder.file(kCrashReportName);
  ASSERT_TRUE(folder.writeFile("target", "untouched"));
  ASSERT_EQ(symlink(folder.file("target").c_str(), path.c_str()), 0);
  const int status = runChild(path, nullptr, segfault);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test_support::readFile(folder.file("target")), "untouched");
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace tvl
