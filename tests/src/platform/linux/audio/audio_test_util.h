#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_AUDIO_AUDIO_TEST_UTIL_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_AUDIO_AUDIO_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/audio/audio_capture_config.h"

namespace audio_test {

// One captured block as a test sees it.
struct Block {
  int frames = 0;
  int channels = 0;
  int sampleRate = 0;
  int64_t timestampNs = 0;
  int peak = 0;  // largest absolute sample
};

// Collects the blocks a capturer delivers; the test thread waits on conditions over them.
class BlockCollector {
 public:
  halvo::internal::AudioCaptureCallback callback();
  // Waits until `done(blocks)` holds; false after `timeout`.
  bool waitFor(const std::function<bool(const std::vector<Block>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Block> blocks();
  // The first channel of every block delivered, in order.
  std::vector<int16_t> firstChannel();
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> blocks_;
  std::vector<int16_t> first_channel_;
};

// Counts blocks at the end of `blocks` for which `pred` holds, stopping at the first that fails.
size_t trailing(const std::vector<Block>& blocks, const std::function<bool(const Block&)>& pred);

}  // namespace audio_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_AUDIO_AUDIO_TEST_UTIL_H_
