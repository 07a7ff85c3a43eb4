#include "engine/boosted_task_queue_factory.h"

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

// Waits until every task posted to `queue` before has run.
void drain(webrtc::TaskQueueBase* queue) {
  std::promise<void> done;
  queue->PostTask([&done] { done.set_value(); });
  done.get_future().wait();
}

TEST(BoostedTaskQueueFactoryTest, PlainQueuesAndBoostFollowTheModeAndTheQueueName) {
  struct Case {
    const char* mode;
    const char* name;
    bool plain;
    bool boosted;
  };
  const Case cases[] = {
      {"all", "EncoderQueue", true, true},       {"all", "AudioEncoder", true, true},
      {"all", "rtp_send_controller", true, false}, {"encoder", "EncoderQueue", true, true},
      {"encoder", "AudioEncoder", false, true},  {"encoder", "rtp_send_controller", false, false},
      {"none", "EncoderQueue", false, true},     {"none", "AudioEncoder", false, true},
      {"none", "rtp_send_controller", false, false},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    BoostedTaskQueueFactory factory(webrtc::CreateDefaultTaskQueueFactory(), c.mode, false);
    auto queue = factory.CreateTaskQueue(c.name, webrtc::TaskQueueFactory::Priority::NORMAL);
    ASSERT_TRUE(queue) << c.mode << " " << c.name;
    drain(queue.get());
    const std::string label = std::string(c.mode) + " " + c.name;
    EXPECT_EQ(log.contains(std::string("PlainTaskQueue: ") + c.name + " uses the plain"), c.plain) << label;
    EXPECT_EQ(log.contains(std::string("Thread boost ") + c.name + ": priority="), c.boosted) << label;
  }
}

TEST(BoostedTaskQueueFactoryTest, EncoderQueueTraceStartsTheProbe) {
  for (bool trace : {false, true}) {
    test_support::LogCapture log;
    BoostedTaskQueueFactory factory(webrtc::CreateDefaultTaskQueueFactory(), "all", trace);
    auto queue = factory.CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::HIGH);
    drain(queue.get());
    // Tasks still run on the wrapped queue.
    std::promise<bool> onQueue;
    queue->PostTask([&onQueue, raw = queue.get()] { onQueue.set_value(webrtc::TaskQueueBase::Current() == raw); });
    EXPECT_TRUE(onQueue.get_future().get());
    queue.reset();
    EXPECT_EQ(log.contains("[Thread] halvo-tq-probe started"), trace);
  }
}

TEST(BoostedTaskQueueFactoryTest, BoostLogsWhatItChanged) {
  test_support::LogCapture log;
  ThreadBoost boost;
  std::thread([&boost] { boost = boostCurrentThread("EncoderQueue"); }).join();
  const std::string expected =
      std::string("Thread boost EncoderQueue: priority=") + (boost.priorityRaised ? "HIGHEST" : "failed") +
      " powerThrottling=unchanged cpuSets=" +
      (boost.selectedCpus > 0 ? std::to_string(boost.selectedCpus) + "/" + std::to_string(boost.totalCpus) + " P-cores"
                              : std::string("all"));
  EXPECT_TRUE(log.contains(expected)) << expected;
  EXPECT_GT(boost.totalCpus, 0);
}

class PerformanceCpusTest : public ::testing::Test {
 protected:
  void capacity(int cpu, int value) {
    const std::string dir = sysfs_.path() + "/devices/system/cpu/cpu" + std::to_string(cpu);
    makePath(dir);
    write(dir + "/cpu_capacity", std::to_string(value));
  }
  void hybridCores(const std::string& list) {
    makePath(sysfs_.path() + "/devices/cpu_core");
    write(sysfs_.path() + "/devices/cpu_core/cpus", list);
  }
  static void makePath(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
  }
  static void write(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs((text + "\n").c_str(), file);
    fclose(file);
  }

  test_support::TempDir sysfs_{"sysfs"};
};

TEST_F(PerformanceCpusTest, AllCpusOfOneClassAreAllKept) {
  for (int cpu = 0; cpu < 4; ++cpu) capacity(cpu, 1024);
  EXPECT_EQ(performanceCpus({0, 1, 2, 3}, sysfs_.path()), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PerformanceCpusTest, FastestCapacityClassIsChosen) {
  capacity(0, 1024);
  capacity(1, 1024);
  capacity(2, 512);
  capacity(3, 512);
  EXPECT_EQ(performanceCpus({0, 1, 2, 3}, sysfs_.path()), (std::vector<int>{0, 1}));
  // Only CPUs the process may use count.
  EXPECT_EQ(performanceCpus({1, 3}, sysfs_.path()), (std::vector<int>{1}));
}

TEST_F(PerformanceCpusTest, HybridCoreListIsTheFallback) {
  hybridCores("0-1,4");
  EXPECT_EQ(performanceCpus({0, 1, 2, 3, 4, 5}, sysfs_.path()), (std::vector<int>{0, 1, 4}));
  // One CPU without a capacity makes the capacities unusable.
  capacity(0, 1024);
  EXPECT_EQ(performanceCpus({0, 1, 2, 3, 4, 5}, sysfs_.path()), (std::vector<int>{0, 1, 4}));
}

TEST_F(PerformanceCpusTest, NothingKnownKeepsEveryCpu) {
  EXPECT_EQ(performanceCpus({0, 1, 2}, sysfs_.path()), (std::vector<int>{0, 1, 2}));
  hybridCores("garbage");
  EXPECT_EQ(performanceCpus({0, 1, 2}, sysfs_.path()), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace halvo
