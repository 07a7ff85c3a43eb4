/*
 * Checks thread naming and background priority against what the kernel reports and what reaches
 * the log. Each call under test runs on a thread of its own, so the test runner's thread keeps its
 * name and scheduling, and the thread's tid finds its lines in the captured log.
 */
#include "internal/thread_name.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_helpers.h"

namespace halvo::internal {
namespace {

using test_support::kernelThreadName;

// Captured lines whose text contains `needle`.
std::vector<test_support::LogCapture::Entry> linesContaining(const test_support::LogCapture& log,
                                                             const std::string& needle) {
  std::vector<test_support::LogCapture::Entry> found;
  for (auto& entry : log.entries()) {
    if (entry.text.find(needle) != std::string::npos) {
      found.push_back(std::move(entry));
    }
  }
  return found;
}

// Joins before returning, so the body may capture the caller's locals by reference and the caller
// can read its results without further locking.
void onFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

struct NameCase {
  const char* label;
  std::string name;
  std::string kernelName;
};

TEST(ThreadNameTest, KernelKeepsFirst15BytesWhileLogLineKeepsWholeName) {
  const std::string long_name(100, 'n');
  // Linux stores a thread name in 16 bytes including the terminator, which leaves 15.
  // "halvo-enc-adapter" has 17 and loses its last two; in the UTF-8 case 8 + 3 + 3 = 14 bytes
  // leave room for one byte of the third character.
  const NameCase cases[] = {
      {"short", "halvo-capture", "halvo-capture"},
      {"exactly 15 bytes", "halvo-remote-cf", "halvo-remote-cf"},
      {"cut", "halvo-enc-adapter", "halvo-enc-adapt"},
      {"100 characters", long_name, long_name.substr(0, 15)},
      // Cut by bytes, like every other name: here inside the third character's UTF-8 sequence.
      {"utf-8", "halvo-qo编码线程", std::string("halvo-qo编码线程").substr(0, 15)},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::LogCapture log;
    std::string kernel_name;
    pid_t tid = 0;
    onFreshThread([&] {
      setCurrentThreadName(c.name.c_str());
      kernel_name = kernelThreadName();
      // Read inside the body, since gettid() reports the calling thread.
      tid = gettid();
    });
    EXPECT_EQ(kernel_name, c.kernelName);
    const auto lines = linesContaining(log, "started tid=" + std::to_string(tid));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[Thread] " + c.name + " started tid=" + std::to_string(tid));
    EXPECT_EQ(lines[0].severity, rtc::LS_INFO);
  }
}

TEST(ThreadNameTest, NullOrEmptyNameChangesNothingAndLogsNothing) {
  test_support::LogCapture log;
  std::string kernel_name;
  pid_t tid = 0;
  onFreshThread([&] {
    // A known name set directly through pthread shows whether either call below altered it.
    pthread_setname_np(pthread_self(), "before");
    setCurrentThreadName(nullptr);
    setCurrentThreadName("");
    kernel_name = kernelThreadName();
    tid = gettid();
  });
  EXPECT_EQ(kernel_name, "before");
  EXPECT_TRUE(linesContaining(log, "tid=" + std::to_string(tid)).empty());
}

TEST(ThreadNameTest, BackgroundPriorityMovesThreadToIdleClassAndLogsOutcome) {
  test_support::LogCapture log;
  int policy = -1;
  pid_t tid = 0;
  onFreshThread([&] {
    setCurrentThreadBackgroundPriority();
    // The kernel may report the reset-on-fork flag together with the policy, so it is masked off
    // before the comparison. The argument 0 means the calling thread.
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    tid = gettid();
  });
  EXPECT_EQ(policy, SCHED_IDLE);
  const auto lines = linesContaining(log, "tid=" + std::to_string(tid));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[Thread] background priority: idle=ok ecoqos=unavailable tid=" +
                               std::to_string(tid));
}

}  // namespace
}  // namespace halvo::internal
