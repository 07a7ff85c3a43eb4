/*
 * Puts a home controller into a working window and lets a test play its surroundings. SetUp starts
 * the HTTPS fixture, the display, the window and the account client, but no controller: the test
 * first scripts answers and may sign in, then calls makeController. Requests go to the scripted
 * fixture, and the test pumps the loop to let their results arrive. What the controller asks of
 * the core goes through FakeCore, whose fields give the answers and whose log shows the calls. The
 * controller is handed plain pointers to the other parts, so TearDown destroys it before them.
 */
#include "tests/app/home/home_test_support.h"

#include <chrono>

#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"

namespace tvl_test {

using tvl::Json;

// The hooks that use state capture this, so the FakeCore must stay in place for as long as the
// controller lives. Fields are read at call time: a test can change online or trusted after the
// controller was built.
tvl::HomeControllerCallbacks FakeCore::hooks() {
  tvl::HomeControllerCallbacks hooks;
  hooks.goOnline = [this](const std::string& url, const std::string& key, const std::string& name) {
    calls.push_back("goOnline " + url + " " + key + " " + name);
    return true;
  };
  hooks.goOffline = [this] { calls.push_back("goOffline"); };
  hooks.callPeer = [this](int peer, const std::string& name) {
    calls.push_back("callPeer " + std::to_string(peer) + " " + name);
    return callResult;
  };
  hooks.endSession = [this] { calls.push_back("endSession"); };
  hooks.submitPairingPin = [this](const std::string& pin) { calls.push_back("submitPairingPin " + pin); };
  hooks.clearTrustedDevices = [this] {
    calls.push_back("clearTrustedDevices");
    return clearResult;
  };
  // Plain questions such as this one leave no line in the log, so calls holds only the commands.
  hooks.trustedDeviceIds = [this] { return trusted; };
  hooks.isTrusted = [this](const std::string& id) {
    for (const std::string& t : trusted) {
      if (t == id) return true;
    }
    return false;
  };
  hooks.isOnline = [this] { return online; };
  hooks.isInCall = [this] { return inCall; };
  hooks.isController = [this] { return controller; };
  hooks.isPeerReachable = [this](int) { return reachable; };
  hooks.showMainWindow = [this] { calls.push_back("showMainWindow"); };
  hooks.copyToClipboard = [this](const std::string& text) { calls.push_back("copyToClipboard " + text); };
  hooks.setStatusText = [this](const std::string& text) { calls.push_back("setStatusText " + text); };
  hooks.checkForUpdates = [this] { calls.push_back("checkForUpdates"); };
  hooks.editPairingCode = [this](bool edit) { calls.push_back(std::string("editPairingCode ") + (edit ? "1" : "0")); };
  hooks.applyTurnServers = [this](const Json& value) {
    turn = value;
    calls.push_back("applyTurnServers");
  };
  hooks.refreshTray = [this](bool allow) { calls.push_back(std::string("refreshTray ") + (allow ? "1" : "0")); };
  hooks.editRemoteUnlock = [this] { calls.push_back("editRemoteUnlock"); };
  hooks.chooseReceiveDirectory = [this] { calls.push_back("chooseReceiveDirectory"); };
  hooks.hasRemoteUnlockSecret = [this] { return remoteUnlock; };
  hooks.receiveDirectoryLabel = [] { return std::string("下载"); };
  return hooks;
}

bool FakeCore::called(const std::string& call) const {
  for (const std::string& c : calls) {
    if (c == call) return true;
  }
  return false;
}

int FakeCore::count(const std::string& prefix) const {
  int n = 0;
  // rfind limited to position 0 can match only at the start. The prefix is not tied to the end of
  // a word: "callPeer 1" also counts a call to peer 12.
  for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

// The refresh token and the API key follow from the access token: access-1 gives refresh-access-1
// and key-access-1. Repeating an access token thus stands for an unchanged key, and a different
// one for a new key.
std::string signInAnswer(const std::string& access, double expiresIn, const std::string& email) {
  return Json{{"access_token", access},
              {"refresh_token", "refresh-" + access},
              {"expires_in", expiresIn},
              {"signaling", Json{{"api_key", "key-" + access}}},
              {"user", Json{{"id", "u1"}, {"name", "Ann"}, {"email", email}, {"email_verified", true}}}}
      .dump();
}

tovrela_tools::ScriptedAnswer okAnswer(const std::string& body) {
  return tovrela_tools::ScriptedAnswer{200, body, {{"Content-Type", "application/json"}}};
}

tovrela_tools::ScriptedAnswer errorAnswer(int status, const std::string& code) {
  return tovrela_tools::ScriptedAnswer{status, Json{{"error", code}}.dump(), {{"Content-Type", "application/json"}}};
}

void HomeTest::SetUp() {
  AccountTest::SetUp();
  // A fatal failure in the base class returns only from the base SetUp, so it has to be checked
  // here.
  if (HasFatalFailure()) return;
  std::string error;
  ASSERT_TRUE(service_.start(serverCert_, &error)) << error;
  tvl::setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  TOVRELA_START_OR_SKIP(display_.start(1280, 900));
  system_ = tvl::WindowSystem::open(*loop_, display_.name());
  ASSERT_TRUE(system_);
  tvl::WindowOptions options;
  options.x = 0;
  options.y = 0;
  options.width = 1120;
  options.height = 760;
  options.title = "Tovrela";
  window_ = std::make_unique<tvl::NativeWindow>(*system_, options);
  host_ = std::make_unique<tvl::UiHost>();
  window_->setHandler([this](tvl::NativeWindow& window, const tvl::WindowMessage& message) {
    return host_->handleMessage(window, message);
  });
  ASSERT_TRUE(host_->attach(window_.get()));
  window_->show();
  ASSERT_TRUE(pumpUntil([&] { return window_->backBuffer() != nullptr; }));

  account_ = std::make_unique<tvl::AccountClient>(service_.origin() + "/", tvl::OAuthClientConfig{}, kHomeDeviceId,
                                                  [] { return std::string("书房电脑"); });
  account_->wallClock = [this] { return wall_; };
  relay_ = std::make_unique<tvl::SignalingRelay>();
  settings_.accountBaseUrl = service_.origin() + "/";
  settings_.deviceId = kHomeDeviceId;
  settings_.logFolder = root_ + "/logs";
  settings_.appVersion = "0.5.8";
}

// GoogleTest runs this even after a SetUp that failed or was skipped, hence the null checks on
// parts that may not have been built.
void HomeTest::TearDown() {
  // Results still on their way are dropped rather than delivered to a destroyed controller.
  if (account_) account_->cancelSignIn();
  // Member order alone would destroy core_, which is declared later, before the controller whose
  // hooks point into it.
  controller_.reset();
  if (relay_) relay_->stop();
  relay_.reset();
  account_.reset();
  // The handler uses host_, so it is removed before the host goes, while the window still exists.
  if (window_) window_->setHandler(nullptr);
  host_.reset();
  window_.reset();
  if (loop_) loop_->runOnce(0);
  system_.reset();
  service_.stop();
  AccountTest::TearDown();
}

void HomeTest::makeController() {
  tvl::HomeControllerEnvironment env = tvl::defaultHomeControllerEnvironment(host_.get());
  env.tickSeconds = [this] { return tick_; };
  env.wallClock = [this] { return wall_; };
  env.confirmNewConnectCode = [this] { return confirm_; };
  env.randomDraw = [this](uint32_t* value) {
    // Draws are handed out front to back, and an empty queue reports failure, so a test has to
    // queue as many values as its path uses.
    if (draws_.empty()) return false;
    *value = draws_.front();
    draws_.erase(draws_.begin());
    return true;
  };
  env.shellOpen = [this](const std::string& path) { opened_.push_back(path); };
  env.queryHostService = [this] { return service_status_; };
  env.runServiceScript = [this](bool install) {
    scripts_run_.push_back(install);
    return script_result_;
  };
  tvl::HomeControllerSettings settings = settings_;
  controller_ = std::make_unique<tvl::HomeController>(host_.get(), account_.get(), relay_.get(), core_.hooks(),
                                                      std::move(settings), std::move(env));
}

void HomeTest::signIn(double expiresIn, const std::string& access) {
  service_.script("POST /v1/auth/password", {okAnswer(signInAnswer(access, expiresIn))});
  bool done = false;
  std::string error;
  account_->signInWithPassword("ann@example.com", "secret-password",
                               [&](const Json&, const std::string& e, int) {
                                 done = true;
                                 error = e;
                               });
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  ASSERT_EQ(error, "");
  ASSERT_TRUE(account_->isSignedIn());
}

void HomeTest::scriptOnlineService(const std::string& devicesJson) {
  service_.script("POST /v1/devices/register",
                  {okAnswer(R"({"ok":true,"turn":{"username":"tu","credential":"tc"}})")});
  service_.script("GET /v1/devices", {okAnswer(devicesJson)});
  service_.script("POST /v1/devices/heartbeat", {okAnswer("{}")});
}

bool HomeTest::waitForRequests(const std::string& key, size_t count) {
  // The count covers the whole run of the fixture and is a minimum. Success means that the request
  // has arrived, not that the client has handled its answer, so a check on state that depends on
  // the answer needs its own pump.
  return pumpUntil([&] { return service_.requests(key).size() >= count; });
}

}  // namespace tvl_test
