/*
 * Signs a desktop user in with Google: it opens the consent page in the browser, catches the
 * redirect on a loopback socket, redeems the code with the PKCE verifier and passes the ID token
 * to the account service. Control starts in signInWithGoogle, moves to a detached thread that
 * waits for the redirect, and returns through postToUi for the token request. One shared
 * GoogleCallbackWait record carries the attempt's values across these steps. Its generation number
 * is compared with the client's counter, so a changed counter stops the wait and drops a late
 * result. The encoding and parsing helpers hold no state.
 */
#include "app/account/google_sign_in.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "app/account/ui_dispatch.h"
#include "app/core/app_settings.h"

extern char** environ;

namespace tvl {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(180);
// Bounds one poll(), and so how long an idle listener takes to notice a changed generation or the
// deadline.
constexpr int kPollMs = 200;
constexpr int kReceiveTimeoutMs = 1000;
constexpr size_t kReceiveStep = 2048;
// Used twice: reading stops once this many bytes are in, and parseGoogleCallback refuses anything
// longer. A read that starts at 8191 bytes can add 2048, so the buffer may reach 10239 and is then
// refused.
constexpr size_t kMaxCallbackRequest = 8192;
constexpr uint32_t kTokenTimeoutMs = 25000;

constexpr const char* kCallbackPage =
    "<!doctype html><html lang='zh-CN'><head><meta charset='utf-8'><title>Tovrela</title><style>body{font-family:"
    "'Segoe UI',system-ui,sans-serif;text-align:center;padding:72px 24px;color:#18243a;background:#f6f8fb}h2{font-"
    "size:22px;margin:0 0 12px}p{font-size:15px;color:#65738a;margin:0}</style></head><body><h2>Google 授权已返回"
    "</h2><p>已完成授权，请回到 Tovrela 窗口继续。可以关闭此页面。</p></body></html>";

// What one attempt still needs after signInWithGoogle returns. It is filled in before the thread
// starts; from then on only listenSocket is changed, by that thread.
struct GoogleCallbackWait {
  // The attempt is current only while `counter` still holds this value.
  uint32_t startGeneration = 0;
  // Co-owned, so the waiting thread can read it without going through `client`.
  std::shared_ptr<std::atomic<uint32_t>> counter;
  int listenSocket = -1;
  std::string state;
  std::function<void()> onBrowserReturned;
  // Not owned. The waiting thread only carries it; exchangeGoogleCode uses it after comparing the
  // generations.
  AccountClient* client = nullptr;
  std::string clientId, verifier, redirectUri, clientSecret, tokenUri;
  std::string deviceId, deviceName;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Carries one of three outcomes: a code, a refusal (`denied` with an empty code), or neither, when
// the deadline passed or the generation changed.
struct GoogleCallbackResult {
  std::shared_ptr<GoogleCallbackWait> wait;
  std::string code;
  bool denied = false;
};

// 32 random bytes become 43 characters: ten groups of three give 40 and the two bytes left give 3.
// That is the shortest verifier PKCE allows. An empty result means the generator failed, and
// signInWithGoogle then gives up.
std::string randomUrlText() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

// The size test demands at least one character after the 8 of the scheme. Unlike isHttpsOrigin
// this accepts a path, which endpoint addresses have.
bool isHttpsUrl(const std::string& text) { return text.size() > 8 && text.compare(0, 8, "https://") == 0; }

void sendText(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // send() may take only part of the text, hence the offset. MSG_NOSIGNAL turns a browser that
    // has hung up into an error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Handles the token endpoint's reply. Only a string `id_token` without an error goes on to the
// account service, whose answer completeSignIn takes; any other reply ends the attempt here, with
// `error` as its text or a fixed one when that is empty.
void completeGoogleTokenExchange(AccountClient* client, const std::string& deviceId, const std::string& deviceName,
                                 const Json& answer, const std::string& error, int status) {
  if (error.empty() && answer.get("id_token").isString()) {
    client->request("/v1/auth/google", "POST",
                    Json{{"device_id", deviceId},
                         {"device_name", deviceName},
                         {"id_token", answer.get("id_token").asString()},
                         {"platform", kDevicePlatform}},
                    [client](const Json& body, const std::string& text, int code) {
                      client->completeSignIn(body, text, code);
                    },
                    true);
    return;
  }
  client->finishSignIn(Json(), error.empty() ? std::string("Google 未返回有效的身份凭据。") : error, status);
}

void exchangeGoogleCode(const GoogleCallbackResult& result) {
  const GoogleCallbackWait& wait = *result.wait;
  // Comes before `client` is used: a result from a superseded attempt is dropped without
  // finishSignIn.
  if (wait.counter->load() != wait.startGeneration) return;
  // Also called after a time-out, because the code is looked at only further down.
  if (wait.onBrowserReturned) wait.onBrowserReturned();
  AccountClient* client = wait.client;
  if (wait.counter->load() != wait.startGeneration) return;  // the notification cancelled it
  // The code decides first, so a redirect with a code and an empty `error` parameter, which sets
  // `denied` too, still counts as granted.
  if (result.code.empty()) {
    client->finishSignIn(Json(), result.denied ? "Google 授权已取消。" : "登录等待超时，请重新登录。", 0);
    return;
  }
  // Values are encoded because a code may hold reserved characters: "4/a" is sent as "4%2Fa".
  // OAuth requires the redirect address here to equal the one in the authorization request, so
  // both come from one string.
  std::string body = "client_id=" + percentEncode(wait.clientId) + "&code=" + percentEncode(result.code) +
                     "&code_verifier=" + percentEncode(wait.verifier) + "&redirect_uri=" +
                     percentEncode(wait.redirectUri) + "&grant_type=authorization_code";
  if (!wait.clientSecret.empty()) body += "&client_secret=" + percentEncode(wait.clientSecret);
  HttpRequestOptions options;
  options.timeoutMs = kTokenTimeoutMs;
  // The body holds the code and the verifier; a redirect answer must not carry them on to another
  // address.
  options.followRedirects = false;
  // Copied for the reply handler, which can run after `wait`, a reference into `result`, is gone.
  const std::string deviceId = wait.deviceId;
  const std::string deviceName = wait.deviceName;
  client->startRequest("POST", wait.tokenUri, {"Content-Type: application/x-www-form-urlencoded"}, std::move(body),
                       std::move(options), false,
                       [client, deviceId, deviceName](const Json& answer, const std::string& error, int status) {
                         completeGoogleTokenExchange(client, deviceId, deviceName, answer, error, status);
                       });
}

// Body of the detached thread. It answers connections one at a time until a valid redirect
// arrives, the deadline passes or the generation changes, then closes the listener and posts the
// outcome in all three cases.
void waitForGoogleCallback(std::shared_ptr<GoogleCallbackWait> wait) {
  const auto deadline = wait->clock() + kWaitLimit;
  GoogleCallbackResult result;
  result.wait = wait;
  while (wait->counter->load() == wait->startGeneration && wait->clock() < deadline) {
    pollfd watch{wait->listenSocket, POLLIN, 0};
    // Time-outs and failed polls alike go back to the loop condition, where cancellation and the
    // deadline are tested.
    if (::poll(&watch, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(wait->listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Splits the limit into seconds and microseconds: 1000 ms gives 1 and 0. It applies to each
    // recv(), so a connection that sends nothing holds the loop for about a second.
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string buffer;
    char chunk[kReceiveStep];
    while (buffer.size() < kMaxCallbackRequest) {
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      // Searches the whole buffer, not just the new chunk, so a blank line split between two reads
      // is still found.
      if (buffer.size() > 3 && buffer.find("\r\n\r\n") != std::string::npos) break;
    }
    // A request that does not fit, such as one for a site icon, gets the 400 answer and the wait
    // goes on; it does not use up the attempt.
    const Json params = parseGoogleCallback(buffer, wait->state);
    const bool valid = !params.isNull();
    const std::string page = valid ? kCallbackPage : "Invalid callback";
    // Content-Length counts bytes, and size() of the UTF-8 page is its byte count, not its number
    // of characters.
    sendText(fd, std::string("HTTP/1.1 ") + (valid ? "200 OK" : "400 Bad Request") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
                     "\r\nConnection: close\r\n\r\n");
    sendText(fd, page);
    ::close(fd);
    if (valid) {
      result.code = params.get("code").asString();
      result.denied = params.members().count("error") != 0;
      break;
    }
  }
  ::close(wait->listenSocket);
  wait->listenSocket = -1;
  // The moved result keeps the shared record alive until the posted task has run.
  postToUi([result = std::move(result)] { exchangeGoogleCode(result); });
}

// Starts xdg-open with the URL as its own argument; the child is reaped on a thread of its own.
bool openBrowser(const std::string& url) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  // posix_spawnp returns its error number directly. True from this function means only that the
  // child started; a failure of the opener itself shows up later, as a log line from the thread
  // below.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) logAccount("browser opener ended with a failure");
    }).detach();
  } catch (const std::system_error&) {
    // Left for the process to reap at exit.
  }
  return true;
}

}  // namespace

OAuthClientConfig loadOAuthClientConfig(const std::string& path) {
  OAuthClientConfig config;
  std::string full = path;
  if (full.empty() || full[0] != '/') full = executableDirectory() + "/" + full;
  std::ifstream file(full, std::ios::binary);
  if (!file) return config;
  std::ostringstream text;
  text << file.rdbuf();
  const Json installed = Json::parse(text.str()).get("installed");
  config.clientId = installed.get("client_id").asString();
  config.clientSecret = installed.get("client_secret").asString();
  // An address that is not https leaves the config's default in place. If that is empty,
  // signInWithGoogle uses the built-in endpoint.
  if (isHttpsUrl(installed.get("auth_uri").asString())) config.authUri = installed.get("auth_uri").asString();
  if (isHttpsUrl(installed.get("token_uri").asString())) config.tokenUri = installed.get("token_uri").asString();
  return config;
}

// Each 3 bytes form a 24-bit number cut into four 6-bit indexes. A tail of 1 or 2 bytes is shifted
// into the same position and gives 2 or 3 characters: the single byte 0xFF makes indexes 63 and
// 48, hence "_w".
std::string base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter: a negative char would spread its sign bits over the other bytes and push
    // `v >> 18` past 63.
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]};
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

