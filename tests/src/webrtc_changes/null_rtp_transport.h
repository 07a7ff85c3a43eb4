// An RTP transport for receive streams under test: takes every packet and sends nothing.
#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NULL_RTP_TRANSPORT_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NULL_RTP_TRANSPORT_H_

#include "api/call/transport.h"

namespace stack_test {

class NullRtpTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NULL_RTP_TRANSPORT_H_
