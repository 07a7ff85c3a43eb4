#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_STAMPED_WINDOW_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_STAMPED_WINDOW_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// How often the content tests' stamped window draws: far faster than any path sends, so that every
// picture sent is new and its delay after its drawing is known within an interval of 8.3 ms.
inline constexpr double kStampedWindowFps = 120;

// A picture of the stamped window as the X server got it.
struct DrawnFrame {
  int counter = 0;
  double time = 0;  // steady seconds once the server had drawn it
};

// An override-redirect window (no window manager moves it) that shows stampedPictureRects() of
// frame 0, 1, 2, ... at a given rate, frame n due at start + n / fps; when the drawing falls behind
// it skips to the frame due, so counters follow the clock. Each picture is drawn off screen and
// copied in one request, so no capture sees half of one. Runs on its own thread and X connection.
// Stop it before its display (Xlib ends a process whose server goes away). Owned by the test
// thread.
class StampedWindow {
 public:
  StampedWindow() = default;
  ~StampedWindow() { stop(); }
  StampedWindow(const StampedWindow&) = delete;
  StampedWindow& operator=(const StampedWindow&) = delete;

  // Opens `display` (":N"), maps the window at (x, y) in root coordinates and returns once frame 0
  // is on the screen; false with `error` set when the display cannot be opened.
  bool start(const std::string& display, int x, int y, int width, int height, double fps,
             std::string* error = nullptr);
  // Stops drawing and leaves the window showing its last picture until stop(): a motion that ends
  // on a still screen. Returns once nothing more will be drawn; drawnFrames() then ends with that
  // picture.
  void hold();
  // Stops drawing and destroys the window.
  void stop();

  std::vector<DrawnFrame> drawnFrames() const;
  // Frames not drawn because the drawing fell behind their time.
  int skippedFrames() const { return skipped_; }
  // The X window id, valid between start() and stop().
  unsigned long window() const { return window_; }

 private:
  void run(std::string display, int x, int y, int width, int height, double fps);

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> skipped_{0};
  std::atomic<unsigned long> window_{0};
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable started_or_failed_;
  std::condition_variable held_or_stopping_;
  std::vector<DrawnFrame> drawn_;
  bool started_ = false;
  bool held_ = false;
  std::string error_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_STAMPED_WINDOW_H_
