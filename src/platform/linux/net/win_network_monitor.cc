#include "platform/linux/net/win_network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "api/units/time_delta.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// A netlink route socket subscribed to `groups`; -1 when the kernel refuses.
int subscribe(uint32_t groups) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the socket held at least one message; the contents do not matter, only that
// something changed.
bool drain(int fd) {
  bool any = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      any = true;
      continue;
    }
    // An overrun lost messages: still a change.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

WinNetworkMonitor::~WinNetworkMonitor() { Stop(); }

void WinNetworkMonitor::Start() {
  if (reader_.joinable()) return;
  queue_ = webrtc::TaskQueueBase::Current();
  safety_ = webrtc::PendingTaskSafetyFlag::Create();
  notificationPending_.store(false);
  linkFd_ = subscribe(RTMGRP_LINK);
  addressFd_ = subscribe(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if ((linkFd_ >= 0 || addressFd_ >= 0) && wakeFd_ >= 0) reader_ = std::thread(&WinNetworkMonitor::readLoop, this);
  RTC_LOG(LS_INFO) << "WinNetworkMonitor started (interface=" << (linkFd_ >= 0 ? 1 : 0)
                   << " address=" << (addressFd_ >= 0 ? 1 : 0)
                   << "): adapters are re-enumerated on change only";
}

void WinNetworkMonitor::Stop() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(wakeFd_, &one, sizeof(one));
    (void)written;
  }
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&linkFd_, &addressFd_, &wakeFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (safety_) {
    safety_->SetNotAlive();
    safety_ = nullptr;
  }
}

rtc::NetworkMonitorInterface::InterfaceInfo WinNetworkMonitor::GetInterfaceInfo(absl::string_view) {
  InterfaceInfo info;
  info.adapter_type = rtc::ADAPTER_TYPE_UNKNOWN;
  info.underlying_type_for_vpn = rtc::ADAPTER_TYPE_UNKNOWN;
  info.network_preference = rtc::NetworkPreference::NEUTRAL;
  info.available = true;
  return info;
}

void WinNetworkMonitor::onSystemNotification() {
  if (queue_ == nullptr || notificationPending_.exchange(true)) return;
  // Changes come in bursts (a link, then each of its addresses): one re-enumeration after the
  // burst is enough.
  queue_->PostDelayedTask(webrtc::SafeTask(safety_,
                                           [this] {
                                             notificationPending_.store(false);
                                             InvokeNetworksChangedCallback();
                                           }),
                          webrtc::TimeDelta::Millis(kDebounceMs));
}

void WinNetworkMonitor::readLoop() {
  setCurrentThreadName("halvo-netlink");
  pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {linkFd_, POLLIN, 0}, {addressFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    bool changed = false;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & POLLIN) != 0) changed = drain(fds[i].fd) || changed;
    }
    if (changed) onSystemNotification();
  }
}

rtc::NetworkMonitorInterface* WinNetworkMonitorFactory::CreateNetworkMonitor(
    const webrtc::FieldTrialsView&) {
  return new WinNetworkMonitor();
}

}  // namespace halvo::internal

// Debian's build of the stack leaves out the one source file that holds the out-of-line
// constructor and destructor of the factory interface (and with them its type information), so
// no factory could be made; they are empty, and defined here.
namespace rtc {
NetworkMonitorFactory::NetworkMonitorFactory() = default;
NetworkMonitorFactory::~NetworkMonitorFactory() = default;
}  // namespace rtc
