#include "platform/http_transfer.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr int kDefaultPollMs = 1000;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// libcurl's global set-up, once per process. Pinning needs the OpenSSL backend (its SSL_CTX hook);
// asking for it before the first init picks it on a multi-backend build.
bool curlReady() {
  static const bool uses_openssl = [] {
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
  }();
  return uses_openssl;
}

// Index of the SSL_CTX slot that carries the transfer's state to the verify callback.
int sslCtxStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::atomic<int> quick_exit_answer_for_test{-1};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpTransfer::State {
  HttpTransferOptions options;
  CURLM* multi = nullptr;
  std::atomic<bool> abort_requested{false};
  bool ran = false;

  // The fields below belong to run() and the libcurl callbacks it drives, all on one thread.
  HttpTransferResult result;
  bool connected = false;
  bool upload_complete = false;
  bool headers_complete = false;   // the current header block has ended
  bool pending_redirect = false;   // ... and libcurl is about to follow it
  bool has_location = false;
  bool stop_after_headers = false;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  Clock::time_point last_progress;

  void progress() { last_progress = Clock::now(); }
  bool bodyCappedFlag() const { return result.bodyCapped; }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    State* self = static_cast<State*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    self->progress();
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new response: an interim one, a redirect target's or a proxy's CONNECT answer.
      self->result.headerLines.clear();
      self->headers_complete = false;
      self->pending_redirect = false;
      self->has_location = false;
      self->result.status = 0;
      const size_t space = line.find(' ');
      if (space != std::string::npos) self->result.status = std::atoi(line.c_str() + space + 1);
      self->result.headerLines.push_back(std::move(line));
      return bytes;
    }
    if (line.empty()) {
      const int status = self->result.status;
      if (status >= 200) {
        self->headers_complete = true;
        self->pending_redirect = isRedirectStatus(status) && self->has_location;
        if (!self->options.readBody && !self->pending_redirect) {
          self->stop_after_headers = true;
          return 0;  // ends the transfer; run() knows why
        }
      }
      return bytes;
    }
    if (startsWithNoCase(line, "location:")) self->has_location = true;
    self->result.headerLines.push_back(std::move(line));
    return bytes;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    State* self = static_cast<State*>(user);
    const size_t limit = self->options.maxBodyBytes;
    if (limit != 0 && self->result.body.size() + size * count > limit) {
      self->result.bodyCapped = true;
      return 0;  // ends the transfer; run() knows why
    }
    self->result.body.append(data, size * count);
    self->progress();
    return size * count;
  }

  static int onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                        curl_off_t ulnow) {
    State* self = static_cast<State*>(user);
    if (dlnow != self->last_down || ulnow != self->last_up) {
      self->last_down = dlnow;
      self->last_up = ulnow;
      self->progress();
    }
    if (self->connected && static_cast<size_t>(ulnow) >= self->options.body.size()) self->upload_complete = true;
    return 0;
  }

  // Called once a connection stands, right before each request (also for redirects).
  static int onConnected(void* user, char*, char*, int, int) {
    State* self = static_cast<State*>(user);
    self->connected = true;
    self->upload_complete = self->options.body.empty();
    self->progress();
    return CURL_PREREQFUNC_OK;
  }

  static CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_ex_data(ctx, sslCtxStateIndex(), user) != 1) return CURLE_SSL_CONNECT_ERROR;
    // The pins alone decide: the callback overrides chain, name and date verdicts.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &State::onVerify);
    return CURLE_OK;
  }

  static int onVerify(int /*preverify_ok*/, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    State* self = ssl == nullptr ? nullptr
                                 : static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslCtxStateIndex()));
    if (self == nullptr) return 0;
    if (X509_STORE_CTX_get_error_depth(store) > 0) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    self->result.pinCheckRan = true;
    std::string fingerprint;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    const int der_length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
    if (der_length > 0) {
      fingerprint = sha256Hex(std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(der_length)));
    }
    OPENSSL_free(der);
    self->result.serverCertSha256 = fingerprint;
    const auto& pins = self->options.pinnedCertSha256;
    self->result.pinMatched = !fingerprint.empty() && std::find(pins.begin(), pins.end(), fingerprint) != pins.end();
    if (!self->result.pinMatched) return 0;
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
};

