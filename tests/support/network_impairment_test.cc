#include "tests/support/network_impairment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace test_support {
namespace {

using Side = NetworkImpairment::Side;

int64_t nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A UDP socket made inside `side`, bound to its address on an ephemeral port.
int udpSocket(NetworkImpairment& link, Side side, uint16_t* port) {
  int fd = -1;
  link.runInside(side, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, link.address(side).c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    const int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  });
  return fd;
}

struct Datagram {
  uint32_t number;
  int64_t sentUs;
};

// Sends `count` numbered datagrams from `fromSide` to the other side, spaced so the bottleneck
// does not drop them, and returns what arrived in arrival order with the arrival times.
std::vector<std::pair<Datagram, int64_t>> exchange(NetworkImpairment& link, int count,
                                                   Side fromSide = Side::kSender) {
  const Side toSide = fromSide == Side::kSender ? Side::kReceiver : Side::kSender;
  uint16_t senderPort = 0;
  uint16_t receiverPort = 0;
  const int from = udpSocket(link, fromSide, &senderPort);
  const int to = udpSocket(link, toSide, &receiverPort);
  EXPECT_GE(from, 0);
  EXPECT_GE(to, 0);
  std::vector<std::pair<Datagram, int64_t>> arrived;
  if (from < 0 || to < 0) return arrived;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(receiverPort);
  inet_pton(AF_INET, link.address(toSide).c_str(), &target.sin_addr);
  char payload[200] = {};
  for (int i = 0; i < count; ++i) {
    Datagram datagram{static_cast<uint32_t>(i), nowMicros()};
    std::memcpy(payload, &datagram, sizeof(datagram));
    sendto(from, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    // 200-byte datagrams in pairs stay far below the bottleneck's rate.
    if (i % 2 == 1) {
      pollfd none{-1, 0, 0};
      poll(&none, 0, 1);
    }
  }
  // An end mark follows the datagrams, again whenever the link has been quiet for a while
  // (the mark may be lost too); the first one to arrive ends the exchange.
  constexpr uint32_t kEnd = 0xffffffffu;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{to, POLLIN, 0};
    if (poll(&ready, 1, 300) <= 0) {
      Datagram end{kEnd, nowMicros()};
      std::memcpy(payload, &end, sizeof(end));
      sendto(from, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
      continue;
    }
    const ssize_t got = recv(to, payload, sizeof(payload), 0);
    if (got < static_cast<ssize_t>(sizeof(Datagram))) continue;
    Datagram datagram{};
    std::memcpy(&datagram, payload, sizeof(datagram));
    if (datagram.number == kEnd) break;
    arrived.emplace_back(datagram, nowMicros());
  }
  close(from);
  close(to);
  return arrived;
}

TEST(NetworkImpairmentTest, DelaysReordersAndDropsUdpFromSenderToReceiver) {
  NetworkImpairment link;
  NetworkImpairment::Settings settings;
  settings.lossPermille = 100;
  settings.reorderPercent = 10;
  TOVRELA_START_OR_SKIP(link.start(settings));

  const int sent = 2000;
  const auto arrived = exchange(link, sent);
  ASSERT_FALSE(arrived.empty());
  // 10 % loss over 2000 datagrams: far from none and far from all.
  EXPECT_LT(arrived.size(), static_cast<size_t>(sent * 97 / 100));
  EXPECT_GT(arrived.size(), static_cast<size_t>(sent * 80 / 100));
  int overtaken = 0;
  uint32_t highest = 0;
  for (const auto& [datagram, at] : arrived) {
    // No datagram arrives before the one-way delay has passed.
    EXPECT_GE(at - datagram.sentUs, settings.delayMs * 1000) << "datagram " << datagram.number;
    if (datagram.number < highest) ++overtaken;
    highest = std::max(highest, datagram.number);
  }
  EXPECT_GT(overtaken, 0);
  EXPECT_GT(link.reorderedPackets(), 0);
  EXPECT_GE(link.delayedPackets(), static_cast<int64_t>(arrived.size()));
  EXPECT_GT(link.receivedBytes(), static_cast<int64_t>(arrived.size()) * 200);
}

TEST(NetworkImpairmentTest, TeardownRemovesBothNamespacesAndStaleOnesGoAtTheNextStart) {
  if (geteuid() != 0) GTEST_SKIP() << "impaired links need root";
  std::string sender;
  {
    NetworkImpairment link;
    TOVRELA_START_OR_SKIP(link.start());
    sender = link.namespaceName(Side::kSender);
    EXPECT_TRUE(runTool({"ip", "netns", "exec", sender, "true"}).ok());
  }
  EXPECT_FALSE(runTool({"ip", "netns", "exec", sender, "true"}).ok()) << sender << " is left";

  // A namespace named after a process that is gone, as a crashed run would leave it.
  const pid_t gone = forkChild([] { return 0; });
  waitChild(gone);
  const std::string stale = "tvimp" + std::to_string(gone) + "x1s";
  ASSERT_TRUE(runTool({"ip", "netns", "add", stale}).ok());
  NetworkImpairment next;
  TOVRELA_START_OR_SKIP(next.start());
  EXPECT_FALSE(runTool({"ip", "netns", "exec", stale, "true"}).ok()) << stale << " is left";
}

TEST(NetworkImpairmentTest, WithoutImpairmentsTheLinkCarriesEveryDatagramInOrder) {
  NetworkImpairment link;
  NetworkImpairment::Settings settings;
  settings.lossPermille = 0;
  settings.reorderPercent = 0;
  settings.delayMs = 0;
  TOVRELA_START_OR_SKIP(link.start(settings));
  const auto arrived = exchange(link, 300);
  ASSERT_EQ(arrived.size(), 300u);
  for (size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i].first.number, i);
  EXPECT_EQ(link.delayedPackets(), 0);
}

// Delay drawn per datagram within the jitter, both ways, with no bottleneck: no datagram comes
// before 30 ms, the delays spread over the range (a busy machine may add to them, never take
// away), and each direction loses its share.
TEST(NetworkImpairmentTest, JitterSpreadsTheDelayAndBothWaysAreImpairedWhenAsked) {
  NetworkImpairment link;
  NetworkImpairment::Settings settings;
  settings.rateKbps = 0;
  settings.delayMs = 40;
  settings.jitterMs = 10;
  settings.reorderPercent = 0;
  settings.lossPermille = 100;
  settings.bothWays = true;
  TOVRELA_START_OR_SKIP(link.start(settings));
  for (const Side from : {Side::kSender, Side::kReceiver}) {
    SCOPED_TRACE(from == Side::kSender ? "sender to receiver" : "receiver to sender");
    const int sent = 1000;
    const auto arrived = exchange(link, sent, from);
    EXPECT_LT(arrived.size(), static_cast<size_t>(sent * 97 / 100));
    EXPECT_GT(arrived.size(), static_cast<size_t>(sent * 80 / 100));
    std::vector<int64_t> delays;
    for (const auto& [datagram, at] : arrived) delays.push_back(at - datagram.sentUs);
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    EXPECT_GE(delays.front(), 30000);
    const int64_t tenth = delays[delays.size() / 10];
    const int64_t ninetieth = delays[delays.size() * 9 / 10];
    EXPECT_GT(ninetieth - tenth, 10000) << tenth << " us to " << ninetieth << " us";
  }
  const auto qdiscs = runTool({"ip", "netns", "exec", link.namespaceName(Side::kSender), "tc", "qdisc", "show", "dev",
                                "vs"});
  EXPECT_EQ(qdiscs.output.find("tbf"), std::string::npos) << qdiscs.output;
}

}  // namespace
}  // namespace test_support
