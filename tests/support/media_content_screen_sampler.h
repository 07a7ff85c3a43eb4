#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_SCREEN_SAMPLER_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_SCREEN_SAMPLER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_content_picture.h"

namespace test_support {

// Reads an area of an X screen over time (XGetImage of the root window) on its own thread and
// connection, each sample timed at the middle of its read on the steady clock. What a program
// shows (a player's window, a flash area) is measured this way. Stop it before its display. Owned
// by the test thread.
class ScreenSampler {
 public:
  ScreenSampler() = default;
  ~ScreenSampler() { stop(); }
  ScreenSampler(const ScreenSampler&) = delete;
  ScreenSampler& operator=(const ScreenSampler&) = delete;

  // Samples `area` (root coordinates) of `display` (":N") every `interval_seconds` (0: back to
  // back). With `on_sample` each sample goes there, on the sampler's thread, instead of being
  // kept (for long runs of large areas). False with `error` set when the display cannot be opened.
  bool start(const std::string& display, const PictureArea& area, double interval_seconds,
             std::function<void(TimedPicture&&)> on_sample = {}, std::string* error = nullptr);
  void stop();

  // Waits until `count` samples were taken in all; false when `timeout_seconds` ran out first.
  bool waitForSamples(int count, double timeout_seconds = 30);
  // The samples kept so far.
  std::vector<TimedPicture> samples() const;
  int sampleCount() const;

 private:
  void run(void* display, PictureArea area, double interval_seconds);

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::function<void(TimedPicture&&)> on_sample_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable sampled_;
  std::vector<TimedPicture> samples_;
  int count_ = 0;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_SCREEN_SAMPLER_H_
