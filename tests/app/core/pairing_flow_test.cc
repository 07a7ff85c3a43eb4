// Pairing start, its notices and the authorisation of a session on either side.
#include "app/core/pairing_flow.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_config.h"
#include "app/core/app_mode.h"
#include "app/core/callback_bindings.h"
#include "app/core/call_events.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/trust_scope.h"
#include "app/core/trust_store.h"
#include "app/host/input/input_gate.h"
#include "app/transfer/transfer_manager.h"
#include "tests/app/core/engine_flow_fixture.h"

namespace tvl_test {
namespace {

using namespace tvl;

class PairingFlowTest : public EngineFlowTest {
 protected:
  void SetUp() override {
    EngineFlowTest::SetUp();
    savedConfig_ = appConfig();
    // What the transfer service sends, with the peer it sends to.
    callbackBindingHooks().sendMessage = [this](uint64_t, std::string_view text, const std::string& peer) {
      transferSent_.push_back(peer + ":" + std::string(text));
      return 0;
    };
  }
  void TearDown() override {
    appConfig() = savedConfig_;
    EngineFlowTest::TearDown();
  }

  // A call of the given role whose pairing has started and whose transport is up.
  void pairingCall(bool controller) {
    enterCall(controller, 7, false);
    beginPairing(controller);
    sessionState().transportUp = true;
  }

  AppConfig savedConfig_;
  std::vector<std::string> transferSent_;
};

TEST_F(PairingFlowTest, BeginCapturesThePinAndStartsTheAttempt) {
  enterCall(false, 7, true);
  sessionState().deviceId = "host-device";
  homePage_.pin = "246810";
  beginPairing(false);
  EXPECT_FALSE(sessionState().transportUp);
  EXPECT_FALSE(sessionState().authorised);
  EXPECT_EQ(sessionState().pinInForce, "246810");
  EXPECT_TRUE(pairingSession().active());
  EXPECT_FALSE(pairingSession().isController());
  EXPECT_EQ(pairingSession().deadline(), now_ + PairingSession::kAttemptTimeoutMs);

  // Without a home controller the configuration's PIN holds.
  setHomePort(nullptr);
  appConfig().pairingPin = "135790";
  beginPairing(false);
  EXPECT_EQ(sessionState().pinInForce, "135790");
}

TEST_F(PairingFlowTest, HostAdmitsTheControllerOnlyWhenEverythingStillHolds) {
  struct Case {
    const char* name;
    bool allowAccess;
    bool home;
    bool pinChanged;
    bool capture;
    bool transportUp;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"admitted", true, true, false, true, true, true},
      {"access switched off", false, true, false, true, true, false},
      {"no home controller", true, false, false, true, true, false},
      {"PIN changed during pairing", true, true, true, true, true, false},
      {"capture fails", true, true, false, false, true, false},
      {"transport went down", true, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    lines_.clear();
    homePage_.calls.clear();
    homePage_.pin = "123456";
    setHomePort(&homePage_);
    setAuthorisedControllerPeer(-1);
    pairingCall(false);
    writeSetting("AllowAccess", c.allowAccess);
    captureWorks_ = c.capture;
    sent_.clear();
    transferSent_.clear();
    if (!c.home) setHomePort(nullptr);
    if (c.pinChanged) homePage_.pin = "654321";
    sessionState().transportUp = c.transportUp;
    const uint32_t seq = sessionState().sessionSeq;
    onPaired();
    EXPECT_EQ(sessionState().inCall, c.admitted);
    EXPECT_EQ(sessionState().authorised, c.admitted);
    EXPECT_EQ(authorisedControllerPeer(), c.admitted ? 7 : -1);
    if (c.admitted) {
      EXPECT_EQ(sessionState().sessionSeq, seq + 1);
      EXPECT_TRUE(sessionState().autoLockPending);
      EXPECT_EQ(sessionState().connectDeadline, 0u);
      EXPECT_TRUE(hooked("disableLidSleepForSession"));
      EXPECT_TRUE(hooked("startScreenCapture:0"));
      ASSERT_EQ(sent_.size(), 2u);
      EXPECT_EQ(sent_[0], "lock:cap=0");
      EXPECT_EQ(sent_[1], R"(ime:list=[{"cur":true,"id":"00000409","name":"英语（美国）"}])");
      // The transfer service's session started, speaking to this peer.
      ASSERT_FALSE(transferSent_.empty());
      EXPECT_EQ(transferSent_[0].rfind("7:clip:", 0), 0u) << transferSent_[0];
      EXPECT_EQ(lines_.back(), "设备配对验证通过，远程连接已授权");
      EXPECT_TRUE(homePage_.has("goHome"));
    } else {
      EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "已挂断") != lines_.end());
      EXPECT_FALSE(homePage_.has("goHome"));
    }
  }
}

