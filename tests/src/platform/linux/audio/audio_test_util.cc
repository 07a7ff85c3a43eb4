/*
 * Collects delivered audio blocks for a test thread to wait on or copy out. One mutex guards the
 * block list and the first-channel samples, which grow together on each delivery.
 */
#include "tests/src/platform/linux/audio/audio_test_util.h"

#include <cstdlib>

namespace audio_test {
// The returned callback keeps a pointer to this collector, which must outlive its use.
halvo::internal::AudioCaptureCallback BlockCollector::callback() {
  return [this](const int16_t* samples, int frames, int channels, int rate, int64_t ts) {
    Block block{frames, channels, rate, ts, 0};
    for (int i = 0; i < frames * channels; ++i) {
      block.peak = std::max(block.peak, std::abs(static_cast<int>(samples[i])));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(block);
    // Samples are interleaved: in stereo, indices 0, 2, 4 belong to the first channel.
    for (int i = 0; i < frames; ++i) first_channel_.push_back(samples[i * channels]);
    changed_.notify_all();
  };
}

bool BlockCollector::waitFor(const std::function<bool(const std::vector<Block>&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with the mutex held, so it must not call back into the collector.
  return changed_.wait_for(lock, timeout, [&] { return done(blocks_); });
}

std::vector<Block> BlockCollector::blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

std::vector<int16_t> BlockCollector::firstChannel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_channel_;
}

void BlockCollector::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
  first_channel_.clear();
}

size_t trailing(const std::vector<Block>& blocks, const std::function<bool(const Block&)>& pred) {
  size_t count = 0;
  for (auto it = blocks.rbegin(); it != blocks.rend() && pred(*it); ++it) ++count;
  return count;
}

}  // namespace audio_test
