#include "app/account/account_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/account_service/account_service.h"

namespace tvl {
namespace {

using tovrela_tools::AccountServiceFixture;
using tovrela_tools::ScriptedAnswer;
using tovrela_tools::ScriptedRequest;

constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";
constexpr auto kWait = std::chrono::seconds(30);

std::string signInAnswer(const std::string& access, const std::string& refresh, double expiresIn = 3600,
                         const std::string& userId = "u1") {
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"expires_in", expiresIn},
              {"signaling", Json{{"api_key", "key-" + access}}},
              {"user", Json{{"id", userId}, {"name", "Ann"}, {"email", "ann@example.com"}, {"has_password", true}}},
              {"extra", "ignored"}}
      .dump();
}

ScriptedAnswer ok(const std::string& body) { return ScriptedAnswer{200, body, {{"Content-Type", "application/json"}}}; }

// One delivered result.
struct Result {
  bool called = false;
  int calls = 0;
  Json body;
  std::string error;
  int status = -1;
  AccountCallback callback() {
    return [this](const Json& b, const std::string& e, int s) {
      called = true;
      ++calls;
      body = b;
      error = e;
      status = s;
    };
  }
};

class AccountClientTest : public tvl_test::AccountTest {
 protected:
  void SetUp() override {
    tvl_test::AccountTest::SetUp();
    std::string error;
    ASSERT_TRUE(service_.start(serverCert_, &error)) << error;
  }
  void TearDown() override {
    service_.stop();
    tvl_test::AccountTest::TearDown();
  }

  std::unique_ptr<AccountClient> makeClient(const std::string& base = "") {
    return std::make_unique<AccountClient>(base.empty() ? service_.origin() + "/" : base, OAuthClientConfig{},
                                           kDeviceId, [] { return std::string("我的电脑"); });
  }

  bool wait(Result& result) {
    return pumpUntil([&] { return result.called; }, kWait);
  }

  // Signs `client` in through the password operation with the given tokens.
  void signIn(AccountClient& client, const std::string& access, const std::string& refresh) {
    service_.script("POST /v1/auth/password", {ok(signInAnswer(access, refresh))});
    Result result;
    client.signInWithPassword("ann@example.com", "secret-password", result.callback());
    ASSERT_TRUE(wait(result));
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(client.isSignedIn());
  }

  AccountServiceFixture service_;
};

TEST_F(AccountClientTest, OperationsSendTheirMethodPathAndBody) {
  auto client = makeClient();
  service_.script("GET /v1/devices", {ok("{\"devices\":[]}")});
  const struct {
    const char* key;
    std::function<void(AccountClient&, AccountCallback)> call;
    const char* body;
  } cases[] = {
      {"GET /v1/devices", [](AccountClient& c, AccountCallback cb) { c.fetchDevices(cb); }, ""},
      {"POST /v1/devices/register",
       [](AccountClient& c, AccountCallback cb) { c.registerDevice(Json{{"device_id", "d"}, {"request_turn", true}}, cb); },
       "{\"device_id\":\"d\",\"request_turn\":true}"},
      {"POST /v1/devices/heartbeat", [](AccountClient& c, AccountCallback cb) { c.sendHeartbeat(Json{{"a", 1}}, cb); },
       "{\"a\":1}"},
      {"POST /v1/auth/email/request", [](AccountClient& c, AccountCallback cb) { c.requestEmailCode("a@b.c", cb); },
       "{\"email\":\"a@b.c\"}"},
      {"POST /v1/auth/password/reset/request",
       [](AccountClient& c, AccountCallback cb) { c.requestPasswordReset("a@b.c", cb); }, "{\"email\":\"a@b.c\"}"},
      {"POST /v1/auth/password/reset/verify",
       [](AccountClient& c, AccountCallback cb) { c.verifyPasswordReset("a@b.c", "123456", cb); },
       "{\"code\":\"123456\",\"email\":\"a@b.c\"}"},
      {"POST /v1/auth/password/reset",
       [](AccountClient& c, AccountCallback cb) { c.resetPassword("new-pass-1", "rt", cb); },
       "{\"password\":\"new-pass-1\",\"reset_token\":\"rt\"}"},
      {"POST /v1/auth/email/verify",
       [](AccountClient& c, AccountCallback cb) { c.signInWithEmailCode("a@b.c", "123456", cb); },
       "{\"code\":\"123456\",\"device_id\":\"0123456789abcdef0123456789abcdef\",\"device_name\":\"我的电脑\","
       "\"email\":\"a@b.c\",\"platform\":\"Linux\"}"},
      {"POST /v1/auth/password",
       [](AccountClient& c, AccountCallback cb) { c.signInWithPassword("a@b.c", "pw-123456", cb); },
       "{\"device_id\":\"0123456789abcdef0123456789abcdef\",\"device_name\":\"我的电脑\",\"email\":\"a@b.c\","
       "\"password\":\"pw-123456\",\"platform\":\"Linux\"}"},
  };
  for (const auto& c : cases) {
    Result result;
    c.call(*client, result.callback());
    ASSERT_TRUE(wait(result)) << c.key;
    const std::vector<ScriptedRequest> seen = service_.requests(c.key);
    ASSERT_EQ(seen.size(), 1u) << c.key;
    EXPECT_EQ(seen[0].body, c.body) << c.key;
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json") << c.key;
    EXPECT_FALSE(seen[0].hasHeader("Authorization")) << c.key;
  }
}

