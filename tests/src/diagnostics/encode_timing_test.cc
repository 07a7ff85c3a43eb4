#include "diagnostics/encode_timing.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

size_t lineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(EncodeTimingTest, AFullRingDropsAndClosingDrainsWhatItHolds) {
  TempDir dir("encode-timing");
  const std::string folder = dir.file("rec");
  {
    EncodeTiming recorder(folder, /*startWriter=*/false);
    for (uint64_t i = 0; i < EncodeTiming::kRingSize; ++i) recorder.push(1, static_cast<int64_t>(i), 0, 0, 7, 0);
    EXPECT_EQ(recorder.dropped(), 0u);
    recorder.push(5, 1, 2, 3, 4, 5);
    EXPECT_EQ(recorder.dropped(), 1u);
    recorder.startWriter();
    recorder.close();
  }
  const std::string events = test_support::readFile(folder + "/events_0.csv");
  EXPECT_EQ(events.rfind("qpc,source_ns,input_ns,latest_ns,rtp,stage,value\n", 0), 0u);
  EXPECT_EQ(lineCount(events), 1 + EncodeTiming::kRingSize);
  const std::string status = test_support::readFile(folder + "/status.txt");
  EXPECT_NE(status.find("dropped_records=1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("written_records=16384\n"), std::string::npos) << status;
  EXPECT_NE(status.find("state=closed\n"), std::string::npos) << status;
  EXPECT_NE(status.find("qpc_frequency=1000000000\n"), std::string::npos) << status;
}

TEST(EncodeTimingTest, ANewEventsFileEvery120Seconds) {
  TempDir dir("encode-timing");
  const std::string folder = dir.file("rec");
  // Every look at the clock moves it 10 s on: the writer starts a new file after 12 rounds.
  std::atomic<int64_t> now{0};
  EncodeTiming recorder(folder, true, [&] { return now.fetch_add(10000000000); });
  for (int i = 0; i < 10; ++i) recorder.push(1, i, 0, 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(folder + "/events_1.csv")) {
    if (std::chrono::steady_clock::now() > deadline) {
      for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
      for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << e.path();
      FAIL();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 10; ++i) recorder.push(3, i, 0, 0, 0, 0);
  recorder.close();
  const std::string first = test_support::readFile(folder + "/events_0.csv");
  const std::string second = test_support::readFile(folder + "/events_1.csv");
  EXPECT_EQ(second.rfind("qpc,source_ns,input_ns,latest_ns,rtp,stage,value\n", 0), 0u);
  EXPECT_EQ(lineCount(first) + lineCount(second), 2u + 20u);
}

TEST(EncodeTimingTest, ProducerAndWriterRunTogether) {
  TempDir dir("encode-timing");
  const std::string folder = dir.file("rec");
  uint64_t pushed = 0;
  uint64_t dropped = 0;
  {
    EncodeTiming recorder(folder);
    std::thread producer([&] {
      for (int i = 0; i < 50000; ++i) recorder.push(i % 5 + 1, i, i, i, static_cast<uint32_t>(i), i);
    });
    producer.join();
    pushed = 50000;
    dropped = recorder.dropped();
  }
  const std::string events = test_support::readFile(folder + "/events_0.csv");
  EXPECT_EQ(lineCount(events), 1 + pushed - dropped);
}

TEST(EncodeTimingTest, SwitchedOffByDefaultMakesNothing) {
  EncodeTiming::record(1, 0, 0, 0, 0, 0);
  EncodeTiming::closeForThread();
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  EXPECT_FALSE(fs::exists(exe.parent_path() / "logs" / "encode_timing" /
                          (std::to_string(getpid()) + "_" + std::to_string(gettid()))));
}

}  // namespace
}  // namespace halvo::diagnostics
