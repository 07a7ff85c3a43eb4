// The WHIP offer POST, its retries and the resource DELETE, over libcurl.
#include "streaming/whip/whip_http.h"

#include <chrono>
#include <optional>
#include <vector>

#include "platform/http_transfer.h"
#include "rtc_base/logging.h"
#include "runtime/http_request.h"

#define WHIP_LOG(sev) RTC_LOG(sev) << "WhipPusher" << ": "

namespace halvo::internal {
namespace {

constexpr char kUserAgent[] = "HalvoDozazIRE/1.0";
// Counts the first try too, so 3 attempts mean at most two waits.
constexpr int kMaxAttempts = 3;
// The error numbers the request layer reports, by the meaning the first client gave them.
constexpr int kErrorTimeout = 12002;
constexpr int kErrorInvalidUrl = 12005;
constexpr int kErrorInvalidResponse = 12152;
constexpr int kErrorSecureFailure = 12175;
constexpr int kErrorCannotConnect = 12029;
constexpr int kErrorConnectionError = 12030;
constexpr int kErrorInsufficientBuffer = 122;

// Splits at line feeds and removes one carriage return from each line, so "a\r\nb\n" gives "a" and
// "b". Blank lines inside the text are kept, a closing line feed adds no empty last line, and
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// 0 when the URL can be split within the request layer's buffers, else the error number.
int checkUrl(const std::string& url, std::optional<platform::HttpUrlParts>* parts) {
  *parts = platform::splitHttpUrl(url);
  if (!*parts) return kErrorInvalidUrl;
  // A host of 255 and a path of 1023 characters still pass. On this error *parts stays filled, so
  // callers must go by the returned number and not by whether parts has a value.
  if ((*parts)->host.size() > 255 || (*parts)->path.size() > 1023) return kErrorInsufficientBuffer;
  return 0;
}

// Error number of a failed transfer: where it stopped (connection, sending, waiting) and why.
int sendErrorNumber(const platform::HttpTransferResult& result) {
  // Tested first, so a connection attempt that timed out counts as a timeout and not as a refused
  // connection.
  if (result.timedOut) return kErrorTimeout;
  if (result.error == platform::HttpTransferError::kConnect) return kErrorCannotConnect;
  // CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION and the other TLS results.
  if (result.curlCode == 35 || result.curlCode == 60 || result.curlCode == 51 || result.curlCode == 58 ||
      result.curlCode == 77 || result.curlCode == 83 || result.curlCode == 90 || result.curlCode == 91) {
    // sendWhipOffer does not retry this number, so a TLS failure reported here ends the exchange
    // on its first occurrence.
    return kErrorSecureFailure;
  }
  return kErrorConnectionError;
}

// Used once the request has gone out but no usable status came back. A malformed reply gets its
// own number because it is not worth a retry, while the two other results are retried.
int receiveErrorNumber(const platform::HttpTransferResult& result) {
  if (result.timedOut) return kErrorTimeout;
  if (result.curlCode == 8) return kErrorInvalidResponse;  // CURLE_WEIRD_SERVER_REPLY
  return kErrorConnectionError;
}

// Holds what POST and DELETE have in common; headers and body are added by the caller. The 3000 ms
// limits cover connecting and idling, and no limit on the total time is set here.
platform::HttpTransferOptions baseOptions(const std::string& method, const std::string& url) {
  platform::HttpTransferOptions options;
  options.method = method;
  options.url = url;
  options.userAgent = kUserAgent;
  options.connectTimeoutMs = kWhipTimeoutMs;
  options.idleTimeoutMs = kWhipTimeoutMs;
  options.maxBodyBytes = kWhipMaxAnswerBytes;
  return options;
}

}  // namespace

// Works against a fixed deadline on the steady clock, so spurious wake-ups don't lengthen the wait
// and changes of the wall clock don't matter. A wait of zero or less just reports the flag.
bool WhipCancel::sleepInterruptible(int ms) {
  if (ms <= 0) return flag_.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a cancel() that came earlier ends the wait at
  // once.
  condition_.wait_until(lock, deadline, [this] { return flag_.load(); });
  return flag_.load();
}

// The flag stays set until reset(), so later waits and transfers end as well. It is set under the
// mutex because a waiter that has just found it false could otherwise miss the notification.
void WhipCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  flag_.store(true);
  // Called with the mutex held: setActiveTransfer(nullptr) has to wait until abort() returns,
  // which keeps the transfer from being destroyed in the middle of the call.
  if (active_ != nullptr) active_->abort();
  condition_.notify_all();
}

// Call it only when the previous exchange has ended, as publishSetup does by joining the thread
// first; otherwise the old exchange would see the flag cleared and carry on.
void WhipCancel::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  flag_.store(false);
}

void WhipCancel::setActiveTransfer(platform::HttpTransfer* transfer) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = transfer;
  // Covers a cancel() that ran just before the transfer was registered and so found nothing to
  // abort.
  if (transfer != nullptr && flag_.load()) transfer->abort();
}

// Walks the query item by item and copies the rest unchanged: "/p?Token=abc&x=1" becomes
// "/p?Token=***&x=1".
std::string maskWhipUrl(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string masked = url.substr(0, query + 1);
  size_t start = query + 1;
  // The comparison includes the end of the string, so a URL that ends in "?" runs one pass with an
  // empty item and then breaks.
  while (start <= url.size()) {
    size_t end = url.find_first_of("&#", start);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(start, end - start);
    const size_t equals = item.find('=');
    std::string name = item.substr(0, equals);
    // Only the copy used for comparing is lowered; the output keeps the spelling of the URL.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    masked += (equals != std::string::npos && (name == "token" || name == "key")) ? item.substr(0, equals + 1) + "***"
                                                                                    : item;
    if (end == url.size()) break;
    masked += url[end];
    start = end + 1;
  }
  return masked;
}

std::string maskIcePwd(const std::string& sdp) {
  static const std::string kPwd = "a=ice-pwd:";
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    const size_t found = sdp.find(kPwd, pos);
    if (found == std::string::npos) {
      out += sdp.substr(pos);
      break;
    }
    out += sdp.substr(pos, found - pos) + kPwd + "***";
    size_t end = sdp.find_first_of("\r\n", found + kPwd.size());
    if (end == std::string::npos) end = sdp.size();
    // Continues at the line end and not after it, so the original line breaks reach the output. A
    // password without a line end runs to the end of the text.
    pos = end;
  }
  return out;
}

void logIceSummary(const std::string& label, const std::string& sdp) {
  std::vector<std::string> kept;
  for (const std::string& line : splitLines(sdp)) {
    for (const char* prefix : {"a=ice-ufrag:", "a=ice-pwd:", "a=candidate:", "a=end-of-candidates", "a=setup:",
                               "a=mid:", "a=group:BUNDLE"}) {
      if (startsWith(line, prefix)) {
        // Only the password is replaced; the other kept lines, candidates with their addresses
        // included, are logged as they stand.
        kept.push_back(startsWith(line, "a=ice-pwd:") ? std::string("a=ice-pwd:***") : line);
        // The first matching prefix settles the line, so none is listed twice.
        break;
      }
    }
  }
  WHIP_LOG(LS_INFO) << label << " ICE summary lines=" << kept.size();
  for (const std::string& line : kept) WHIP_LOG(LS_INFO) << label << " " << line;
}

void audioLinesOfSdp(const std::string& sdp, std::string* mline, std::string* rtpmap) {
  mline->clear();
  rtpmap->clear();
  bool inAudio = false;
  for (const std::string& line : splitLines(sdp)) {
    if (startsWith(line, "m=audio")) {
      inAudio = true;
      *mline = line;
    } else if (startsWith(line, "m=")) {
      // Any other media line closes the audio section, which keeps a video codec's rtpmap from
      // being taken for the audio one.
      inAudio = false;
    } else if (inAudio && rtpmap->empty() && startsWith(line, "a=rtpmap:")) {
      *rtpmap = line;
    }
  }
}

