/*
 * Performs one blocking HTTP exchange and turns its outcome into a status with a body, or an error
 * number with user text. sendHttpRequest checks the URL, fills the transfer options and runs the
 * transfer inside an HttpCancelScope, which lets another thread abort it through the shared
 * HttpCancel. When no response came, failureCode maps the libcurl and OpenSSL results to a number
 * and describeHttpError maps that to text. The cancel flag and the set of running transfers are
 * shared between threads under the HttpCancel's mutex.
 */
#include "app/account/https_request.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "platform/http_transfer.h"

namespace tvl {
namespace {

constexpr int kResolveTimeoutMs = 10000;
constexpr int kConnectTimeoutMs = 15000;
constexpr size_t kMaxHostLength = 255;
constexpr size_t kMaxPathLength = 2047;
constexpr const char* kUserAgent = "Tovrela/1.0 (Linux)";

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

uint32_t certificateErrorCode(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return 12037;  // certificate date invalid
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return 12038;  // certificate name invalid
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return 12045;  // untrusted authority
    case X509_V_ERR_CERT_REVOKED:
      return 12170;
    default:
      return 12175;  // secure-channel failure
  }
}

// describeHttpError has no case of its own for this number, so a cancelled request gets the
// general text with "(12017)".
constexpr uint32_t kCancelledCode = 12017;

// The order matters: an abort or a time-out is recognised by its own field before the libcurl code
// is consulted, so neither is reported as a broken connection.
uint32_t failureCode(const platform::HttpTransferResult& result) {
  if (result.error == platform::HttpTransferError::kAborted) return kCancelledCode;
  if (result.timedOut) return 12002;
  switch (static_cast<CURLcode>(result.curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
      return 12002;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return 12007;
    case CURLE_COULDNT_CONNECT:
      return 12029;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return 12030;
    case CURLE_PEER_FAILED_VERIFICATION:
      // The chain passed OpenSSL's checks (libcurl then reports no reason or the unspecified
      // one) and libcurl's own host name check refused the certificate.
      if (result.sslVerifyResult == X509_V_OK || result.sslVerifyResult == X509_V_ERR_UNSPECIFIED) return 12038;
      return certificateErrorCode(result.sslVerifyResult);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      // A handshake can fail with or without a certificate verdict; only a recorded one is
      // narrowed down to date, name or authority.
      return result.sslVerifyResult != X509_V_OK ? certificateErrorCode(result.sslVerifyResult) : 12175;
    default:
      return 12004;  // internal error
  }
}

}  // namespace

// Checking the flag and registering happen under one lock. A cancel() on another thread therefore
// either finds the transfer in the set or has already set the flag seen here; it cannot slip in
// between.
HttpCancelScope::HttpCancelScope(HttpCancel* cancel, platform::HttpTransfer* transfer)
    : cancel_(cancel), transfer_(transfer) {
  if (cancel_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cancel_->mutex_);
  if (cancel_->cancelled_) {
    transfer_->abort();
  } else {
    cancel_->running_.insert(transfer_);
  }
}

// Takes the same lock as cancel(), so it waits for a running abort loop and no pointer to a
// finished transfer stays in the set. Erasing one that was never registered does nothing.
HttpCancelScope::~HttpCancelScope() {
  if (cancel_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cancel_->mutex_);
  cancel_->running_.erase(transfer_);
}

// The flag is never reset: an HttpCancel serves one shutdown, and scopes made later abort their
// transfer at once.
void HttpCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  for (platform::HttpTransfer* transfer : running_) transfer->abort();
}

bool HttpCancel::cancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

std::string describeHttpError(uint32_t code, bool* tlsFailure) {
  // Cleared first, so the caller's flag is right for every code and not only for the certificate
  // family.
  if (tlsFailure != nullptr) *tlsFailure = false;
  switch (code) {
    case 12002:
      return "连接服务器超时，请检查网络后重试。";
    case 12007:
      return "无法解析服务器地址，请检查网络。";
    case 12029:
      return "无法连接服务器，请检查网络后重试。";
    case 12030:
      return "与服务器的连接中断，请重试。";
    case 12037:
    case 12038:
    case 12044:
    case 12045:
    case 12057:
    case 12169:
    case 12170:
    case 12175:
    case 12179:
      if (tlsFailure != nullptr) *tlsFailure = true;
      return "无法建立安全连接（证书校验失败），请稍后重试。";
    default: {
      // Large enough: the text takes 24 bytes in UTF-8 around a number of at most 10 digits.
      char text[64];
      snprintf(text, sizeof(text), "网络请求失败 (%lu)。", static_cast<unsigned long>(code));
      return text;
    }
  }
}