TEST_F(AccountClientTest, MapsFailuresToUserTexts) {
  auto client = makeClient();
  const struct {
    ScriptedAnswer answer;
    const char* error;
    int status;
  } cases[] = {
      {{400, "{\"error\":\"invalid_code\"}", {}}, "验证码不正确或已过期，请重新输入。", 400},
      {{400, "{\"error\":\"invalid_password\"}", {}}, "密码需要 8\u201364 位，支持字母、数字和符号。", 400},
      {{403, "{\"error\":\"register_device_first\"}", {}}, "本机尚未完成注册，请稍后重试。", 403},
      {{400, "{\"error\":\"something_else\"}", {}}, "服务暂时不可用，请稍后重试。", 400},
      {{401, "", {}}, "登录已过期，请重新登录。", 401},
      {{503, "[\"error\"]", {}}, "服务暂时不可用，请稍后重试。", 503},
      {{200, "", {}}, "服务返回的数据格式不正确。", 200},
      {{200, "[1,2]", {}}, "服务返回的数据格式不正确。", 200},
      {{200, "{\"a\":1} x", {}}, "服务返回的数据格式不正确。", 200},
      {{200, " /* note */ {\"a\":1} ", {}}, "", 200},
  };
  for (const auto& c : cases) {
    service_.script("GET /v1/devices", {c.answer});
    Result result;
    client->fetchDevices(result.callback());
    ASSERT_TRUE(wait(result)) << c.answer.body;
    EXPECT_EQ(result.error, c.error) << c.answer.body;
    EXPECT_EQ(result.status, c.status) << c.answer.body;
    EXPECT_EQ(result.body.isNull(), !result.error.empty()) << c.answer.body;
  }
}

TEST_F(AccountClientTest, AnUnconfiguredServiceAnswersAtOnce) {
  for (const std::string base : {"http://127.0.0.1:1", "https://host/path", "https://", ""}) {
    AccountClient client(base, {}, kDeviceId, nullptr);
    Result result;
    client.fetchDevices(result.callback());
    EXPECT_TRUE(result.called) << base;
    EXPECT_EQ(result.error, "账号服务尚未开放，请稍后重试。");
    EXPECT_EQ(result.status, 0);
  }
  AccountClient trimmed("https://host.example//", {}, kDeviceId, nullptr);
  EXPECT_EQ(trimmed.baseUrl, "https://host.example");
}

TEST_F(AccountClientTest, CancelDropsResultsInFlight) {
  tvl_test::HeldAnswer held(ok("{\"devices\":[]}"));
  service_.handle("GET /v1/devices", held.handler());
  auto client = makeClient();
  Result first, second, signIn;
  client->fetchDevices(first.callback());
  client->fetchDevices(second.callback());
  ASSERT_TRUE(service_.waitForRequests("GET /v1/devices", 2, kWait));
  client->cancelSignIn();
  held.release();
  ASSERT_TRUE(service_.server().waitForIdle(kWait));
  // A later request is delivered; the two earlier ones never are.
  service_.script("GET /v1/devices", {ok("{\"devices\":[]}")});
  Result later;
  client->fetchDevices(later.callback());
  ASSERT_TRUE(wait(later));
  loop_->runOnce(0);
  EXPECT_FALSE(first.called);
  EXPECT_FALSE(second.called);
}

