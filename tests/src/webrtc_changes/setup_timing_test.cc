// The set-up stopwatch: its lines, their number format and what it does with INFO off.
#include "rtc_base/halvo_setup_timing.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"

namespace {

// A clock the test moves by hand; it counts how often it was read.
class ManualClock : public rtc::ClockInterface {
 public:
  ManualClock() { previous_ = rtc::SetClockForTesting(this); }
  ~ManualClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override {
    ++reads_;
    return now_us_ * 1000;
  }
  void advanceUs(int64_t us) { now_us_ += us; }
  int reads() const { return reads_; }

 private:
  rtc::ClockInterface* previous_ = nullptr;
  int64_t now_us_ = 1000000;
  mutable std::atomic<int> reads_{0};
};

std::vector<std::string> timingLines(const test_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries())
    if (e.text.find("[SetupTiming] ") != std::string::npos)
      out.push_back(e.text.substr(e.text.find("[SetupTiming] ")));
  return out;
}

TEST(SetupTiming, StepsAndTotalWithTheirNumbers) {
  struct Case {
    const char* tag;
    std::vector<int64_t> steps_us;  // time before each step
    int64_t tail_us;                // time between the last step and the end
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}, 85, {"[SetupTiming] Op total=0.085ms"}},
      {"",
       {12345, 0},
       1234567,
       {"[SetupTiming] Op step first=12.345ms", "[SetupTiming] Op step second=0ms",
        "[SetupTiming] Op total=1246.91ms"}},
      {"0",
       {16000},
       31000,
       {"[SetupTiming] Op [0] step first=16ms", "[SetupTiming] Op [0] total=47ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ManualClock clock;
    test_support::LogCapture log(rtc::LS_INFO);
    {
      webrtc::SetupTiming timing("Op", c.tag);
      const char* labels[] = {"first", "second"};
      for (size_t i = 0; i < c.steps_us.size(); ++i) {
        clock.advanceUs(c.steps_us[i]);
        timing.Step(labels[i]);
      }
      clock.advanceUs(c.tail_us);
    }
    EXPECT_EQ(timingLines(log), c.lines);
  }
}

TEST(SetupTiming, FormatTagBracketsOnlyANonEmptyTag) {
  EXPECT_EQ(webrtc::SetupTiming("A").FormatTag(), "");
  EXPECT_EQ(webrtc::SetupTiming("A", "").FormatTag(), "");
  EXPECT_EQ(webrtc::SetupTiming("A", "audio").FormatTag(), " [audio]");
}

TEST(SetupTiming, WithInfoOffNothingIsLoggedAndStepsStillMoveTheMark) {
  if (!rtc::LogMessage::IsNoop(rtc::LS_INFO))
    GTEST_SKIP() << "a log sink is attached in this process";
  // The stack's no-op test holds only while no log sink at all is attached.
  ManualClock clock;
  std::unique_ptr<test_support::LogCapture> info;
  {
    webrtc::SetupTiming timing("Op");
    clock.advanceUs(5000);
    timing.Step("silent");  // not logged, but the mark moves
    const int reads = clock.reads();
    info = std::make_unique<test_support::LogCapture>(rtc::LS_INFO);
    clock.advanceUs(2000);
    timing.Step("logged");
    EXPECT_EQ(clock.reads(), reads + 1);
    clock.advanceUs(1000);
  }
  EXPECT_EQ(timingLines(*info), (std::vector<std::string>{"[SetupTiming] Op step logged=2ms",
                                                          "[SetupTiming] Op total=8ms"}));
  info.reset();
  const int before = clock.reads();
  { webrtc::SetupTiming timing("Quiet"); }
  // One read at construction; the destructor neither reads the clock nor formats a line.
  EXPECT_EQ(clock.reads(), before + 1);
}

}  // namespace
