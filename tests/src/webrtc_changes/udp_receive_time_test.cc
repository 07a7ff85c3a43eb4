// The receive time that the stack's UDP socket gives each packet: one clock for every packet, the
// stack's own. On Linux the kernel stamps packets with the wall clock and only from a socket's
// second packet on, so the first packet came with the stack's clock and the rest with the wall
// clock: the transport feedback then jumped by hours (the two clocks' distance within its time
// range) and the rate estimates built on it broke down.
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/async_udp_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace {

class ReceiveTimes : public sigslot::has_slots<> {
 public:
  void OnReadPacket(rtc::AsyncPacketSocket*, const char*, size_t, const rtc::SocketAddress&,
                    const int64_t& packetTimeUs) {
    stamps.push_back(packetTimeUs);
    readAt.push_back(rtc::TimeMicros());
  }
  std::vector<int64_t> stamps;
  std::vector<int64_t> readAt;
};

TEST(UdpReceiveTime, EveryPacketIsStampedWithTheStacksClock) {
  rtc::PhysicalSocketServer server;
  rtc::AutoSocketServerThread thread(&server);
  std::unique_ptr<rtc::AsyncUDPSocket> receiver(
      rtc::AsyncUDPSocket::Create(&server, rtc::SocketAddress("127.0.0.1", 0)));
  ASSERT_NE(receiver, nullptr);
  ReceiveTimes times;
  receiver->SignalReadPacket.connect(&times, &ReceiveTimes::OnReadPacket);
  std::unique_ptr<rtc::Socket> sender(server.CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_NE(sender, nullptr);
  ASSERT_EQ(sender->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);

  const char payload[] = "packet";
  std::vector<int64_t> sentAt;
  for (int i = 0; i < 4; ++i) {
    sentAt.push_back(rtc::TimeMicros());
    ASSERT_GT(sender->SendTo(payload, sizeof(payload), receiver->GetLocalAddress()), 0);
    const int64_t deadline = rtc::TimeMillis() + 10000;
    while (times.stamps.size() < static_cast<size_t>(i + 1) && rtc::TimeMillis() < deadline)
      thread.ProcessMessages(10);
  }
  ASSERT_EQ(times.stamps.size(), 4u);
  // The socket maps the kernel's clock to the stack's at its first stamped packet (the first or the
  // second, by kernel), by the time that packet was read: later stamps are late by as long as it
  // waited to be read, at most from its sending to its reading.
  const int64_t mappingError = std::max(times.readAt[0] - sentAt[0], times.readAt[1] - sentAt[1]);
  for (size_t i = 0; i < times.stamps.size(); ++i) {
    // A packet is read after it arrived, and no test machine keeps it waiting for seconds.
    EXPECT_LE(times.stamps[i], times.readAt[i] + mappingError) << "packet " << i << ", the mapping taken "
                                                                << mappingError << " us after the send";
    EXPECT_GT(times.stamps[i], times.readAt[i] - 5 * rtc::kNumMicrosecsPerSec) << "packet " << i;
  }
}

}  // namespace