// The program exits right after the client goes: no request thread may still be waiting on the
// network (libcurl and OpenSSL are torn down at exit). The destructor aborts and waits for them.
TEST_F(AccountClientTest, DestroyingTheClientEndsItsRequestsInFlight) {
  tvl_test::HeldAnswer held(ok("{\"devices\":[]}"));
  service_.handle("GET /v1/devices", held.handler());
  auto client = makeClient();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  client->fetchDevices([token](const Json&, const std::string&, int) {});
  token.reset();
  ASSERT_TRUE(service_.waitForRequests("GET /v1/devices", 1, kWait));
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread has handed its result to the UI thread and ended; the result is dropped there.
  loop_->runOnce(0);
  EXPECT_TRUE(watched.expired()) << "the request's thread still held its job after the client was destroyed";
  EXPECT_LT(took, std::chrono::seconds(2)) << "the destructor waited for the held answer instead of aborting";
  held.release();
}

TEST_F(AccountClientTest, ANewSignInCancelsThePendingOne) {
  tvl_test::HeldAnswer held(ok(signInAnswer("old-access", "old-refresh")));
  service_.handle("POST /v1/auth/email/verify", held.handler());
  service_.script("POST /v1/auth/password", {ok(signInAnswer("new-access", "new-refresh"))});
  auto client = makeClient();
  Result first, second;
  client->signInWithEmailCode("a@b.c", "123456", first.callback());
  ASSERT_TRUE(service_.waitForRequests("POST /v1/auth/email/verify", 1, kWait));
  client->signInWithPassword("a@b.c", "pw-123456", second.callback());
  EXPECT_TRUE(first.called);
  EXPECT_EQ(first.error, "已取消登录。");
  EXPECT_EQ(first.status, 0);
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.body.get("access_token").asString(), "new-access");
  held.release();
  ASSERT_TRUE(service_.server().waitForIdle(kWait));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(client->session.get("access_token").asString(), "new-access");
  EXPECT_FALSE(client->signInBusy);
}

TEST_F(AccountClientTest, SignInStoresASealedSessionThatANewInstanceLoads) {
  auto client = makeClient();
  int changes = 0;
  client->onSessionChanged = [&] { ++changes; };
  signIn(*client, "access-1", "refresh-1");
  EXPECT_EQ(changes, 1);
  const Json& session = client->session;
  EXPECT_EQ(session.get("signaling").get("api_key").asString(), "key-access-1");
  EXPECT_EQ(session.get("user").get("name").asString(), "Ann");
  EXPECT_TRUE(session.get("user").get("has_password").boolValue());
  EXPECT_TRUE(session.get("extra").isNull());
  EXPECT_TRUE(session.get("expires_at").isNumber());

  auto second = makeClient();
  EXPECT_EQ(second->session, client->session);

  // The stored value is sealed: no token in the clear.
  std::unique_ptr<platform::RegistryStore> store;
  ASSERT_EQ(platform::RegistryStore::open(platform::RegistryScope::kUser, &store), 0);
  platform::RegistryValue value;
  ASSERT_EQ(store->getValue("SOFTWARE\\Tovrela\\Account", "Session", &value), 0);
  EXPECT_EQ(value.data.find("access-1"), std::string::npos);
  EXPECT_EQ(value.data.find("refresh-1"), std::string::npos);

  // A tampered blob is no session.
  std::string tampered = value.data;
  tampered[tampered.size() / 2] ^= 0x01;
  ASSERT_EQ(store->setValue("SOFTWARE\\Tovrela\\Account", "Session", platform::RegistryType::kBinary, tampered), 0);
  EXPECT_TRUE(loadStoredSession().isNull());
  ASSERT_EQ(store->setValue("SOFTWARE\\Tovrela\\Account", "Session", platform::RegistryType::kBinary, value.data), 0);
  EXPECT_FALSE(loadStoredSession().isNull());

  // The signed-out marker hides it.
  writeSignedOutMarker(1);
  EXPECT_TRUE(makeClient()->session.isNull());
}

