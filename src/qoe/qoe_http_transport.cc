/*
 * Carries out QoE HTTP requests over the platform's HttpTransfer, either blocking with a full
 * response or handed to QoeAsyncPosts with no answer read. Both ways build their options through
 * transferOptions(). A blocking request without active pins can be aborted from another thread: it
 * arms its QoeHttpCancel token before running and disarms it before the transfer is destroyed.
 */
#include "qoe/qoe_http_transport.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "platform/http_transfer.h"
#include "qoe/qoe_async_posts.h"

namespace halvo::qoe {
namespace {

using ::platform::HttpTransfer;
using ::platform::HttpTransferOptions;
using ::platform::HttpTransferResult;

constexpr char kUserAgent[] = "DozazIRE-QoE/1.0";

HttpTransferOptions transferOptions(const QoeHttpRequest& request) {
  HttpTransferOptions options;
  options.method = request.method.empty() ? "POST" : request.method;
  options.url = request.url;
  options.headers = request.headers;
  options.body = request.body;
  options.userAgent = kUserAgent;
  // Capped before the cast, so that 4294967295 becomes 2147483647 and not a negative int.
  options.connectTimeoutMs = static_cast<int>(std::min<uint32_t>(request.timeoutMs, INT32_MAX));
  options.idleTimeoutMs = options.connectTimeoutMs;
  return options;
}

// Finds the first Retry-After line whatever its letter case: "Retry-After: 120" gives "120".
// Blanks after the value stay in; parseQoeRetryAfter() trims them.
std::string retryAfterOf(const HttpTransferResult& result) {
  static constexpr char kName[] = "retry-after:";
  for (const std::string& line : result.headerLines) {
    if (line.size() < sizeof(kName) - 1) continue;
    bool same = true;
    for (size_t i = 0; i + 1 < sizeof(kName) && same; ++i) {
      // Without the cast to unsigned char, a byte above 127 could reach tolower() as a negative
      // value, which is undefined.
      same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (!same) continue;
    size_t start = sizeof(kName) - 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    return line.substr(start);
  }
  return std::string();
}

}  // namespace

bool QoeHttpCancel::arm(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closes the gap between requests: a cancel() that came while nothing was armed still stops the
  // next request before it is sent.
  if (cancelled_) return false;
  on_cancel_ = std::move(action);
  fired_ = false;
  return true;
}

bool QoeHttpCancel::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  on_cancel_ = nullptr;
  const bool fired = fired_;
  fired_ = false;
  return fired;
}

void QoeHttpCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (on_cancel_) {
    // The action must not call back into this token, whose lock is held here and does not nest.
    on_cancel_();
    on_cancel_ = nullptr;
    fired_ = true;
  }
}

QoeHttpResponse performWinHttpRequest(const QoeHttpRequest& request) {
  QoeHttpResponse response;
  const std::optional<::platform::HttpUrlParts> parts = ::platform::splitHttpUrl(request.url);
  if (!parts) return response;
  const bool pinned = !request.pinnedCertSha256.empty() && parts->scheme == "https";

  HttpTransferOptions options = transferOptions(request);
  if (pinned) options.pinnedCertSha256 = request.pinnedCertSha256;
  HttpTransfer transfer(std::move(options));

  // A pinned request is never tied to its token: it ends by completion, failure or time-out.
  const bool armed = !pinned && request.cancel != nullptr;
  // The action refers to a local object, so disarm() has to follow run() before this function
  // returns. A refused arm() leaves status at -1, like a failed connection.
  if (armed && !request.cancel->arm([&transfer] { transfer.abort(); })) return response;
  HttpTransferResult result = transfer.run();
  // After this no cancel() can reach the transfer, which dies with this frame.
  if (armed) request.cancel->disarm();

  if (pinned) {
    response.serverCertSha256 = result.serverCertSha256;
    // On refusal the fingerprint is still reported, but status stays -1 and the server's body is
    // not passed on.
    if (!result.pinCheckRan || !result.pinMatched) {
      response.pinRejected = true;
      return response;
    }
  }
  if (!result.responseReceived) return response;
  response.status = result.status;
  response.retryAfter = retryAfterOf(result);
  response.body = std::move(result.body);
  return response;
}

bool postWinHttpAsync(const QoeHttpRequest& request) {
  if (!request.pinnedCertSha256.empty()) return false;
  if (!::platform::splitHttpUrl(request.url)) return false;
  HttpTransferOptions options = transferOptions(request);
  // Nobody looks at the answer, so its body is not read.
  options.readBody = false;
  // The transfer first: the owner's instance must be made after libcurl's set-up.
  auto transfer = std::make_unique<HttpTransfer>(std::move(options));
  return QoeAsyncPosts::instance().start(std::move(transfer));
}

}  // namespace halvo::qoe
