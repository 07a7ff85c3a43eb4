#ifndef TOVRELA_SRC_STREAMING_WHIP_WHIP_HTTP_H_
#define TOVRELA_SRC_STREAMING_WHIP_WHIP_HTTP_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace platform {
class HttpTransfer;
}

namespace halvo::internal {

// The stop signal of a WHIP exchange: ends its waits between attempts and its request in flight.
class WhipCancel {
 public:
  // Waits up to `ms` or until cancelled; true when cancelled.
  bool sleepInterruptible(int ms);
  void cancel();
  void reset();
  bool cancelled() const { return flag_.load(); }
  // The transfer cancel() aborts; null clears it.
  void setActiveTransfer(platform::HttpTransfer* transfer);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable condition_;
  platform::HttpTransfer* active_ = nullptr;  // guarded by mutex_
};

// Limits of the exchange.
inline constexpr int kWhipTimeoutMs = 3000;
inline constexpr size_t kWhipErrorBodyLogBytes = 4096;
// An SDP answer is a few kilobytes; a reply larger than this is refused instead of read on.
inline constexpr size_t kWhipMaxAnswerBytes = 1 << 20;

struct WhipOfferRequest {
  std::string url;
  std::string vhost;
  std::string offer;
};

// POSTs the offer with up to 3 attempts (waits of 500 and 1000 ms; 406, 502, 503 and time-outs or
// broken connections are retried). Stores every response's status in `lastStatus` and, on 200/201,
// the resolved Location in `resourceUrl` (left alone without one). True with the answer body.
bool sendWhipOffer(const WhipOfferRequest& request, WhipCancel& cancel, std::atomic<int32_t>& lastStatus,
                   std::string* resourceUrl, std::string* answer);

// DELETE of a WHIP resource; the status is not looked at.
void deleteWhipResource(const std::string& url);

// `url` for a log line: the values of its "token" and "key" query parameters become "***".
std::string maskWhipUrl(const std::string& url);
// SDP for a log line: the value of every "a=ice-pwd:" attribute becomes "***".
std::string maskIcePwd(const std::string& sdp);
// Logs the ICE-related lines of an SDP under `label`.
void logIceSummary(const std::string& label, const std::string& sdp);
// The answer's audio m-line and its first rtpmap line, each empty when absent.
void audioLinesOfSdp(const std::string& sdp, std::string* mline, std::string* rtpmap);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHIP_WHIP_HTTP_H_