bool isHttpsOrigin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() <= kScheme.size() || text.substr(0, kScheme.size()) != kScheme) return false;
  return text.substr(kScheme.size()).find_first_of("/?#@") == std::string_view::npos;
}

HttpResponse sendHttpRequest(const std::string& method, const std::string& url,
                             const std::vector<std::string>& headerLines, const std::string& body,
                             const HttpRequestOptions& options) {
  HttpResponse response;
  const std::optional<platform::HttpUrlParts> parts = platform::splitHttpUrl(url);
  // "https:///x" has no host name; the URL parser would take the path for one.
  const size_t scheme_end = url.find("://");
  const bool no_host = scheme_end == std::string::npos || url.compare(scheme_end + 3, 1, "/") == 0;
  if (!parts || no_host || parts->host.empty() || parts->host.size() > kMaxHostLength || parts->path.size() > kMaxPathLength) {
    response.error = "服务器地址无效。";
    return response;
  }

  platform::HttpTransferOptions transfer;
  transfer.method = method;
  transfer.url = url;
  for (const std::string& line : headerLines) {
    const size_t colon = line.find(':');
    // A line without a colon is left out silently; the request is still sent.
    if (colon == std::string::npos) continue;
    transfer.headers.emplace_back(line.substr(0, colon), std::string(trimSpaces(std::string_view(line).substr(colon + 1))));
  }
  transfer.body = body;
  transfer.userAgent = kUserAgent;
  // The transfer has a single limit for resolving and connecting, so the two add up to 25 s.
  transfer.connectTimeoutMs = kResolveTimeoutMs + kConnectTimeoutMs;
  transfer.idleTimeoutMs = static_cast<int>(options.timeoutMs);
  transfer.followRedirects = options.followRedirects;
  transfer.maxBodyBytes = kMaxHttpResponseBody;
  if (const char* ca = getenv("TOVRELA_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') transfer.extraCaFile = ca;

  platform::HttpTransfer exchange(std::move(transfer));
  platform::HttpTransferResult result;
  {
    // Declared after `exchange` and closed in its own block, so the transfer is unregistered
    // before it is destroyed and before its result is read.
    const HttpCancelScope scope(options.cancel.get(), &exchange);
    result = exchange.run();
  }
  // These two early failures, like a refused URL above, set only the text: status and errorCode
  // both stay 0, so callers must look at `error` to notice them.
  if (result.error == platform::HttpTransferError::kSetup) {
    response.error = "无法初始化网络组件。";
    return response;
  }
  if (result.error == platform::HttpTransferError::kUrl) {
    response.error = "服务器地址无效。";
    return response;
  }
  // Any received status, 404 or 500 included, goes past this point and leaves `error` empty.
  if (!result.responseReceived) {
    response.errorCode = failureCode(result);
    response.error = describeHttpError(response.errorCode, &response.tlsFailure);
    return response;
  }
  // A body cut short by a failed read keeps the part read, as a complete exchange.
  response.status = result.status;
  response.body = std::move(result.body);
  for (const std::string& wanted : options.captureHeaders) {
    const std::string key = lowerAscii(wanted);
    // Starts at 1 because the first entry is the status line.
    for (size_t i = 1; i < result.headerLines.size(); ++i) {
      std::string_view line = result.headerLines[i];
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || lowerAscii(line.substr(0, colon)) != key) continue;
      const std::string_view value = trimSpaces(line.substr(colon + 1));
      // The first matching header decides. If its value has 8192 bytes or more, nothing is stored
      // and later lines of the same name are not tried.
      if (value.size() < kMaxCapturedHeaderValue) response.headers[key] = std::string(value);
      break;
    }
  }
  return response;
}

}  // namespace tvl
