// Start-up, registration, the device list, the tick and navigation.
#include "app/home/home_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/core/app_settings.h"
#include "tests/app/home/home_test_support.h"

namespace tvl {
namespace {

using tvl_test::HomeTest;
using tvl_test::kHomeDeviceId;
using tvl_test::okAnswer;

// The running kernel's name and version as the kernel itself reports them, in the device
// record's "<system> <major>.<minor>.<build>" form.
std::string kernelOsVersion() {
  std::string type, release;
  std::getline(std::ifstream("/proc/sys/kernel/ostype"), type);
  std::getline(std::ifstream("/proc/sys/kernel/osrelease"), release);
  std::smatch numbers;
  // An unreadable file leaves its string empty. The pattern takes only the leading numbers: a
  // release of 6.8.0-45-generic gives 6.8.0, and a two-part 6.8 gets 0 for the build. An empty
  // result tells the caller that there is nothing to compare with.
  if (type.empty() || !std::regex_search(release, numbers, std::regex(R"(^(\d+)\.(\d+)(?:\.(\d+))?)"))) return "";
  return type + " " + numbers[1].str() + "." + numbers[2].str() + "." +
         (numbers[3].matched ? numbers[3].str() : std::string("0"));
}

// The first entry carries kHomeDeviceId, so the controller drops it and three rows remain in this
// order: aaaa at index 0, bbbb at 1, cccc at 2. Tests look rows up by these indexes, so a new
// entry belongs at the end.
constexpr const char* kDevices = R"({"devices":[
  {"id":"0123456789abcdef0123456789abcdef","name":"本机","online":true,"connectable":true,"peer_id":1},
  {"id":"aaaa","name":"书房台式机","online":true,"connectable":true,"peer_id":7,"connect_code":"111111"},
  {"id":"bbbb","name":"客厅笔记本","online":false,"connectable":false,"peer_id":8,"connect_code":"222222"},
  {"id":"cccc","name":"办公室","online":true,"connectable":true,"peer_id":9,"connect_code":"111111"}]})";

TEST_F(HomeTest, FreshControllerBuildsNoSceneUntilStart) {
  makeController();
  // Construction already fills the view state but leaves the scene empty; start() picks the first
  // page, which is entry here because nobody has signed in.
  EXPECT_EQ(controller_->viewState, Json::parse(R"({"screen":"home","devices":[]})"));
  EXPECT_TRUE(host_->scene().ops.empty());
  controller_->start();
  EXPECT_EQ(screen(), "entry");
  EXPECT_FALSE(host_->scene().ops.empty());
}

TEST_F(HomeTest, StartUpRefreshesFirstOnlyWhenExpiryIsWithin120Seconds) {
  struct Case {
    double expiresIn;
    size_t refreshes;
  };
  // The test clock stands still between sign-in and start, so the life left at start is exactly
  // expiresIn: 120 is the last value that still refreshes, 121 the first that does not.
  for (const Case& c : {Case{120, 1}, Case{121, 0}}) {
    SCOPED_TRACE(c.expiresIn);
    signIn(c.expiresIn, "a" + std::to_string(static_cast<int>(c.expiresIn)));
    scriptOnlineService(R"({"devices":[]})");
    service_.script("POST /v1/auth/refresh", {okAnswer(tvl_test::signInAnswer("fresh", 3600))});
    // The fixture's request log runs on through both rounds, so each round counts from where it
    // began.
    const size_t refreshes = service_.requests("POST /v1/auth/refresh").size();
    const size_t registrations = service_.requests("POST /v1/devices/register").size();
    makeController();
    controller_->start();
    EXPECT_EQ(screen(), "home");
    // A refresh at start comes before registration, so once the registration has arrived the
    // refresh count checked next is final for this round.
    ASSERT_TRUE(waitForRequests("POST /v1/devices/register", registrations + 1));
    EXPECT_EQ(service_.requests("POST /v1/auth/refresh").size(), refreshes + c.refreshes);
    // A missing key reads as true here, so the wait ends only once loading has been set to false.
    ASSERT_TRUE(pump([&] { return !view().getBool("loading", true); }));
    account_->cancelSignIn();
    controller_.reset();
    relay_->stop();
  }
}

