/*
 * Runs the updater against a local https feed: reading the appcast, asking, downloading, checking
 * the signature and handing the file to the installer. The fixture replaces the question, the
 * notice and the installer with hooks that record their calls, and points TMPDIR at a folder of
 * its own so that leftovers can be seen. Results come back through the UI loop, so most tests
 * start a flow and pump the loop until a callback or hook has run. The shutdown tests stop flows
 * at chosen stages and check that shutdownUpdater() returns soon and leaves nothing behind.
 */
#include "app/account/update_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/core/app_config.h"
#include "gtest/gtest.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/gated_folder.h"
#include "tests/support/temp_dir.h"
#include "tools/appcast_feed/appcast_feed.h"
#include "tools/routing_proxy/scripted_http_server.h"

namespace tvl {
namespace {

using tovrela_tools::AppcastFeed;
using tovrela_tools::Ed25519Signer;
using tovrela_tools::ScriptedConnection;
using tovrela_tools::ScriptedHttpServer;
using tovrela_tools::ScriptedRequest;

constexpr auto kWait = std::chrono::seconds(30);

TEST(VersionLessTest, ComparesComponentsAsNumbers) {
  // Components compare as numbers, so 8 is less than 10. A missing component counts as 0, which
  // makes "1.2" equal to "1.2.0" but less than "1.2.1", and the letter in "1.2b" has no effect in
  // either direction. Equal versions are not less.
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"0.5.8", "0.5.10", true}, {"0.5.10", "0.5.8", false}, {"1.2", "1.2.1", true}, {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},   {"1.2b", "1.2", false},     {"1.2", "1.2b", false}, {"0.5.8", "0.5.8", false},
      {"0.5.8", "0.5.9", true},  {"", "0.0.1", true},        {"2", "10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(AppcastAttributeTest, FindsAttributesOfTheFirstTag) {
  // Built with traps: a single-quoted value, an attribute whose name merely ends in
  // "sparkle:version", and a second enclosure with another version.
  const std::string feed =
      "<rss><item><enclosure url='https://x/a.deb' xsparkle:version=\"9\" sparkle:version=\"0.6.0\">"
      "</enclosure><enclosure sparkle:version=\"7\"/></item></rss>";
  EXPECT_EQ(appcastAttribute(feed, "enclosure", "url"), "https://x/a.deb");
  EXPECT_EQ(appcastAttribute(feed, "enclosure", "sparkle:version"), "0.6.0");
  // An attribute missing from the first tag gives "", just as a missing tag does.
  EXPECT_EQ(appcastAttribute(feed, "enclosure", "sparkle:shortVersionString"), "");
  EXPECT_EQ(appcastAttribute(feed, "missing", "url"), "");
  // A tab may separate the name from its attributes, but a value without its closing quote counts
  // as not found.
  EXPECT_EQ(appcastAttribute("<enclosure\turl=\"open", "enclosure", "url"), "");
}

class UpdateTest : public tvl_test::AccountTest {
 protected:
  void SetUp() override {
    tvl_test::AccountTest::SetUp();
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    // The downloads go to this folder, which starts empty; that is why leftInTmp() can treat any
    // file in it as a leftover.
    setEnv("TMPDIR", tmp_);
    std::string error;
    ASSERT_TRUE(feed_.start(serverCert_, &error)) << error;
    appConfig().updateHost = feed_.host();
    appConfig().updatePublicKey = signer_.publicKeyBase64();
    resetUpdaterForTesting();
    installHooks();
    // The owner's close request is only counted, so a test can see whether and when the program
    // would have been closed.
    owner_.postClose = [this] { ++closes_; };
  }
  // Kept apart from SetUp() because a test that resets the updater between cases installs the
  // hooks again.
  void installHooks() {
    UpdaterHooks hooks;
    hooks.confirmInstall = [this](const std::string& version, bool required) {
      asked_.push_back(version + (required ? " required" : ""));
      // Read when the question is asked and not when the hook is installed, so a test may change
      // the answer beforehand.
      return accept_;
    };
    hooks.notify = [this](const std::string& text) { notes_.push_back(text); };
    hooks.runInstaller = [this](const std::string& path) {
      installed_.push_back(path);
      // Read inside the hook, to record the contents at the moment the installer gets the file.
      installedData_ = test_support::readFile(path);
      closedBeforeInstall_ = closes_ > 0;
      return 1;
    };
    setUpdaterHooks(std::move(hooks));
  }
  void TearDown() override {
    // Resets the updater while the fixture is still alive, since the hooks hold a pointer to it,
    // and before the feed is stopped.
    resetUpdaterForTesting();
    appConfig().updateHost.clear();
    appConfig().updatePublicKey.clear();
    feed_.stop();
    tvl_test::AccountTest::TearDown();
  }