TEST_F(PairingFlowTest, HeadlessHostSwitchesToTheVirtualDisplayBeforeSharing) {
  headless_ = true;
  pairingCall(false);
  onPaired();
  EXPECT_TRUE(sessionState().authorised);
  EXPECT_TRUE(sessionState().headlessVirtualDisplay);
  EXPECT_TRUE(sessionState().displaySwitchPending);
  EXPECT_TRUE(hooked("startTimer:" + std::to_string(kDisplaysSettledTimer)));
  EXPECT_EQ(hostLogs_.front(), "display switch (headless): capture paused until displays settle");
  EXPECT_FALSE(hooked("startScreenCapture:0"));
}

// Sharing starts on the screen captured before when it is still there, else on the primary one,
// and the host's screens are known from the start ("scr:list" answers them at once).
TEST_F(PairingFlowTest, HostSharesTheRememberedOrThePrimaryScreen) {
  auto screen = [](int id, bool primary) {
    HalvoScreenInfo info{};
    info.screen_id = id;
    info.width = 1920;
    info.height = 1080;
    info.x = id * 1920;
    info.is_primary = primary ? 1 : 0;
    return info;
  };
  struct Case {
    const char* name;
    std::vector<HalvoScreenInfo> screens;
    uint32_t captured;
    std::string capture;
  };
  const std::vector<Case> cases = {
      {"the primary", {screen(5, false), screen(6, true)}, 0, "startScreenCapture:6"},
      {"the remembered one", {screen(0, false), screen(1, true), screen(2, false)}, 2, "startScreenCapture:2"},
      {"the remembered one is gone", {screen(4, true), screen(5, false)}, 2, "startScreenCapture:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    screens_ = c.screens;
    pairingCall(false);
    sessionState().capturedScreen = c.captured;
    onPaired();
    ASSERT_TRUE(sessionState().authorised);
    EXPECT_TRUE(hooked(c.capture));
    sent_.clear();
    host_command_dispatcher("scr:list");
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].substr(sent_[0].rfind('|')), "|cur=" + c.capture.substr(c.capture.find(':') + 1));
    hangUp();
  }
}

TEST_F(PairingFlowTest, ControllerOpensItsSessionAndWantsAThumbnail) {
  pairingCall(true);
  onPaired();
  EXPECT_TRUE(sessionState().authorised);
  for (const char* call : {"presentSessionWindow", "queryPrivacyState", "beginControllerSession"}) {
    EXPECT_TRUE(hooked(call)) << call;
  }
  EXPECT_TRUE(thumbnailWanted().load());
  EXPECT_EQ(nextThumbnailAt().load(), now_ + kThumbnailFirstDelayMs);
  EXPECT_EQ(authorisedControllerPeer(), -1);
  ASSERT_FALSE(transferSent_.empty());
  EXPECT_EQ(transferSent_[0].rfind("7:clip:", 0), 0u) << transferSent_[0];
}

