/*
 * Decides whether the machine has a usable default route and keeps that answer fresh on a worker
 * thread. The constructor starts the worker, which calls the probe with the mutex released, stores
 * the answer in an atomic flag and counts flips, then sleeps until the interval passes or stop()
 * wakes it. The destructor calls stop(), so the worker is joined before the members it uses go
 * away.
 */
#include "platform/linux/net/network_reachability_win.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

std::optional<bool> probeDefaultRoute() {
  const std::optional<std::vector<NetRoute>> routes = readRoutes();
  if (!routes) return std::nullopt;
  return hasUsableDefaultRoute(*routes, listInterfaces());
}

bool hasUsableDefaultRoute(const std::vector<NetRoute>& routes, const std::vector<NetInterface>& interfaces) {
  return std::any_of(routes.begin(), routes.end(), [&](const NetRoute& route) {
    if (!route.isDefault) return false;
    // The interface must be in the list under exactly the route's name; a default route whose
    // interface is not listed counts for nothing, and empty lists give false.
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const NetInterface& interface) {
      return interface.name == route.interfaceName && interface.up && interface.running && !interface.loopback;
    });
  });
}

INetworkReachability& WinNetworkReachability::instance() {
  // Destroyed, and so stopped and joined, at process exit.
  static WinNetworkReachability reachability(probeDefaultRoute, std::chrono::seconds(1));
  return reachability;
}

WinNetworkReachability::WinNetworkReachability(ReachabilityProbe probe, std::chrono::milliseconds interval)
    : probe_(std::move(probe)), interval_(interval) {
  worker_ = std::thread([this] { run(); });
}

WinNetworkReachability::~WinNetworkReachability() { stop(); }

void WinNetworkReachability::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex: otherwise the worker could test the flag, miss this change and sleep
    // through the notify until its deadline.
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void WinNetworkReachability::run() {
  setCurrentThreadName("halvo-net-reach");
  ReachabilityProbe probe = std::move(probe_);
  bool first = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (probe) {
      lock.unlock();
      const std::optional<bool> answer = probe();
      const int error = errno;
      lock.lock();
      // Only the first probe can turn polling off. A later empty answer leaves flag and counter
      // alone, and the probe is asked again.
      if (!answer && first) {
        // Routing tables that cannot be read at all: report connected for good rather than
        // stall every reconnect.
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(error));
        RTC_LOG(LS_WARNING) << "NetworkReachability: NLM unavailable (hr=0x" << hex << "), reporting available";
        probe = nullptr;
      } else if (answer && available_.exchange(*answer) != *answer) {
        // The flag starts true, so a first answer of true counts nothing and a first answer of
        // false counts one.
        change_count_.fetch_add(1);
        RTC_LOG(LS_WARNING) << "NetworkReachability: network " << (*answer ? "available" : "UNAVAILABLE");
      }
      first = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    if (wake_.wait_until(lock, deadline, [this] { return stop_; })) break;
  }
}

}  // namespace halvo::internal
