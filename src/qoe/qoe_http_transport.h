#ifndef TOVRELA_SRC_QOE_QOE_HTTP_TRANSPORT_H_
#define TOVRELA_SRC_QOE_QOE_HTTP_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvo::qoe {

// Lets an owner end a request that another thread is blocked in. The transport arms it with an
// action that aborts its request; cancel() runs that action once, on the cancelling thread.
// Shared between the owner and the transport; every method may be called from any thread.
class QoeHttpCancel {
 public:
  // Stores `action` (replacing any) unless the token is already cancelled; false then.
  bool arm(std::function<void()> action);
  // Drops the stored action; true when it ran, so the request was already aborted.
  bool disarm();
  // Once for good: runs the armed action, if any, while holding the token's lock, so that a
  // concurrent disarm() waits until the abort is done. Later calls do nothing.
  void cancel();

 private:
  std::mutex mutex_;  // guards everything below
  bool cancelled_ = false;
  bool fired_ = false;
  std::function<void()> on_cancel_;
};

struct QoeHttpRequest {
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // Connect, send and receive time-out each.
  uint32_t timeoutMs = 30000;
  std::string method = "POST";  // empty also means POST
  // Accepted server certificates: SHA-256 of the DER encoding, 64 lower-case hex digits. Empty:
  // the system's normal certificate checks. Not empty on an https URL: the pins alone decide
  // (chain, name and dates are not checked) and `cancel` is not used.
  std::vector<std::string> pinnedCertSha256;
  std::shared_ptr<QoeHttpCancel> cancel;
};

struct QoeHttpResponse {
  // -1 when no response arrived; 0 when one arrived but its status could not be read.
  int32_t status = -1;
  std::string body;  // as far as it was read, also for error statuses
  std::string retryAfter;  // the raw Retry-After value; empty when absent
  // The fingerprint the pin check computed; empty when no check ran or hashing failed.
  std::string serverCertSha256;
  // The pin check refused the server, could not hash its certificate, or never ran.
  bool pinRejected = false;
};

// One blocking exchange on the calling thread, user agent "DozazIRE-QoE/1.0". Reports every
// failure through the response and logs nothing; its callers log. Any number may run at once.
QoeHttpResponse performWinHttpRequest(const QoeHttpRequest& request);

// Fire and forget: true when the request was started and will end on its own (the exchange ends
// once the response headers arrive; nobody reads them); false for requests with pins, which are
// never sent this way, for a URL that does not split, and once the posts' owner (QoeAsyncPosts)
// has shut down. `cancel` is ignored.
bool postWinHttpAsync(const QoeHttpRequest& request);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_HTTP_TRANSPORT_H_
