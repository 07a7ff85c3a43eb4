// WHEP over HTTP: the offer POST, the PATCH renegotiation and the resource DELETE.
#include <utility>

#include "api/jsep.h"
#include "platform/http_transfer.h"
#include "rtc_base/logging.h"
#include "runtime/http_request.h"
#include "streaming/whep/whep_webrtc_session.h"

// Carries SDP between the peer connection and a WHEP server over blocking HTTP calls. The first
// offer is POSTed, which leaves the HTTP status and the resource URL on the owner, and the parsed
// answer then goes to SetRemoteDescription. Later offers are PATCHed to that resource URL, so a
// POST that returned a Location header has to come first. The flags shuttingDown and shouldStop_
// are read around the blocking steps, and a running POST can be broken off through activeTransfer.
// The log helpers cut URL queries and ICE passwords from the text given to them.
#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

constexpr char kWhepUserAgent[] = "HalvoDozazIRE-WHEP/1.0";
// The offer and the DELETE keep the limits of the system HTTP stack they were first built on.
constexpr int kConnectTimeoutMs = 60000;
constexpr int kIdleTimeoutMs = 30000;
// In seconds, unlike the two limits above, because httpRequestSync takes its timeout in seconds.
constexpr int kPatchTimeoutSeconds = 10;

const char* okOrNull(bool ok) { return ok ? "ok" : "null"; }
int flag(bool value) { return value ? 1 : 0; }

// The URL limits of the original request layer: host up to 255 characters, path with query up
// to 1023.
bool urlWithinLimits(const std::string& url) {
  // A URL that cannot be split gives an empty optional and is refused like one that is too long.
  const std::optional<platform::HttpUrlParts> parts = platform::splitHttpUrl(url);
  return parts && parts->host.size() <= 255 && parts->path.size() <= 1023;
}

}  // namespace

// Cuts the URL at the first '?', so "/whep?stream=a" is logged as "/whep". A URL without a query
// comes back whole.
std::string whepUrlForLog(const std::string& url) {
  const size_t query = url.find('?');
  return query == std::string::npos ? url : url.substr(0, query);
}

// Copies the SDP line by line and masks the value of each a=ice-pwd line, because that value is a
// credential. The result is for the log and cannot serve as a description.
std::string whepSdpForLog(const std::string& sdp) {
  static const std::string kPwd = "a=ice-pwd:";
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // A last line without '\n' runs to the end of the text. next is greater than pos in both
    // cases, so the loop ends.
    const size_t next = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(pos, next - pos);
    if (line.compare(0, kPwd.size(), kPwd) == 0) {
      // The line ending is noted and put back, so "a=ice-pwd:abc\r\n" becomes "a=ice-pwd:***\r\n"
      // and the log keeps its line structure.
      const bool cr = line.size() >= 2 && line[line.size() - 2] == '\r';
      const bool lf = !line.empty() && line.back() == '\n';
      line = kPwd + "***" + (cr ? "\r" : "") + (lf ? "\n" : "");
    }
    out += line;
    pos = next;
  }
  return out;
}

// Removes one existing paused=1 before adding it again, so repeated calls do not pile up
// duplicates.
void WhepPuller::setPausedQuery(std::string& query, bool paused) {
  // The form with a leading '&' is tried first so that the separator goes too: "a=1&paused=1&b=2"
  // becomes "a=1&b=2". The second form fits the parameter at the front, the third a parameter that
  // stands alone.
  for (const char* pattern : {"&paused=1", "paused=1&", "paused=1"}) {
    const size_t at = query.find(pattern);
    if (at != std::string::npos) {
      query.erase(at, std::string(pattern).size());
      break;
    }
  }
  if (paused) query += query.empty() ? "paused=1" : "&paused=1";
}

// Meant to be called from another thread while postWhepOffer blocks in run(). The mutex keeps the
// transfer alive during abort(), because postWhepOffer clears the pointer under the same mutex
// before the transfer is destroyed.
void WhepPuller::WebRTCImpl::abortHttp() {
  std::lock_guard<std::mutex> lock(transferMutex);
  if (activeTransfer != nullptr) activeTransfer->abort();
}

void WhepPuller::WebRTCImpl::notifySessionFailure(const std::string& reason) {
  WHEP_LOG(LS_ERROR) << ": notifySessionFailure: " << reason;
  WHEP_LOG(LS_ERROR) << ": notifySessionFailure state"
                     << ", shuttingDown(before)=" << flag(shuttingDown.load())
                     << ", shouldStop=" << flag(owner->shouldStop_.load())
                     << ", pc=" << okOrNull(peerConnection != nullptr);
  // Set after the log lines above, which report the value from before the failure. From here on
  // the exchange methods return early.
  shuttingDown.store(true);
  owner->markSessionFailed(reason);
}