  std::vector<std::string> leftInTmp() { return filesIn(tmp_); }
  // A folder that cannot be opened gives an empty list, the same as an empty folder. "." and ".."
  // are skipped, as readdir() returns them too.
  static std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = dir == nullptr ? nullptr : readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    }
    if (dir != nullptr) closedir(dir);
    return names;
  }

  // Turns the asynchronous check into a plain call by pumping the loop until the callback has run.
  // The callback writes to locals of this function, so it has to be waited for here. After a
  // time-out the test is marked as failed and an empty result comes back.
  std::pair<UpdateRequirement, std::string> check() {
    bool done = false;
    std::pair<UpdateRequirement, std::string> result;
    checkForUpdateAsync([&](const UpdateRequirement& requirement, const std::string& error) {
      result = {requirement, error};
      done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done; }, kWait));
    return result;
  }

  std::string tmp_;
  AppcastFeed feed_;
  Ed25519Signer signer_;
  UpdaterOwner owner_;
  bool accept_ = true;
  int closes_ = 0;
  bool closedBeforeInstall_ = false;
  std::vector<std::string> asked_, notes_, installed_;
  std::string installedData_;
};

TEST_F(UpdateTest, ReportsRequiredAndOptionalUpdates) {
  EXPECT_EQ(appcastUrl(), "https://" + feed_.host() + "/updates/windows/appcast.xml");
  // An update is forced when the running version is below the feed's minimum: 0.5.9 forces it,
  // while 0.5.8, 0.5 and an empty minimum do not.
  const struct {
    const char* minimum;
    bool required;
  } cases[] = {{"0.5.9", true}, {"0.5.8", false}, {"0.5", false}, {"", false}};
  for (const auto& c : cases) {
    feed_.setAppcast(200, AppcastFeed::appcastXml("0.6.0", feed_.fileUrl("a.deb"), "", c.minimum));
    const auto [requirement, error] = check();
    EXPECT_EQ(error, "");
    EXPECT_EQ(requirement.latestVersion, "0.6.0");
    EXPECT_EQ(requirement.minimumVersion, c.minimum);
    EXPECT_EQ(requirement.required, c.required) << c.minimum;
  }
  // The enclosure has an address but no version, which is an error of its own and not "no update".
  feed_.setAppcast(200, "<rss><item><enclosure url=\"x\"/></item></rss>");
  EXPECT_EQ(check().second, "appcast has no version");
  feed_.setAppcast(404, "");
  EXPECT_EQ(check().second, "HTTP 404");
  // Nothing listens there. The message is the one sendHttpRequest() gives for a refused
  // connection, passed on unchanged.
  appConfig().updateHost = "127.0.0.1:1";
  EXPECT_EQ(check().second, "无法连接服务器，请检查网络后重试。");
}