TEST_F(AccountClientTest, SignOutSendsLogoutOnlyWhenSignedIn) {
  auto client = makeClient();
  client->signOut();
  EXPECT_FALSE(client->isSignedIn());
  signIn(*client, "access-1", "refresh-1");
  client->signOut();
  EXPECT_FALSE(client->isSignedIn());
  ASSERT_TRUE(service_.waitForRequests("POST /v1/auth/logout", 1, kWait));
  const ScriptedRequest logout = service_.requests("POST /v1/auth/logout").at(0);
  EXPECT_EQ(logout.body, "{\"device_id\":\"0123456789abcdef0123456789abcdef\",\"refresh_token\":\"refresh-1\"}");
  EXPECT_EQ(logout.header("Authorization"), "Bearer access-1");
  EXPECT_TRUE(loadStoredSession().isNull());
  EXPECT_TRUE(makeClient()->session.isNull());
}

TEST_F(AccountClientTest, UnauthorizedAdoptsAnotherInstancesSessionWithoutRefresh) {
  auto client = makeClient();
  signIn(*client, "access-1", "refresh-1");
  // Another instance renewed the session meanwhile.
  auto other = makeClient();
  service_.script("POST /v1/auth/password", {ok(signInAnswer("access-2", "refresh-2"))});
  {
    Result result;
    other->signInWithPassword("a@b.c", "pw-123456", result.callback());
    ASSERT_TRUE(wait(result));
  }
  service_.handle("GET /v1/devices", [](const ScriptedRequest& request) {
    return request.header("Authorization") == "Bearer access-2" ? ok("{\"devices\":[]}")
                                                                : ScriptedAnswer{401, "", {}};
  });
  Result result;
  client->fetchDevices(result.callback());
  ASSERT_TRUE(wait(result));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(client->session.get("access_token").asString(), "access-2");
  EXPECT_EQ(service_.requests("GET /v1/devices").size(), 2u);
  EXPECT_TRUE(service_.requests("POST /v1/auth/refresh").empty());
}

TEST_F(AccountClientTest, UnauthorizedRefreshesOnceAndRetriesWithTheNewToken) {
  auto client = makeClient();
  signIn(*client, "access-1", "refresh-1");
  service_.script("POST /v1/auth/refresh", {ok(signInAnswer("access-2", "refresh-2"))});
  service_.handle("GET /v1/devices", [](const ScriptedRequest& request) {
    return request.header("Authorization") == "Bearer access-2" ? ok("{\"devices\":[]}")
                                                                : ScriptedAnswer{401, "", {}};
  });
  Result a, b;
  client->fetchDevices(a.callback());
  client->fetchDevices(b.callback());
  ASSERT_TRUE(pumpUntil([&] { return a.called && b.called; }, kWait));
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(service_.requests("POST /v1/auth/refresh").size(), 1u);
  EXPECT_EQ(service_.requests("POST /v1/auth/refresh").at(0).body, "{\"refresh_token\":\"refresh-1\"}");
  EXPECT_EQ(client->session.get("refresh_token").asString(), "refresh-2");
  EXPECT_EQ(loadStoredSession().get("refresh_token").asString(), "refresh-2");

  // A second 401 on the retry goes to the caller as it is.
  service_.script("GET /v1/devices", {ScriptedAnswer{401, "", {}}});
  service_.script("POST /v1/auth/refresh", {ok(signInAnswer("access-3", "refresh-3"))});
  Result c;
  client->fetchDevices(c.callback());
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(c.error, "登录已过期，请重新登录。");
  EXPECT_EQ(c.status, 401);
  EXPECT_EQ(service_.requests("POST /v1/auth/refresh").size(), 2u);
}

TEST_F(AccountClientTest, RejectedRefreshSignsOutAfterTheRecheck) {
  auto client = makeClient();
  std::function<void()> pending;
  client->delayRunner = [&](uint32_t delayMs, std::function<void()> task) {
    EXPECT_EQ(delayMs, 3000u);
    pending = std::move(task);
  };
  signIn(*client, "access-1", "refresh-1");
  service_.script("POST /v1/auth/refresh", {ScriptedAnswer{401, "{\"error\":\"invalid_refresh\"}", {}}});
  Result result;
  client->refreshSession(result.callback());
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(pending); }, kWait));
  EXPECT_TRUE(client->isSignedIn());
  pending();
  ASSERT_TRUE(wait(result));
  EXPECT_TRUE(result.body.isNull());
  EXPECT_EQ(result.error, "登录已过期，请重新登录。");
  EXPECT_EQ(result.status, 401);
  EXPECT_FALSE(client->isSignedIn());
  EXPECT_TRUE(loadStoredSession().isNull());
}

