/*
 * Tests Google sign-in, from its text helpers up to whole runs against a scripted local service.
 * The fixture points the client's consent and token addresses at that service and puts a curl
 * script in place of the browser, so the redirect reaches the client's own listener. A test starts
 * an attempt, pumps the UI loop until the result callback has filled an Outcome, and compares that
 * with the requests the service recorded. The last test sends marked secrets through several
 * account calls and searches the captured standard error for them.
 */
#include "app/account/google_sign_in.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/account_service/account_service.h"

namespace tvl {
namespace {

using tovrela_tools::AccountServiceFixture;
using tovrela_tools::ScriptedAnswer;

// Twice the default of pumpUntil, since a whole run also starts a shell and curl.
constexpr auto kWait = std::chrono::seconds(60);

TEST(GoogleHelpersTest, EncodeAndDecode) {
  // 32 bytes are 256 bits, which at six bits a character take 43 characters; padding with `=`
  // would make it 44.
  EXPECT_EQ(base64UrlEncode(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(base64UrlEncode("\xfb"), "-w");
  // The bits split into 62, 63 and, filled up with two zeros, 60: `-`, `_` and `8`. Plain base64
  // would give `+` and `/` for the first two.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlEncode("foobar"), "Zm9vYmFy");
  // RFC 7636, appendix B.
  EXPECT_EQ(sha256Base64Url("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(percentEncode("openid email profile"), "openid%20email%20profile");
  EXPECT_EQ(percentEncode("aZ09-._~/\xe4"), "aZ09-._~%2F%E4");
  // A broken or cut-off escape is kept as it stands instead of failing the whole text; hex digits
  // count in either case.
  const struct {
    const char* in;
    const char* out;
  } decodes[] = {{"a+b", "a b"}, {"%2F%2f", "//"}, {"%zz", "%zz"}, {"ab%4", "ab%4"}, {"ab%", "ab%"}, {"%41", "A"}};
  for (const auto& c : decodes) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(GoogleHelpersTest, ParsesOnlyValidCallbacks) {
  const std::string state = "st-1";
  auto request = [](const std::string& line) { return line + "\r\nHost: 127.0.0.1\r\n\r\n"; };
  // An accepted callback has one matching state and either a code or an error, not both; an extra
  // parameter such as scope does no harm. Two refused entries have a good request line: one lacks
  // the blank line that ends the head, the other trails 8200 more bytes.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {request("GET /oauth/callback?state=st-1&code=c%2F1&scope=openid HTTP/1.1"), true},
      {request("GET /oauth/callback?state=st-1&code=c HTTP/1.0"), true},
      {request("GET /oauth/callback?state=st-1&error=access_denied HTTP/1.1"), true},
      {request("GET /oauth/callback?state=st-1&code=c&error=x HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1 HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-2&code=c HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1&state=st-1&code=c HTTP/1.1"), false},
      {request("GET /other?state=st-1&code=c HTTP/1.1"), false},
      {request("POST /oauth/callback?state=st-1&code=c HTTP/1.1"), false},
      {request("HEAD /oauth/callback?state=st-1&code=c HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1&code=c#x HTTP/1.1"), false},
      {request("GET //oauth/callback?state=st-1&code=c HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1&&code=c HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1&code=c& HTTP/1.1"), false},
      {request("GET /oauth/callback? HTTP/1.1"), false},
      {request("GET /oauth/callback?state=st-1&code=c HTTP/2"), false},
      {"GET /oauth/callback?state=st-1&code=c HTTP/1.1\r\n", false},
      {request("GET /oauth/callback?state=st-1&code=c HTTP/1.1") + std::string(8200, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseGoogleCallback(c.bytes, state).isNull(), !c.valid) << c.bytes.substr(0, 70);
  }
  const Json params = parseGoogleCallback(cases[0].bytes, state);
  EXPECT_EQ(params.get("code").asString(), "c/1");
  // An empty expected state is no wildcard: the same bytes that passed above are refused.
  EXPECT_TRUE(parseGoogleCallback(cases[0].bytes, "").isNull());
}

class GoogleSignInTest : public tvl_test::AccountTest {
 protected:
  // The base goes first because it issues the certificate the service starts with and sets the CA
  // variable that the script hands to curl.
  void SetUp() override {
    tvl_test::AccountTest::SetUp();
    std::string error;
    ASSERT_TRUE(service_.start(serverCert_, &error)) << error;
    // Cleared so that the desktop the tests run under has no say and BROWSER decides what opens
    // the page.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
      setEnv(name, std::nullopt);
    }
    // The fake browser fetches the consent URL and follows the redirect back to the listener.
    browser_ = root_ + "/browser.sh";
    // The variable and `$1` are expanded when the script runs, not here; `-L` is what carries the
    // code from the consent page on to the listener.
    std::ofstream(browser_) << "#!/bin/sh\nexec curl -s -o /dev/null --cacert \"$TOVRELA_EXTRA_CA_FILE\" -L \"$1\"\n";
    chmod(browser_.c_str(), 0755);
    setEnv("BROWSER", browser_);
  }
  void TearDown() override {
    // Clients are locals of the test bodies, so they are gone before the service stops and the
    // base takes the loop away.
    service_.stop();
    tvl_test::AccountTest::TearDown();
  }

  // With an empty secret the token request has no client_secret field at all.
  std::unique_ptr<AccountClient> makeClient(std::string secret = "") {
    OAuthClientConfig config;
    config.clientId = "client-1.apps";
    config.clientSecret = std::move(secret);
    config.authUri = service_.origin() + "/oauth/authorize";
    config.tokenUri = service_.origin() + "/oauth/token";
    return std::make_unique<AccountClient>(service_.origin(), config, "0123456789abcdef0123456789abcdef",
                                           [] { return std::string("Desk"); });
  }

  struct Outcome {
    bool called = false;
    Json body;
    std::string error;
    // Starts at -1 because 0 is a real result: an attempt that ends without an HTTP answer reports
    // it.
    int status = -1;
    int browserReturned = 0;
    bool returnedBeforeResult = false;
  };
  // Both callbacks keep a reference to `outcome`, so it must live until the attempt has ended.
  void start(AccountClient& client, Outcome& outcome) {
    client.signInWithGoogle(
        [&outcome](const Json& body, const std::string& error, int status) {
          outcome.called = true;
          outcome.body = body;
          outcome.error = error;
          outcome.status = status;
        },
        [&outcome] {
          ++outcome.browserReturned;
          outcome.returnedBeforeResult = !outcome.called;
        });
  }

  AccountServiceFixture service_;
  std::string browser_;
};

TEST_F(GoogleSignInTest, SignsInEndToEnd) {
  service_.fakeGoogle("auth-code-1", "id-token-1");
  service_.script("POST /v1/auth/google",
                  {ScriptedAnswer{200,
                                  "{\"access_token\":\"ga\",\"refresh_token\":\"gr\",\"expires_in\":3600,"
                                  "\"signaling\":{\"api_key\":\"gk\"},\"user\":{\"id\":\"g1\",\"google_linked\":true}}",
                                  {}}});
  auto client = makeClient("shh-secret");
  Outcome outcome;
  start(*client, outcome);
  // Busy as soon as the call returns, before the loop has run once.
  EXPECT_TRUE(client->signInBusy);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kWait));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.body.get("access_token").asString(), "ga");
  EXPECT_EQ(outcome.browserReturned, 1);
  EXPECT_TRUE(outcome.returnedBeforeResult);
  EXPECT_FALSE(client->signInBusy);
  EXPECT_EQ(loadStoredSession().get("refresh_token").asString(), "gr");

  const auto authorize = service_.requests("GET /oauth/authorize").at(0);
  // The match stops at the colon before the port, which the test does not know beforehand.
  EXPECT_NE(authorize.query.find("client_id=client-1.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(authorize.query.find("&response_type=code&scope=openid%20email%20profile&state="), std::string::npos);
  EXPECT_NE(authorize.query.find("&code_challenge_method=S256&prompt=select_account"), std::string::npos);
  const std::string token = service_.requests("POST /oauth/token").at(0).body;
  // Position 0 pins the order of the fields from the start of the body; the text ends where the
  // verifier's unknown value begins.
  EXPECT_EQ(token.find("client_id=client-1.apps&code=auth-code-1&code_verifier="), 0u);
  EXPECT_NE(token.find("&grant_type=authorization_code&client_secret=shh-secret"), std::string::npos);
  EXPECT_EQ(service_.requests("POST /oauth/token").at(0).header("Content-Type"), "application/x-www-form-urlencoded");
  // Compared as a whole, so an added field or another key order fails here too.
  EXPECT_EQ(service_.requests("POST /v1/auth/google").at(0).body,
            "{\"device_id\":\"0123456789abcdef0123456789abcdef\",\"device_name\":\"Desk\","
            "\"id_token\":\"id-token-1\",\"platform\":\"Linux\"}");
}

TEST_F(GoogleSignInTest, ADeniedConsentEnds) {
  // The last argument makes the consent end in a refusal. The browser still comes back, so its
  // callback runs, but there is no code to exchange and the token address stays untouched.
  service_.fakeGoogle("auth-code-1", "id-token-1", true);
  auto client = makeClient();
  Outcome outcome;
  start(*client, outcome);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kWait));
  EXPECT_EQ(outcome.error, "Google 授权已取消。");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.browserReturned, 1);
  EXPECT_TRUE(service_.requests("POST /oauth/token").empty());
}

TEST_F(GoogleSignInTest, ATokenAnswerWithoutIdTokenEnds) {
  service_.fakeGoogle("auth-code-1", "id-token-1");
  // Scripted after fakeGoogle, so that this answer is served in place of the one with an ID token.
  service_.script("POST /oauth/token", {ScriptedAnswer{200, "{\"access_token\":\"x\"}", {}}});
  auto client = makeClient();
  Outcome outcome;
  start(*client, outcome);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kWait));
  EXPECT_EQ(outcome.error, "Google 未返回有效的身份凭据。");
  // The status of the token answer is passed on even though the attempt failed.
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(service_.requests("POST /oauth/token").at(0).body.find("client_secret") == std::string::npos);
}

