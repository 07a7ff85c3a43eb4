#include "tests/src/platform/linux/audio/audio_test_util.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace audio_test {
namespace {

void put32(std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

}  // namespace

bool writeToneWav(const std::string& path, int frequency, int seconds, int amplitude) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t rate = 48000, frames = rate * seconds, bytes = frames * 4;
  out.write("RIFF", 4);
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, rate);
  put32(out, rate * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
    put16(out, static_cast<uint16_t>(s));
    put16(out, static_cast<uint16_t>(s));
  }
  return static_cast<bool>(out);
}

halvo::internal::AudioCaptureCallback BlockCollector::callback() {
  return [this](const int16_t* samples, int frames, int channels, int rate, int64_t ts) {
    Block block{frames, channels, rate, ts, 0};
    for (int i = 0; i < frames * channels; ++i) {
      block.peak = std::max(block.peak, std::abs(static_cast<int>(samples[i])));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(block);
    changed_.notify_all();
  };
}

bool BlockCollector::waitFor(const std::function<bool(const std::vector<Block>&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(blocks_); });
}

std::vector<Block> BlockCollector::blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

void BlockCollector::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
}

size_t trailing(const std::vector<Block>& blocks, const std::function<bool(const Block&)>& pred) {
  size_t count = 0;
  for (auto it = blocks.rbegin(); it != blocks.rend() && pred(*it); ++it) ++count;
  return count;
}

bool TonePlayer::start(const std::string& sink, const std::string& wav, bool detached) {
  test_support::ChildOptions options;
  if (detached) {
    options.argv = {"sh", "-c", "paplay --device=\"$0\" \"$1\" & exit 0", sink, wav};
  } else {
    options.argv = {"paplay", "--device=" + sink, wav};
  }
  std::string error;
  return process_.start(options, &error);
}

}  // namespace audio_test
