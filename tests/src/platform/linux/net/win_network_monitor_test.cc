/*
 * Tests that the network monitor merges bursts of system notices into one callback, what it
 * reports about an interface, and that real kernel changes reach it. Start and Stop run on a task
 * queue through runOn(), while the callback lands in a counter shared between threads. The burst
 * test drives the queue with a hand-moved clock; the kernel test uses real time and a private
 * network namespace.
 */
#include "platform/linux/net/win_network_monitor.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "api/transport/field_trial_based_config.h"
#include "gtest/gtest.h"
#include "platform/linux/thread/plain_task_queue.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// Runs `task` on `queue` and waits for it.
void runOn(webrtc::TaskQueueBase* queue, std::function<void()> task) {
  // The lambda refers to locals of this function, which is sound only because the function waits
  // for it to finish. Calling this from the queue's own thread would wait forever.
  std::promise<void> done;
  queue->PostTask([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// Counts callbacks that may arrive on another thread than the one that checks them.
class ChangeCounter {
 public:
  void changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Returns true as soon as at least `count` changes have come in, false when the time runs out
  // first.
  bool waitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(WinNetworkMonitorTest, ABurstOfChangesBecomesOneNoticeAfterTwoHundredMilliseconds) {
  // The queue reads its time from here, so delayed tasks fall due when the test moves the value,
  // not as real time passes. It is declared first because the queue's clock refers to it until the
  // queue is gone.
  std::atomic<int64_t> nowUs{1000000};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue(
      new PlainTaskQueue("netmon", 0, [&nowUs] { return nowUs.load(); }));
  ChangeCounter changes;
  WinNetworkMonitor monitor;
  monitor.SetNetworksChangedCallback([&changes] { changes.changed(); });
  test_support::LogCapture log;
  runOn(queue.get(), [&monitor] { monitor.Start(); });
  EXPECT_TRUE(log.contains("WinNetworkMonitor started (interface=1 address=1): adapters are re-enumerated on change only"));

  for (int i = 0; i < 5; ++i) monitor.onSystemNotification();
  // 199 ms is one short of the window. The empty task then makes the test wait until the queue has
  // had a turn at the new time, so a notice sent too early would be counted.
  nowUs += 199000;
  runOn(queue.get(), [] {});
  EXPECT_EQ(changes.count(), 0);
  nowUs += 1000;
  runOn(queue.get(), [] {});
  EXPECT_EQ(changes.count(), 1);

  // The next change starts a new window.
  monitor.onSystemNotification();
  monitor.onSystemNotification();
  nowUs += 200000;
  runOn(queue.get(), [] {});
  EXPECT_EQ(changes.count(), 2);

  // After the stop a pending notice is dropped.
  monitor.onSystemNotification();
  // Stop runs on the same queue as Start; the 500 ms that follow are well past the window of the
  // notice just given.
  runOn(queue.get(), [&monitor] { monitor.Stop(); });
  nowUs += 500000;
  runOn(queue.get(), [] {});
  EXPECT_EQ(changes.count(), 2);
}

TEST(WinNetworkMonitorTest, EveryInterfaceIsAvailableWithoutAKnownType) {
  WinNetworkMonitor monitor;
  const rtc::NetworkMonitorInterface::InterfaceInfo info = monitor.GetInterfaceInfo("eth0");
  EXPECT_EQ(info.adapter_type, rtc::ADAPTER_TYPE_UNKNOWN);
  EXPECT_EQ(info.underlying_type_for_vpn, rtc::ADAPTER_TYPE_UNKNOWN);
  EXPECT_EQ(info.network_preference, rtc::NetworkPreference::NEUTRAL);
  EXPECT_TRUE(info.available);
  WinNetworkMonitorFactory factory;
  webrtc::FieldTrialBasedConfig trials;
  // The factory returns a plain pointer that the caller owns.
  std::unique_ptr<rtc::NetworkMonitorInterface> made(factory.CreateNetworkMonitor(trials));
  EXPECT_NE(made, nullptr);
}

// The kernel's own notices, in a network namespace of the queue's thread: bringing its loopback
// interface up changes a link and adds addresses.
TEST(WinNetworkMonitorTest, KernelChangesReachTheStack) {
  auto queue = createPlainTaskQueue("netns", 0);
  bool isolated = false;
  // unshare() moves only the calling thread into the new namespace, so Start and the socket calls
  // below must run on this same queue.
  runOn(queue.get(), [&isolated] { isolated = unshare(CLONE_NEWNET) == 0; });
  // Making a network namespace takes a privilege that many build machines do not grant.
  if (!isolated) GTEST_SKIP() << "no network namespace can be made here: " << strerror(errno);

  ChangeCounter changes;
  WinNetworkMonitor monitor;
  monitor.SetNetworksChangedCallback([&changes] { changes.changed(); });
  runOn(queue.get(), [&monitor] { monitor.Start(); });
  ASSERT_TRUE(monitor.interfaceSubscribed());
  ASSERT_TRUE(monitor.addressSubscribed());

  bool up = false;
  runOn(queue.get(), [&up] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that setting IFF_UP leaves the others as they were.
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(up);
  // One link change can raise several kernel notices, so the test asks for at least one callback,
  // not an exact number.
  EXPECT_TRUE(changes.waitFor(1, std::chrono::seconds(10)));
  runOn(queue.get(), [&monitor] { monitor.Stop(); });
}

}  // namespace
}  // namespace halvo::internal
