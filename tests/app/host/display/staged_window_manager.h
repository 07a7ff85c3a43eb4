// A minimal EWMH window manager for tests that acts in two steps, as openbox does on a busy
// machine: a (un)maximise request changes _NET_WM_STATE and the frame's border at once (the frame
// keeps its place, so the window moves by the border's width), and moves and sizes the window only
// `delay` later. Windows get a one-pixel border when normal, none when
// maximised; a maximised window fills the monitor that holds its centre. It also maps windows
// (making the newest active), grants configure requests and carries out _NET_MOVERESIZE_WINDOW.
// No reparenting: a frame is the window plus its _NET_FRAME_EXTENTS.
#ifndef TOVRELA_TESTS_APP_HOST_DISPLAY_STAGED_WINDOW_MANAGER_H_
#define TOVRELA_TESTS_APP_HOST_DISPLAY_STAGED_WINDOW_MANAGER_H_

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tvl {

class StagedWindowManager {
 public:
  StagedWindowManager(std::string display, std::chrono::milliseconds delay);
  ~StagedWindowManager();
  StagedWindowManager(const StagedWindowManager&) = delete;
  StagedWindowManager& operator=(const StagedWindowManager&) = delete;

  // Waits until the manager owns the root window's redirection; false when it could not.
  bool waitUntilManaging(std::chrono::seconds limit);

 private:
  void run();

  const std::string display_;
  const std::chrono::milliseconds delay_;
  std::atomic<int> managing_{0};  // 0 starting, 1 managing, -1 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tvl

#endif  // TOVRELA_TESTS_APP_HOST_DISPLAY_STAGED_WINDOW_MANAGER_H_