TEST_F(UpdateTest, AWellSignedFileReachesTheInstaller) {
  // Control bytes and a length of over 100,000 check that the download is handled as binary data
  // and arrives whole.
  const std::string package = "package bytes \x01\x02 " + std::string(100000, 'p');
  feed_.addFile("tovrela_0.6.0_amd64.deb", package);
  feed_.setAppcast(200, AppcastFeed::appcastXml("0.6.0", feed_.fileUrl("tovrela_0.6.0_amd64.deb"),
                                                signer_.signBase64(package)));
  installUpdateWithUi(owner_);
  ASSERT_TRUE(pumpUntil([&] { return !installed_.empty(); }, kWait));
  EXPECT_EQ(asked_, std::vector<std::string>{"0.6.0"});
  EXPECT_EQ(installedData_, package);
  // rfind() with position 0 tests for a prefix: the file must lie in the test's TMPDIR.
  EXPECT_EQ(installed_[0].rfind(tmp_ + "/tovrela-update-", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(installed_[0].c_str(), &st), 0);
  // Readable and writable by its owner alone, so other users of the machine can neither read nor
  // replace the contents through the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The program closes only once the installer has the file: its close ends the UI loop.
  ASSERT_TRUE(pumpUntil([&] { return closes_ == 1; }, kWait));
  EXPECT_FALSE(closedBeforeInstall_);
}

TEST_F(UpdateTest, ABadSignatureRunsNothingAndLeavesNoFile) {
  const std::string package(4096, 'q');
  Ed25519Signer other;
  std::string flipped = package;
  // Flips one bit, so 'q' (0x71) becomes '1' (0x31) with the length unchanged. The signature is
  // made for the original bytes.
  flipped[1000] ^= 0x40;
  const struct {
    const char* label;
    std::string served;
    std::string signature;
  } cases[] = {
      {"flipped byte", flipped, signer_.signBase64(package)},
      {"other key", package, other.signBase64(package)},
      {"no signature", package, ""},
      {"garbage signature", package, "not-base64"},
  };
  for (const auto& c : cases) {
    notes_.clear();
    feed_.addFile("u.deb", c.served);
    feed_.setAppcast(200, AppcastFeed::appcastXml("0.6.0", feed_.fileUrl("u.deb"), c.signature));
    // Starts every case from a fresh updater; the hooks are set after the reset for that reason.
    resetUpdaterForTesting();
    UpdaterHooks hooks;
    hooks.notify = [this](const std::string& text) { notes_.push_back(text); };
    hooks.confirmInstall = [](const std::string&, bool) { return true; };
    hooks.runInstaller = [this](const std::string& path) {
      installed_.push_back(path);
      return 1;
    };
    setUpdaterHooks(std::move(hooks));
    bool ended = false;
    // The callback reports an end without installation, which gives the loop below something to
    // wait for even though the installer must not run.
    installRequiredUpdate(owner_, [&] { ended = true; });
    ASSERT_TRUE(pumpUntil([&] { return ended; }, kWait)) << c.label;
    EXPECT_TRUE(installed_.empty()) << c.label;
    EXPECT_EQ(closes_, 0) << c.label;
    // Exactly one notice per case: the user is told about the failure, and not twice.
    EXPECT_EQ(notes_.size(), 1u) << c.label;
    EXPECT_TRUE(leftInTmp().empty()) << c.label;
  }
}

TEST_F(UpdateTest, TheForcedPathReportsAFlowWithoutInstallationOnce) {
  feed_.setAppcast(200, AppcastFeed::appcastXml("0.6.0", feed_.fileUrl("u.deb"), "sig", "0.5.9"));
  // The user declines, which also ends a forced flow without installation.
  accept_ = false;
  int first = 0, second = 0;
  installRequiredUpdate(owner_, [&] { ++first; });
  installRequiredUpdate(owner_, [&] { ++second; });
  // Both flows ask their question, but there is one place for the callback: the second call
  // replaces the first, so the end is reported through "second" alone.
  ASSERT_TRUE(pumpUntil([&] { return asked_.size() == 2 && second == 1; }, kWait));
  EXPECT_EQ(asked_[0], "0.6.0 required");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // An appcast no newer than the running version ends the flow as well. (The other flow's end
  // may be the one that runs it.)
  feed_.setAppcast(200, AppcastFeed::appcastXml("0.5.8", feed_.fileUrl("u.deb"), "sig"));
  // A callback that has run is used up, so a new one is needed to see the end of this flow.
  int third = 0;
  installRequiredUpdate(owner_, [&] { ++third; });
  ASSERT_TRUE(pumpUntil([&] { return third == 1 && !notes_.empty(); }, kWait));
  EXPECT_EQ(notes_, std::vector<std::string>{"当前已是最新版本。"});
  EXPECT_EQ(first, 0);
}

// The program exits right after shutdownUpdater(): no feed check or updater flow may still be
// inside libcurl then, nor wait for a UI loop that no longer runs. Whatever stage they are in, their
// threads have ended when it returns (their last posts are queued), their connections are closed,
// and nothing is asked, installed or left behind afterwards.
TEST_F(UpdateTest, ShutdownEndsChecksAndFlowsInFlight) {
  // The feed (when served) names a download here too; every other request is held unanswered.
  std::atomic<bool> serve_feed{false};
  ScriptedHttpServer held;
  const ScriptedHttpServer::TlsIdentity tls{serverCert_.certificatePemPath, serverCert_.privateKeyPemPath};
  std::string error;
  ASSERT_TRUE(held.start([&](const ScriptedRequest& request, ScriptedConnection& connection) {
    // The flag is atomic because the handler reads it while the test thread changes it between the
    // cases.
    if (request.path == "/updates/windows/appcast.xml" && serve_feed) {
      // The port is read when a request comes in, as it is not known before start() has returned.
      const std::string url = "https://127.0.0.1:" + std::to_string(held.port()) + "/files/u.deb";
      connection.sendResponse(200, {}, AppcastFeed::appcastXml("0.6.0", url, signer_.signBase64("u")));
      return;
    }
    // Holds the request until the client closes, so a connection that the updater forgot would
    // show up in waitForIdle().
    connection.waitForClose();
  }, &tls, &error)) << error;

  enum class Start { kCheck, kFlow };
  const struct {
    const char* stage;
    Start start;
    bool serveFeed;
    bool answerQuestions;  // the UI loop runs until the stage is reached
    size_t requests;       // the stage is reached once this many requests came
  } cases[] = {
      {"feed check waiting for the feed", Start::kCheck, false, false, 1},
      {"updater waiting for the feed", Start::kFlow, false, false, 1},
      {"updater asking the UI thread, whose loop no longer runs", Start::kFlow, true, false, 1},
      {"updater waiting for the download", Start::kFlow, true, true, 2},
  };
  // The server and its request list live across all cases, so each stage is counted from here. The
  // first three cases add one request each, so the last one starts at 3 and is reached at 5.
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    resetUpdaterForTesting();
    installHooks();
    appConfig().updateHost = "127.0.0.1:" + std::to_string(held.port());
    serve_feed = c.serveFeed;
    bool ended = false;
    if (c.start == Start::kCheck) {
      checkForUpdateAsync([&](const UpdateRequirement&, const std::string&) { ended = true; });
    } else {
      installRequiredUpdate(owner_, [&] { ended = true; });
    }
    if (c.answerQuestions) {
      // The loop has to run here, because the download starts only after the question has been
      // answered on it.
      ASSERT_TRUE(pumpUntil([&] { return held.requests().size() >= before + c.requests; }, kWait));
    } else {
      // Waits without running the loop, so a question posted by the updater stays unanswered, as
      // in a program whose loop has ended.
      ASSERT_TRUE(held.waitForRequests(before + c.requests, kWait));
    }
    before = held.requests().size();

    const auto start = std::chrono::steady_clock::now();
    shutdownUpdater();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "shutdownUpdater() waited out its bound for a stuck thread";
    // What the ended thread posted last; the loop runs once more only here, the program's does not.
    loop_->runOnce(0);
    // The callback is queued by the ending thread, so a single pass of the loop is enough to run
    // it if the thread had really finished.
    EXPECT_TRUE(ended) << "the thread had not ended when shutdownUpdater() returned";
    EXPECT_TRUE(held.waitForIdle(kWait)) << "a held request's connection stayed open";
    EXPECT_TRUE(installed_.empty());
    EXPECT_EQ(closes_, 0);
    EXPECT_TRUE(leftInTmp().empty());
  }
  // The third case had posted its question before the stop, and the later pass of the loop must
  // not ask it any more.
  EXPECT_EQ(asked_.size(), 1u) << "only the download case answers a question";
  held.stop();
}

