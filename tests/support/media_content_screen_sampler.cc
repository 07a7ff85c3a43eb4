/*
 * Grabs an area of an X screen repeatedly on a background thread, and either passes each timed
 * picture to a callback or keeps it. Starting opens the connection and hands it to the thread,
 * which closes it after its loop. The mutex covers the kept pictures and the count, while an
 * atomic flag ends the loop.
 */
#include "tests/support/media_content_screen_sampler.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "tests/support/media_content_clock.h"

namespace test_support {

bool ScreenSampler::start(const std::string& display_name, const PictureArea& area, double interval_seconds,
                          std::function<void(TimedPicture&&)> on_sample, std::string* error) {
  // The old thread must have ended before `on_sample_` is replaced, as it reads that without the
  // lock, and before `thread_` is assigned.
  stop();
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    if (error != nullptr) *error = "cannot open display " + display_name;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    count_ = 0;
  }
  on_sample_ = std::move(on_sample);
  stopping_ = false;
  // The connection is handed over whole to the sampler's thread.
  thread_ = std::thread(&ScreenSampler::run, this, display, area, interval_seconds);
  return true;
}

void ScreenSampler::run(void* connection, PictureArea area, double interval_seconds) {
  auto* display = static_cast<Display*>(connection);
  double next = steadySeconds();
  while (!stopping_) {
    if (interval_seconds > 0) {
      sleepUntilSteady(next);
      // A late sample moves the schedule on rather than bunching samples up to catch up.
      next = std::max(next + interval_seconds, steadySeconds());
    }
    const double before = steadySeconds();
    TimedPicture sample;
    sample.image = grabScreenArea(display, area.x, area.y, area.width, area.height);
    sample.time = (before + steadySeconds()) / 2;
    sample.read_from = before;
    // Called without the lock, so a slow callback does not block sampleCount() or
    // waitForSamples().
    if (on_sample_) on_sample_(std::move(sample));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_sample_) samples_.push_back(std::move(sample));
    ++count_;
    sampled_.notify_all();
  }
  XCloseDisplay(display);
}

// Waits for the sample in hand to finish, so it must not be called from the callback, which runs
// on the joined thread.
void ScreenSampler::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

bool ScreenSampler::waitForSamples(int count, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return sampled_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return count_ >= count; });
}

std::vector<TimedPicture> ScreenSampler::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

int ScreenSampler::sampleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace test_support
