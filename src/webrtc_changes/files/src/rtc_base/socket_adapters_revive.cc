#include "rtc_base/socket_adapters_revive.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "rtc_base/logging.h"

namespace webrtc {
namespace revive {

namespace {

bool StartsWithIgnoreCase(const char* data, size_t len, const char* prefix) {
  const size_t n = strlen(prefix);
  return len >= n && absl::EqualsIgnoreCase(absl::string_view(data, n), prefix);
}

std::string HostText(const rtc::SocketAddress& addr) {
  if (!addr.hostname().empty())
    return addr.hostname();
  std::string ip = addr.ipaddr().ToString();
  return addr.ipaddr().family() == AF_INET6 ? "[" + ip + "]" : ip;
}

// The request as logged: credentials after the scheme are masked.
std::string MaskCredentials(const std::string& request) {
  static const char kHeader[] = "Proxy-Authorization: ";
  std::string out = request;
  size_t at = out.find(kHeader);
  if (at == std::string::npos)
    return out;
  size_t scheme_end = out.find(' ', at + sizeof(kHeader) - 1);
  size_t line_end = out.find("\r\n", at);
  if (scheme_end != std::string::npos && line_end != std::string::npos &&
      scheme_end < line_end)
    out.replace(scheme_end + 1, line_end - scheme_end - 1, "********");
  return out;
}

}  // namespace

AsyncHttpsProxySocket::AsyncHttpsProxySocket(rtc::Socket* socket,
                                             absl::string_view user_agent,
                                             const rtc::SocketAddress& proxy,
                                             absl::string_view username,
                                             const CryptString& password)
    : BufferedReadAdapter(socket, kInputBufferSize),
      proxy_(proxy),
      agent_(user_agent),
      user_(username),
      pass_(password) {}

AsyncHttpsProxySocket::~AsyncHttpsProxySocket() = default;

bool AsyncHttpsProxySocket::IsSafeHost(absl::string_view host) {
  if (host.empty())
    return false;
  for (char c : host) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '.' &&
        c != '-' && c != '_' && c != ':' && c != '[' && c != ']')
      return false;
  }
  return true;
}

rtc::SocketAddress AsyncHttpsProxySocket::GetRemoteAddress() const {
  return dest_;
}

