#include "diagnostics/capture_timing.h"

#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

int64_t counterNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Segment folder name → its status.txt, for every finished segment.
std::map<std::string, std::string> segments(const TempDir& dir) {
  std::map<std::string, std::string> found;
  const fs::path root = fs::path(dir.path()) / "logs" / "capture_timing";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    found[entry.path().filename().string()] = test_support::readFile((entry.path() / "status.txt").string());
  }
  return found;
}

size_t rowsOf(const std::string& status) {
  const size_t at = status.find("\nrows=");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

class CaptureTimingTest : public ::testing::Test {
 protected:
  CaptureTiming::Options options() {
    CaptureTiming::Options o;
    o.enabled = true;
    o.executableDir = dir_.path();
    o.tickMs = [this] { return tick_; };
    return o;
  }
  void waitIdle(const CaptureTiming& timing) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!timing.writerIdle()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir dir_{"capture-timing"};
  int64_t tick_ = 5000;
};

TEST_F(CaptureTimingTest, TheMarkerStartsAndEndsARecording) {
  CaptureTiming timing(options());
  EXPECT_FALSE(timing.checkEnableMarker());
  EXPECT_EQ(timing.record(1, 2, 3, 4, 5, 6), 0u);
  ASSERT_TRUE(dir_.writeFile("capture_timing.enable", ""));
  tick_ += 500;
  EXPECT_FALSE(timing.checkEnableMarker());  // looked at no more than once a second
  tick_ += 500;
  EXPECT_TRUE(timing.checkEnableMarker());
  const int64_t t = counterNow();
  const uint64_t row = timing.record(t, t + 10, t - 5, 0, 1, 64);
  EXPECT_EQ(row, 1u);
  timing.setRowDirty(row, true, 1, 2, 3, 4);
  timing.finishRow(row, 777, 12, 1);
  timing.setGate(777, 100, 2, 3, 60, 2);
  timing.setGate(777, 900, 9, 9, 30, 6);  // superseded: only the disposition changes
  timing.markDelivered(777);
  EXPECT_EQ(timing.record(t + 20, t + 30, 0, 0, 1, 0), 2u);
  fs::remove(dir_.file("capture_timing.enable"));
  tick_ += 1000;
  EXPECT_FALSE(timing.checkEnableMarker());
  EXPECT_FALSE(timing.recording());
  timing.onCaptureStopped();
  const auto found = segments(dir_);
  ASSERT_EQ(found.size(), 1u);
  const std::string& status = found.begin()->second;
  EXPECT_EQ(status.rfind("write_complete=1\nstop_reason=marker_removed\nrows=2\ndropped_records=0\n", 0), 0u)
      << status;
  const std::string csv = test_support::readFile(
      (fs::path(dir_.path()) / "logs" / "capture_timing" / found.begin()->first / "frames.csv").string());
  const size_t first = csv.find('\n') + 1;
  const std::string line = csv.substr(first, csv.find('\n', first) - first);
  const std::string prefix = "0,1000000000," + std::to_string(t) + "," + std::to_string(t + 10) + "," +
                             std::to_string(t - 5) + ",0,";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_NE(line.find(",777,"), std::string::npos) << line;
  EXPECT_NE(line.find(",12,1,64,1,1,1,2,3,4,100,2,3,60,2,6"), std::string::npos) << line;
}

TEST_F(CaptureTimingTest, SegmentsRotateAt120SecondsOr80000Rows) {
  ASSERT_TRUE(dir_.writeFile("capture_timing.enable", ""));
  CaptureTiming timing(options());
  ASSERT_TRUE(timing.checkEnableMarker());
  const int64_t t = counterNow();
  ASSERT_EQ(timing.record(t, t, 0, 0, 0, 0), 1u);
  ASSERT_EQ(timing.record(t, t + 119000000000, 0, 0, 0, 0), 2u);
  // 120 s after the segment began: a new segment takes this row.
  const int64_t later = t + 121000000000;
  ASSERT_EQ(timing.record(later, later, 0, 0, 0, 0), 1u);
  waitIdle(timing);
  for (size_t i = 1; i < CaptureTiming::kMaxRows; ++i) ASSERT_EQ(timing.record(later, later, 0, 0, 0, 0), i + 1);
  // The 80001st row opens the next segment.
  EXPECT_EQ(timing.record(later, later + 1, 0, 0, 0, 0), 1u);
  timing.onCaptureStopped();
  const auto found = segments(dir_);
  ASSERT_EQ(found.size(), 3u);
  std::map<std::string, size_t> byReason;
  for (const auto& [name, status] : found) {
    const size_t at = status.find("stop_reason=") + 12;
    byReason[status.substr(at, status.find('\n', at) - at)] = rowsOf(status);
  }
  EXPECT_EQ(byReason["segment_complete"], 2u);
  EXPECT_EQ(byReason["row_limit"], CaptureTiming::kMaxRows);
  EXPECT_EQ(byReason["capture_stopped"], 1u);
  // Later segments are named after the row that opened them.
  EXPECT_EQ(found.count(std::to_string(getpid()) + "_qpc_" + std::to_string(later) + "_1") +
                found.count(std::to_string(getpid()) + "_qpc_" + std::to_string(later) + "_2"),
            1u);
}

TEST_F(CaptureTimingTest, SwitchedOffNeverLooksForTheMarker) {
  ASSERT_TRUE(dir_.writeFile("capture_timing.enable", ""));
  CaptureTiming::Options o = options();
  o.enabled = false;
  CaptureTiming timing(o);
  EXPECT_FALSE(timing.checkEnableMarker());
  EXPECT_EQ(timing.record(1, 2, 3, 4, 5, 6), 0u);
  timing.onCaptureStopped();
  EXPECT_TRUE(segments(dir_).empty());
}

}  // namespace
}  // namespace halvo::diagnostics