TEST_F(GoogleSignInTest, WaitsNoLongerThanTheLimit) {
  // `true` exits with success and fetches nothing, so the listener waits for a callback that does
  // not come.
  setEnv("BROWSER", "true");
  auto client = makeClient();
  // The wait's clock jumps past 180 s after its first reading.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto origin = std::chrono::steady_clock::now();
  // The first reading sets the start of the wait and the next is already 181 s later, so the limit
  // is hit without waiting for it. The counter is atomic and owned by the closure, so a reading
  // from another thread is fine.
  client->monotonicClock = [calls, origin] {
    return calls->fetch_add(1) == 0 ? origin : origin + std::chrono::seconds(181);
  };
  Outcome outcome;
  start(*client, outcome);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kWait));
  EXPECT_EQ(outcome.error, "登录等待超时，请重新登录。");
  // No browser came back, yet the callback runs on a timeout as well, ahead of the result.
  EXPECT_EQ(outcome.browserReturned, 1);
  EXPECT_TRUE(outcome.returnedBeforeResult);
}

TEST_F(GoogleSignInTest, ANewAttemptCancelsTheWaitingOne) {
  setEnv("BROWSER", "true");
  auto client = makeClient();
  Outcome first, second;
  start(*client, first);
  EXPECT_FALSE(first.called);
  // Starting again ends the first attempt inside the call: its result is there without pumping the
  // loop.
  start(*client, second);
  EXPECT_TRUE(first.called);
  EXPECT_EQ(first.error, "已取消登录。");
  // Still busy, now on behalf of the second attempt; the end of the first must not clear the flag.
  EXPECT_TRUE(client->signInBusy);
  client->cancelSignIn();
  EXPECT_EQ(second.error, "已取消登录。");
  // A cancelled attempt does not report a returned browser, unlike one that timed out.
  EXPECT_EQ(first.browserReturned + second.browserReturned, 0);
}

