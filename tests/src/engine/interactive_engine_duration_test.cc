#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::RecordingHandler;

// A clock that the test advances one tick at a time: each wait of the ticker records its interval,
// then blocks until the test grants the tick, which moves the time on by that interval.
class ManualDurationClock : public DurationClock {
 public:
  explicit ManualDurationClock(int64_t startMs) : nowMs_(startMs) {}

  int64_t nowMs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowMs_;
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t intervalMs,
            const std::function<bool()>& stopped) override {
    {
      std::lock_guard<std::mutex> own(mutex_);
      tickerMutex_ = lock.mutex();
      tickerWake_ = &wake;
      intervals_.push_back(intervalMs);
      ++waits_;
    }
    changed_.notify_all();
    wake.wait(lock, [&] { return stopped() || granted_ > 0; });
    if (stopped()) return;
    --granted_;
    std::lock_guard<std::mutex> own(mutex_);
    nowMs_ += intervalMs;
  }

  // Lets the ticker run `count` ticks, each to its end.
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      std::unique_lock<std::mutex> own(mutex_);
      ASSERT_TRUE(changed_.wait_for(own, test_support::kEngineWait, [this] { return tickerWake_ != nullptr; }));
      const int waitsBefore = waits_;
      std::mutex* tickerMutex = tickerMutex_;
      std::condition_variable* tickerWake = tickerWake_;
      own.unlock();
      {
        // Under the ticker's own mutex, so that the grant cannot slip in before its wait.
        std::lock_guard<std::mutex> ticker(*tickerMutex);
        ++granted_;
      }
      tickerWake->notify_all();
      own.lock();
      // The next wait begins once the tick's work is done.
      ASSERT_TRUE(changed_.wait_for(own, test_support::kEngineWait, [&] { return waits_ > waitsBefore; }));
    }
  }

  std::vector<int64_t> intervals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervals_;
  }

 private:
  std::mutex mutex_;  // guards everything below except granted_
  std::condition_variable changed_;
  int64_t nowMs_;
  std::mutex* tickerMutex_ = nullptr;
  std::condition_variable* tickerWake_ = nullptr;
  std::vector<int64_t> intervals_;
  int waits_ = 0;
  int granted_ = 0;  // guarded by the ticker's mutex
};

class DurationTickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.appId = "duration-test";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
    engine_.setEventHandler(&handler_);
  }

  std::vector<std::string> durations() {
    test_support::flushCallbacks(engine_);
    return handler_.eventsStartingWith("onDuration");
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"engine-logs"};
  RecordingHandler handler_;
  InteractiveEngineImpl engine_;
};

TEST_F(DurationTickerTest, TicksAtTheVolumeIntervalAndCountsWholeSeconds) {
  auto clock = std::make_shared<ManualDurationClock>(10000);
  engine_.setDurationClock(clock);
  engine_.enableAudioVolumeIndication(300);
  engine_.setJoined(engine_.defaultChannel(), true);
  engine_.startDurationTicker();
  // Ticks at 10300 (the base), 10600, ... 13000: seconds complete at 11300 and 12300.
  clock->tick(10);
  engine_.stopDurationTicker();
  EXPECT_FALSE(engine_.durationTickerRunning());
  const std::vector<int64_t> intervals = clock->intervals();
  ASSERT_GE(intervals.size(), 10u);
  for (int64_t interval : intervals) EXPECT_EQ(interval, 300);
  EXPECT_EQ(durations(), (std::vector<std::string>{"onDuration 1", "onDuration 2"}));
}

