#ifndef PLATFORM_HTTP_TRANSFER_H_
#define PLATFORM_HTTP_TRANSFER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The parts of an absolute http or https URL, as the library's HTTP routines split it.
struct HttpUrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // an IPv6 address without its brackets
  int port = 0;        // the given port, else 80 or 443
  std::string path;    // path and query; "/" when the URL has none
};

// Splits an absolute http or https URL; empty for anything else (no scheme, another scheme, no
// host, a bad port).
std::optional<HttpUrlParts> splitHttpUrl(const std::string& url);

// Where a transfer stopped. The request routines map these classes onto their own error texts.
enum class HttpTransferError {
  kNone,     // the whole response was read
  kSetup,    // the HTTP client could not be set up for this request
  kUrl,      // the URL is not an absolute http or https URL
  kConnect,  // name resolution or the TCP connection failed or timed out
  kSend,     // the TLS handshake or sending the request failed or timed out
  kReceive,  // no response arrived (no status line and headers)
  kBody,     // a response arrived but reading its body failed; the part read is kept
  kAborted,  // HttpTransfer::abort() ended the transfer
};

struct HttpTransferOptions {
  std::string method = "GET";
  std::string url;
  // Sent in this order. The client adds no Accept, Content-Type or Expect header of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string userAgent;
  // Name resolution, connection and TLS handshake together; 0 means no limit of our own. Holds
  // also while a name lookup hangs, as abort() does.
  int connectTimeoutMs = 0;
  // Longest pause without progress once connected, while sending or while waiting for and
  // reading the response; 0 means no limit.
  int idleTimeoutMs = 0;
  // Not empty on an https URL: only a server whose leaf certificate hashes (SHA-256 of its DER,
  // 64 lower-case hex digits) to one of these is accepted, and chain, name and dates are not
  // checked. Ignored on http URLs.
  std::vector<std::string> pinnedCertSha256;
  // False: the transfer ends as soon as the response headers arrived.
  bool readBody = true;
  // False: a redirect response is returned as it is.
  bool followRedirects = true;
  // Not 0: the body stops growing before a piece that would take it past this many bytes, and
  // the transfer ends there as a complete one.
  size_t maxBodyBytes = 0;
  // Not empty: a PEM file of authorities trusted for https besides the system's store.
  std::string extraCaFile;
};

struct HttpTransferResult {
  HttpTransferError error = HttpTransferError::kNone;
  // The failure was a time-out (connect or idle).
  bool timedOut = false;
  // The status line and headers of the final response arrived.
  bool responseReceived = false;
  int status = 0;
  // Header lines of the final response as the server sent them, without line ends: the status
  // line first, then each header line.
  std::vector<std::string> headerLines;
  std::string body;
  // Pinned requests: whether the pin check saw a server certificate, and what it found.
  bool pinCheckRan = false;
  bool pinMatched = false;
  std::string serverCertSha256;  // empty when no certificate was seen or hashing failed
  // For log lines: the OS error number when there is one, else 0, and the client's own text.
  int osErrno = 0;
  std::string detail;
  // libcurl's result code (CURLcode) and, after a TLS handshake, OpenSSL's verification result.
  int curlCode = 0;
  long sslVerifyResult = 0;
  bool bodyCapped = false;  // maxBodyBytes ended the body
};

// One HTTP exchange over libcurl with the OpenSSL backend, on the calling thread. Redirects are
// followed (at most 10, never from https to http: such a redirect response is returned as it is);
// proxies come from the usual environment variables.
// run() belongs to one thread; abort() may be called from any thread while the object exists.
class HttpTransfer {
 public:
  explicit HttpTransfer(HttpTransferOptions options);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Runs the exchange; call once. Blocks until it completes, fails, times out or is aborted.
  HttpTransferResult run();

  // Makes run() end promptly with kAborted, keeping what was read; before run() it makes run()
  // return at once without sending anything.
  void abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Tests: the answer (a CURLcode) that transfers started later take for libcurl's when they ask it
// to leave a hanging name lookup behind at their end; negative: libcurl's own.
void setQuickExitAnswerForTest(int curl_code);

// True when libcurl runs on the OpenSSL backend, which certificate pinning needs.
bool httpTransferUsesOpenSsl();

// Lower-case hex SHA-256 of `data`; empty when hashing fails.
std::string sha256Hex(const std::string& data);

}  // namespace platform

#endif  // PLATFORM_HTTP_TRANSFER_H_