TEST_F(HomeTest, RegistrationGoesOnlineAndTheListDropsThisMachine) {
  signIn();
  scriptOnlineService(kDevices);
  core_.trusted = {"bbbb"};
  makeController();
  controller_->start();
  ASSERT_TRUE(pump([&] { return !view().get("loading").isNull() && !view().getBool("loading", true); }));

  const auto registrations = service_.requests("POST /v1/devices/register");
  ASSERT_EQ(registrations.size(), 1u);
  const Json body = Json::parse(registrations[0].body);
  EXPECT_EQ(body.get("request_turn"), Json(true));
  EXPECT_EQ(body.get("platform"), Json("Linux"));
  const std::string os_version = kernelOsVersion();
  ASSERT_FALSE(os_version.empty()) << "the kernel did not report its name and release";
  ASSERT_TRUE(body.get("os_version").isString());
  EXPECT_EQ(body.get("os_version").asString(), os_version);
  EXPECT_EQ(body.get("device_id"), Json(kHomeDeviceId));
  EXPECT_EQ(body.get("allow_access"), Json(false));
  EXPECT_EQ(body.get("input_permission"), Json(true));
  EXPECT_EQ(core_.turn, Json::parse(R"({"username":"tu","credential":"tc"})"));
  // The core is given the relay's local address, not the service's, and the API key that
  // signInAnswer derives from the access token access-1.
  const std::string go_online = "goOnline " + relay_->localUrl() + " key-access-1 " + localDeviceName();
  EXPECT_TRUE(core_.called(go_online)) << (core_.calls.empty() ? "" : core_.calls[0]);
  EXPECT_TRUE(controller_->accountOnline);

  const Json::Items& devices = view().get("devices").items();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].get("id"), Json("aaaa"));
  EXPECT_EQ(devices[1].get("trusted"), Json(true));
  EXPECT_EQ(devices[0].get("connectable"), Json(true));
  // The trusted row takes the device's name from the list.
  EXPECT_EQ(view().get("trusted").items()[0].get("name"), Json("客厅笔记本"));

  // The engine goes offline: every card reads offline at the next rebuild.
  core_.online = false;
  // core_.online has to change before this call, because the isOnline hook reads it when the
  // rebuild asks. aaaa and cccc were online in the last list, so they are the cards that show the
  // engine's state overriding it.
  controller_->onServerDisconnected(false);
  for (const Json& device : view().get("devices").items()) {
    EXPECT_EQ(device.get("online"), Json(false));
    EXPECT_EQ(device.get("connectable"), Json(false));
  }
}

TEST_F(HomeTest, ListAnswerOnAnotherPageRebuildsNothingAndErrorsKeepTheList) {
  signIn(121);
  scriptOnlineService(kDevices);
  makeController();
  controller_->start();
  ASSERT_TRUE(pump([&] { return view().get("devices").size() == 3; }));
  controller_->navigate("settings");
  service_.script("GET /v1/devices", {tvl_test::errorAnswer(409, "register_device_first")});
  controller_->refreshDeviceList();
  ASSERT_TRUE(pump([&] { return !view().getBool("loading", true); }));
  EXPECT_EQ(view().get("devices").size(), 3u);
  EXPECT_FALSE(view().get("deviceError").asString().empty());
  // A 200 answer without a devices array is an error too, though the request itself succeeded, and
  // it has its own text.
  service_.script("GET /v1/devices", {okAnswer(R"({"nothing":1})")});
  controller_->refreshDeviceList();
  ASSERT_TRUE(pump([&] { return !view().getBool("loading", true); }));
  EXPECT_EQ(view().get("deviceError"), Json("无法读取设备列表，请重试。"));
}