TEST_F(GoogleSignInTest, EndsAtOnceWithoutAClientOrService) {
  const std::string file = root_ + "/google_oauth.json";
  // Without a client_id the file counts as no client, whatever else it holds.
  std::ofstream(file) << "{\"installed\":{\"client_secret\":\"s\"}}";
  const OAuthClientConfig config = loadOAuthClientConfig(file);
  EXPECT_EQ(config.clientId, "");
  EXPECT_EQ(loadOAuthClientConfig(root_ + "/missing.json").clientId, "");
  std::ofstream(file) << "{\"installed\":{\"client_id\":\"id\",\"client_secret\":\"s\","
                         "\"auth_uri\":\"http://insecure/auth\",\"token_uri\":\"https://t.example/token\"}}";
  const OAuthClientConfig full = loadOAuthClientConfig(file);
  EXPECT_EQ(full.clientId, "id");
  // The plain http address is dropped alone; the ID and the https token address next to it
  // survive.
  EXPECT_EQ(full.authUri, "");
  EXPECT_EQ(full.tokenUri, "https://t.example/token");

  // Each of the two clients lacks one half: this one has a service but no client ID, the next an
  // ID but no service. Both fail before start() returns, so nothing is pumped.
  AccountClient unconfigured(service_.origin(), config, "d", nullptr);
  Outcome outcome;
  start(unconfigured, outcome);
  EXPECT_EQ(outcome.error, "此版本尚未配置 Google 登录。");
  EXPECT_FALSE(unconfigured.signInBusy);
  AccountClient noService("", full, "d", nullptr);
  Outcome other;
  start(noService, other);
  EXPECT_EQ(other.error, "账号服务尚未开放，请稍后重试。");
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// Collects what the process writes to standard error (the debugger output) while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    // Flushed first, so that text buffered earlier goes to the old target and not into the
    // capture.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Swapping the descriptor itself catches writes that bypass stdio. The duplicate does not
    // inherit close-on-exec, so child processes write to the file too.
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    // Restoring flushes what is still buffered into the file before it is read.
    restore();
    return test_support::readFile(path_);
  }

 private:
  void restore() {
    // Makes a second call harmless: after finish(), the destructor finds -1 and leaves standard
    // error alone.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST_F(GoogleSignInTest, NoSecretReachesTheLog) {
  StderrCapture capture(root_ + "/stderr.txt");
  // Each credential in this test contains the word SECRET, so a single search of the log covers
  // them all.
  const std::string signIn =
      "{\"access_token\":\"SECRET-ACCESS\",\"refresh_token\":\"SECRET-REFRESH\",\"expires_in\":3600,"
      "\"signaling\":{\"api_key\":\"SECRET-APIKEY\"},\"user\":{\"id\":\"g1\"}}";
  service_.fakeGoogle("SECRET-CODE", "SECRET-IDTOKEN");
  service_.script("POST /v1/auth/google", {ScriptedAnswer{200, signIn, {}}});
  auto client = makeClient("SECRET-CLIENT");
  Outcome outcome;
  start(*client, outcome);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kWait));
  ASSERT_EQ(outcome.error, "");

  bool done = false;
  // Only completion counts here, so errors are ignored; `done` has to be reset before each call
  // that uses it.
  auto mark = [&](const Json&, const std::string&, int) { done = true; };
  service_.script("POST /v1/auth/password/reset/verify", {ScriptedAnswer{200, "{\"reset_token\":\"SECRET-RESET\"}", {}}});
  client->verifyPasswordReset("a@b.c", "SECRET-EMAILCODE", mark);
  ASSERT_TRUE(pumpUntil([&] { return done; }, kWait));
  done = false;
  service_.script("POST /v1/auth/password/reset", {ScriptedAnswer{400, "{\"error\":\"invalid_reset\"}", {}}});
  client->resetPassword("SECRET-PASSWORD", "SECRET-RESET", mark);
  ASSERT_TRUE(pumpUntil([&] { return done; }, kWait));
  // A 401 that the refresh cannot mend, and a rejected refresh that signs out.
  std::function<void()> pending;
  // Keeps the delayed task instead of running it, so the test need not sit out the delay and runs
  // it by hand once it has arrived.
  client->delayRunner = [&](uint32_t, std::function<void()> task) { pending = std::move(task); };
  service_.script("GET /v1/devices", {ScriptedAnswer{401, "", {}}});
  service_.script("POST /v1/auth/refresh", {ScriptedAnswer{401, "", {}}});
  done = false;
  client->fetchDevices(mark);
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(pending); }, kWait));
  pending();
  ASSERT_TRUE(pumpUntil([&] { return done; }, kWait));
  // A transport failure.
  done = false;
  // Port 1 on the loopback address is expected to have no listener, so the connection itself fails
  // and no HTTP status exists.
  AccountClient unreachable("https://127.0.0.1:1", {}, "d", nullptr);
  unreachable.signInWithPassword("a@b.c", "SECRET-PASSWORD", mark);
  ASSERT_TRUE(pumpUntil([&] { return done; }, kWait));

  const std::string log = capture.finish();
  // These three lines show that the capture worked and that the failing paths really logged;
  // without them, finding no SECRET would prove nothing.
  EXPECT_NE(log.find("[account] HTTP failure url="), std::string::npos) << log;
  EXPECT_NE(log.find("[account] transport failure url="), std::string::npos) << log;
  EXPECT_NE(log.find("[account] session expired"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

}  // namespace
}  // namespace tvl
