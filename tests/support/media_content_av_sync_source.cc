#include "tests/support/media_content_av_sync_source.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>

#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_event_code.h"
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
    left_out_.clear();
    flashes_ended_ = 0;
  }
  late_ = 0;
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
  drawPattern(display, window, dark);
  // Each lit picture is drawn off screen and copied in one request, so no capture sees its code
  // half drawn.
  const Pixmap canvas =
      XCreatePixmap(display, window, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                    static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
  GC gc = XCreateGC(display, window, 0, nullptr);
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
    if (!click) break;
    const int placed_after = player_.underruns();
    drawPattern(display, canvas, flashPictureRects(number, area.width, area.height));
    if (!wait_until(*click)) break;
    // A flash that cannot come in time (the thread woke late) is left out rather than shown late.
    if (steadySeconds() > *click + kLateSeconds) {
      ++late_;
      std::lock_guard<std::mutex> lock(mutex_);
      left_out_.push_back({number, *click, std::nan(""), player_.underruns() != placed_after});
      continue;
    }
    XCopyArea(display, canvas, window, gc, 0, 0, static_cast<unsigned>(area.width),
              static_cast<unsigned>(area.height), 0, 0);
    XSync(display, False);
    const double flashed = steadySeconds();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({number, *click, flashed, false});
    }
    if (!wait_until(flashed + options_.flash_seconds)) break;
    // The server tells of a stall some time after it: by the flash's end it has.
    if (player_.underruns() != placed_after) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.back().ran_dry_after_placing = true;
    }
    drawPattern(display, window, dark);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++flashes_ended_;
    }
    flash_ended_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flashes_ended_ = -1;
  }
  flash_ended_.notify_all();
  XFreeGC(display, gc);
  XFreePixmap(display, canvas);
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

bool AvSyncSource::waitForFlashEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int64_t seen = flashes_ended_;
  return flash_ended_.wait_for(lock, timeout, [&] { return flashes_ended_ < 0 || flashes_ended_ > seen; }) &&
         flashes_ended_ > seen;
}

std::vector<AvSyncEvent> AvSyncSource::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int64_t> AvSyncSource::leftOutFlashes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> numbers;
  for (const AvSyncEvent& event : left_out_) numbers.push_back(event.number);
  return numbers;
}

std::set<int64_t> AvSyncSource::movedClicks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<int64_t> moved;
  for (const std::vector<AvSyncEvent>* events : {&events_, &left_out_}) {
    for (const AvSyncEvent& event : *events) {
      if (event.ran_dry_after_placing) moved.insert(event.number);
    }
  }
  return moved;
}

std::vector<NumberedEvent> AvSyncSource::clickEvents() const {
  std::vector<std::pair<int64_t, double>> clicks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const AvSyncEvent& event : events_) clicks.emplace_back(event.number, event.click_time);
    for (const AvSyncEvent& event : left_out_) clicks.emplace_back(event.number, event.click_time);
  }
  std::sort(clicks.begin(), clicks.end());
  return sourceEvents(clicks);
}

std::vector<NumberedEvent> AvSyncSource::flashEvents() const {
  std::vector<std::pair<int64_t, double>> flashes;
  for (const AvSyncEvent& event : events()) flashes.emplace_back(event.number, event.flash_time);
  return sourceEvents(flashes);
}

}  // namespace test_support