std::optional<HttpUrlParts> splitHttpUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<HttpUrlParts> parts;
  auto get = [&](CURLUPart part, unsigned flags, std::string* out) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(handle, part, &value, flags);
    if (rc == CURLUE_OK && value != nullptr) out->assign(value);
    curl_free(value);
    return rc;
  };
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    HttpUrlParts candidate;
    std::string port;
    std::string query;
    get(CURLUPART_SCHEME, 0, &candidate.scheme);
    get(CURLUPART_HOST, 0, &candidate.host);
    get(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port);
    get(CURLUPART_PATH, 0, &candidate.path);
    const bool has_query = get(CURLUPART_QUERY, 0, &query) == CURLUE_OK;
    std::transform(candidate.scheme.begin(), candidate.scheme.end(), candidate.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (candidate.host.size() >= 2 && candidate.host.front() == '[' && candidate.host.back() == ']') {
      candidate.host = candidate.host.substr(1, candidate.host.size() - 2);
    }
    candidate.port = std::atoi(port.c_str());
    if (candidate.path.empty()) candidate.path = "/";
    if (has_query) candidate.path += "?" + query;
    if ((candidate.scheme == "http" || candidate.scheme == "https") && !candidate.host.empty() &&
        candidate.port > 0 && candidate.port <= 65535) {
      parts = std::move(candidate);
    }
  }
  curl_url_cleanup(handle);
  return parts;
}

HttpTransfer::HttpTransfer(HttpTransferOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  curlReady();
  state_->multi = curl_multi_init();
}

HttpTransfer::~HttpTransfer() {
  if (state_->multi != nullptr) curl_multi_cleanup(state_->multi);
}

