#include "app/account/account_client.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "app/account/ui_dispatch.h"
#include "app/core/debug_output.h"

namespace tvl {
namespace {

constexpr uint32_t kAccountTimeoutMs = 25000;
constexpr const char* kNotConfigured = "账号服务尚未开放，请稍后重试。";
constexpr const char* kSessionExpired = "登录已过期，请重新登录。";
constexpr const char* kThreadFailed = "无法启动网络请求，请稍后重试。";

struct AccountJob {
  std::string method;
  std::string url;
  std::vector<std::string> headerLines;
  std::string body;
  HttpRequestOptions options;
  bool accountService = true;
  uint32_t snapshot = 0;
  std::shared_ptr<std::atomic<uint32_t>> counter;
  AccountCallback callback;
};

void deliverAccountResult(uint32_t snapshot, const std::shared_ptr<std::atomic<uint32_t>>& counter,
                          const AccountCallback& callback, const std::string& error, const Json& body, int status) {
  if (counter->load() != snapshot) return;
  callback(error.empty() ? body : Json(), error, status);
}

void postResult(std::shared_ptr<AccountJob> job, std::string error, Json body, int status) {
  postToUi([job = std::move(job), error = std::move(error), body = std::move(body), status] {
    deliverAccountResult(job->snapshot, job->counter, job->callback, error, body, status);
  });
}

void runAccountJob(const std::shared_ptr<AccountJob>& job) {
  const HttpResponse response = sendHttpRequest(job->method, job->url, job->headerLines, job->body, job->options);
  AccountAnswer answer = readAccountAnswer(response, job->accountService);
  if (!response.error.empty()) {
    logAccount("transport failure url=" + job->url + " code=" + std::to_string(response.errorCode));
  } else if (response.status < 200 || response.status > 299) {
    logAccount("HTTP failure url=" + job->url + " status=" + std::to_string(response.status));
  }
  postResult(job, std::move(answer.error), std::move(answer.body), response.status);
}

std::string trimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void logAccount(std::string_view message) {
  std::string line = "[account] ";
  line.append(message);
  line.push_back('\n');
  debuggerOutput(line);
}

AccountAnswer readAccountAnswer(const HttpResponse& response, bool accountService) {
  AccountAnswer answer;
  if (!response.body.empty()) answer.body = Json::parse(response.body);
  if (!response.error.empty()) {
    if (response.tlsFailure) {
      answer.error = accountService ? "无法与 Tovrela 账号服务建立安全连接，请稍后重试。"
                                    : "无法与 Google 登录服务建立安全连接，请检查网络后重试。";
    } else {
      answer.error = response.error;
    }
  } else if (response.status < 200 || response.status > 299) {
    answer.error = response.status == 401 ? kSessionExpired : "服务暂时不可用，请稍后重试。";
    if (answer.body.isObject()) {
      const std::string& mapped = accountErrorText(answer.body.get("error").asString());
      if (!mapped.empty()) answer.error = mapped;
    }
  } else if (!answer.body.isObject()) {
    answer.error = "服务返回的数据格式不正确。";
  }
  return answer;
}

const std::string& accountErrorText(const std::string& code) {
  static const std::map<std::string, std::string> table = {
      {"invalid_email", "请输入正确的邮箱地址。"},
      {"code_recently_sent", "验证码刚刚已发送，请稍候一分钟再试。"},
      {"invalid_code", "验证码不正确或已过期，请重新输入。"},
      {"too_many_attempts", "输入错误次数过多，请重新获取验证码。"},
      {"email_login_unavailable", "邮箱验证暂未开放，请使用 Google 或已设置的密码登录。"},
      {"invalid_credentials", "邮箱或密码不正确，请重试，或使用验证码登录。"},
      {"invalid_password", "密码需要 8\u201364 位，支持字母、数字和符号。"},
      {"password_already_set", "已经设置过密码，请通过邮箱验证修改密码。"},
      {"email_not_verified", "请先通过 Google 或邮箱验证码验证账号邮箱。"},
      {"password_rate_limited", "密码尝试次数过多，请一分钟后重试。"},
      {"password_busy", "登录服务繁忙，请稍后重试。"},
      {"invalid_reset", "重置凭据已过期或已使用，请重新验证邮箱。"},
      {"email_temporarily_unavailable", "验证码邮件暂时无法发送，请稍后重试。"},
      {"email_rejected", "验证码邮件发送失败，请检查邮箱地址。"},
      {"device_limit", "这个账号的设备数量已达上限。"},
      {"google_temporarily_unavailable", "Google 登录服务暂时不可用，请稍后重试。"},
      {"register_device_first", "本机尚未完成注册，请稍后重试。"},
  };
  static const std::string empty;
  const auto found = table.find(code);
  return found == table.end() ? empty : found->second;
}

AccountClient::AccountClient(std::string baseUrl, OAuthClientConfig oauthClient, std::string deviceId,
                             std::function<std::string()> deviceNameProvider)
    : baseUrl(trimTrailingSlashes(std::move(baseUrl))),
      oauthClient(std::move(oauthClient)),
      deviceId(std::move(deviceId)),
      deviceNameProvider(std::move(deviceNameProvider)),
      generation(std::make_shared<std::atomic<uint32_t>>(0)) {
  wallClock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  monotonicClock = [] { return std::chrono::steady_clock::now(); };
  delayRunner = [](uint32_t delayMs, std::function<void()> task) {
    std::thread([delayMs, task = std::move(task)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      task();
    }).detach();
  };
  session = loadStoredSession();
}

AccountClient::~AccountClient() {
  cancelSignIn();
  // No request thread may still be inside the network stack when the process exits.
  workers.stop();
}

bool AccountClient::isSignedIn() const {
  const Json& token = session.get("access_token");
  return token.isString() && !token.asString().empty();
}

void AccountClient::cancelSignIn() {
  generation->fetch_add(1);
  refreshWaiters.clear();
  if (signInBusy) finishSignIn(Json(), "已取消登录。", 0);
}

void AccountClient::finishSignIn(const Json& body, const std::string& error, int status) {
  signInBusy = false;
  AccountCallback callback = std::move(signInCallback);
  signInCallback = nullptr;
  if (callback) callback(body, error, status);
}

void AccountClient::notifySessionChanged() {
  if (onSessionChanged) onSessionChanged();
}

void AccountClient::request(const std::string& path, const std::string& method, const Json& body,
                            AccountCallback callback, bool retry) {
  if (!isHttpsOrigin(baseUrl)) {
    callback(Json(), kNotConfigured, 0);
    return;
  }
  std::vector<std::string> headers = {"Content-Type: application/json"};
  const std::string token = session.get("access_token").asString();
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  HttpRequestOptions options;
  options.timeoutMs = kAccountTimeoutMs;
  options.followRedirects = false;
  AccountCallback wrapper = [this, path, method, body, retry, token, callback = std::move(callback)](
                                const Json& answer, const std::string& error, int status) {
    handleUnauthorized(path, method, body, retry, token, callback, answer, error, status);
  };
  std::string text = body.isNull() ? std::string() : body.dump();
  startRequest(method, baseUrl + path, std::move(headers), std::move(text), std::move(options), true,
               std::move(wrapper));
}

void AccountClient::startRequest(const std::string& method, const std::string& url,
                                 std::vector<std::string> headerLines, std::string body, HttpRequestOptions options,
                                 bool accountService, AccountCallback callback) {
  auto job = std::make_shared<AccountJob>();
  job->method = method;
  job->url = url;
  job->headerLines = std::move(headerLines);
  job->body = std::move(body);
  job->options = std::move(options);
  job->accountService = accountService;
  job->snapshot = generation->load();
  job->counter = generation;
  job->callback = std::move(callback);
  job->options.cancel = workers.cancel();
  if (!workers.start([job] { runAccountJob(job); })) {
    // Still answer once, on the UI thread, so that no caller waits for ever.
    postResult(std::move(job), kThreadFailed, Json(), 0);
  }
}

void AccountClient::handleUnauthorized(const std::string& path, const std::string& method, const Json& body,
                                       bool retry, const std::string& sentToken, const AccountCallback& callback,
                                       const Json& answer, const std::string& error, int status) {
  if (error.empty() || status != 401 || !retry || !isSignedIn() || path == "/v1/auth/refresh") {
    callback(answer, error, status);
    return;
  }
  const std::string current = session.get("access_token").asString();
  if (current != sentToken || reloadStoredSession()) {
    request(path, method, body, callback, false);
    return;
  }
  refreshSession([this, path, method, body, callback](const Json&, const std::string& refreshError, int refreshStatus) {
    if (!refreshError.empty() || !isSignedIn()) {
      callback(Json(), refreshError.empty() ? std::string(kSessionExpired) : refreshError,
               refreshStatus != 0 ? refreshStatus : 401);
      return;
    }
    request(path, method, body, callback, false);
  });
}

}  // namespace tvl
