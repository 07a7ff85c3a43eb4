// The laptop lid as logind reports it: the Manager's LidClosed property, read on the main
// window's one-second tick (logind announces no change of it). The watcher reports the first
// reading and every change after it, as a power-setting notification would.
//
// UI thread.
#ifndef APP_HOST_POWER_LID_SWITCH_H_
#define APP_HOST_POWER_LID_SWITCH_H_

#include <functional>
#include <memory>
#include <optional>

namespace tvl {

class LidSwitchSource {
 public:
  virtual ~LidSwitchSource() = default;
  // Nothing when the state cannot be read (no lid, logind unreachable).
  virtual std::optional<bool> lidClosed() = 0;
};

// logind on the system bus; nullptr when unreachable.
std::unique_ptr<LidSwitchSource> createLogindLidSwitch();

class LidSwitchWatcher {
 public:
  // Null: logind, connected at the first poll.
  explicit LidSwitchWatcher(std::unique_ptr<LidSwitchSource> source = nullptr);
  // Calls `report` (closed) with the first reading and with each change; an unreadable state
  // reports nothing and changes nothing.
  void poll(const std::function<void(bool closed)>& report);

 private:
  std::unique_ptr<LidSwitchSource> source_;
  bool connect_tried_ = false;
  std::optional<bool> last_;
};

}  // namespace tvl

#endif  // APP_HOST_POWER_LID_SWITCH_H_