// Runs the whole first exchange and blocks during the POST. A failed POST or an unreadable answer
// is reported through the owner, not by a return value, while a stop makes the method return
// quietly.
void WhepPuller::WebRTCImpl::exchangeOffer(const std::string& offer) {
  if (shuttingDown.load() || owner->shouldStop_.load()) {
    WHEP_LOG(LS_WARNING) << ": Skipping WHEP offer exchange during shutdown";
    return;
  }
  WHEP_LOG(LS_WARNING) << ": Sending WHEP offer, SDP size=" << offer.size();
  WHEP_LOG(LS_WARNING) << ": Offer SDP:\n" << whepSdpForLog(offer);
  std::string answer;
  if (!postWhepOffer(offer, &answer)) {
    // An aborted POST also returns false, so the flags are read again to keep a deliberate stop
    // from being recorded as a failed negotiation.
    if (!shuttingDown.load() && !owner->shouldStop_.load()) owner->markSessionFailed("WHEP negotiation failed");
    return;
  }
  // The POST can block for a long time. If a stop came in meanwhile, the answer belongs to a
  // session that is being torn down.
  if (shuttingDown.load() || owner->shouldStop_.load()) {
    WHEP_LOG(LS_WARNING) << ": Ignoring WHEP answer during shutdown";
    return;
  }
  WHEP_LOG(LS_WARNING) << ": Received answer SDP payload"
                       << ", bytes=" << answer.size();
  WHEP_LOG(LS_WARNING) << ": Answer SDP:\n" << whepSdpForLog(answer);
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer, &error);
  if (!description) {
    WHEP_LOG(LS_ERROR) << ": Failed to parse answer SDP: " << error.description;
    notifySessionFailure("Failed to parse answer SDP");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sdpMutex);
    remoteSdp = answer;
  }
  // The local reference keeps the connection object alive until the end of the method, even if the
  // member is cleared.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = peerConnection;
  if (!pc) {
    WHEP_LOG(LS_WARNING) << ": PeerConnection released before SetRemoteDescription";
    return;
  }
  setRemoteObserver = rtc::make_ref_counted<SetRemoteSDPObserver>(this);
  WHEP_LOG(LS_WARNING) << ": Calling SetRemoteDescription"
                       << ", pc=" << okOrNull(pc != nullptr) << ", observer=" << okOrNull(setRemoteObserver != nullptr)
                       << ", answerBytes=" << answer.size();
  // Raised before the call, because completion can arrive on the signaling thread before the call
  // returns.
  remotePosted.store(true);
  pc->SetRemoteDescription(std::move(description), setRemoteObserver);
  WHEP_LOG(LS_INFO) << ": Remote description posted"
                    << ", localPosted=" << flag(localPosted.load()) << ", remotePosted=" << flag(remotePosted.load());
}

// Returns true only for status 200 or 201 with a non-empty body, which is moved into *answer.
// Along the way it fills lastHttpStatus_ and, given a usable Location header, resourceUrl_.
bool WhepPuller::WebRTCImpl::postWhepOffer(const std::string& offer, std::string* answer) {
  std::string url;
  std::string vhost;
  {
    // Copies are taken so that mutex_ is not held during the transfer.
    std::lock_guard<std::mutex> lock(owner->mutex_);
    url = owner->url_;
    vhost = owner->config_.vhost;
  }
  WHEP_LOG(LS_INFO) << ": Sending WHEP offer to " << whepUrlForLog(url);
  // Cleared first, so that an attempt without a response leaves 0. Otherwise runSession could read
  // the status of an earlier attempt and give up on it.
  owner->lastHttpStatus_.store(0);
  if (!urlWithinLimits(url)) {
    WHEP_LOG(LS_ERROR) << ": Failed to parse URL";
    return false;
  }
  platform::HttpTransferOptions options;
  options.method = "POST";
  options.url = url;
  options.body = offer;
  options.userAgent = kWhepUserAgent;
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.idleTimeoutMs = kIdleTimeoutMs;
  options.headers.emplace_back("Content-Type", "application/sdp");
  // The configured vhost becomes the Host header unless the URL contains "/index/api/". That
  // pattern is 11 characters long, so the size test only spares the search in URLs too short to
  // hold it.
  if ((url.size() < 11 || url.find("/index/api/") == std::string::npos) && !vhost.empty()) {
    options.headers.emplace_back("Host", vhost);
    WHEP_LOG(LS_INFO) << ": Host header set to " << vhost;
  }
  platform::HttpTransferResult result;
  {
    platform::HttpTransfer transfer(std::move(options));
    {
      // Registering comes before the flag check below. A stop that came earlier is seen by the
      // check, and one that comes later finds the pointer, so there is no gap between the two.
      std::lock_guard<std::mutex> lock(transferMutex);
      activeTransfer = &transfer;
    }
    if (shuttingDown.load() || owner->shouldStop_.load()) transfer.abort();
    result = transfer.run();
    std::lock_guard<std::mutex> lock(transferMutex);
    activeTransfer = nullptr;
  }
  if (!result.responseReceived || result.status <= 0) {
    WHEP_LOG(LS_ERROR) << ": WHEP request failed";
    return false;
  }
  owner->lastHttpStatus_.store(result.status);
  if (result.status != 200 && result.status != 201) {
    WHEP_LOG(LS_ERROR) << ": WHEP server returned " << result.status;
    return false;
  }
  HttpHeaderList headers;
  for (const std::string& line : result.headerLines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Blanks and tabs before the value are dropped: "Location:  /r/1" gives the value "/r/1".
    size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    headers.emplace_back(line.substr(0, colon), line.substr(start));
  }
  const std::string location = findHttpHeader(headers, "Location");
  // A missing or overlong Location does not fail the exchange. The answer is still used, but
  // resourceUrl_ is not set, so slot requests and renegotiation have no address to go to.
  if (!location.empty() && location.size() <= 1023) {
    const std::string resource = resolveHttpLocation(url, location);
    {
      std::lock_guard<std::mutex> lock(owner->mutex_);
      owner->resourceUrl_ = resource;
    }
    WHEP_LOG(LS_INFO) << ": WHEP resource URL: " << whepUrlForLog(resource);
  }
  *answer = std::move(result.body);
  WHEP_LOG(LS_INFO) << ": Received answer SDP (" << answer->size() << " bytes)";
  // An empty body is a failure even with a good status. The resource URL is already stored by
  // then, so teardownSession can still delete the resource.
  return !answer->empty();
}

