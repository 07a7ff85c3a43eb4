// Balloon notifications beside the tray icon: org.freedesktop.Notifications on the session bus
// (sd-bus). Calls go out on a worker thread of their own, so a slow or absent notification
// server never stalls the UI thread; without a session bus a balloon becomes a log line.
//
// show() and flush() may be called from any thread.
#ifndef APP_UI_WINDOW_BALLOON_NOTIFIER_H_
#define APP_UI_WINDOW_BALLOON_NOTIFIER_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tvl {

class BalloonNotifier {
 public:
  BalloonNotifier();
  ~BalloonNotifier();
  BalloonNotifier(const BalloonNotifier&) = delete;
  BalloonNotifier& operator=(const BalloonNotifier&) = delete;

  // `timeout_ms` < 0: the server's default.
  void show(const std::string& title, const std::string& body, int timeout_ms = -1);
  // Waits until every balloon queued so far was handed to the bus (or dropped).
  void flush();

 private:
  struct Balloon {
    std::string title;
    std::string body;
    int timeout_ms = -1;
  };

  void run();
  void send(const Balloon& balloon);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Balloon> queue_;  // guarded by mutex_
  size_t queued_ = 0;          // guarded by mutex_
  size_t sent_ = 0;            // guarded by mutex_
  bool stop_ = false;          // guarded by mutex_
  void* bus_ = nullptr;        // sd_bus*, worker thread only
  std::thread worker_;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_BALLOON_NOTIFIER_H_
