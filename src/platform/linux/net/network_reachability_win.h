#ifndef TOVRELA_SRC_PLATFORM_LINUX_NET_NETWORK_REACHABILITY_WIN_H_
#define TOVRELA_SRC_PLATFORM_LINUX_NET_NETWORK_REACHABILITY_WIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/net/net_interfaces.h"

namespace halvo::internal {

// Whether the machine can reach the network, so that reconnect logic can wait for it instead of
// burning retries. Readers may call from any thread without locking.
class INetworkReachability {
 public:
  virtual ~INetworkReachability() = default;
  virtual bool isAvailable() const = 0;
  // How many times isAvailable() changed since start.
  virtual uint64_t changeCount() const = 0;
};

// One look at the machine's connectivity: true or false, or empty when it cannot be told (then
// nothing changes).
using ReachabilityProbe = std::function<std::optional<bool>()>;

// The machine's probe: there is a default route (IPv4 or IPv6) through an interface that is up,
// has a carrier and is not loopback. Empty when the routing tables cannot be read.
std::optional<bool> probeDefaultRoute();
bool hasUsableDefaultRoute(const std::vector<NetRoute>& routes, const std::vector<NetInterface>& interfaces);

// Polls a probe once a second on a worker thread "halvo-net-reach" and keeps the answer and a
// change counter. Without a working probe it reports available for the life of the process.
// The worker owns the probe; every other method may be called from any thread except that
// stop() must not come from the worker.
class WinNetworkReachability final : public INetworkReachability {
 public:
  // The process-wide object: its worker starts on first use and is stopped at process exit.
  static INetworkReachability& instance();

  // `probe` may be empty (no probe); tests pass their own probe and interval.
  WinNetworkReachability(ReachabilityProbe probe, std::chrono::milliseconds interval);
  ~WinNetworkReachability() override;
  WinNetworkReachability(const WinNetworkReachability&) = delete;
  WinNetworkReachability& operator=(const WinNetworkReachability&) = delete;

  bool isAvailable() const override { return available_.load(); }
  uint64_t changeCount() const override { return change_count_.load(); }

  // Ends the worker within one polling interval and joins it.
  void stop();

 private:
  void run();

  ReachabilityProbe probe_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> available_{true};
  std::atomic<uint64_t> change_count_{0};
  std::mutex mutex_;  // guards stop_ and the wait
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_NET_NETWORK_REACHABILITY_WIN_H_