TEST_F(AccountClientTest, CancelDuringTheRecheckDropsTheWaiters) {
  auto client = makeClient();
  std::function<void()> pending;
  client->delayRunner = [&](uint32_t, std::function<void()> task) { pending = std::move(task); };
  signIn(*client, "access-1", "refresh-1");
  service_.script("POST /v1/auth/refresh", {ScriptedAnswer{401, "", {}}});
  Result result;
  client->refreshSession(result.callback());
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(pending); }, kWait));
  client->cancelSignIn();
  pending();
  loop_->runOnce(0);
  EXPECT_FALSE(result.called);
  EXPECT_TRUE(client->isSignedIn());
}

TEST_F(AccountClientTest, RootAndInteractiveInstancesShareOneSession) {
  // The interactive instance is this account; the root instance reaches the same store and key
  // through the console user's config folder.
  auto interactive = makeClient();
  signIn(*interactive, "access-1", "refresh-1");

  user_.root = true;
  user_.consoleFolder = config_;
  auto host = makeClient();
  EXPECT_EQ(host->session.get("refresh_token").asString(), "refresh-1");
  std::function<void()> pending;
  host->delayRunner = [&](uint32_t, std::function<void()> task) { pending = std::move(task); };

  // The host refreshes; the interactive instance adopts the result on its next 401.
  service_.script("POST /v1/auth/refresh", {ok(signInAnswer("access-2", "refresh-2"))});
  {
    Result result;
    host->refreshSession(result.callback());
    ASSERT_TRUE(wait(result));
    EXPECT_EQ(result.error, "");
  }
  user_.root = false;
  service_.handle("GET /v1/devices", [](const ScriptedRequest& request) {
    return request.header("Authorization") == "Bearer access-2" ? ok("{\"devices\":[]}")
                                                                : ScriptedAnswer{401, "", {}};
  });
  {
    Result result;
    interactive->fetchDevices(result.callback());
    ASSERT_TRUE(wait(result));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(interactive->session.get("refresh_token").asString(), "refresh-2");
  }

  // The interactive instance refreshes next; the host's refresh with its old token is refused,
  // and the host adopts the stored session at the re-check instead of signing out.
  service_.script("POST /v1/auth/refresh", {ok(signInAnswer("access-3", "refresh-3"))});
  {
    Result result;
    interactive->session["expires_at"] = 0;
    interactive->refreshSession(result.callback());
    ASSERT_TRUE(wait(result));
    EXPECT_EQ(interactive->session.get("refresh_token").asString(), "refresh-3");
  }
  user_.root = true;
  service_.script("POST /v1/auth/refresh", {ScriptedAnswer{401, "", {}}});
  {
    // The stored token is newer at once: adopted without the re-check.
    host->session["expires_at"] = 0;
    Result result;
    host->refreshSession(result.callback());
    EXPECT_TRUE(result.called);
    EXPECT_EQ(host->session.get("refresh_token").asString(), "refresh-3");
  }
  // Now nothing newer is stored: the root instance signs out in memory only.
  {
    host->session["expires_at"] = 0;
    Result result;
    host->refreshSession(result.callback());
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(pending); }, kWait));
    pending();
    ASSERT_TRUE(wait(result));
    EXPECT_EQ(result.status, 401);
    EXPECT_FALSE(host->isSignedIn());
  }
  user_.root = false;
  EXPECT_EQ(loadStoredSession().get("refresh_token").asString(), "refresh-3");
}

