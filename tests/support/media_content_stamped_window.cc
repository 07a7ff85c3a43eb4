/*
 * Draws numbered pictures into an X window at a steady rate from a background thread, recording
 * when each was drawn. Starting blocks until the first picture is up or the display fails to open.
 * Holding ends the drawing but keeps the thread waiting, and with it the window, until it is
 * stopped. Condition variables carry these changes between the threads.
 */
#include "tests/support/media_content_stamped_window.h"

#include <X11/Xlib.h>

#include <cmath>

#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/x_pattern.h"

namespace test_support {

bool StampedWindow::start(const std::string& display, int x, int y, int width, int height, double fps,
                          std::string* error) {
  stop();
  stopping_ = false;
  holding_ = false;
  skipped_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drawn_.clear();
    started_ = false;
    held_ = false;
    error_.clear();
  }
  thread_ = std::thread(&StampedWindow::run, this, display, x, y, width, height, fps);
  std::unique_lock<std::mutex> lock(mutex_);
  started_or_failed_.wait(lock, [&] { return started_ || !error_.empty(); });
  if (started_) return true;
  if (error != nullptr) *error = error_;
  // stop() locks the same mutex, so keeping it here would deadlock.
  lock.unlock();
  stop();
  return false;
}

void StampedWindow::run(std::string display_name, int x, int y, int width, int height, double fps) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "cannot open display " + display_name;
    started_or_failed_.notify_all();
    return;
  }
  const Window window = createPatternWindow(display, x, y, width, height);
  window_ = window;
  const Pixmap canvas =
      XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                    static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
  GC gc = XCreateGC(display, window, 0, nullptr);
  const double start = steadySeconds();
  for (int64_t frame = 0; !stopping_ && !holding_; ++frame) {
    const double due = start + static_cast<double>(frame) / fps;
    // At 120 fps frame 5 is due at 41.7 ms. If it is already 60 ms, floor(7.2) gives 7: two frames
    // are skipped and frame 7 is drawn at once.
    const auto due_now = static_cast<int64_t>(std::floor((steadySeconds() - start) * fps));
    if (due_now > frame) {
      skipped_ += static_cast<int>(due_now - frame);
      frame = due_now;
    } else {
      sleepUntilSteady(due);
    }
    // The counter wraps to 0 after 65536 frames, about 546 s at 120 fps.
    const auto counter = static_cast<int>(frame % 65536);
    drawPattern(display, canvas, stampedPictureRects(counter, width, height));
    XCopyArea(display, canvas, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
              0, 0);
    // Waits until the server has carried out the copy, so the time taken below is not before the
    // drawing.
    XSync(display, False);
    std::lock_guard<std::mutex> lock(mutex_);
    drawn_.push_back({counter, steadySeconds()});
    if (!started_) {
      started_ = true;
      started_or_failed_.notify_all();
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set when stopping too; the wait below then returns at once.
    held_ = true;
    held_or_stopping_.notify_all();
    held_or_stopping_.wait(lock, [&] { return stopping_.load(); });
  }
  XFreeGC(display, gc);
  XFreePixmap(display, canvas);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  window_ = 0;
}

void StampedWindow::hold() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  holding_ = true;
  held_or_stopping_.wait(lock, [&] { return held_; });
}

void StampedWindow::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that run() cannot miss the notification between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  held_or_stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<DrawnFrame> StampedWindow::drawnFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drawn_;
}

}  // namespace test_support
