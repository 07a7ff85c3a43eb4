#include "platform/named_event.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::NamedEvent;
using std::chrono::milliseconds;

// Bounds waits that a signal ends; reaching it means the test failed.
constexpr milliseconds kNeverReached{20000};

class NamedEventTest : public TempKnownFolders {};

TEST_F(NamedEventTest, SignalFromChildWakesWaiter) {
  std::unique_ptr<NamedEvent> event;
  ASSERT_EQ(NamedEvent::create("Tovrela.ShowWindow", &event), 0);
  int wait_result = -1;
  std::thread waiter([&] { wait_result = event->wait(kNeverReached); });
  pid_t child = forkChild([] { return NamedEvent::signal("Tovrela.ShowWindow"); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitChild(child), 0);
  waiter.join();
  EXPECT_EQ(wait_result, 0);
  // The event reset itself.
  EXPECT_EQ(event->wait(milliseconds(0)), ETIMEDOUT);
}

TEST_F(NamedEventTest, PendingSignalsCountOnceLikeAnAutoResetEvent) {
  std::unique_ptr<NamedEvent> event;
  ASSERT_EQ(NamedEvent::create("Local\\Quit", &event), 0);
  EXPECT_EQ(event->wait(milliseconds(0)), ETIMEDOUT);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(NamedEvent::signal("Local\\Quit"), 0) << i;  // beyond the backlog
  EXPECT_EQ(event->wait(milliseconds(0)), 0);
  EXPECT_EQ(event->wait(milliseconds(0)), ETIMEDOUT);
  ASSERT_EQ(NamedEvent::signal("Local\\Quit"), 0);
  EXPECT_EQ(event->wait(milliseconds(-1)), 0);
}

TEST_F(NamedEventTest, SignalWithoutOwnerReportsNoListener) {
  EXPECT_EQ(NamedEvent::signal("Tovrela.ShowWindow"), ENOENT);
  {
    std::unique_ptr<NamedEvent> event;
    ASSERT_EQ(NamedEvent::create("Tovrela.ShowWindow", &event), 0);
    EXPECT_EQ(NamedEvent::signal("Tovrela.ShowWindow"), 0);
  }
  EXPECT_EQ(NamedEvent::signal("Tovrela.ShowWindow"), ENOENT);
}

TEST_F(NamedEventTest, OneOwnerPerNameAndDeadOwnersLeaveItFree) {
  Pipe ready;
  pid_t child = forkChild([&] {
    ready.keepWriteEnd();
    std::unique_ptr<NamedEvent> event;
    if (NamedEvent::create("Global\\TovrelaUserQuit", &event) != 0) return 10;
    ready.send();
    pause();
    return 0;
  });
  ASSERT_GT(child, 0);
  ready.keepReadEnd();
  ASSERT_TRUE(ready.receive().has_value());
  std::unique_ptr<NamedEvent> event;
  EXPECT_EQ(NamedEvent::create("Global\\TovrelaUserQuit", &event), EEXIST);

  // Killed owners leave their socket behind; it neither answers nor blocks the name.
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  std::string socket = program_data_ + "/tovrela/run/event-TovrelaUserQuit.sock";
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  EXPECT_EQ(NamedEvent::signal("Global\\TovrelaUserQuit"), ENOENT);
  ASSERT_EQ(NamedEvent::create("Global\\TovrelaUserQuit", &event), 0);
  EXPECT_EQ(event->path(), socket);
  EXPECT_EQ(NamedEvent::signal("Global\\TovrelaUserQuit"), 0);
  EXPECT_EQ(event->wait(kNeverReached), 0);
  event.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
}

TEST_F(NamedEventTest, GlobalEventCanBeSignalledByAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  std::unique_ptr<NamedEvent> event;
  ASSERT_EQ(NamedEvent::create("Global\\TovrelaUserQuit", &event), 0);
  ASSERT_EQ(chmod(program_data_.c_str(), 0755), 0);
  pid_t child = forkChild([] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    return NamedEvent::signal("Global\\TovrelaUserQuit");
  });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(event->wait(kNeverReached), 0);
  // Another account cannot reach a local event: the runtime folder is private.
  std::unique_ptr<NamedEvent> local;
  ASSERT_EQ(NamedEvent::create("Local\\Private", &local), 0);
  child = forkChild([] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    return NamedEvent::signal("Local\\Private") == 0 ? 11 : 0;
  });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(local->wait(milliseconds(0)), ETIMEDOUT);
}

TEST_F(NamedEventTest, GlobalNamesNeedTheSharedFolderMadeByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  // ProgramData belongs to root; the shared folder under it does not exist yet.
  pid_t child = forkChild([] {
    if (setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return 10;
    std::unique_ptr<NamedEvent> event;
    if (NamedEvent::create("Global\\TovrelaUserQuit", &event) != EACCES) return 11;
    if (NamedEvent::signal("Global\\TovrelaUserQuit") != ENOENT) return 12;
    return 0;
  });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_FALSE(std::filesystem::exists(program_data_ + "/tovrela"));
}

TEST_F(NamedEventTest, CancelWakesTheWaitingThread) {
  std::unique_ptr<NamedEvent> event;
  ASSERT_EQ(NamedEvent::create("Local\\Quit", &event), 0);
  int wait_result = -1;
  std::thread waiter([&] { wait_result = event->wait(milliseconds(-1)); });
  event->cancel();
  waiter.join();
  EXPECT_EQ(wait_result, ECANCELED);
  EXPECT_EQ(event->wait(milliseconds(0)), ECANCELED);
}

}  // namespace
}  // namespace platform_test