TEST_F(AccountClientTest, AnInteractiveChildAndTheRootInstanceShareOneSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play both instances";
  constexpr uid_t kUser = 65534;
  const std::string home = root_ + "/user";
  const std::string config = home + "/.config";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(config.c_str(), kUser, kUser), 0);
  auto runChild = [&](const char* command) {
    return test_support::runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOVRELA_ACCOUNT_HELPER,
                                  service_.origin(), command},
                                 {{"HOME", home}, {"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", home + "/.local"},
                                  {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", home}},
                                 kWait);
  };
  service_.script("POST /v1/auth/password", {ok(signInAnswer("access-1", "refresh-1"))});
  const test_support::ToolResult signedIn = runChild("signin");
  ASSERT_TRUE(signedIn.ok()) << signedIn.output;
  EXPECT_NE(signedIn.output.find("refresh=refresh-1"), std::string::npos) << signedIn.output;

  // The root instance acts for the console user: it loads the child's session and refreshes it.
  user_.root = true;
  user_.consoleFolder = config;
  auto host = makeClient();
  EXPECT_EQ(host->session.get("refresh_token").asString(), "refresh-1");
  service_.script("POST /v1/auth/refresh", {ok(signInAnswer("access-2", "refresh-2"))});
  Result refreshed;
  host->refreshSession(refreshed.callback());
  ASSERT_TRUE(wait(refreshed));
  ASSERT_EQ(refreshed.error, "");
  user_.root = false;

  // The child sees the renewed session, sealed with its own key.
  const test_support::ToolResult shown = runChild("show");
  ASSERT_TRUE(shown.ok()) << shown.output;
  EXPECT_NE(shown.output.find("refresh=refresh-2"), std::string::npos) << shown.output;
}

TEST_F(AccountClientTest, AnotherUsersBlobIsNoSession) {
  auto client = makeClient();
  signIn(*client, "access-1", "refresh-1");
  std::unique_ptr<platform::RegistryStore> store;
  ASSERT_EQ(platform::RegistryStore::open(platform::RegistryScope::kUser, &store), 0);
  platform::RegistryValue value;
  ASSERT_EQ(store->getValue("SOFTWARE\\Tovrela\\Account", "Session", &value), 0);
  // Root acting for another console user, whose store holds this user's blob.
  test_support::TempDir other("other-user");
  const std::string otherConfig = other.path() + "/.config";
  std::unique_ptr<platform::RegistryStore> otherStore;
  ASSERT_EQ(platform::RegistryStore::openUser(otherConfig, &otherStore), 0);
  ASSERT_EQ(otherStore->createKey("SOFTWARE\\Tovrela\\Account"), 0);
  ASSERT_EQ(otherStore->setValue("SOFTWARE\\Tovrela\\Account", "Session", platform::RegistryType::kBinary, value.data),
            0);
  user_.root = true;
  user_.consoleFolder = otherConfig;
  EXPECT_TRUE(loadStoredSession().isNull());
  user_.consoleFolder.clear();
  EXPECT_TRUE(loadStoredSession().isNull());
  EXPECT_FALSE(saveSession(client->session));
  user_.root = false;
}

TEST_F(AccountClientTest, AccountAnswersUpdateOnlyTheUser) {
  auto client = makeClient();
  signIn(*client, "access-1", "refresh-1");
  const Json expiresAt = client->session.get("expires_at");
  service_.script("GET /v1/account",
                  {ok("{\"user\":{\"id\":\"u1\",\"name\":\"Bea\",\"email\":\"b@x\",\"google_linked\":true}}")});
  Result result;
  client->fetchAccount(result.callback());
  ASSERT_TRUE(wait(result));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(client->session.get("user").get("name").asString(), "Bea");
  EXPECT_EQ(client->session.get("expires_at"), expiresAt);
  EXPECT_EQ(loadStoredSession().get("user").get("name").asString(), "Bea");

  service_.script("GET /v1/account", {ok("{\"user\":{\"id\":\"u2\",\"name\":\"Eve\"}}")});
  Result other;
  client->fetchAccount(other.callback());
  ASSERT_TRUE(wait(other));
  EXPECT_EQ(other.error, "账号服务返回了无效的账号信息。");
  EXPECT_EQ(client->session.get("user").get("name").asString(), "Bea");
}

TEST_F(AccountClientTest, AnAccountFetchOvertakenByAPasswordChangeIsNotApplied) {
  auto client = makeClient();
  signIn(*client, "access-1", "refresh-1");
  tvl_test::HeldAnswer held(ok("{\"user\":{\"id\":\"u1\",\"name\":\"Stale\",\"has_password\":false}}"));
  service_.handle("GET /v1/account", held.handler());
  service_.script("POST /v1/account/password",
                  {ok("{\"user\":{\"id\":\"u1\",\"name\":\"Ann\",\"has_password\":true}}")});
  Result fetched, changed;
  client->fetchAccount(fetched.callback());
  ASSERT_TRUE(service_.waitForRequests("GET /v1/account", 1, kWait));
  client->setPassword("new-password-1", changed.callback());
  ASSERT_TRUE(wait(changed));
  EXPECT_EQ(changed.error, "");
  EXPECT_EQ(service_.requests("POST /v1/account/password").at(0).body, "{\"password\":\"new-password-1\"}");
  EXPECT_EQ(client->passwordRevision, 1);
  held.release();
  ASSERT_TRUE(wait(fetched));
  EXPECT_EQ(fetched.error, "");
  EXPECT_EQ(fetched.body, (Json{{"user", client->session.get("user")}}));
  EXPECT_EQ(client->session.get("user").get("name").asString(), "Ann");
  EXPECT_TRUE(client->session.get("user").get("has_password").boolValue());
  EXPECT_EQ(service_.requests("GET /v1/account").at(0).header("Authorization"), "Bearer access-1");
}

