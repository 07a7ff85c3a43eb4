// The UI thread's handling of call and connection events, on an injected clock with recorded
// surroundings.
#include "app/core/call_events.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/callback_bindings.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"
#include "app/transfer/transfer_manager.h"
#include "tests/app/core/engine_flow_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace tvl_test {
namespace {

using namespace tvl;

EngineEvent connection(int state) {
  EngineEvent e;
  e.value1 = state;
  return e;
}

EngineEvent withSubject(const std::string& subject, int value1 = 0) {
  EngineEvent e;
  e.subject = subject;
  e.value1 = value1;
  return e;
}

HalvoPeerServerInfo peerInfo(int id, const char* name, bool connected) {
  HalvoPeerServerInfo info;
  memset(&info, 0, sizeof(info));
  info.peer_id = id;
  strncpy(info.name, name, sizeof(info.name) - 1);
  info.connected = connected ? 1 : 0;
  return info;
}

using CallEventsTest = EngineFlowTest;

TEST_F(CallEventsTest, HostReconnectsWithinTheDeadlineAndAdmitsInputAgain) {
  enterCall(false, 7, true);
  setAuthorisedControllerPeer(7);
  sessionState().privacyOn = true;

  deliver(kEventConnectionState, connection(3));
  EXPECT_FALSE(sessionState().transportUp);
  EXPECT_EQ(sessionState().connectDeadline, now_ + kConnectTimeoutMs);
  EXPECT_EQ(lines_.back(), "网络中断，正在重连…");
  EXPECT_EQ(authorisedControllerPeer(), -1);
  EXPECT_TRUE(hooked("releaseStuckKeys:transport lost"));
  // The privacy screen ends: local input and the display layout come back, capture pauses.
  EXPECT_FALSE(sessionState().privacyOn);
  EXPECT_TRUE(hooked("stopInputBlocker"));
  EXPECT_TRUE(hooked("restoreDisplayLayout"));
  EXPECT_TRUE(sessionState().displaySwitchPending);
  EXPECT_NE(std::find(hostLogs_.begin(), hostLogs_.end(),
                      "display switch (reconnecting): capture paused until displays settle"),
            hostLogs_.end());

  // A second "reconnecting" while the transport is already down changes nothing.
  hooks_.clear();
  deliver(kEventConnectionState, connection(3));
  EXPECT_TRUE(hooks_.empty());

  advance(20000);
  deliver(kEventConnectionState, connection(2));
  EXPECT_TRUE(sessionState().transportUp);
  EXPECT_EQ(sessionState().connectDeadline, 0u);
  EXPECT_EQ(authorisedControllerPeer(), 7);
  EXPECT_EQ(lines_.back(), "P2P 连接已恢复");
  EXPECT_TRUE(sessionState().inCall);
}

TEST_F(CallEventsTest, ControllerConnectionStatesFollowTheCall) {
  struct Case {
    const char* name;
    bool authorised;
    bool transportUp;
    int state;
    bool inCallAfter;
    std::string line;
    std::vector<std::string> homeCalls;
  };
  const std::vector<Case> cases = {
      {"connected before pairing", false, false, 2, true, "P2P 连接已建立", {}},
      {"reconnected", true, false, 2, true, "P2P 连接已恢复", {}},
      {"connecting", true, true, 1, true, "", {}},
      {"disconnected", true, true, 0, false, "已挂断", {"closeHostPairing", "rebuildViewState", "onCallEnded:1"}},
      {"failed",
       true,
       true,
       4,
       false,
       "已挂断",
       {"closeHostPairing", "rebuildViewState", "showFailure:P2P 连接失败，请检查双方网络后重试。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homePage_.calls.clear();
    hooks_.clear();
    lines_.clear();
    enterCall(true, 9, c.authorised);
    sessionState().transportUp = c.transportUp;
    pairingSession().begin(true, "me", "", now_);
    deliver(kEventConnectionState, connection(c.state));
    EXPECT_EQ(sessionState().inCall, c.inCallAfter);
    EXPECT_EQ(lines_.empty() ? "" : lines_.back(), c.line);
    EXPECT_EQ(homePage_.calls, c.homeCalls);
    if (c.state == 2 && !c.authorised) {
      EXPECT_EQ(sessionState().connectDeadline, pairingSession().deadline());
    }
    if (c.state == 2) {
      EXPECT_TRUE(hooked(std::string("setGrabAllowed:") + (c.authorised ? "1" : "0")));
    }
    if (!c.inCallAfter) {
      EXPECT_TRUE(hooked("showMainWindow"));
      EXPECT_EQ(sessionState().peerNumber, -1);
      EXPECT_FALSE(sessionState().isController);
    }
  }
}

TEST_F(CallEventsTest, UserLeftEndsTheCallOnlyForThePeer) {
  writeSetting("AutoLockOnEnd", true);
  enterCall(false, 7, true);
  setAuthorisedControllerPeer(7);
  sessionState().autoLockPending = true;
  deliver(kEventUserLeft, withSubject("8"));
  EXPECT_TRUE(sessionState().inCall);
  EXPECT_TRUE(hooks_.empty());
  EXPECT_EQ(authorisedControllerPeer(), -1);

  deliver(kEventUserLeft, withSubject("7"));
  EXPECT_FALSE(sessionState().inCall);
  EXPECT_TRUE(homePage_.has("onCallEnded:1"));
  EXPECT_TRUE(hooked("lockWorkstation"));
  EXPECT_EQ(hostLogs_.back(), "auto lock after remote session (hangup): ok");

  // Leaving the channel without a user id ends a call too.
  enterCall(true, 7, true);
  deliver(kEventLeftChannel, {});
  EXPECT_FALSE(sessionState().inCall);
}

TEST_F(CallEventsTest, HostLeavingWhileThePinIsAskedEndsOnThePairingError) {
  // A host ends the call after a wrong PIN without a word; the controller was asked for the PIN.
  enterCall(true, 7, false);
  pairingSession().begin(true, "controller-1", "", now_);
  pairingSession().handle("pair2|required|host-1|" + std::string(64, 'a'), now_);
  ASSERT_TRUE(pairingSession().pinAsked());
  deliver(kEventUserLeft, withSubject("7"));
  EXPECT_FALSE(sessionState().inCall);
  EXPECT_TRUE(homePage_.has("showPairError"));
  EXPECT_FALSE(homePage_.has("onCallEnded:1"));
  EXPECT_EQ(lines_.back(), "配对失败或已超时；连续失败后请等待一分钟重试");
}

TEST_F(CallEventsTest, PeerListsKeepOnlyConnectedPeers) {
  EngineEvent list;
  list.peers = {peerInfo(3, "alpha", true), peerInfo(4, "beta", false), peerInfo(5, "gamma", true)};
  list.value1 = 3;
  deliver(kEventPeerList, list);
  EXPECT_EQ(sessionState().onlinePeers, (std::vector<OnlinePeer>{{3, "alpha"}, {5, "gamma"}}));

  deliver(kEventPeerOnline, withSubject("delta", 6));
  deliver(kEventPeerOffline, withSubject("", 3));
  EXPECT_EQ(sessionState().onlinePeers, (std::vector<OnlinePeer>{{5, "gamma"}, {6, "delta"}}));

  // A second offline for the same number changes nothing but still refreshes the device list.
  homePage_.calls.clear();
  deliver(kEventPeerOffline, withSubject("", 3));
  EXPECT_EQ(sessionState().onlinePeers.size(), 2u);
  EXPECT_EQ(homePage_.calls, (std::vector<std::string>{"refreshDevices"}));

  EngineEvent empty;
  deliver(kEventPeerList, empty);
  EXPECT_TRUE(sessionState().onlinePeers.empty());
}

TEST_F(CallEventsTest, SignInCountsOnlyWhileTheEngineIsWanted) {
  sessionState().signInPending = true;
  sessionState().startAttempts = 3;
  deliver(kEventSignedIn, withSubject("", 4));
  EXPECT_FALSE(sessionState().online);
  EXPECT_TRUE(homePage_.calls.empty());

  sessionState().engineWanted = true;
  deliver(kEventSignedIn, withSubject("", 4));
  EXPECT_TRUE(sessionState().online);
  EXPECT_FALSE(sessionState().signInPending);
  EXPECT_EQ(sessionState().startAttempts, 0u);
  EXPECT_EQ(homePage_.calls, (std::vector<std::string>{"refresh"}));
}

TEST_F(CallEventsTest, PeerGoingOfflineEndsItsCall) {
  enterCall(true, 5, true);
  sessionState().onlinePeers = {{5, "host"}};
  deliver(kEventPeerOffline, withSubject("", 5));
  EXPECT_FALSE(sessionState().inCall);
  EXPECT_EQ(lines_.back(), "对方设备已下线, 通话结束");
  EXPECT_TRUE(homePage_.has("onCallEnded:1"));
  EXPECT_TRUE(hooked("showMainWindow"));
  EXPECT_EQ(homePage_.calls.back(), "refreshDevices");
}

TEST_F(CallEventsTest, IncomingCallsAreRefusedUnlessTheHostIsReady) {
  struct Case {
    const char* name;
    bool inCall;
    bool engineWanted;
    bool allowAccess;
    bool serviceRuns;
    bool home;
    std::string pin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ready", false, true, true, false, true, "123456", true},
      {"already in a call", true, true, true, false, true, "123456", false},
      {"engine not wanted", false, false, true, false, true, "123456", false},
      {"access not allowed", false, true, false, false, true, "123456", false},
      {"host service hosts the device", false, true, true, true, true, "123456", false},
      {"no home controller", false, true, true, false, false, "123456", false},
      {"no PIN", false, true, true, false, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t engine = sessionState().engineHandle;
    sessionState() = SessionState();
    sessionState().engineHandle = engine;
    pairingSession().reset();
    forgetHostServiceAnswer();
    lines_.clear();
    sessionState().online = true;
    sessionState().engineWanted = c.engineWanted;
    sessionState().inCall = c.inCall;
    if (c.inCall) sessionState().peerNumber = 2;
    writeSetting("AllowAccess", c.allowAccess);
    hostServiceRunning_ = c.serviceRuns;
    setHomePort(c.home ? &homePage_ : nullptr);
    homePage_.pin = c.pin;
    deliver(kEventIncomingCall, withSubject("office-pc", 11));
    if (c.accepted) {
      EXPECT_TRUE(sessionState().inCall);
      EXPECT_FALSE(sessionState().isController);
      EXPECT_EQ(sessionState().peerId, "11");
      EXPECT_EQ(sessionState().peerName, "office-pc");
      EXPECT_EQ(sessionState().connectDeadline, now_ + kConnectTimeoutMs);
      EXPECT_EQ(sessionState().pinInForce, "123456");
      EXPECT_TRUE(pairingSession().active());
      EXPECT_FALSE(pairingSession().isController());
      EXPECT_EQ(lines_.back(), "收到来电: office-pc (ID: 11) - 等待配对验证");
    } else {
      EXPECT_EQ(sessionState().peerNumber, c.inCall ? 2 : -1);
      EXPECT_FALSE(pairingSession().active());
      EXPECT_TRUE(lines_.empty());
    }
  }
}

TEST_F(CallEventsTest, ServerLossEndsCallAndOnlineState) {
  writeSetting("AutoLockOnEnd", true);
  enterCall(false, 7, true);
  sessionState().autoLockPending = true;
  sessionState().headlessVirtualDisplay = true;
  sessionState().displaySwitchPending = true;
  sessionState().onlinePeers = {{7, "controller"}};
  sessionState().signInPending = false;
  deliver(kEventSignedOut, {});
  const SessionState& s = sessionState();
  EXPECT_FALSE(s.online);
  EXPECT_FALSE(s.inCall);
  EXPECT_FALSE(s.authorised);
  EXPECT_EQ(s.peerNumber, -1);
  EXPECT_TRUE(s.onlinePeers.empty());
  EXPECT_TRUE(s.signInPending);  // the engine is still wanted: the tick waits for a new sign-in
  EXPECT_EQ(s.signInDeadline, now_ + kSignInTimeoutMs);
  EXPECT_FALSE(s.headlessVirtualDisplay);
  EXPECT_FALSE(s.displaySwitchPending);
  const std::vector<std::string> calls = {"restoreLidAction", "killTimer:" + std::to_string(kDisplaysSettledTimer),
                                          "unplugLeftoverVirtualDisplay", "lockWorkstation", "endSessionInput",
                                          "destroySessionWindow"};
  for (const std::string& call : calls) {
    EXPECT_TRUE(hooked(call)) << call;
  }
  EXPECT_EQ(hostLogs_.back(), "auto lock after remote session (server disconnected): ok");
  EXPECT_EQ(lines_.back(), "与服务器断开连接");
  EXPECT_EQ(homePage_.calls, (std::vector<std::string>{"closeHostPairing", "onServerDisconnected:1"}));
}

TEST_F(CallEventsTest, ErrorsApplyTheSignInRules) {
  struct Case {
    const char* name;
    int code;
    const char* message;
    bool wanted;
    bool wantedAfter;
    bool pendingAfter;
    bool renew;
  };
  const std::vector<Case> cases = {
      {"rejected key", 104, "AUTH_REJECTED: bad key", true, false, false, true},
      {"sign-in failed", 104, "Failed to sign in", true, true, false, false},
      {"no DNS", 104, "DNS resolution failed", true, true, false, false},
      {"other message", 104, "something else", true, true, true, false},
      {"401", 401, "unauthorised", true, false, false, true},
      {"403", 403, "", true, false, false, true},
      {"400", 400, "", true, false, false, true},
      {"500 while wanted", 500, "", true, true, true, false},
      {"500 while not wanted", 500, "", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homePage_.calls.clear();
    sessionState().engineWanted = c.wanted;
    sessionState().signInPending = true;
    deliver(kEventError, withSubject(c.message, c.code));
    EXPECT_EQ(sessionState().engineWanted, c.wantedAfter);
    EXPECT_EQ(sessionState().signInPending, c.pendingAfter);
    EXPECT_EQ(homePage_.has("requestSessionRefresh"), c.renew);
    EXPECT_EQ(lines_.back(), "错误 [" + std::to_string(c.code) + "]: " + c.message);
  }
}

// File data and the peer's clipboard text reach the process's transfer service (here one without
// a clipboard, which logs what it got) only from the current peer of an authorised call.
TEST_F(CallEventsTest, DataAndClipboardPassOnlyFromTheAuthorisedPeer) {
  const std::string data_seen =
      "[transfer] [filexfer] recv drop: data arrived with no active transfer (file:begin missing/rejected)";
  const std::string text_seen = "[transfer] [clip] cannot open the clipboard, peer text dropped";
  struct Case {
    const char* name;
    bool controller;
    bool authorised;
    std::string sender;
    bool transfer;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"host, authorised peer", false, true, "7", true, {data_seen, text_seen}},
      {"host, another peer", false, true, "8", true, {}},
      {"host, not authorised", false, false, "7", true, {}},
      {"controller gets data but no clipboard", true, true, "7", true, {data_seen}},
      {"no transfer service yet", false, true, "7", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remakeTransferManager();
    if (!c.transfer) destroyTransferManager();
    transferLogs_.clear();
    enterCall(c.controller, 7, c.authorised);
    EngineEvent data = withSubject(c.sender);
    data.payload = "bytes";
    deliver(kEventData, data);
    EngineEvent clip = withSubject(c.sender);
    clip.payload = "text";
    deliver(kEventClipboardText, clip);
    EXPECT_EQ(transferLogs_, c.logs);
  }
  // Without a transfer service the host's clipboard gets the text itself.
  std::lock_guard<std::mutex> lock(input_.mutex);
  EXPECT_EQ(input_.clipboard, (std::vector<std::string>{"text"}));
}

TEST_F(CallEventsTest, ThumbnailWithoutAPairedDeviceIsDropped) {
  const int width = 128, height = 64;
  std::vector<uint8_t> y(width * height, 200), u(width * height / 4, 128), v(width * height / 4, 128);
  enterCall(true, 7, true);
  thumbnailWanted().store(true);
  nextThumbnailAt().store(now_);
  onEngineRemoteFrame(nullptr, "7", width, height, y.data(), width, u.data(), width / 2, v.data(), width / 2, 0);
  std::vector<PostedEvent> posted = takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].kind, kEventThumbnail);

  // Without the device id learnt in pairing the thumbnail is dropped.
  deliver(kEventThumbnail, {});
  EXPECT_FALSE(hooked("saveDeviceCardPicture:host-device:128"));
  EXPECT_EQ(takeThumbnail(), nullptr);
}

TEST_F(CallEventsTest, RemoteVideoSizeFitsTheSurfaceOnlyWhenItChanges) {
  enterCall(true, 7, true);
  hooks_.clear();
  EngineEvent size = withSubject("7");
  size.value1 = 1280;
  size.value2 = 720;
  deliver(kEventRemoteVideoSize, size);
  deliver(kEventRemoteVideoSize, size);
  size.value1 = 0;
  deliver(kEventRemoteVideoSize, size);
  EXPECT_EQ(hooks_, (std::vector<std::string>{"fitVideoSurface"}));
  EXPECT_EQ(sessionState().remoteVideoWidth, 1280);
  EXPECT_EQ(sessionState().remoteVideoHeight, 720);
}

// The remote unlock's outcome reaches the UI thread through the host side's own post, which
// carries what the unlock began under (its session and the connection's drops by then). An engine
// event of kind 16 carries neither, so it is no outcome: it answers nothing and counts down no
// unlock in flight, which would let a waiting auto-lock go before that unlock's Enter.
TEST_F(CallEventsTest, AnEngineEventOfKind16IsNoUnlockOutcome) {
  enterCall(false, 7, true);
  SessionState& s = sessionState();
  s.unlocksInFlight = 1;
  s.autoLockAfterUnlock = "hangup";
  hooks_.clear();
  sent_.clear();
  EngineEvent outcome = withSubject("cancelled", 0);
  outcome.value2 = static_cast<int32_t>(s.sessionSeq);
  deliver(16, outcome);
  EXPECT_EQ(sent_, std::vector<std::string>{});
  EXPECT_EQ(s.unlocksInFlight, 1u);
  EXPECT_TRUE(s.autoLockAfterUnlock);
  EXPECT_FALSE(hooked("lockWorkstation"));
}

// The library reports the first picture without a size (from its receive statistics) and again
// from the view with the view's own size; neither is the picture's. Without receive statistics the
// report waits for the size event, and it is logged once per call.
TEST_F(CallEventsTest, FirstRemoteFrameIsLoggedOnceWithThePicturesSize) {
  enterCall(true, 7, true);
  auto first_frame = [&](int width, int height) {
    EngineEvent e = withSubject("7", width);
    e.value2 = height;
    deliver(kEventFirstRemoteFrame, e);
  };
  auto picture_size = [&](int width, int height) {
    EngineEvent e;
    e.value1 = width;
    e.value2 = height;
    deliver(kEventRemoteVideoSize, e);
  };
  lines_.clear();
  hooks_.clear();
  first_frame(0, 0);
  first_frame(1120, 728);
  EXPECT_TRUE(hooks_.empty());
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(sessionState().remoteVideoWidth, 0);
  picture_size(1280, 720);
  picture_size(1280, 720);
  first_frame(1120, 728);
  EXPECT_EQ(hooks_, (std::vector<std::string>{"fitVideoSurface"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"收到远程视频 1280x720"}));
  EXPECT_EQ(sessionState().remoteVideoWidth, 1280);
  EXPECT_EQ(sessionState().remoteVideoHeight, 720);

  // Reports that arrive after the hang-up belong to no call; the next call reports its own, and a
  // size known before its first picture is logged with it.
  hangUp();
  lines_.clear();
  picture_size(800, 600);
  first_frame(800, 600);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(sessionState().remoteVideoWidth, 0);
  enterCall(true, 7, true);
  lines_.clear();
  picture_size(1920, 1080);
  EXPECT_TRUE(lines_.empty());
  first_frame(1120, 728);
  EXPECT_EQ(lines_, (std::vector<std::string>{"收到远程视频 1920x1080"}));
}

TEST_F(CallEventsTest, HangUpForgetsTheSessionsReports) {
  enterCall(false, 7, true);
  sessionState().lastLayoutList = "ime:list=x";
  sessionState().lastLockCap = true;
  sessionState().pendingCallPeer = 4;
  setTransferPeer(sessionState().engineHandle, "7");
  int transfer_sends = 0;
  callbackBindingHooks().sendMessage = [&transfer_sends](uint64_t, std::string_view, const std::string&) {
    ++transfer_sends;
    return 0;
  };
  thumbnailWanted().store(true);
  const uint32_t seq = sessionState().sessionSeq;
  hangUp();
  const SessionState& s = sessionState();
  EXPECT_EQ(s.sessionSeq, seq + 1);
  EXPECT_FALSE(s.lastLayoutList.has_value());
  EXPECT_FALSE(s.lastLockCap.has_value());
  EXPECT_EQ(s.pendingCallPeer, -1);
  EXPECT_EQ(s.lastInCallAt, now_);
  // The transfer service has no peer to send to any more.
  EXPECT_EQ(transferManager()->sendMessage("clip:hello=1"), kNotInChannel);
  EXPECT_EQ(transfer_sends, 0);
  EXPECT_FALSE(thumbnailWanted().load());
}

// The remote picture's renderer draws into the session window's video surface on a thread of its
// own; hanging up stops it before the window is destroyed, not after.
TEST_F(CallEventsTest, HangUpStopsTheRemotePictureBeforeItsWindowGoes) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  test_support::ScopedEnv env;
  env.set("DISPLAY", display.name());
  Display* d = display.connection();
  const Window surface = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, 0);
  XMapWindow(d, surface);
  XSync(d, False);
  enterCall(true, 7, true);
  const SessionHandle engine = sessionState().engineHandle;
  // As placing the call binds it.
  tovrela_engine_setup_remote_video(engine, "7", surface);
  ASSERT_EQ(tovrela_engine_set_remote_video_scale_mode(engine, "7", 0), HALVO_SUCCESS);
  int bound_at_destroy = HALVO_SUCCESS;
  engineHooks().destroySessionWindow = [&] {
    bound_at_destroy = tovrela_engine_set_remote_video_scale_mode(engine, "7", 0);
    XDestroyWindow(d, surface);
    XSync(d, False);
  };
  hangUp();
  EXPECT_EQ(bound_at_destroy, HALVO_ERROR_INVALID_STATE);
}

}  // namespace
}  // namespace tvl_test
