/*
 * Tests how the kernel's route tables are read, when a default route counts as usable, and how the
 * reachability worker turns probe answers into a state and a change count. The route tests work on
 * fixed text, apart from one that asks the machine itself. The worker tests replace the probe with
 * a scripted one that holds the worker's thread inside a call, so the assertions run at a known
 * point without sleeping.
 */
#include "platform/linux/net/network_reachability_win.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "gtest/gtest.h"
#include "platform/linux/net/net_interfaces.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// Upper limit for a wait that should end early; only a failing test uses it up.
constexpr auto kWait = std::chrono::seconds(10);

TEST(RouteTableTest, ReadsDefaultAndGatewayRoutesOfBothFamilies) {
  // The flags column is hexadecimal: 0003 is up plus gateway, 0001 is up only, and 0201 is up plus
  // reject. The last line has no columns and must be skipped without spoiling the rest.
  const std::string ipv4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
      "garbage\n";
  const std::vector<NetRoute> v4 = parseIpv4Routes(ipv4);
  ASSERT_EQ(v4.size(), 2u);  // the unreachable (reject) default is no route
  EXPECT_EQ(v4[0].interfaceName, "eth0");
  EXPECT_TRUE(v4[0].isDefault);
  EXPECT_TRUE(v4[0].viaGateway);
  EXPECT_FALSE(v4[1].isDefault);
  EXPECT_FALSE(v4[1].viaGateway);

  // The IPv6 table has no heading, gives the prefix length in hexadecimal (40 is 64 bits) and puts
  // the flags just before the interface name. The `lo` entry carries the reject bit 0x200, so two
  // of the three lines remain.
  const std::string ipv6 =
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth1\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fd000000000000000000000000000001 00000400 00000009 00000000 00000003     eth1\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  const std::vector<NetRoute> v6 = parseIpv6Routes(ipv6);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_FALSE(v6[0].isDefault);
  EXPECT_TRUE(v6[1].isDefault);
  EXPECT_TRUE(v6[1].viaGateway);
  EXPECT_EQ(v6[1].interfaceName, "eth1");
}

TEST(RouteTableTest, DefaultRouteCountsOnlyThroughAnInterfaceThatIsUpWithCarrier) {
  // Only eth0 has a default route. That is why eth1 being up does not help once eth0 has lost its
  // carrier.
  const std::vector<NetRoute> routes = {{"eth0", true, true}, {"eth1", false, false}};
  const NetInterface up{"eth0", true, true, false};
  const NetInterface no_carrier{"eth0", true, false, false};
  const NetInterface other_up{"eth1", true, true, false};
  EXPECT_TRUE(hasUsableDefaultRoute(routes, {up}));
  EXPECT_FALSE(hasUsableDefaultRoute(routes, {no_carrier, other_up}));
  EXPECT_FALSE(hasUsableDefaultRoute({}, {up}));
  // A default route over the loopback interface leads nowhere outside the machine and does not
  // count.
  EXPECT_FALSE(hasUsableDefaultRoute({{"lo", true, false}}, {{"lo", true, true, true}}));
}

TEST(RouteTableTest, ThisMachineCanBeProbed) {
  // Asks only that the probe gives an answer, not which one, so the test also holds on a machine
  // without a network.
  EXPECT_TRUE(probeDefaultRoute().has_value());
}

// A probe whose answers the test scripts. Call n waits until the test lets n calls through, so
// the test knows which answers the worker has applied: those of calls before the one waiting.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::deque<std::optional<bool>> answers) : answers_(std::move(answers)) {}
  ~ScriptedProbe() { release(); }

  ReachabilityProbe probe() {
    return [this]() -> std::optional<bool> {
      std::unique_lock<std::mutex> lock(mutex_);
      ++calls_;
      changed_.notify_all();
      // `calls_` equals this call's own number only while a single thread probes, which the gate
      // relies on.
      changed_.wait(lock, [&] { return calls_ <= allowed_; });
      // Once the script is used up the last answer repeats, so extra calls cause no further
      // change.
      if (answers_.empty()) return last_;
      last_ = answers_.front();
      answers_.pop_front();
      return last_;
    };
  }

  // Lets calls up to `count` through and waits until call `count` has begun.
  bool runUntilCall(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // For count 3 this admits calls 1 and 2 and leaves the worker waiting in call 3, by which time
    // the first two answers have been applied. The maximum keeps a later call from closing a gate
    // that release() has opened.
    allowed_ = std::max(allowed_, count - 1);
    changed_.notify_all();
    return changed_.wait_for(lock, kWait, [&] { return calls_ >= count; });
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_ = 1 << 30;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<bool>> answers_;
  std::optional<bool> last_;
  int calls_ = 0;
  int allowed_ = 0;
};

TEST(NetworkReachabilityTest, CountsEachChangeOnce) {
  test_support::LogCapture log;
  // By call 3 true and false are applied: one change, as the first answer only sets the starting
  // state. By call 5 a repeated false and an empty answer have added nothing. By call 7 the true
  // has made the second change, and its repeat does not count.
  ScriptedProbe probe({true, false, false, std::nullopt, true});
  WinNetworkReachability reachability(probe.probe(), std::chrono::milliseconds(1));
  ASSERT_TRUE(probe.runUntilCall(3));
  EXPECT_FALSE(reachability.isAvailable());
  EXPECT_EQ(reachability.changeCount(), 1u);
  ASSERT_TRUE(probe.runUntilCall(5));
  EXPECT_FALSE(reachability.isAvailable());  // a failed look changes nothing
  EXPECT_EQ(reachability.changeCount(), 1u);
  ASSERT_TRUE(probe.runUntilCall(7));
  EXPECT_TRUE(reachability.isAvailable());
  EXPECT_EQ(reachability.changeCount(), 2u);
  // The worker is still held inside call 7, so it is let go before it is asked to stop.
  probe.release();
  reachability.stop();
  EXPECT_EQ(log.count("NetworkReachability: network UNAVAILABLE", rtc::LS_WARNING), 1u);
  EXPECT_EQ(log.count("NetworkReachability: network available", rtc::LS_WARNING), 1u);
}

TEST(NetworkReachabilityTest, WithoutAWorkingProbeItReportsAvailableForGood) {
  test_support::LogCapture log;
  // An empty first answer marks the probe as not working; the false answers behind it must not
  // make the network look lost.
  ScriptedProbe probe({std::nullopt, false, false});
  probe.release();
  WinNetworkReachability reachability(probe.probe(), std::chrono::milliseconds(1));
  ASSERT_TRUE(log.waitFor("reporting available", kWait));
  reachability.stop();
  EXPECT_TRUE(reachability.isAvailable());
  EXPECT_EQ(reachability.changeCount(), 0u);
  EXPECT_TRUE(log.contains("NetworkReachability: NLM unavailable (hr=0x", rtc::LS_WARNING));

  // A null probe ends in the same state as one that fails at its first call.
  WinNetworkReachability without_probe(nullptr, std::chrono::milliseconds(1));
  without_probe.stop();
  EXPECT_TRUE(without_probe.isAvailable());
}

TEST(NetworkReachabilityTest, StopEndsTheWorkerWithinOneInterval) {
  ScriptedProbe probe({true});
  probe.release();
  // With an hour between looks, the test can finish quickly only if stop() interrupts the wait.
  WinNetworkReachability reachability(probe.probe(), std::chrono::hours(1));
  ASSERT_TRUE(probe.runUntilCall(1));
  reachability.stop();  // returns although the worker was in its hour-long wait
  EXPECT_TRUE(reachability.isAvailable());
}

}  // namespace
}  // namespace halvo::internal