TEST(SessionFromAnswerTest, ChecksEveryPart) {
  const Json good = Json::parse(signInAnswer("a", "r"));
  ASSERT_FALSE(sessionFromAnswer(good, 100).isNull());
  EXPECT_EQ(sessionFromAnswer(good, 100).get("expires_at").number(), 3700);
  const struct {
    const char* path;
    Json value;
  } bad[] = {
      {"expires_in", 0},      {"expires_in", -5},        {"expires_in", 2592001}, {"expires_in", "60"},
      {"access_token", ""},   {"access_token", "a\nb"}, {"refresh_token", "a\tb"}, {"signaling", Json::object()},
      {"user", Json{{"id", ""}}}, {"user", Json{{"id", "u"}, {"has_password", "yes"}}},
  };
  for (const auto& c : bad) {
    Json answer = good;
    answer[c.path] = c.value;
    EXPECT_TRUE(sessionFromAnswer(answer, 100).isNull()) << c.path << " " << c.value.dump();
  }
  Json noFlag = good;
  noFlag["user"] = Json{{"id", "u"}};
  const Json session = sessionFromAnswer(noFlag, 0);
  ASSERT_FALSE(session.isNull());
  EXPECT_EQ(session.get("user").members().count("has_password"), 0u);
  EXPECT_EQ(session.get("user").get("name").asString(), "");
}

TEST(BuildDeviceListTest, BuildsRecords) {
  EXPECT_TRUE(buildDeviceList(Json()).isNull());
  EXPECT_TRUE(buildDeviceList(Json{{"devices", Json::object()}}).isNull());
  EXPECT_EQ(buildDeviceList(Json{{"devices", Json::array()}}), Json::array());
  const Json list = buildDeviceList(Json::parse(R"({"devices":[
    {"id":"a","name":"A","online":true,"peer_id":7,"platform":"Linux","lastSeen":"now","connect_code":"012345"},
    {"id":"a","name":"A again","online":true,"peer_id":8},
    {"id":"b","name":"B","online":true,"peer_id":3.5,"connect_code":"12345"},
    {"id":"c","online":true,"peer_id":1},
    {"id":"","name":"Empty"},
    {"id":"c","name":"C","online":1,"peer_id":2,"connect_code":"12 456"},
    {"id":"d","name":"D","online":true,"peer_id":4,"allow_access":false},
    {"id":"e","name":"E","online":true,"peer_id":5,"screen_permission":"true"},
    {"id":"f","name":"F","online":true,"peer_id":2147483647,"allow_access":true}
  ]})"));
  ASSERT_EQ(list.items().size(), 6u);
  const Json& a = list.items()[0];
  EXPECT_EQ(a, Json::parse(R"({"id":"a","name":"A","platform":"Linux","online":true,"connectable":true,
                               "peer_id":7,"lastSeen":"now","connect_code":"012345"})"));
  const Json& b = list.items()[1];
  EXPECT_EQ(b, Json::parse(R"({"id":"b","name":"B","platform":"电脑","online":false,"connectable":false,
                               "peer_id":0,"lastSeen":"离线"})"));
  EXPECT_EQ(list.items()[2].get("id").asString(), "c");
  EXPECT_FALSE(list.items()[2].get("online").boolValue());
  EXPECT_EQ(list.items()[2].members().count("connect_code"), 0u);
  EXPECT_TRUE(list.items()[3].get("online").boolValue());
  EXPECT_FALSE(list.items()[3].get("connectable").boolValue());
  EXPECT_FALSE(list.items()[4].get("connectable").boolValue());
  EXPECT_TRUE(list.items()[5].get("connectable").boolValue());
}

}  // namespace
}  // namespace tvl