void HttpTransfer::abort() {
  state_->abort_requested.store(true);
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

HttpTransferResult HttpTransfer::run() {
  State& s = *state_;
  const HttpTransferOptions& options = s.options;
  HttpTransferResult& result = s.result;
  if (s.ran) {
    HttpTransferResult again;
    again.error = HttpTransferError::kSetup;
    return again;
  }
  s.ran = true;

  if (s.abort_requested.load()) {
    result.error = HttpTransferError::kAborted;
    return result;
  }
  const std::optional<HttpUrlParts> parts = splitHttpUrl(options.url);
  if (!parts) {
    result.error = HttpTransferError::kUrl;
    return result;
  }
  const bool secure = parts->scheme == "https";
  const bool pinned = secure && !options.pinnedCertSha256.empty();
  CURL* easy = s.multi == nullptr ? nullptr : curl_easy_init();
  if (easy == nullptr || (pinned && !curlReady())) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    result.error = HttpTransferError::kSetup;
    return result;
  }

  // libcurl adds Accept, a form Content-Type for bodies and Expect: 100-continue for large ones;
  // an empty "Name:" line removes a header, "Name;" sends one with an empty value.
  curl_slist* headers = nullptr;
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : options.headers) {
    has_accept = has_accept || startsWithNoCase(name + ":", "accept:");
    has_content_type = has_content_type || startsWithNoCase(name + ":", "content-type:");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  char error_text[CURL_ERROR_SIZE] = {};
  bool setup_ok = headers != nullptr;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) setup_ok = false;
  };
  set(CURLOPT_URL, options.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  // CURLOPT_CAINFO replaces the default bundle file; the default certificate folder stays.
  if (secure && !pinned && !options.extraCaFile.empty()) set(CURLOPT_CAINFO, options.extraCaFile.c_str());
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still being looked up (aborted, or out of time) leaves the
  // lookup thread to finish on its own; libcurl would otherwise wait for it in its clean-up, as
  // long as the resolver takes, and so would every bound the callers keep. A libcurl before 7.87
  // does not know the option, and one may be built without it: the transfer goes on all the same,
  // its end then waiting for a hanging lookup.
  const int forced_quick_exit = quick_exit_answer_for_test.load();
  const CURLcode quick_exit = forced_quick_exit >= 0 ? static_cast<CURLcode>(forced_quick_exit)
                                                     : curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  if (quick_exit != CURLE_OK && quick_exit != CURLE_UNKNOWN_OPTION && quick_exit != CURLE_NOT_BUILT_IN) {
    setup_ok = false;
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_HTTPHEADER, headers);
  if (!options.userAgent.empty()) set(CURLOPT_USERAGENT, options.userAgent.c_str());
  if (options.connectTimeoutMs > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
  if (options.method == "GET" && options.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (options.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    set(CURLOPT_POSTFIELDS, options.body.data());
    if (options.method != "POST") set(CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &State::onHeader);
  set(CURLOPT_HEADERDATA, &s);
  set(CURLOPT_WRITEFUNCTION, &State::onBody);
  set(CURLOPT_WRITEDATA, &s);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &State::onProgress);
  set(CURLOPT_XFERINFODATA, &s);
  set(CURLOPT_PREREQFUNCTION, &State::onConnected);
  set(CURLOPT_PREREQDATA, &s);
  if (pinned) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed session skips certificate verification, and with it the pin check.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &State::onSslContext);
    set(CURLOPT_SSL_CTX_DATA, &s);
  }
  if (!setup_ok || curl_multi_add_handle(s.multi, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    result.error = HttpTransferError::kSetup;
    return result;
  }

  s.progress();
  bool aborted = false;
  bool idle_timeout = false;
  bool multi_failed = false;
  const auto idle = std::chrono::milliseconds(options.idleTimeoutMs);
  while (true) {
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    if (running == 0) break;
    if (s.abort_requested.load()) {
      aborted = true;
      break;
    }
    int wait_ms = kDefaultPollMs;
    if (s.connected && options.idleTimeoutMs > 0) {
      const auto idle_for = Clock::now() - s.last_progress;
      if (idle_for >= idle) {
        idle_timeout = true;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle - idle_for);
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
    }
    curl_multi_poll(s.multi, nullptr, 0, wait_ms, nullptr);
  }

  CURLcode code = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
    if (message->msg == CURLMSG_DONE) {
      code = message->data.result;
      done = true;
    }
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  result.osErrno = static_cast<int>(os_errno);
  long verify_result = 0;
  if (secure) curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  result.sslVerifyResult = verify_result;
  result.curlCode = static_cast<int>(code);
  curl_multi_remove_handle(s.multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  bool received = s.headers_complete;
  if (received && s.pending_redirect) {
    // The last answer was a redirect. Refused because it leaves https: that answer stands;
    // otherwise following it failed or was cut off, and no final response arrived.
    received = done && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_OK);
    if (received) code = CURLE_OK;
  }
  result.responseReceived = received;
  if (!received) {
    result.status = 0;
    result.headerLines.clear();
  }
  if (done && code != CURLE_OK) result.detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);

  if ((s.stop_after_headers || s.bodyCappedFlag()) && received) {
    result.error = HttpTransferError::kNone;
  } else if (aborted) {
    result.error = HttpTransferError::kAborted;
    result.detail = "aborted";
  } else if (idle_timeout) {
    result.timedOut = true;
    result.detail = "no progress within the time-out";
    result.error = received ? HttpTransferError::kBody
                            : (s.upload_complete ? HttpTransferError::kReceive : HttpTransferError::kSend);
  } else if (multi_failed || !done) {
    result.error = HttpTransferError::kSetup;
  } else if (code == CURLE_OK) {
    result.error = HttpTransferError::kNone;
  } else if (received) {
    result.error = HttpTransferError::kBody;
    result.timedOut = code == CURLE_OPERATION_TIMEDOUT;
  } else {
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        result.error = HttpTransferError::kUrl;
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
        result.error = HttpTransferError::kConnect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        result.timedOut = true;
        result.error = !s.connected ? HttpTransferError::kConnect
                                    : (s.upload_complete ? HttpTransferError::kReceive : HttpTransferError::kSend);
        break;
      case CURLE_SEND_ERROR:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CLIENTCERT:
        result.error = HttpTransferError::kSend;
        break;
      case CURLE_FAILED_INIT:
      case CURLE_OUT_OF_MEMORY:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_NOT_BUILT_IN:
      case CURLE_UNKNOWN_OPTION:
        result.error = HttpTransferError::kSetup;
        break;
      default:
        result.error = HttpTransferError::kReceive;
        break;
    }
  }
  return result;
}

void setQuickExitAnswerForTest(int curl_code) { quick_exit_answer_for_test.store(curl_code); }

bool httpTransferUsesOpenSsl() { return curlReady(); }

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform
