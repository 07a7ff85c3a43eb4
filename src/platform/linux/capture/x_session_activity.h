#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_SESSION_ACTIVITY_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_SESSION_ACTIVITY_H_

#include <memory>

namespace halvo::internal {

class XConnection;

// Keeps the host's display awake while screen capture runs: declares user activity once (which
// ends a running screen saver and switches a display in power saving back on), then suspends the
// screen saver and display power management for as long as this object's connection lives. The
// server lifts the suspension by itself if the process dies. Owned by the capture thread.
class DisplayKeepAwake {
 public:
  DisplayKeepAwake();
  ~DisplayKeepAwake();
  DisplayKeepAwake(const DisplayKeepAwake&) = delete;
  DisplayKeepAwake& operator=(const DisplayKeepAwake&) = delete;

  // False without a display.
  bool declareActivity();
  // False when the server offers no screen-saver suspension.
  bool holdDisplay();
  // Lifts the suspension; also done on destruction.
  void release();

 private:
  std::unique_ptr<XConnection> connection_;
  bool held_ = false;
};

// Raises the scheduling priority of every thread of the process, the way a high priority class
// does. Returns 0, or the errno of the failure (raising needs CAP_SYS_NICE).
int raiseProcessPriority();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_SESSION_ACTIVITY_H_