// Sends a new offer for the running session. Each early exit calls finishRenegotiation(false),
// because growSlots is waiting for the outcome. On the good path nothing is reported here, since
// SetRemoteDescription has only been started when the method returns.
void WhepPuller::WebRTCImpl::renegotiateViaPatch(const std::string& offer) {
  if (shuttingDown.load() || owner->shouldStop_.load()) {
    finishRenegotiation(false);
    return;
  }
  std::string resource;
  std::string vhost;
  {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    resource = owner->resourceUrl_;
    vhost = owner->config_.vhost;
  }
  if (resource.empty()) {
    WHEP_LOG(LS_ERROR) << ": reneg: no resource URL yet";
    finishRenegotiation(false);
    return;
  }
  WHEP_LOG(LS_WARNING) << ": reneg PATCH " << whepUrlForLog(resource) << ", offerBytes=" << offer.size();
  std::string body;
  unsigned status = 0;
  const bool sent = httpRequestSync("PATCH", resource, "application/sdp", offer, &body, &status, nullptr,
                                    kPatchTimeoutSeconds, vhost);
  // Only 200 passes here, while the POST also takes 201.
  if (!sent || status != 200) {
    WHEP_LOG(LS_ERROR) << ": reneg PATCH -> HTTP " << status
                       << (status == 404 || status == 405 ? " (server has no renegotiation support)" : "") << " "
                       << body.substr(0, 200);
    finishRenegotiation(false);
    return;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, body, &error);
  if (!description) {
    WHEP_LOG(LS_ERROR) << ": reneg: bad answer SDP: " << error.description;
    finishRenegotiation(false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sdpMutex);
    remoteSdp = body;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = peerConnection;
  if (!pc) {
    finishRenegotiation(false);
    return;
  }
  setRemoteObserver = rtc::make_ref_counted<SetRemoteSDPObserver>(this);
  pc->SetRemoteDescription(std::move(description), setRemoteObserver);
}

// True means that the request got as far as being sent, not that the server agreed: the HTTP
// status is not looked at. The transfer is not registered in activeTransfer, so the abortHttp call
// in teardownSession does not concern it.
bool WhepPuller::WebRTCImpl::deleteWhepResource(const std::string& url) {
  if (url.empty()) return false;
  WHEP_LOG(LS_INFO) << ": Deleting WHEP resource: " << whepUrlForLog(url);
  if (!urlWithinLimits(url)) return false;
  platform::HttpTransferOptions options;
  options.method = "DELETE";
  options.url = url;
  options.userAgent = kWhepUserAgent;
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.idleTimeoutMs = kIdleTimeoutMs;
  platform::HttpTransfer transfer(std::move(options));
  const platform::HttpTransferResult result = transfer.run();
  return result.error != platform::HttpTransferError::kSetup && result.error != platform::HttpTransferError::kUrl &&
         result.error != platform::HttpTransferError::kConnect && result.error != platform::HttpTransferError::kSend;
}

}  // namespace halvo::internal
