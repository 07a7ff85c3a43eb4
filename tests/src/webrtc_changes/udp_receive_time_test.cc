// The receive time that the stack's UDP socket gives each packet: one clock for every packet, the
// stack's own. On Linux the kernel stamps packets with the wall clock and only from a socket's
// second packet on, so the first packet came with the stack's clock and the rest with the wall
// clock: the transport feedback then jumped by hours (the two clocks' distance within its time
// range) and the rate estimates built on it broke down. A stamp is moved onto the stack's clock by
// the two clocks' distance when the packet is read, so a step of the wall clock moves no stamp.
#include <time.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/async_udp_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/system_time.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace {

// A stamp is the sum of three clock readings, each cut to the microsecond.
constexpr int64_t kRoundingUs = 2;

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
  for (size_t i = 0; i < times.stamps.size(); ++i) {
    // Stamped as it arrived, or at the latest as it was read.
    EXPECT_GE(times.stamps[i], sentAt[i] - kRoundingUs) << "packet " << i << " stamped before it was sent";
    EXPECT_LE(times.stamps[i], times.readAt[i]) << "packet " << i << " stamped after it was read";
  }
}

int64_t wallMicros() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  return int64_t{wall.tv_sec} * rtc::kNumMicrosecsPerSec + wall.tv_nsec / rtc::kNumNanosecsPerMicrosec;
}

// The stack's clock, which the test moves against the wall clock as a step of the wall clock would.
class SteppedClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return rtc::SystemTimeNanos() + shiftNs_; }
  void step(int64_t us) { shiftNs_ += us * rtc::kNumNanosecsPerMicrosec; }

 private:
  int64_t shiftNs_ = 0;
};

// A datagram socket whose kernel stamps each packet as the test says.
class StampedSocket : public rtc::Socket {
 public:
  void arrive(int64_t wallStampUs) {
    stamp_ = wallStampUs;
    waiting_ = true;
    SignalReadEvent(this);
  }
  int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override {
    if (!waiting_ || cb == 0) {
      error_ = EWOULDBLOCK;
      return -1;
    }
    waiting_ = false;
    static_cast<char*>(pv)[0] = 'p';
    *paddr = rtc::SocketAddress("127.0.0.1", 9);
    if (timestamp != nullptr) *timestamp = stamp_;
    return 1;
  }
  rtc::SocketAddress GetLocalAddress() const override { return rtc::SocketAddress("127.0.0.1", 8); }
  rtc::SocketAddress GetRemoteAddress() const override { return {}; }
  int Bind(const rtc::SocketAddress&) override { return 0; }
  int Connect(const rtc::SocketAddress&) override { return -1; }
  int Send(const void*, size_t cb) override { return static_cast<int>(cb); }
  int SendTo(const void*, size_t cb, const rtc::SocketAddress&) override { return static_cast<int>(cb); }
  int Recv(void* pv, size_t cb, int64_t* timestamp) override {
    rtc::SocketAddress from;
    return RecvFrom(pv, cb, &from, timestamp);
  }
  int Listen(int) override { return -1; }
  rtc::Socket* Accept(rtc::SocketAddress*) override { return nullptr; }
  int Close() override { return 0; }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return CS_CLOSED; }
  int GetOption(Option, int*) override { return -1; }
  int SetOption(Option, int) override { return -1; }

 private:
  int64_t stamp_ = 0;
  bool waiting_ = false;
  int error_ = 0;
};

// The wall clock set forward by two seconds, then back by four, between packets: each packet keeps
// the time it arrived on the stack's clock.
TEST(UdpReceiveTime, AStepOfTheWallClockMovesNoStamp) {
  SteppedClock clock;
  rtc::ClockInterface* const previous = rtc::SetClockForTesting(&clock);
  auto* socket = new StampedSocket;
  {
    rtc::AsyncUDPSocket receiver(socket);
    ReceiveTimes times;
    receiver.SignalReadPacket.connect(&times, &ReceiveTimes::OnReadPacket);
    std::vector<int64_t> arrivedAt;
    for (const int64_t step : {0, 2'000'000, -4'000'000}) {
      clock.step(-step);
      // Each packet arrived 100 us before the kernel hands it on.
      arrivedAt.push_back(rtc::TimeMicros() - 100);
      socket->arrive(wallMicros() - 100);
    }
    ASSERT_EQ(times.stamps.size(), 3u);
    for (size_t i = 0; i < times.stamps.size(); ++i) {
      EXPECT_GE(times.stamps[i], arrivedAt[i] - kRoundingUs) << "packet " << i;
      EXPECT_LE(times.stamps[i], times.readAt[i]) << "packet " << i;
    }
  }
  rtc::SetClockForTesting(previous);
}

}  // namespace
