#ifndef TOVRELA_TESTS_SUPPORT_NETWORK_IMPAIRMENT_H_
#define TOVRELA_TESTS_SUPPORT_NETWORK_IMPAIRMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

// An impaired link between two network namespaces, "sender" and "receiver", joined by a veth pair
// with an address on each side. Traffic from the sender to the receiver passes, in this order:
//   loss      an nftables rule dropping UDP packets at random (numgen random)
//   delay     an NFQUEUE rule handing UDP packets to a thread of this process, which gives each
//             its verdict after the delay, drawn per packet within the jitter as netem draws it
//             (packets closer together than the jitter may swap); a share of them is held longer,
//             so later packets overtake them (reorder)
//   bottleneck a tbf queue discipline on the sender's veth (all traffic); none for a rate of 0
// The way back gets the same loss, delay, jitter and reorder when `bothWays` is set (with a
// thread of its own), and is not impaired otherwise. Needs root (the test skips otherwise) and
// iproute2, nftables
// and iptables (its nf_tables variant writes the NFQUEUE rule). Everything lives inside the two
// namespaces, so deleting them removes it all; start() also deletes namespaces that an earlier
// run left behind when the process that made them is gone. Owned by one test thread.
class NetworkImpairment {
 public:
  enum class Side { kSender, kReceiver };

  struct Settings {
    int64_t rateKbps = 8000;      // tbf rate; 0: no bottleneck
    int tbfLatencyMs = 200;       // longest wait in the tbf queue before a packet is dropped
    int delayMs = 40;             // one-way, sender to receiver
    int jitterMs = 0;             // the delay of each packet is uniform in delayMs +/- jitterMs
    int reorderPercent = 2;       // packets held for an extra while
    int reorderExtraMs = 10;      // how much longer they are held
    int lossPermille = 10;        // UDP packets dropped, sender to receiver
    bool bothWays = false;        // the receiver's UDP to the sender is impaired alike
  };

  NetworkImpairment();
  ~NetworkImpairment();
  NetworkImpairment(const NetworkImpairment&) = delete;
  NetworkImpairment& operator=(const NetworkImpairment&) = delete;

  StartStatus start(const Settings& settings);
  StartStatus start() { return start(Settings()); }
  // Stops the delay thread and deletes both namespaces. Processes still running inside them keep
  // their namespace alive until they end: stop those first.
  void stop();

  const std::string& namespaceName(Side side) const { return side == Side::kSender ? sender_ : receiver_; }
  // The side's veth address.
  std::string address(Side side) const;
  // The argv prefix that runs a program inside the side's namespace.
  std::vector<std::string> execPrefix(Side side) const;
  // Runs `work` on a thread that entered the side's namespace, and waits for it. Sockets made
  // there stay in that namespace, and threads started there start in it.
  bool runInside(Side side, const std::function<void()>& work, std::string* error = nullptr);

  // Packets that the delay threads have handled, and those that they held longer.
  int64_t delayedPackets() const { return delayed_.load(); }
  int64_t reorderedPackets() const { return reordered_.load(); }
  // Bytes the receiver's veth has received.
  int64_t receivedBytes() const;

 private:
  // Loss and delay of the UDP that leaves `side`.
  StartStatus impairOutgoing(Side side, const Settings& settings);
  StartStatus startDelay(Side side, const Settings& settings);

  std::string sender_;
  std::string receiver_;
  std::string senderAddress_;
  std::string receiverAddress_;
  std::vector<std::thread> delayThreads_;
  int stopFd_ = -1;
  std::atomic<int64_t> delayed_{0};
  std::atomic<int64_t> reordered_{0};
  bool started_ = false;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_NETWORK_IMPAIRMENT_H_
