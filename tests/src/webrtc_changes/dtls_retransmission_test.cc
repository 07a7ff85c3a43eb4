// The DTLS handshake's retransmissions on this stack's OpenSSL: a flight that gets no answer goes
// again after the initial timeout the transport sets from the ICE round-trip time, then after
// twice as long each time. OpenSSL's own timer waited a whole second before the first
// retransmission, so a lost handshake packet cost a call 1 s of set-up, two of them 3 s.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/ssl_identity.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "rtc_base/stream.h"
#include "rtc_base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The transport under the DTLS client: open, takes every flight, never answers.
class SilentPeer : public rtc::StreamInterface {
 public:
  explicit SilentPeer(std::vector<Clock::time_point>* sent) : sent_(sent) {}
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(void*, size_t, size_t*, int*) override { return rtc::SR_BLOCK; }
  rtc::StreamResult Write(const void*, size_t length, size_t* written, int*) override {
    sent_->push_back(Clock::now());
    if (written != nullptr) *written = length;
    return rtc::SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::vector<Clock::time_point>* sent_;
};

TEST(DtlsRetransmission, AnUnansweredFlightGoesAgainAfterTheTransportsTimeoutAndThenDoubles) {
  rtc::AutoThread thread;
  std::vector<Clock::time_point> sent;
  std::unique_ptr<rtc::SSLStreamAdapter> client =
      rtc::SSLStreamAdapter::Create(std::make_unique<SilentPeer>(&sent));
  client->SetIdentity(rtc::SSLIdentity::Create("client", rtc::KT_ECDSA));
  client->SetMode(rtc::SSL_MODE_DTLS);
  client->SetServerRole(rtc::SSL_CLIENT);
  // The transport's timeout for an ICE round trip of 100 ms.
  client->SetInitialRetransmissionTimeout(200);
  ASSERT_EQ(client->StartSSL(), 0);
  ASSERT_EQ(sent.size(), 1u) << "the first flight goes at once";

  // OpenSSL's own timer would send the flight again only after a second, and a third time after
  // three; with the transport's timeout both come well inside that (at 0.2 and 0.6 s).
  const auto deadline = sent.front() + std::chrono::seconds(10);
  while (sent.size() < 3 && Clock::now() < deadline) thread.ProcessMessages(10);
  ASSERT_GE(sent.size(), 3u) << "no retransmission within 10 s";
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const int64_t first = ms(sent[1] - sent[0]);
  const int64_t second = ms(sent[2] - sent[1]);
  EXPECT_GE(first, 190);
  EXPECT_LT(first, 900) << "the first retransmission waited for OpenSSL's second";
  // The next wait doubles (a busy machine may stretch either).
  EXPECT_GE(second, 390);
  EXPECT_LT(first + second, 2500);
}

}  // namespace