TEST_F(HomeTest, RegistrationErrorSchedulesARefreshThroughTheTick) {
  signIn();
  service_.script("POST /v1/devices/register", {tvl_test::errorAnswer(500, "internal")});
  service_.script("POST /v1/auth/refresh", {tvl_test::errorAnswer(500, "internal"),
                                            okAnswer(tvl_test::signInAnswer("access-2", 3600))});
  makeController();
  controller_->start();
  ASSERT_TRUE(pump([&] { return !view().get("deviceError").isNull(); }));
  EXPECT_FALSE(controller_->accountOnline);
  EXPECT_TRUE(controller_->sessionRefreshWanted);
  // No scheduled refresh ran before: the next tick starts one.
  controller_->onTick();
  EXPECT_FALSE(controller_->sessionRefreshWanted);
  ASSERT_TRUE(waitForRequests("POST /v1/auth/refresh", 1));
  // It fails: the retry waits 15 seconds from its start. A refresh the tick starts clears the wish, so
  // the wish still standing after a tick means no refresh was started.
  ASSERT_TRUE(pump([&] { return controller_->sessionRefreshWanted; }));
  // The failed refresh started at tick 1000. At 1015 exactly the wait still holds and at 1016 it
  // is over, so the two ticks sit on either side of the limit.
  advance(15);
  controller_->onTick();
  EXPECT_TRUE(controller_->sessionRefreshWanted);
  advance(1);
  controller_->onTick();
  EXPECT_FALSE(controller_->sessionRefreshWanted);
  ASSERT_TRUE(waitForRequests("POST /v1/auth/refresh", 2));
  // Registration answered 500 until here. The second refresh yields key-access-2, and the
  // controller then registers again with no further onTick call from the test.
  scriptOnlineService(R"({"devices":[]})");
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 2));
}

TEST_F(HomeTest, TickPollsEvery20SecondsAndRefreshesEarlyWithSpacing) {
  signIn(3600);
  scriptOnlineService(R"({"devices":[]})");
  makeController();
  controller_->start();
  ASSERT_TRUE(waitForRequests("GET /v1/devices", 1));
  // registerDevice zeroes the poll time: the first tick polls at once.
  controller_->onTick();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/heartbeat", 1));
  // Polls fall at tick 1000 and 1020. The extra tick at 1020.5 is only half a second after the
  // second poll, hence exactly two heartbeats below.
  advance(20);
  controller_->onTick();
  advance(0.5);
  controller_->onTick();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/heartbeat", 2));
  EXPECT_EQ(service_.requests("POST /v1/devices/heartbeat").size(), 2u);

  // 119 s before expiry: an early refresh, none again within 30 s.
  service_.script("POST /v1/auth/refresh", {okAnswer(tvl_test::signInAnswer("access-1", 3600))});
  // Only the wall clock jumps. 20.5 of the 3600 seconds have passed, so this leaves 119, and the
  // advance after it leaves 109 at the tick. The tick clock reaches just 1030.5, short of the next
  // poll at 1040, so no poll is mixed in.
  wall_ += 3600 - 119 - 20.5;
  advance(10);
  controller_->onTick();
  EXPECT_TRUE(controller_->sessionRefreshInFlight);
  ASSERT_TRUE(waitForRequests("POST /v1/auth/refresh", 1));
  ASSERT_TRUE(pump([&] { return !controller_->sessionRefreshInFlight; }));
  // The same API key came back: the machine stays online and nothing restarts.
  EXPECT_EQ(core_.count("goOffline"), 0);
}

TEST_F(HomeTest, EarlyRefreshWithANewKeyReRegisters) {
  signIn(100);
  scriptOnlineService(R"({"devices":[]})");
  // The start-up refresh keeps the key and the expiry close; the early one brings a new key.
  service_.script("POST /v1/auth/refresh", {okAnswer(tvl_test::signInAnswer("access-1", 100)),
                                            okAnswer(tvl_test::signInAnswer("access-2", 3600))});
  makeController();
  controller_->start();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 1));
  // 31 seconds is just past the 30-second spacing between refreshes and leaves 69 of the 100
  // seconds, so this tick may refresh early.
  advance(31);
  controller_->onTick();
  ASSERT_TRUE(waitForRequests("POST /v1/auth/refresh", 2));
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 2));
  EXPECT_EQ(core_.count("goOffline"), 1);
  // Matching by prefix leaves out the device name that ends the logged line.
  EXPECT_TRUE(pump([&] { return core_.count("goOnline " + relay_->localUrl() + " key-access-2") == 1; }));
}

