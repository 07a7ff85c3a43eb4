#include "tests/support/media_content_av_sync_source.h"

#include <X11/Xlib.h>

#include "tests/support/media_content_clock.h"
#include "tests/support/x_pattern.h"

namespace test_support {
namespace {

// A click's time is read again until it is this near, so the last sleep is short.
constexpr double kRereadSeconds = 0.02;
// A flash later than this after its click is left out.
constexpr double kLateSeconds = 0.003;

}  // namespace

bool AvSyncSource::start(const AvSyncSourceOptions& options, std::string* error) {
  stop();
  options_ = options;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  Display* display = XOpenDisplay(options.display.c_str());
  if (display == nullptr) {
    if (error != nullptr) *error = "cannot open display " + options.display;
    return false;
  }
  if (!player_.start(options.tone, options.sink, error)) {
    XCloseDisplay(display);
    return false;
  }
  stopping_ = false;
  thread_ = std::thread(&AvSyncSource::run, this, display);
  return true;
}

void AvSyncSource::run(void* connection) {
  auto* display = static_cast<Display*>(connection);
  const PictureArea& area = options_.flash_area;
  const Window window = createPatternWindow(display, area.x, area.y, area.width, area.height);
  const std::vector<ColorRect> dark = {{0, 0, area.width, area.height, 0x000000}};
  const std::vector<ColorRect> lit = {{0, 0, area.width, area.height, 0xffffff}};
  drawPattern(display, window, dark);
  auto wait_until = [&](double time) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_requested_.wait_until(
        lock,
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(time))),
        [&] { return stopping_.load(); });
    return !stopping_;
  };
  for (int64_t number = 0; !stopping_; ++number) {
    // The time of a click is read again until it is near: the stream's timing settles only once
    // it plays, and a stall of the sink moves every later sample.
    std::optional<double> click;
    for (;;) {
      click = player_.clickTime(number);
      const double now = steadySeconds();
      if (!click) {
        if (!wait_until(now + 0.01)) break;
      } else if (*click > now + kRereadSeconds) {
        if (!wait_until(*click - kRereadSeconds / 2)) break;
      } else {
        break;
      }
    }
    if (!click || !wait_until(*click)) break;
    // A flash that cannot come in time (the thread woke late) is left out rather than shown late.
    if (steadySeconds() > *click + kLateSeconds) {
      ++late_;
      continue;
    }
    drawPattern(display, window, lit);
    const double flashed = steadySeconds();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({number, *click, flashed});
    }
    if (!wait_until(flashed + options_.flash_seconds)) break;
    drawPattern(display, window, dark);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

void AvSyncSource::stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  if (thread_.joinable()) thread_.join();
  player_.stop();
}

std::vector<AvSyncEvent> AvSyncSource::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace test_support