TEST_F(DurationTickerTest, TicksOnceASecondWithoutAShortVolumeInterval) {
  struct Case {
    int volumeInterval;
    int tickMs;
  };
  // Values below 100 are raised to 100 by the volume switch itself.
  const Case cases[] = {{0, 1000}, {-5, 1000}, {50, 100}, {300, 300}, {1000, 1000}, {1001, 1000}, {5000, 1000}};
  for (const Case& c : cases) {
    engine_.enableAudioVolumeIndication(c.volumeInterval);
    EXPECT_EQ(engine_.tickerIntervalMs(), c.tickMs) << c.volumeInterval;
  }

  auto clock = std::make_shared<ManualDurationClock>(0);
  engine_.setDurationClock(clock);
  engine_.enableAudioVolumeIndication(5000);
  engine_.setJoined(engine_.defaultChannel(), true);
  engine_.startDurationTicker();
  clock->tick(3);
  engine_.stopDurationTicker();
  for (int64_t interval : clock->intervals()) EXPECT_EQ(interval, 1000);
  // Ticks at 1000 (the base), 2000 and 3000.
  EXPECT_EQ(durations(), (std::vector<std::string>{"onDuration 1", "onDuration 2"}));
}

TEST_F(DurationTickerTest, SecondsAdvanceInWholeStepsForJoinedConnectionsAndOnlyTheDefaultIsReported) {
  const auto main = engine_.defaultChannel();
  const auto other = engine_.ensureChannel("other");
  const auto idle = engine_.ensureChannel("idle");
  engine_.setJoined(main, true);
  engine_.setJoined(other, true);
  engine_.durationTick(50000);  // sets the base
  engine_.durationTick(50999);
  EXPECT_EQ(main->durationSeconds.load(), 0);
  // A late tick still counts one second; the base moves by the whole seconds that passed.
  engine_.durationTick(52500);
  EXPECT_EQ(main->durationSeconds.load(), 1);
  engine_.durationTick(52999);
  EXPECT_EQ(main->durationSeconds.load(), 1);
  engine_.durationTick(53000);
  EXPECT_EQ(main->durationSeconds.load(), 2);
  EXPECT_EQ(other->durationSeconds.load(), 2);
  EXPECT_EQ(idle->durationSeconds.load(), 0);
  EXPECT_EQ(durations(), (std::vector<std::string>{"onDuration 1", "onDuration 2"}));
}

TEST_F(DurationTickerTest, NoDurationEventWithoutAHandler) {
  engine_.setEventHandler(nullptr);
  RecordingHandler late;
  const auto main = engine_.defaultChannel();
  engine_.setJoined(main, true);
  engine_.durationTick(1000);
  engine_.durationTick(2000);
  EXPECT_EQ(main->durationSeconds.load(), 1);
  engine_.setEventHandler(&late);
  test_support::flushCallbacks(engine_);
  EXPECT_TRUE(late.events().empty());
  engine_.setEventHandler(nullptr);  // the engine outlives `late`
}

TEST_F(DurationTickerTest, StatisticsRefreshRunsEveryQuarterSecond) {
  const auto group = engine_.ensureChannel("conference");
  group->callType.store(CALL_TYPE_GROUP);
  engine_.setJoined(group, true);
  engine_.setGroupController(group, std::make_shared<GroupSessionController>());
  engine_.refreshStatsTargets();

  struct Step {
    int64_t nowMs;
    bool refreshed;
  };
  const Step steps[] = {{10000, true}, {10100, false}, {10249, false}, {10250, true},
                        {10400, false}, {10500, true}, {11000, true}};
  for (const Step& step : steps) {
    const auto before = group->statsSnapshot.load();
    engine_.durationTick(step.nowMs);
    EXPECT_EQ(group->statsSnapshot.load() != before, step.refreshed) << step.nowMs;
  }
}

TEST_F(DurationTickerTest, StopIsImmediateAndRestartable) {
  engine_.startDurationTicker();
  EXPECT_TRUE(engine_.durationTickerRunning());
  // The real clock would wait a second; the stop wakes the ticker at once.
  engine_.stopDurationTicker();
  EXPECT_FALSE(engine_.durationTickerRunning());
  engine_.startDurationTicker();
  EXPECT_TRUE(engine_.durationTickerRunning());
  engine_.release();
  EXPECT_FALSE(engine_.durationTickerRunning());
}

}  // namespace
}  // namespace halvo