TEST_F(HomeTest, ResendCountdownAndTimedDisplays) {
  makeController();
  controller_->start();
  controller_->viewState["emailStage"] = "code";
  controller_->navigate("login");
  controller_->viewState["resendRemaining"] = 3;
  advance(1);
  controller_->onTick();
  EXPECT_EQ(view().get("resendRemaining"), Json(2));
  // Half-second steps add up instead of being rounded: the first leaves 2, the second completes a
  // whole second and gives 1.
  advance(0.5);
  controller_->onTick();
  EXPECT_EQ(view().get("resendRemaining"), Json(2));
  advance(0.5);
  controller_->onTick();
  EXPECT_EQ(view().get("resendRemaining"), Json(1));
  // The last second removes the key rather than leaving 0, so a null value means that no wait is
  // left.
  advance(1);
  controller_->onTick();
  EXPECT_TRUE(view().get("resendRemaining").isNull());
  // Off the code pages the key goes at the first step.
  controller_->navigate("settings");
  controller_->viewState["resendRemaining"] = 40;
  advance(1);
  controller_->onTick();
  EXPECT_TRUE(view().get("resendRemaining").isNull());

  controller_->navigate("entry");
  act("revealDirectoryCode");
  EXPECT_TRUE(view().getBool("revealDirectoryCode", false));
  advance(29);
  act("revealDirectoryCode");
  EXPECT_FALSE(view().getBool("revealDirectoryCode", true));
  // A fresh reveal gets its own 30 seconds. At the first tick 58.5 seconds have passed since the
  // earliest reveal but 29.5 since this one, so the code still shows; half a second later it is
  // hidden.
  act("revealDirectoryCode");
  advance(29.5);
  controller_->onTick();
  EXPECT_TRUE(view().getBool("revealDirectoryCode", false));
  advance(0.5);
  controller_->onTick();
  EXPECT_FALSE(view().getBool("revealDirectoryCode", true));
}

TEST_F(HomeTest, NavigationKeepsPageStateOnTheSamePageAndTheResetTokenOnlyForResetPassword) {
  makeController();
  controller_->start();
  controller_->navigate("home");
  EXPECT_EQ(screen(), "entry");
  act("revealDirectoryCode");
  controller_->showMessage("notice");
  // Going to the page that is already open keeps its page state but drops the message; going to
  // another page, as below, clears the page state as well.
  controller_->navigate("entry");
  EXPECT_TRUE(view().getBool("revealDirectoryCode", false));
  EXPECT_TRUE(view().get("message").isNull());
  controller_->navigate("settings");
  EXPECT_TRUE(view().get("revealDirectoryCode").isNull());

  // The token is set before navigating, because navigate() decides by the target page whether to
  // keep it: resetPassword does, login empties it.
  controller_->resetToken = "token-token-token-token";
  controller_->navigate("resetPassword");
  EXPECT_FALSE(controller_->resetToken.empty());
  controller_->navigate("login");
  EXPECT_TRUE(controller_->resetToken.empty());
}

TEST_F(HomeTest, SessionLossWhileOnlineGoesOfflineAndResets) {
  signIn();
  scriptOnlineService(R"({"devices":[]})");
  makeController();
  controller_->start();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 1));
  controller_->viewState["pendingDirectoryCode"] = "123456";
  // No loop is pumped between this call and the checks, so the controller has to react within the
  // call itself.
  account_->signOutLocally();
  EXPECT_EQ(core_.count("goOffline"), 1);
  EXPECT_FALSE(controller_->accountOnline);
  EXPECT_TRUE(view().get("pendingDirectoryCode").isNull());
  // Losing the session leaves the current page open, although navigating to home while signed out
  // would lead to entry.
  EXPECT_EQ(screen(), "home");
}

TEST_F(HomeTest, RequestSessionRefreshOnlyWhileSignedIn) {
  makeController();
  controller_->requestSessionRefresh();
  EXPECT_FALSE(controller_->sessionRefreshWanted);
  signIn();
  controller_->accountOnline = true;
  controller_->requestSessionRefresh();
  EXPECT_TRUE(controller_->sessionRefreshWanted);
  EXPECT_FALSE(controller_->accountOnline);
  EXPECT_EQ(controller_->lastScheduledRefreshAt, tick_);
}

}  // namespace
}  // namespace tvl
