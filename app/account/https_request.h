// The application's one synchronous HTTP(S) routine, used by the account client, Google sign-in,
// the signaling relay and the update check, and the origin rule for the account service address.
//
// Failures carry the numbers of the Windows HTTP stack the program was first written against, so
// that callers and log lines keep one vocabulary: 12002 time-out, 12007 name not resolved, 12029
// cannot connect, 12030 connection broken, 12037/12038/12045/12175 certificate and secure-channel
// failures. Trust is the system store; the environment variable TOVRELA_EXTRA_CA_FILE names a PEM
// file of further authorities (tests use it for their own authority).
#ifndef APP_ACCOUNT_HTTPS_REQUEST_H_
#define APP_ACCOUNT_HTTPS_REQUEST_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class HttpTransfer;
}

namespace tvl {

inline constexpr size_t kMaxHttpResponseBody = 4194304;
inline constexpr size_t kMaxCapturedHeaderValue = 8192;

// Ends the requests made with it, for an owner that goes away while its worker threads still wait
// on the network: cancel() aborts every exchange in progress and makes later ones fail at once
// (12017). Any thread.
class HttpCancel {
 public:
  void cancel();
  // True once cancel() ran: work between a worker's exchanges ends with them.
  bool cancelled();

 private:
  friend class HttpCancelScope;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::set<platform::HttpTransfer*> running_;
};

// A transfer's membership in its HttpCancel for as long as it runs, for a transfer made without
// sendHttpRequest. A null `cancel` does nothing.
class HttpCancelScope {
 public:
  HttpCancelScope(HttpCancel* cancel, platform::HttpTransfer* transfer);
  ~HttpCancelScope();
  HttpCancelScope(const HttpCancelScope&) = delete;
  HttpCancelScope& operator=(const HttpCancelScope&) = delete;

 private:
  HttpCancel* cancel_;
  platform::HttpTransfer* transfer_;
};

struct HttpRequestOptions {
  uint32_t timeoutMs = 0;  // send and receive
  bool followRedirects = false;
  std::vector<std::string> captureHeaders;
  std::shared_ptr<HttpCancel> cancel;  // optional
};

struct HttpResponse {
  int status = 0;  // 0: no response
  std::string body;  // at most kMaxHttpResponseBody bytes
  std::map<std::string, std::string> headers;  // captured, keyed by the lower-cased asked name
  std::string error;  // user text of a failed exchange; empty for any received status
  bool tlsFailure = false;
  uint32_t errorCode = 0;
};

// Blocks on the calling thread until the exchange ends; any thread, several at once.
HttpResponse sendHttpRequest(const std::string& method, const std::string& url,
                             const std::vector<std::string>& headerLines, const std::string& body,
                             const HttpRequestOptions& options);

// The user text of a failure number; sets `tlsFailure` for the certificate family.
std::string describeHttpError(uint32_t code, bool* tlsFailure);

// "https://" followed by something without '/', '?', '#' or '@'.
bool isHttpsOrigin(std::string_view text);

}  // namespace tvl

#endif  // APP_ACCOUNT_HTTPS_REQUEST_H_