// Every pass runs one transfer and sorts its outcome: stopped, not set up, failed while sending,
// no usable response, or a response with a status. Each branch either returns or falls through to
// the wait at the bottom, so reaching that wait means a retry was granted.
bool sendWhipOffer(const WhipOfferRequest& request, WhipCancel& cancel, std::atomic<int32_t>& lastStatus,
                   std::string* resourceUrl, std::string* answer) {
  const std::string urlForLog = maskWhipUrl(request.url);
  WHIP_LOG(LS_INFO) << "Sending WHIP offer to " << urlForLog;
  int delayMs = 500;
  // The loop has no condition of its own; the attempt limit sits in the retry tests, which make
  // the third failure return.
  for (int attempt = 1;; ++attempt) {
    if (cancel.cancelled()) {
      WHIP_LOG(LS_WARNING) << "WHIP offer aborted - stop requested";
      return false;
    }
    if (attempt > 1) {
      WHIP_LOG(LS_WARNING) << "WHIP offer attempt " << attempt << " of " << kMaxAttempts << " (retry after "
                           << delayMs << "ms delay)";
    }
    std::optional<platform::HttpUrlParts> parts;
    if (const int error = checkUrl(request.url, &parts); error != 0) {
      WHIP_LOG(LS_ERROR) << "Failed to parse WHIP URL, error=" << error;
      return false;
    }
    const bool https = parts->scheme == "https";
    WHIP_LOG(LS_INFO) << "Parsed URL - Host: " << parts->host << ", Port: " << parts->port
                      << ", Path: " << maskWhipUrl(parts->path) << ", Scheme: " << (https ? "HTTPS" : "HTTP");
    WHIP_LOG(LS_INFO) << "Connecting to host on port " << parts->port << "...";
    platform::HttpTransferOptions options = baseOptions("POST", request.url);
    WHIP_LOG(LS_INFO) << "Adding request headers...";
    options.headers.emplace_back("Content-Type", "application/sdp");
    // The Host header is replaced only for URLs without "/index/api/" and when a vhost is given;
    // otherwise none is added here.
    if (request.url.find("/index/api/") == std::string::npos && !request.vhost.empty()) {
      options.headers.emplace_back("Host", request.vhost);
      WHIP_LOG(LS_INFO) << "Host header set to " << request.vhost;
    }
    options.body = request.offer;
    WHIP_LOG(LS_INFO) << "Sending WHIP offer (" << request.offer.size() << " bytes)...";
    // Masked after the cut, so a password shortened by it is still replaced, and a cut inside the
    // attribute name leaves no value to show.
    WHIP_LOG(LS_INFO) << "SDP offer preview (first 200 chars): " << maskIcePwd(request.offer.substr(0, 200));

    const auto started = std::chrono::steady_clock::now();
    platform::HttpTransferResult result;
    {
      platform::HttpTransfer transfer(std::move(options));
      cancel.setActiveTransfer(&transfer);
      result = transfer.run();
      // Has to come before the transfer goes out of scope, or cancel() could abort a destroyed
      // object.
      cancel.setActiveTransfer(nullptr);
    }
    const int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    bool retry = false;
    int status = 0;
    // A stop wins even over a response that has fully arrived: the pass returns before the status,
    // resource URL or answer is stored.
    if (result.error == platform::HttpTransferError::kAborted || cancel.cancelled()) {
      WHIP_LOG(LS_WARNING) << "WHIP offer aborted - stop requested";
      return false;
    }
    if (result.error == platform::HttpTransferError::kSetup) {
      WHIP_LOG(LS_ERROR) << "WinHttpOpen failed: error code=" << result.curlCode;
      return false;
    }
    if (!result.responseReceived && (result.error == platform::HttpTransferError::kConnect ||
                                      result.error == platform::HttpTransferError::kSend ||
                                      result.error == platform::HttpTransferError::kUrl)) {
      const int error = result.error == platform::HttpTransferError::kUrl ? kErrorInvalidUrl : sendErrorNumber(result);
      WHIP_LOG(LS_ERROR) << "WinHttpSendRequest failed: error code=" << error;
      switch (error) {
        case kErrorTimeout: WHIP_LOG(LS_ERROR) << "Request timeout"; break;
        case kErrorCannotConnect: WHIP_LOG(LS_ERROR) << "Cannot connect to server"; break;
        case kErrorConnectionError: WHIP_LOG(LS_ERROR) << "Connection error occurred"; break;
        case kErrorSecureFailure: WHIP_LOG(LS_ERROR) << "SSL/TLS failure"; break;
        default: break;
      }
      // A bad URL or a TLS failure would end the same way again, so only timeouts and connection
      // errors earn another attempt.
      retry = (error == kErrorTimeout || error == kErrorCannotConnect || error == kErrorConnectionError) &&
              attempt < kMaxAttempts;
      if (!retry) return false;
      if (cancel.cancelled()) {
        WHIP_LOG(LS_WARNING) << "WHIP offer aborted during retry - stop requested";
        return false;
      }
      WHIP_LOG(LS_WARNING) << "Retryable connection error, will retry in " << delayMs << "ms...";
    } else if (!result.responseReceived || result.status <= 0) {
      WHIP_LOG(LS_INFO) << "WHIP offer sent in " << elapsedMs << "ms, waiting for response...";
      const int error = receiveErrorNumber(result);
      WHIP_LOG(LS_ERROR) << "WinHttpReceiveResponse failed: " << error;
      retry = (error == kErrorTimeout || error == kErrorConnectionError) && attempt < kMaxAttempts;
      if (!retry) return false;
      if (cancel.cancelled()) {
        WHIP_LOG(LS_WARNING) << "WHIP offer aborted during retry - stop requested";
        return false;
      }
      WHIP_LOG(LS_WARNING) << "Retryable receive error, will retry in " << delayMs << "ms...";
    } else {
      WHIP_LOG(LS_INFO) << "WHIP response received in " << elapsedMs << "ms";
      status = result.status;
      // Stored before the status is judged, so the caller can still read a refusal such as 404
      // after this function has returned false.
      lastStatus.store(status);
      if (status != 200 && status != 201) {
        std::string body = result.body;
        if (body.size() > kWhipErrorBodyLogBytes) body.resize(kWhipErrorBodyLogBytes);
        WHIP_LOG(LS_ERROR) << "WHIP server returned status " << status << " body=" << (body.empty() ? "(empty)" : body);
        // Other refusals, 401 or 404 for example, return at once without using up the remaining
        // attempts.
        retry = (status == 406 || status == 502 || status == 503) && attempt < kMaxAttempts;
        if (!retry) return false;
        if (cancel.cancelled()) {
          WHIP_LOG(LS_WARNING) << "WHIP offer aborted during retry - stop requested";
          return false;
        }
        WHIP_LOG(LS_WARNING) << "Retryable HTTP error " << status << ", will retry in " << delayMs << "ms...";
      } else {
        HttpHeaderList headers;
        for (const std::string& line : result.headerLines) {
          const size_t colon = line.find(':');
          // Skips lines that are not fields, such as the status line "HTTP/1.1 201 Created".
          if (colon == std::string::npos) continue;
          // Splitting at the first colon keeps later ones in the value, which a Location with a
          // scheme or port needs.
          size_t start = colon + 1;
          while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
          headers.emplace_back(line.substr(0, colon), line.substr(start));
        }
        const std::string location = findHttpHeader(headers, "Location");
        if (!location.empty() && location.size() <= 1023) {
          *resourceUrl = resolveHttpLocation(request.url, location);
          WHIP_LOG(LS_INFO) << "WHIP resource URL: " << maskWhipUrl(*resourceUrl);
        }
        // The resource URL has been stored by now, so false can come together with a resource the
        // caller still has to delete.
        if (result.bodyCapped) {
          WHIP_LOG(LS_ERROR) << "WHIP answer larger than " << kWhipMaxAnswerBytes << " bytes, refused";
          return false;
        }
        if (result.body.empty()) {
          WHIP_LOG(LS_ERROR) << "Empty SDP answer from WHIP server";
          return false;
        }
        WHIP_LOG(LS_INFO) << "Received SDP answer (" << result.body.size() << " bytes)";
        *answer = std::move(result.body);
        return true;
      }
    }
    // The result is ignored because the check at the top of the loop handles a stop.
    cancel.sleepInterruptible(delayMs);
    delayMs *= 2;
  }
}

// Runs outside any WhipCancel, so a stop can't shorten it and the caller waits until the transfer
// ends.
void deleteWhipResource(const std::string& url) {
  if (url.empty()) return;
  WHIP_LOG(LS_INFO) << "Sending DELETE to WHIP resource: " << maskWhipUrl(url);
  std::optional<platform::HttpUrlParts> parts;
  if (checkUrl(url, &parts) != 0) return;
  platform::HttpTransfer transfer(baseOptions("DELETE", url));
  const platform::HttpTransferResult result = transfer.run();
  // Without a connection there is nothing more to tell the server, so this ends without a log line
  // of its own.
  if (result.error == platform::HttpTransferError::kSetup || result.error == platform::HttpTransferError::kConnect) {
    return;
  }
  if (result.error == platform::HttpTransferError::kSend) {
    WHIP_LOG(LS_WARNING) << "DELETE request failed: " << sendErrorNumber(result);
    return;
  }
  WHIP_LOG(LS_INFO) << "DELETE request sent";
}

}  // namespace halvo::internal
