#include "platform/named_lock.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::NamedLock;

class NamedLockTest : public TempKnownFolders {};

TEST_F(NamedLockTest, SecondHolderInTheSameProcessIsBusyUntilRelease) {
  std::unique_ptr<NamedLock> first;
  ASSERT_EQ(NamedLock::tryAcquire("Local\\TovrelaClient", &first), 0);
  EXPECT_EQ(first->path(), runtime_ + "/lock-TovrelaClient");
  std::unique_ptr<NamedLock> second;
  EXPECT_EQ(NamedLock::tryAcquire("Local\\TovrelaClient", &second), EBUSY);
  EXPECT_EQ(second, nullptr);
  // Another name is independent; a bare name is the local one.
  std::unique_ptr<NamedLock> host;
  EXPECT_EQ(NamedLock::tryAcquire("Local\\TovrelaClientHost", &host), 0);
  EXPECT_EQ(NamedLock::tryAcquire("TovrelaClient", &second), EBUSY);
  first.reset();
  EXPECT_EQ(NamedLock::tryAcquire("Local\\TovrelaClient", &second), 0);
}

TEST_F(NamedLockTest, LockHeldByChildIsBusyAndFreeAfterChildExits) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "child killed" : "child exits");
    Pipe ready;
    Pipe release;
    pid_t child = forkChild([&] {
      ready.keepWriteEnd();
      release.keepReadEnd();
      std::unique_ptr<NamedLock> lock;
      if (NamedLock::tryAcquire("Local\\TovrelaClient", &lock) != 0) return 10;
      ready.send();
      release.receive();
      // Exits without releasing: the kernel drops the lock with the process.
      _exit(0);
    });
    ASSERT_GT(child, 0);
    ready.keepReadEnd();
    release.keepWriteEnd();
    ASSERT_TRUE(ready.receive().has_value());

    std::unique_ptr<NamedLock> lock;
    EXPECT_EQ(NamedLock::tryAcquire("Local\\TovrelaClient", &lock), EBUSY);
    if (killed) {
      kill(child, SIGKILL);
      EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    } else {
      release.send();
      EXPECT_EQ(waitChild(child), 0);
    }
    EXPECT_EQ(NamedLock::tryAcquire("Local\\TovrelaClient", &lock), 0);
  }
}

TEST_F(NamedLockTest, RefusesEmptyNames) {
  std::unique_ptr<NamedLock> lock;
  EXPECT_EQ(NamedLock::tryAcquire("", &lock), EINVAL);
  EXPECT_EQ(NamedLock::tryAcquire("Local\\", &lock), EINVAL);
}

TEST_F(NamedLockTest, GlobalNamesLiveInTheSharedFolder) {
  std::unique_ptr<NamedLock> lock;
  ASSERT_EQ(NamedLock::tryAcquire("Global\\TovrelaUpdate", &lock), 0);
  EXPECT_EQ(lock->path(), program_data_ + "/tovrela/run/lock-TovrelaUpdate");
}

}  // namespace
}  // namespace platform_test