// The first authorised session makes the process's transfer service; later ones reuse it.
TEST_F(PairingFlowTest, TheFirstAuthorisedSessionMakesTheTransferService) {
  destroyTransferManager();
  pairingCall(true);
  onPaired();
  TransferManager* made = transferManager();
  ASSERT_NE(made, nullptr);
  hangUp();
  pairingCall(true);
  onPaired();
  EXPECT_EQ(transferManager(), made);
}

TEST_F(PairingFlowTest, FailureNamesAnInvalidFixedPin) {
  struct Case {
    const char* name;
    bool controller;
    std::string pin;
    std::string line;
    std::string homeCall;
  };
  const std::vector<Case> cases = {
      {"host with a five-digit PIN", false, "12345", "固定配对码配置无效：pairing_pin 必须是六位数字字符串",
       "rebuildViewState"},
      {"host with a valid PIN", false, "123456", "配对失败或已超时；连续失败后请等待一分钟重试", "rebuildViewState"},
      {"controller", true, "", "配对失败或已超时；连续失败后请等待一分钟重试", "showPairError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homePage_.calls.clear();
    homePage_.pin = c.pin;
    pairingCall(c.controller);
    onPairingFailed();
    EXPECT_FALSE(sessionState().inCall);
    EXPECT_EQ(lines_.back(), c.line);
    EXPECT_EQ(homePage_.calls.back(), c.homeCall);
  }
}

TEST_F(PairingFlowTest, ShownPinReachesThePageAndTheTrayWhenNeeded) {
  struct Case {
    const char* name;
    bool hostMode;
    bool visible;
    std::string fixedPin;
    bool balloon;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"visible controller instance", false, true, "", false, "showHostPairing:482913:random"},
      {"hidden window", false, false, "", true, "showHostPairing:482913:random"},
      {"host instance", true, true, "123456", true, "showHostPairing:482913:fixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    homePage_.calls.clear();
    setHostMode(c.hostMode);
    mainWindowVisible_ = c.visible;
    sessionState().pinInForce = c.fixedPin;
    onPairingCodeShown("482913");
    EXPECT_EQ(lines_.back(), "请在授权页面查看本次配对码");
    EXPECT_EQ(homePage_.calls, (std::vector<std::string>{c.page}));
    EXPECT_EQ(hooked("trayBalloon:有人请求连接本机"), c.balloon);
  }
}

TEST_F(PairingFlowTest, PairingCodeDialogSavesOnlyAnEditedCode) {
  struct Case {
    const char* name;
    std::string pin;
    bool edit;
    std::optional<std::string> answer;
    bool editShown;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"edit and OK", "123456", true, "222333", true, true},
      {"view and OK", "123456", false, "123456", false, false},
      {"no PIN forces edit", "", false, "444555", true, true},
      {"cancel", "123456", true, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homePage_.calls.clear();
    homePage_.pin = c.pin;
    bool shownInEdit = false;
    engineHooks().pairingCodeDialog = [&](const std::string&, bool edit) {
      shownInEdit = edit;
      return c.answer;
    };
    editPairingCode(c.edit);
    EXPECT_EQ(shownInEdit, c.editShown);
    EXPECT_EQ(homePage_.has("savePairingCode:" + c.answer.value_or("")), c.saved);
  }
}

TEST_F(PairingFlowTest, TrustedHostsAreKnownUntilTheRecordsAreCleared) {
  const std::string secret(64, 'a');
  ASSERT_TRUE(writeTrustSecret(trustScope(), false, "paired-host", secret));
  EXPECT_TRUE(isPeerTrusted("paired-host"));
  EXPECT_FALSE(isPeerTrusted("other-host"));
  pairingCall(true);
  EXPECT_TRUE(clearPairingRecords());
  EXPECT_FALSE(sessionState().inCall);
  EXPECT_EQ(lines_.back(), "设备配对记录已清除");
  EXPECT_FALSE(isPeerTrusted("paired-host"));
}

}  // namespace
}  // namespace tvl_test
