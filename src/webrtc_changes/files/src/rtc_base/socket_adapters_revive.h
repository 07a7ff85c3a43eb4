// A socket adapter that opens a TCP tunnel through an HTTP proxy with CONNECT
// and answers the proxy's authentication challenges.
#ifndef RTC_BASE_SOCKET_ADAPTERS_REVIVE_H_
#define RTC_BASE_SOCKET_ADAPTERS_REVIVE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "rtc_base/http_common_revive.h"
#include "rtc_base/socket_adapters.h"
#include "rtc_base/socket_address.h"

namespace webrtc {
namespace revive {

class AsyncHttpsProxySocket : public rtc::BufferedReadAdapter {
 public:
  // Size of the buffer that holds the proxy's reply lines.
  static constexpr size_t kInputBufferSize = 1024;

  enum State {
    kInit = 0,
    kStatusLine = 1,
    kAuthenticate = 2,
    kSkipHeaders = 3,
    kErrorHeaders = 4,
    kTunnelHeaders = 5,
    kSkipBody = 6,
    kTunnel = 7,
    kWaitClose = 8,
    kError = 9,
  };

  AsyncHttpsProxySocket(rtc::Socket* socket,
                        absl::string_view user_agent,
                        const rtc::SocketAddress& proxy,
                        absl::string_view username,
                        const CryptString& password);
  ~AsyncHttpsProxySocket() override;

  AsyncHttpsProxySocket(const AsyncHttpsProxySocket&) = delete;
  AsyncHttpsProxySocket& operator=(const AsyncHttpsProxySocket&) = delete;

  // CONNECT is sent even for destination port 80.
  void SetForceConnect(bool force) { force_connect_ = force; }

  rtc::SocketAddress GetRemoteAddress() const override;
  int Connect(const rtc::SocketAddress& addr) override;
  int Close() override;
  ConnState GetState() const override;

  // Whether `host` may go into a request line: host-name and address
  // characters only.
  static bool IsSafeHost(absl::string_view host);

 protected:
  void OnConnectEvent(rtc::Socket* socket) override;
  void OnCloseEvent(rtc::Socket* socket, int err) override;
  void ProcessInput(char* data, size_t* len) override;

 private:
  bool ShouldIssueConnect() const;
  void SendConnectRequest();
  void HandleResponseLine(char* data, size_t len);
  void FinishResponse();
  void FailWithError(int error);

  rtc::SocketAddress proxy_;
  rtc::SocketAddress dest_;
  std::string agent_;
  std::string user_;
  std::string headers_;
  CryptString pass_;
  bool force_connect_ = false;
  uint64_t content_length_ = 0;
  int32_t defer_error_ = 0;
  bool expect_close_ = true;
  int32_t state_ = kError;
  std::unique_ptr<HttpAuthContext> context_;
  std::string ignored_schemes_;
  // Counts connections to the proxy, so that input of a closed one is dropped.
  uint64_t connection_ = 0;
};

}  // namespace revive
}  // namespace webrtc

#endif  // RTC_BASE_SOCKET_ADAPTERS_REVIVE_H_
