// Fuzz entry point of the HTTPS proxy socket: the bytes an HTTP proxy answers a CONNECT with
// (status lines, headers, bodies, Basic, Digest and Negotiate challenges), read by the socket over
// a stand-in for its TCP connection. The input is a run of records, each a 2-byte big-endian
// length and that many bytes, each arriving as one read; an empty record is the proxy closing the
// connection. Every connection the socket opens to the proxy is answered at once.
//
// Checked besides the sanitizers: every request the socket writes is one CONNECT to the asked
// destination, ending with its blank line.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "rtc_base/socket.h"
#include "rtc_base/socket_adapters_revive.h"

namespace {

// The proxy's end of the TCP connection: records what the socket writes, hands out what the test
// queues, and counts the connects it is asked for.
class ProxyConnection : public rtc::Socket {
 public:
  rtc::SocketAddress GetLocalAddress() const override { return rtc::SocketAddress("127.0.0.1", 40000); }
  rtc::SocketAddress GetRemoteAddress() const override { return rtc::SocketAddress("127.0.0.1", 3128); }
  int Bind(const rtc::SocketAddress&) override { return 0; }
  int Connect(const rtc::SocketAddress&) override {
    state_ = CS_CONNECTING;
    ++connects_;
    return 0;
  }
  int Send(const void* data, size_t size) override {
    sent_.append(static_cast<const char*>(data), size);
    return static_cast<int>(size);
  }
  int SendTo(const void*, size_t, const rtc::SocketAddress&) override { return -1; }
  int Recv(void* data, size_t size, int64_t* timestamp) override {
    if (timestamp != nullptr) *timestamp = -1;
    if (incoming_.empty()) {
      error_ = EWOULDBLOCK;
      return -1;
    }
    const size_t count = std::min(size, incoming_.size());
    memcpy(data, incoming_.data(), count);
    incoming_.erase(0, count);
    return static_cast<int>(count);
  }
  int RecvFrom(void*, size_t, rtc::SocketAddress*, int64_t*) override { return -1; }
  int Listen(int) override { return -1; }
  rtc::Socket* Accept(rtc::SocketAddress*) override { return nullptr; }
  int Close() override {
    state_ = CS_CLOSED;
    return 0;
  }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int GetOption(Option, int*) override { return -1; }
  int SetOption(Option, int) override { return -1; }

  // Reports the connects asked for since the last call as made.
  void completeConnects() {
    while (connects_ > 0) {
      --connects_;
      state_ = CS_CONNECTED;
      SignalConnectEvent(this);
    }
  }
  void deliver(const std::string& bytes) {
    incoming_ += bytes;
    SignalReadEvent(this);
    incoming_.clear();
  }
  void closeByPeer() {
    state_ = CS_CLOSED;
    SignalCloseEvent(this, 0);
  }
  const std::string& sent() const { return sent_; }

 private:
  ConnState state_ = CS_CLOSED;
  int connects_ = 0;
  int error_ = 0;
  std::string incoming_;
  std::string sent_;
};

void checkRequests(const std::string& sent) {
  static const std::string kRequestLine = "CONNECT turn.example.com:443 HTTP/1.0\r\n";
  size_t at = 0;
  while (at < sent.size()) {
    if (sent.compare(at, kRequestLine.size(), kRequestLine) != 0) abort();
    const size_t end = sent.find("\r\n\r\n", at);
    if (end == std::string::npos) abort();
    at = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kerberos, for the Negotiate challenges: no configuration, no credentials cache, no lookups.
  static const bool quiet_kerberos = [] {
    setenv("KRB5_CONFIG", "/dev/null", 1);
    setenv("KRB5CCNAME", "FILE:/nonexistent/tovrela-fuzz-ccache", 1);
    setenv("KRB5_KTNAME", "FILE:/nonexistent/tovrela-fuzz-keytab", 1);
    return true;
  }();
  (void)quiet_kerberos;

  auto* connection = new ProxyConnection;  // owned by the proxy socket
  webrtc::revive::AsyncHttpsProxySocket socket(connection, "fuzz-agent/1.0", rtc::SocketAddress("127.0.0.1", 3128),
                                               "user", webrtc::revive::CryptString());
  if (socket.Connect(rtc::SocketAddress("turn.example.com", 443)) != 0) abort();
  connection->completeConnects();
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min(static_cast<size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
    const std::string bytes(reinterpret_cast<const char*>(data) + at + 2, length);
    at += 2 + length;
    if (bytes.empty()) {
      connection->closeByPeer();
    } else {
      connection->deliver(bytes);
    }
    connection->completeConnects();
  }
  checkRequests(connection->sent());
  return 0;
}
