#ifndef TOVRELA_SRC_PLATFORM_LINUX_NET_WIN_NETWORK_MONITOR_H_
#define TOVRELA_SRC_PLATFORM_LINUX_NET_WIN_NETWORK_MONITOR_H_

#include <atomic>
#include <thread>

#include "absl/strings/string_view.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/pending_task_safety_flag.h"
#include "api/task_queue/task_queue_base.h"
#include "rtc_base/network_monitor.h"
#include "rtc_base/network_monitor_factory.h"

namespace halvo::internal {

// Tells the WebRTC stack when the machine's interfaces or unicast addresses change, so that it
// enumerates its networks again then instead of on a timer. The kernel reports changes through
// two netlink subscriptions (links; IPv4 and IPv6 addresses), read on a thread "halvo-netlink";
// a burst of changes within 200 ms becomes one notice on the queue the monitor was started on.
// Start, Stop and the notices run on that queue (the stack's network thread);
// onSystemNotification() may come from any thread.
class WinNetworkMonitor : public rtc::NetworkMonitorInterface {
 public:
  static constexpr int kDebounceMs = 200;

  WinNetworkMonitor() = default;
  ~WinNetworkMonitor() override;
  WinNetworkMonitor(const WinNetworkMonitor&) = delete;
  WinNetworkMonitor& operator=(const WinNetworkMonitor&) = delete;

  void Start() override;
  void Stop() override;
  // The same for every interface: adapter type unknown, no VPN, neutral preference, available.
  InterfaceInfo GetInterfaceInfo(absl::string_view interfaceName) override;

  // One change reported by the system.
  void onSystemNotification();

  bool interfaceSubscribed() const { return linkFd_ >= 0; }
  bool addressSubscribed() const { return addressFd_ >= 0; }

 private:
  void readLoop();

  webrtc::TaskQueueBase* queue_ = nullptr;
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> safety_;
  std::atomic<bool> notificationPending_{false};
  int linkFd_ = -1;
  int addressFd_ = -1;
  int wakeFd_ = -1;  // ends the reader
  std::thread reader_;
};

class WinNetworkMonitorFactory : public rtc::NetworkMonitorFactory {
 public:
  rtc::NetworkMonitorInterface* CreateNetworkMonitor(const webrtc::FieldTrialsView& trials) override;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_NET_WIN_NETWORK_MONITOR_H_