std::string sha256Base64Url(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::string();
  }
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable keeps `c >> 4` within 0 to 15 for bytes above 0x7F, so 0xE4 becomes
  // "%E4".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%'. "%41" gives 4 * 16 + 1 = 65, 'A'; a cut-off "%4" fails
    // the length test and is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Json parseGoogleCallback(std::string_view received, const std::string& expectedState) {
  // An absent parameter reads as empty text below, so an empty expected state would match a
  // request that has none.
  if (expectedState.empty() || received.size() > kMaxCallbackRequest) return Json();
  const size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Json();
  const std::string_view line = received.substr(0, received.find("\r\n"));
  // The target is what lies between the first and the last space; a line with a single space has
  // no version and is refused.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return Json();
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (method != "GET" || version.size() < 7 || version.substr(0, 7) != "HTTP/1.") return Json();
  if (target.empty() || target[0] != '/' || target.substr(0, 2) == "//" || target.find('#') != std::string_view::npos) {
    return Json();
  }
  const size_t question = target.find('?');
  // Compared before any decoding, so an escaped spelling of the path does not match. Without a '?'
  // the whole target is the path, and the request then fails the state check.
  if (target.substr(0, question) != "/oauth/callback") return Json();
  Json params = Json::object();
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      const size_t equals = piece.find('=');
      // Strict on purpose of the format: "a=1&&b=2", a trailing '&' and a name without '=' each
      // refuse the whole request. Only the first '=' splits, so a value may contain more.
      if (piece.empty() || equals == std::string_view::npos) return Json();
      const std::string name = percentDecode(piece.substr(0, equals));
      // Tested on the decoded name, so "code" and "%63ode" count as duplicates. Refusing them
      // leaves no question of which value applies.
      if (params.members().count(name) != 0) return Json();
      params[name.c_str()] = percentDecode(piece.substr(equals + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (params.get("state").asString() != expectedState) return Json();
  const bool hasCode = !params.get("code").asString().empty();
  const bool hasError = !params.get("error").asString().empty();
  // Equal flags mean both or neither were given, and neither case is an answer.
  if (hasCode == hasError) return Json();
  return params;
}

// Failures up to the start of the thread are reported through finishSignIn before this returns, so
// the callback must be stored before the first check.
void AccountClient::signInWithGoogle(AccountCallback callback, std::function<void()> onBrowserReturned) {
  cancelSignIn();
  signInBusy = true;
  signInCallback = std::move(callback);
  auto finish = [this](const char* text) { finishSignIn(Json(), text, 0); };
  if (!isHttpsOrigin(baseUrl)) return finish("账号服务尚未开放，请稍后重试。");
  if (oauthClient.clientId.empty()) return finish("此版本尚未配置 Google 登录。");
  // The verifier stays in this process until the token request; the browser's URL carries only its
  // hash. The state ties the redirect to this attempt.
  const std::string verifier = randomUrlText();
  const std::string state = randomUrlText();
  if (verifier.empty() || state.empty()) return finish("无法创建安全登录会话。");
  const std::string challenge = sha256Base64Url(verifier);
  // Never send an empty challenge: the code would then be redeemable without the verifier.
  if (challenge.empty()) return finish("无法创建安全登录会话。");

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return finish("无法启动登录回调，请重试。");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // Port 0 lets the system choose a free port, which getsockname then reads back. Listening starts
  // before the browser opens, so an early redirect waits in the backlog until the thread accepts
  // it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return finish("无法启动登录回调，请重试。");
  }
  const std::string redirectUri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/oauth/callback";
  const std::string authUri = oauthClient.authUri.empty() ? kGoogleAuthUri : oauthClient.authUri;
  const std::string url = authUri + "?client_id=" + percentEncode(oauthClient.clientId) +
                          "&redirect_uri=" + percentEncode(redirectUri) +
                          "&response_type=code&scope=" + percentEncode("openid email profile") +
                          "&state=" + percentEncode(state) + "&code_challenge=" + percentEncode(challenge) +
                          "&code_challenge_method=S256&prompt=select_account";
  if (!openBrowser(url)) {
    ::close(fd);
    return finish("无法打开默认浏览器。");
  }

  auto wait = std::make_shared<GoogleCallbackWait>();
  // Read after cancelSignIn(), so a change made by that call does not count against the new
  // attempt.
  wait->startGeneration = generation->load();
  wait->counter = generation;
  wait->listenSocket = fd;
  wait->state = state;
  wait->onBrowserReturned = std::move(onBrowserReturned);
  wait->client = this;
  wait->clientId = oauthClient.clientId;
  wait->verifier = verifier;
  wait->redirectUri = redirectUri;
  wait->clientSecret = oauthClient.clientSecret;
  wait->tokenUri = oauthClient.tokenUri.empty() ? kGoogleTokenUri : oauthClient.tokenUri;
  wait->deviceId = deviceId;
  // The provider runs here, on the caller's thread, not on the waiting one.
  wait->deviceName = deviceNameProvider ? deviceNameProvider() : std::string();
  wait->clock = monotonicClock;
  try {
    // Once started, the thread owns the socket and closes it; until then each failing path here
    // has to.
    std::thread(waitForGoogleCallback, wait).detach();
  } catch (const std::system_error&) {
    // The attempt still ends, so that signInBusy does not stick.
    ::close(fd);
    finish("无法启动登录回调，请重试。");
  }
}

}  // namespace tvl