// A flow stopped once its download has come in ends at the step it is in: writing, syncing,
// reading back and checking up to 1 GiB could outlast shutdownUpdater()'s wait by themselves. The
// download's folder holds each open of a file at a gate, and the stop comes while the write's
// open waits there: a feed check of the same run, held by the server, ends when the stop aborts
// it, which is when the gate lets the open go on.
TEST_F(UpdateTest, ShutdownEndsAFlowWritingItsDownload) {
  const std::string mountPoint = root_ + "/gated";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  test_support::GatedFolder gate;
  TOVRELA_START_OR_SKIP(gate.start(mountPoint));
  // Replaces the TMPDIR from SetUp(), so the file that the flow writes passes the gate.
  setEnv("TMPDIR", gate.path());

  const std::string package(65536, 'u');
  std::atomic<bool> hold_feed{false};
  ScriptedHttpServer server;
  const ScriptedHttpServer::TlsIdentity tls{serverCert_.certificatePemPath, serverCert_.privateKeyPemPath};
  std::string error;
  ASSERT_TRUE(server.start([&](const ScriptedRequest& request, ScriptedConnection& connection) {
    // Three requests are expected in this order: the flow's feed, its download, and the feed check
    // that is held.
    if (request.path == "/files/u.deb") {
      connection.sendResponse(200, {}, package);
    } else if (!hold_feed) {
      const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/files/u.deb";
      connection.sendResponse(200, {}, AppcastFeed::appcastXml("0.6.0", url, signer_.signBase64(package)));
    } else {
      connection.waitForClose();
      // Reached when the stop has closed the check's connection, so the flow's write can go on
      // only after the stop has begun.
      gate.letWaitingThrough();
    }
  }, &tls, &error)) << error;
  appConfig().updateHost = "127.0.0.1:" + std::to_string(server.port());

  bool ended = false;
  installRequiredUpdate(owner_, [&] { ended = true; });
  // The loop answers the question; then the download comes in and its write opens the file.
  ASSERT_TRUE(pumpUntil([&] { return gate.opens() == 1; }, kWait));
  // Set only now, when the flow has its feed and its download. Any earlier and the flow itself
  // could be held at the feed.
  hold_feed = true;
  checkForUpdateAsync([](const UpdateRequirement&, const std::string&) {});
  // The third request is the check's own. Once it is held, the stop has something to abort, and
  // that abort opens the gate.
  ASSERT_TRUE(server.waitForRequests(3, kWait));

  const auto start = std::chrono::steady_clock::now();
  shutdownUpdater();
  const auto took = std::chrono::steady_clock::now() - start;
  // Taken before the gate is opened for good, so the count covers what the flow did up to the end
  // of the shutdown.
  const size_t opens = gate.opens();
  gate.openForGood();
  EXPECT_LT(took, std::chrono::seconds(2)) << "shutdownUpdater() waited out its bound for the flow";
  // The one open is the write's. Reading the file back to check it would have been a second.
  EXPECT_EQ(opens, 1u) << "the flow went on to read its download back after the stop";
  loop_->runOnce(0);
  EXPECT_TRUE(ended) << "the flow had not ended when shutdownUpdater() returned";
  EXPECT_TRUE(filesIn(gate.path()).empty()) << "the download was left behind";
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(closes_, 0);
  server.stop();
}

