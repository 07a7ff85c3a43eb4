// Keep-awake of the host: while the process runs it asks the system to keep the display and the
// machine awake, and every 30 s, when the user has been idle for 15 s, injects a zero-distance
// pointer move that resets the idle timers without moving the pointer.
//
// UI thread only.
#ifndef APP_SHELL_KEEP_AWAKE_H_
#define APP_SHELL_KEEP_AWAKE_H_

#include <stdint.h>

#include <functional>
#include <optional>

namespace tvl {

class UiLoop;

inline constexpr uint32_t kKeepAwakeTimerId = 49013;
inline constexpr uint32_t kKeepAwakePeriodMs = 30000;
inline constexpr uint64_t kKeepAwakeIdleMs = 15000;

// The system's side, replaceable in tests.
struct KeepAwakeSystem {
  // Holds the system awake (display and sleep); false when refused.
  std::function<bool()> acquire;
  // Drops what acquire() holds.
  std::function<void()> release;
  // Milliseconds since the user's last input; nullopt when unknown.
  std::function<std::optional<uint64_t>()> idleMs;
  // One relative pointer move of zero distance.
  std::function<void()> zeroMove;
};

class KeepAwake {
 public:
  KeepAwake(UiLoop& loop, uint64_t timer_owner, KeepAwakeSystem system);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // With `enabled` false only logs that the configuration turned it off.
  void start(bool enabled);
  void nudge();
  // Undoes start(): kills the timer, injects one zero move, releases the request, logs
  // "keep-awake off". Nothing when start() did not turn it on.
  void stop();
  bool running() const { return running_; }

 private:
  UiLoop& loop_;
  const uint64_t owner_;
  KeepAwakeSystem system_;
  bool running_ = false;
};

}  // namespace tvl

#endif  // APP_SHELL_KEEP_AWAKE_H_