int AsyncHttpsProxySocket::Connect(const rtc::SocketAddress& addr) {
  RTC_LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::Connect("
                      << proxy_.ToSensitiveString() << ")";
  // The destination comes from TURN URLs and remote candidates; it goes into
  // the request line and the Host header.
  if (!addr.hostname().empty() && !IsSafeHost(addr.hostname())) {
    RTC_LOG(LS_ERROR) << "Refusing proxy destination with unsafe characters";
    SetError(EINVAL);
    return -1;
  }
  dest_ = addr;
  state_ = kInit;
  ++connection_;
  if (ShouldIssueConnect())
    BufferInput(true);
  return BufferedReadAdapter::Connect(proxy_);
}

int AsyncHttpsProxySocket::Close() {
  headers_.clear();
  state_ = kError;
  dest_.Clear();
  context_.reset();
  return BufferedReadAdapter::Close();
}

rtc::Socket::ConnState AsyncHttpsProxySocket::GetState() const {
  if (state_ < kTunnel)
    return CS_CONNECTING;
  if (state_ == kTunnel)
    return CS_CONNECTED;
  return CS_CLOSED;
}

bool AsyncHttpsProxySocket::ShouldIssueConnect() const {
  return force_connect_ || dest_.port() != 80;
}

void AsyncHttpsProxySocket::OnConnectEvent(rtc::Socket* socket) {
  RTC_LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::OnConnectEvent";
  if (!ShouldIssueConnect()) {
    state_ = kTunnel;
    BufferedReadAdapter::OnConnectEvent(socket);
    return;
  }
  SendConnectRequest();
}

void AsyncHttpsProxySocket::OnCloseEvent(rtc::Socket* socket, int err) {
  RTC_LOG(LS_VERBOSE) << "AsyncHttpsProxySocket::OnCloseEvent(" << err << ")";
  if (state_ == kWaitClose && err == 0) {
    state_ = kError;
    Connect(dest_);
  } else {
    BufferedReadAdapter::OnCloseEvent(socket, err);
  }
}

void AsyncHttpsProxySocket::SendConnectRequest() {
  const std::string host = HostText(dest_);
  std::string request = "CONNECT " + host + ":" + std::to_string(dest_.port()) +
                        " HTTP/1.0\r\n";
  request += "User-Agent: " + agent_ + "\r\n";
  request += "Host: " + host + "\r\n";
  request += "Content-Length: 0\r\n";
  request += "Proxy-Connection: Keep-Alive\r\n";
  request += headers_;
  request += "\r\n";
  DirectSend(request.data(), request.size());
  state_ = kStatusLine;
  expect_close_ = true;
  content_length_ = 0;
  headers_.clear();
  RTC_LOG(LS_VERBOSE) << "AsyncHttpsProxySocket >> " << MaskCredentials(request);
}

void AsyncHttpsProxySocket::ProcessInput(char* data, size_t* len) {
  const uint64_t connection = connection_;
  size_t start = 0;
  for (size_t pos = start;
       state_ < kTunnel && pos < *len && connection == connection_;) {
    if (state_ == kSkipBody) {
      const size_t consume = static_cast<size_t>(
          std::min<uint64_t>(*len - pos, content_length_));
      pos += consume;
      start = pos;
      content_length_ -= consume;
      if (content_length_ == 0)
        FinishResponse();
      continue;
    }
    if (data[pos++] != '\n')
      continue;
    size_t length = pos - start - 1;
    if (length > 0 && data[start + length - 1] == '\r')
      --length;
    data[start + length] = 0;
    HandleResponseLine(data + start, length);
    start = pos;
  }

  // Failed, or reconnected: what was left came from the closed connection.
  if (state_ == kError || state_ == kWaitClose || connection != connection_) {
    *len = 0;
    return;
  }

  *len -= start;
  if (*len > 0)
    memmove(data, data + start, *len);

  // A reply line longer than the buffer stays here until the base drops the
  // full buffer at the next read.
  if (state_ != kTunnel)
    return;

  const bool remainder = *len > 0;
  BufferInput(false);
  SignalConnectEvent(this);
  if (remainder)
    SignalReadEvent(this);
}

void AsyncHttpsProxySocket::HandleResponseLine(char* data, size_t len) {
  RTC_LOG(LS_VERBOSE) << "AsyncHttpsProxySocket << " << data;

  if (len == 0) {
    switch (state_) {
      case kTunnelHeaders:
        state_ = kTunnel;
        return;
      case kErrorHeaders:
        FailWithError(defer_error_);
        return;
      case kSkipHeaders:
        if (content_length_)
          state_ = kSkipBody;
        else
          FinishResponse();
        return;
      default:
        if (!ignored_schemes_.empty()) {
          RTC_LOG(LS_ERROR) << "Unsupported authentication methods: "
                            << ignored_schemes_;
        }
        // A 407 without an answerable challenge, or headers before any
        // status line.
        FailWithError(0);
        return;
    }
  }

  if (state_ == kStatusLine) {
    unsigned int code;
    if (sscanf(data, "HTTP/%*u.%*u %u", &code) != 1) {
      FailWithError(0);
      return;
    }
    if (code == 200) {
      state_ = kTunnelHeaders;
    } else if (code == 407) {
      state_ = kAuthenticate;
    } else {
      defer_error_ = 0;
      state_ = kErrorHeaders;
    }
    return;
  }

  if (state_ == kAuthenticate &&
      StartsWithIgnoreCase(data, len, "Proxy-Authenticate:")) {
    std::string response, scheme;
    HttpAuthContext* context = context_.release();
    const HttpAuthResult result =
        HttpAuthenticate(data + 19, len - 19, proxy_, "CONNECT", "/", user_,
                         pass_, context, response, scheme);
    context_.reset(context);
    switch (result) {
      case kAuthResponse:
        headers_ = "Proxy-Authorization: " + response + "\r\n";
        state_ = kSkipHeaders;
        ignored_schemes_.clear();
        break;
      case kAuthIgnore:
        RTC_LOG(LS_VERBOSE) << "Ignoring Proxy-Authenticate: " << scheme;
        if (!ignored_schemes_.empty())
          ignored_schemes_.append(", ");
        ignored_schemes_.append(scheme);
        break;
      case kAuthCredentials:
        defer_error_ = SOCKET_EACCES;
        state_ = kErrorHeaders;
        ignored_schemes_.clear();
        break;
      case kAuthError:
        defer_error_ = 0;
        state_ = kErrorHeaders;
        ignored_schemes_.clear();
        break;
    }
    return;
  }

  if (StartsWithIgnoreCase(data, len, "Content-Length:")) {
    // Decimal, 0x hexadecimal or leading-zero octal; the body is skipped as
    // it arrives, so its size needs no bound.
    content_length_ = strtoul(data + 15, nullptr, 0);
  } else if (StartsWithIgnoreCase(data, len, "Proxy-Connection: Keep-Alive")) {
    expect_close_ = false;
  }
}

void AsyncHttpsProxySocket::FinishResponse() {
  if (!expect_close_) {
    SendConnectRequest();
    return;
  }
  state_ = kWaitClose;
  BufferedReadAdapter::Close();
  OnCloseEvent(this, 0);
}

void AsyncHttpsProxySocket::FailWithError(int error) {
  BufferInput(false);
  Close();
  SetError(error);
  SignalCloseEvent(this, error);
}

}  // namespace revive
}  // namespace webrtc