TEST_F(UpdateTest, AnInvalidKeyStopsTheSetUp) {
  // The key is changed before the reset, so the next set-up reads it afresh.
  appConfig().updatePublicKey = "c2hvcnQ=";
  resetUpdaterForTesting();
  UpdaterHooks hooks;
  hooks.notify = [this](const std::string& text) { notes_.push_back(text); };
  setUpdaterHooks(std::move(hooks));
  bool ran = false;
  installRequiredUpdate(owner_, [&] { ran = true; });
  // Checked without pumping the loop: with no usable key the callback runs inside the call itself,
  // and no feed is asked first.
  EXPECT_TRUE(ran);
  EXPECT_EQ(notes_, std::vector<std::string>{"更新签名配置无效。"});
  // A later attempt fails as well; the refusal is not limited to the first call.
  EXPECT_FALSE(initUpdater(owner_));
}

TEST(RunInstallerSilentlyTest, TakesDebPackagesOnly) {
  // The name must end in ".deb": having it in the middle, as in "/tmp/a.deb.txt", is not enough,
  // and an empty path is refused the same way.
  EXPECT_EQ(runInstallerSilently("/tmp/a.exe"), -1);
  EXPECT_EQ(runInstallerSilently("/tmp/a.deb.txt"), -1);
  EXPECT_EQ(runInstallerSilently(""), -1);
}

}  // namespace
}  // namespace tvl
