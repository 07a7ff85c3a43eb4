// The engine's lifecycle on an injected clock: back-off, sign-in time-out, parking while the
// host service hosts the device, and an outgoing call from the parked state, with real engines
// on a loopback peer server.
#include "app/core/engine_lifecycle.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_mode.h"
#include "app/core/crypto_util.h"
#include "app/core/call_events.h"
#include "app/core/callback_bindings.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/pairing_flow.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"
#include "app/host/input/input_gate.h"
#include "tests/app/core/engine_flow_fixture.h"
#include "tests/app/core/engine_pair.h"

namespace tvl_test {
namespace {

using namespace tvl;

// The wait is 2000 ms doubled once per earlier attempt: 4 attempts give 32000, and 5 would give
// 64000 but are held at 60000.
TEST(EngineBackoffTest, DoublesFromTwoSecondsUpToOneMinute) {
  const std::vector<uint64_t> expected = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (uint32_t attempts = 0; attempts < expected.size(); ++attempts) {
    EXPECT_EQ(engineStartBackoffMs(attempts), expected[attempts]) << attempts;
  }
  EXPECT_EQ(engineStartBackoffMs(4000000000u), 60000u);
}

// One peer server and its start result are shared by the whole suite, while session state, clock
// and recorders are new for each test.
class EngineLifecycleTest : public EngineFlowTest {
 protected:
  static void SetUpTestSuite() {
    environment_ = new EngineEnvironment();
    status_ = new test_support::StartStatus(environment_->start());
  }
  static void TearDownTestSuite() {
    delete environment_;
    environment_ = nullptr;
    delete status_;
    status_ = nullptr;
  }

  // The base SetUp runs first because it replaces the session state, which would wipe the device
  // id set below. A missing tool skips the test and another start failure fails it; in both cases
  // the test body does not run.
  void SetUp() override {
    EngineFlowTest::SetUp();
    if (status_->toolMissing()) GTEST_SKIP() << status_->message();
    ASSERT_TRUE(status_->ok()) << status_->message();
    sessionState().deviceId = "lifecycle-device";
  }

  std::string server() const { return environment_->serverUrl(); }

  static EngineEnvironment* environment_;
  static test_support::StartStatus* status_;
};

EngineEnvironment* EngineLifecycleTest::environment_ = nullptr;
test_support::StartStatus* EngineLifecycleTest::status_ = nullptr;

// The clock starts at 1000000, so the first start sets the next one to 1002000: a tick at 1001999
// does nothing and a tick at 1002000 makes attempt 2, with a gap of 4000.
TEST_F(EngineLifecycleTest, FailedStartsAreRetriedWithTheBackoff) {
  // Nothing listens on port 1: every sign-in fails.
  ASSERT_TRUE(startEngineFromHome("http://127.0.0.1:1", "key", "me"));
  const std::vector<uint64_t> gaps = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    SessionState& s = sessionState();
    ASSERT_TRUE(s.signInPending);
    ASSERT_NE(s.engineHandle, 0u);
    EXPECT_EQ(s.startAttempts, i + 1);
    EXPECT_EQ(s.nextStartAt, now_ + gaps[i]);
    EXPECT_EQ(lines_.back(), "正在连接服务器...");
    // The failure is made by hand, so the test does not depend on how soon the real engine reports
    // one; whatever that engine posts stays in the queue, which is never pumped here.
    EngineEvent failure;
    failure.value1 = 104;
    failure.subject = "Failed to sign in";
    handleEngineEvent(kEventError, failure);
    EXPECT_FALSE(s.signInPending);
    EXPECT_TRUE(s.engineWanted);
    advance(gaps[i] - 1);
    engineTick();
    EXPECT_EQ(s.startAttempts, i + 1) << "retried early";
    advance(1);
    engineTick();
  }
}

TEST_F(EngineLifecycleTest, SignInIsGivenUpAfterNinetySecondsAndStartedAgain) {
  ASSERT_TRUE(startEngineFromHome("http://127.0.0.1:1", "key", "me"));
  SessionState& s = sessionState();
  const uint64_t started = now_;
  EXPECT_EQ(s.signInDeadline, started + kSignInTimeoutMs);
  advance(kSignInTimeoutMs - 1);
  engineTick();
  EXPECT_TRUE(s.signInPending);
  EXPECT_EQ(s.startAttempts, 1u);
  // The back-off of 2000 ms after the first start has long passed at this point, so nothing holds
  // the second start back.
  advance(1);
  engineTick();  // the time-out clears the pending sign-in; the retry step starts again at once
  EXPECT_TRUE(s.signInPending);
  EXPECT_EQ(s.startAttempts, 2u);
  EXPECT_EQ(s.signInDeadline, now_ + kSignInTimeoutMs);
}

TEST_F(EngineLifecycleTest, StartArgumentsAndMissingCredentials) {
  // A start while signing in only stores the new arguments.
  ASSERT_TRUE(startEngineFromHome("http://127.0.0.1:1", "key", "me"));
  const uint64_t engine = sessionState().engineHandle;
  // The pending sign-in goes on with the same engine and no new attempt is counted; the empty key
  // replaces the stored one.
  engine_start("http://127.0.0.1:2", "", "");
  EXPECT_EQ(sessionState().engineHandle, engine);
  EXPECT_EQ(sessionState().serverAddress, "http://127.0.0.1:2");
  EXPECT_EQ(sessionState().apiKey, "");
  EXPECT_EQ(sessionState().startAttempts, 1u);

  // Without a key the engine is not wanted any more and the tick stops retrying.
  sessionState().signInPending = false;
  // With an empty address the stored arguments stay, and the stored key is the empty one from the
  // call above.
  engine_start("", "", "");
  EXPECT_FALSE(sessionState().engineWanted);
  EXPECT_EQ(lines_.back(), "离线：缺少登录凭据");
  const uint32_t attempts = sessionState().startAttempts;
  // Ten minutes is far beyond the longest back-off of one minute, so an unchanged count means that
  // retrying has stopped, not that it is waiting.
  advance(600000);
  engineTick();
  EXPECT_EQ(sessionState().startAttempts, attempts);
}

TEST_F(EngineLifecycleTest, EncoderSettingsNeedAnEngine) {
  // The recorder answers 0 even without an engine, so the real library call is put back to get its
  // refusal.
  hostSideHooks().setEncoderConfiguration = libraryHooks_.setEncoderConfiguration;
  EXPECT_EQ(applyEncoderSettings({1280, 720, 30, 3000}), 6);
  EXPECT_EQ(sessionState().encoder.width, 1920);
  ASSERT_TRUE(startEngineFromHome(server(), "key", "encoder-pc"));
  EXPECT_EQ(applyEncoderSettings({1280, 720, 25, 3000}), 0);
  EXPECT_EQ(sessionState().encoder.width, 1280);
  EXPECT_EQ(sessionState().encoder.height, 720);
  EXPECT_EQ(sessionState().encoder.fps, 25);
  EXPECT_EQ(sessionState().encoder.kbps, 3000);
}

// The controller's last "cfg:enc=" is the profile in force: an engine made afresh (a restart after
// a lost sign-in) encodes with it, and "cfg:get" reports it.
TEST_F(EngineLifecycleTest, AnEngineRestartKeepsTheControllersLastProfile) {
  ASSERT_TRUE(startEngineFromHome(server(), "key", "profile-pc"));
  EXPECT_TRUE(hooked("setEncoder:1920x1080@30/6000"));
  enterCall(false, 7, true);
  host_command_dispatcher("cfg:enc=1280,720,25,3000");
  EXPECT_EQ(sent_.back(), "cfg:cur=1280,720,25,3000");
  hangUp();

  hooks_.clear();
  // With the sign-in neither done nor pending, the start below makes a new engine from the stored
  // address and key instead of only storing arguments.
  sessionState().online = false;
  sessionState().signInPending = false;
  engine_start("", "", "");
  // The hooks were cleared before the restart, so the first entry shows that the profile is set
  // ahead of every other recorded call.
  EXPECT_EQ(hooks_.front(), "setEncoder:1280x720@25/3000");
  enterCall(false, 7, true);
  host_command_dispatcher("cfg:get");
  EXPECT_EQ(sent_.back(), "cfg:cur=1280,720,25,3000");
}

TEST_F(EngineLifecycleTest, ParksWhileTheHostServiceRunsAndComesBackWhenItStops) {
  hostServiceRunning_ = true;
  // False here means parked, not failed: no engine is made while the host service runs.
  ASSERT_FALSE(startEngineFromHome(server(), "key", "parking-pc"));
  SessionState& s = sessionState();
  EXPECT_TRUE(s.parked);
  EXPECT_FALSE(s.engineWanted);
  EXPECT_EQ(s.engineHandle, 0u);
  EXPECT_EQ(lines_.back(), "常驻服务在线待命（本窗口发起远程时再连接）");
  EXPECT_TRUE(homePage_.has("rebuildViewState"));

  // The service's answer is reused for three seconds.
  hostServiceRunning_ = false;
  // The answer was taken at 1000000, so at 1002999 the engine is still parked although the service
  // has stopped; at 1003000 the hook is asked again.
  advance(kHostServiceAnswerMs - 1);
  engineTick();
  EXPECT_TRUE(s.parked);
  advance(1);
  engineTick();
  EXPECT_FALSE(s.parked);
  EXPECT_TRUE(s.signInPending);
  // The wait runs in real time while the injected clock stands still, so no sign-in deadline or
  // back-off can pass during it.
  ASSERT_TRUE(pumpUntil(kEventSignedIn, kEngineTimeoutMs));
  EXPECT_TRUE(s.online);
  EXPECT_FALSE(s.signInPending);
  EXPECT_EQ(s.startAttempts, 0u);
  EXPECT_EQ(lines_.back(), "设备在线待命（空闲不采集）");

  // Online and idle: parked again once ten seconds have passed since the last call.
  hostServiceRunning_ = true;
  s.lastInCallAt = now_;
  // The first step of 3000 ms makes the cached answer stale, so the tick learns that the service
  // runs but is still inside the ten seconds. The second step brings the total to 10001 ms, just
  // past the limit.
  advance(kHostServiceAnswerMs);
  engineTick();
  EXPECT_TRUE(s.online);
  advance(kParkAfterCallMs - kHostServiceAnswerMs + 1);
  engineTick();
  EXPECT_FALSE(s.online);
  EXPECT_TRUE(s.parked);
  EXPECT_FALSE(s.engineWanted);
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "已断开连接") != lines_.end());
}

TEST_F(EngineLifecycleTest, TheHostInstanceNeverParks) {
  setHostMode(true);
  hostServiceRunning_ = true;
  ASSERT_TRUE(startEngineFromHome(server(), "key", "host-instance"));
  EXPECT_FALSE(sessionState().parked);
  EXPECT_TRUE(sessionState().signInPending);
}

TEST_F(EngineLifecycleTest, OutgoingCallFromTheParkedStateSignsInFirst) {
  RawEngine host("host", "caller-pc");
  ASSERT_TRUE(host.start(*environment_));
  ASSERT_TRUE(host.waitSignedIn()) << "awaited the host's sign-in, saw " << host.seen();

  hostServiceRunning_ = true;
  ASSERT_FALSE(startEngineFromHome(server(), "key", "caller-pc"));
  ASSERT_TRUE(sessionState().parked);
  const uint64_t unparkedAt = now_;
  // The call is accepted while parked: the peer waits in pendingCallPeer until the sign-in event
  // starts the call, and inCall stays false until then.
  ASSERT_TRUE(placeCall(host.ownPeerId(), "host"));
  SessionState& s = sessionState();
  EXPECT_EQ(s.pendingCallPeer, host.ownPeerId());
  EXPECT_TRUE(s.isController);
  EXPECT_EQ(s.connectDeadline, unparkedAt + kConnectTimeoutMs);
  EXPECT_TRUE(s.signInPending);
  EXPECT_FALSE(s.inCall);
  EXPECT_EQ(lines_.back(), "正在连接 host...");

  // Time spent signing in counts against the connection: the deadline still runs from the moment
  // the call was placed, not from the sign-in.
  advance(5000);
  ASSERT_TRUE(pumpUntil(kEventSignedIn, kEngineTimeoutMs));
  EXPECT_TRUE(s.online);
  EXPECT_TRUE(s.inCall);
  EXPECT_TRUE(s.isController);
  EXPECT_EQ(s.pendingCallPeer, -1);
  EXPECT_EQ(s.peerId, std::to_string(host.ownPeerId()));
  EXPECT_EQ(s.connectDeadline, unparkedAt + kConnectTimeoutMs);
  EXPECT_TRUE(hooked("createSessionWindow:host"));
  EXPECT_TRUE(hooked("startKeyGrab"));
  EXPECT_TRUE(pairingSession().active());
  EXPECT_TRUE(pairingSession().isController());

  // The host answers; the connection comes up before pairing, so pairing's deadline holds it.
  for (;;) {
    // Connection events may also bring states before the connected one, so the loop goes on until
    // transportUp is set.
    ASSERT_TRUE(pumpUntil(kEventConnectionState, kEngineTimeoutMs));
    if (s.transportUp) break;
  }
  ASSERT_TRUE(host.waitControlChannelFrom(s.engineHandle, s.peerId))
      << "awaited the program's pointer move over the control channel, saw " << host.seen();
  EXPECT_EQ(s.connectDeadline, pairingSession().deadline());
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "P2P 连接已建立") != lines_.end());

  // The transfer service's senders reach the peer once a peer id is handed to them.
  TransferManager& transfer = *transferManager();
  // Without a peer both senders answer 4; setTransferPeer turns this into 0, and the end of the
  // call brings 4 back.
  EXPECT_EQ(transfer.sendMessage("file:offer"), 4);
  EXPECT_EQ(transfer.sendData("abc", 3), 4);
  setTransferPeer(s.engineHandle, s.peerId);
  EXPECT_EQ(transfer.sendMessage("file:offer"), 0);
  const std::vector<ReceivedMessage> received = host.waitMessages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "file:offer");

  // Xvfb has one screen.
  hostSideHooks().availableScreens = libraryHooks_.availableScreens;
  refreshScreenList();
  ASSERT_EQ(s.screens.size(), 1u);
  EXPECT_EQ(s.screens[0].width, 320);

  // The hang-up is local, so the home page is told that the call was not lost, which is recorded
  // as onCallEnded:0.
  endCallConfirmed();
  EXPECT_EQ(transfer.sendMessage("file:offer"), 4);
  EXPECT_FALSE(s.inCall);
  EXPECT_TRUE(homePage_.has("onCallEnded:0"));
  EXPECT_TRUE(hooked("destroySessionWindow"));
}

TEST_F(EngineLifecycleTest, PinPairingAuthorisesTheControllersSession) {
  // The router and the host's pairing session below must go by the same clock, since the pairing
  // steps on both sides are timed by now_.
  textRouterHooks().clock = [this] { return now_; };
  RawEngine host("pin-host", "pin-controller");
  ASSERT_TRUE(host.start(*environment_));
  ASSERT_TRUE(host.waitSignedIn()) << "awaited the host's sign-in, saw " << host.seen();
  sessionState().deviceId = "controller-device";
  ASSERT_TRUE(startEngineFromHome(server(), "key", "pin-controller"));
  ASSERT_TRUE(pumpUntil(kEventSignedIn, kEngineTimeoutMs));
  ASSERT_TRUE(placeCall(host.ownPeerId(), "pin-host"));
  while (!sessionState().transportUp) ASSERT_TRUE(pumpUntil(kEventConnectionState, kEngineTimeoutMs));
  ASSERT_TRUE(host.waitControlChannelFrom(sessionState().engineHandle, sessionState().peerId))
      << "awaited the program's pointer move over the control channel, saw " << host.seen();

  // The host's half of pairing: a pairing session of its own speaking through the host engine.
  PairingSession hostPairing;
  std::string shownPin;
  bool hostPaired = false;
  PairingCallbacks callbacks;
  callbacks.randomHex = [](size_t count) { return randomHex(count); };
  callbacks.hmac = [](const std::string& key, const std::string& message) { return hmacSha256Hex(key, message); };
  // No stored secret is offered, so the two sides have to go through the PIN.
  callbacks.readSecret = [](bool, const std::string&) { return std::string(); };
  callbacks.writeSecret = [](bool, const std::string&, const std::string&) { return true; };
  // The program's own session is the process-wide one, so the host's half is a separate object.
  // Its texts travel through the host engine and reach the program as message events.
  callbacks.send = [&](const std::string& text) {
    tovrela_engine_send_message(host.engine(), std::to_string(host.otherPeerId()).c_str(), text.c_str());
  };
  callbacks.showPin = [&](const std::string& pin) { shownPin = pin; };
  callbacks.onPaired = [&] { hostPaired = true; };
  hostPairing.setCallbacks(callbacks);
  hostPairing.begin(false, "host-device", "", now_);
  size_t hostSeen = 0;
  // Gives the host's received texts one by one in order of arrival; an empty string means that
  // none came in time.
  auto nextHostText = [&]() -> std::string {
    const std::vector<ReceivedMessage> messages = host.waitMessages(hostSeen + 1);
    return messages.size() > hostSeen ? messages[hostSeen++].text : std::string();
  };

  // The controller speaks first: its tick sends the hello, which carries the device id set before
  // the start.
  pairingSession().tick(now_);
  const std::string hello = nextHostText();
  EXPECT_EQ(hello, "pair2|hello|controller-device");
  hostPairing.handle(hello, now_);
  ASSERT_TRUE(isSixDigits(shownPin));
  while (!homePage_.has("showPairingScreen")) ASSERT_TRUE(pumpUntil(kEventMessage, kEngineTimeoutMs));

  // Each side's step waits for the other's text: submitting the PIN sends the controller's proof,
  // the host handles it, and only the host's answer, arriving as a message event, authorises the
  // session.
  pairingSession().submitPin(shownPin);
  hostPairing.handle(nextHostText(), now_);
  EXPECT_TRUE(hostPaired);
  while (!sessionState().authorised) ASSERT_TRUE(pumpUntil(kEventMessage, kEngineTimeoutMs));
  EXPECT_EQ(lines_.back(), "设备配对验证通过，远程连接已授权");
  EXPECT_EQ(sessionState().connectDeadline, 0u);
  EXPECT_TRUE(hooked("presentSessionWindow"));
  EXPECT_EQ(transferManager()->sendMessage("clip:probe"), 0);
  EXPECT_TRUE(homePage_.has("goHome"));
  EXPECT_EQ(nextHostText(), "scr:list");
  EXPECT_EQ(nextHostText(), "cfg:get");
  // The transfer service speaks to the paired peer: its hello first, then what it is asked.
  std::string text;
  while ((text = nextHostText()) != "clip:probe") ASSERT_FALSE(text.empty());

  // The first bright frame after three seconds becomes the host's device card.
  const int width = 256, height = 128;
  // A 256 by 128 frame has 32768 luma bytes and 8192 for each chroma plane, whose rows are 128
  // bytes long.
  std::vector<uint8_t> y(width * height, 160), u(width * height / 4, 128), v(width * height / 4, 128);
  // The clock has to move first: a frame before the delay is not taken as a picture.
  advance(kThumbnailFirstDelayMs);
  onEngineRemoteFrame(nullptr, sessionState().peerId.c_str(), width, height, y.data(), width, u.data(), width / 2,
                      v.data(), width / 2, 0);
  ASSERT_TRUE(pumpUntil(kEventThumbnail, kEngineTimeoutMs));
  EXPECT_TRUE(hooked("saveDeviceCardPicture:host-device:256"));
}

TEST_F(EngineLifecycleTest, HostAcceptsPairsAndThenInjectsTheControllersInput) {
  textRouterHooks().clock = [this] { return now_; };
  // The real screen list is needed, since capture starts on a listed screen and the recorder would
  // list none.
  hostSideHooks().availableScreens = libraryHooks_.availableScreens;
  sessionState().deviceId = "app-host-device";
  ASSERT_TRUE(startEngineFromHome(server(), "key", "app-host"));
  ASSERT_TRUE(pumpUntil(kEventSignedIn, kEngineTimeoutMs));
  RawEngine controller("remote-controller", "app-host");
  ASSERT_TRUE(controller.start(*environment_));
  ASSERT_TRUE(controller.waitOtherSeen()) << "awaited the program listed on the peer server, saw " << controller.seen();
  const std::string hostId = std::to_string(controller.otherPeerId());
  ASSERT_EQ(tovrela_engine_call_peer(controller.engine(), controller.otherPeerId()), 0);
  ASSERT_TRUE(pumpUntil(kEventIncomingCall, kEngineTimeoutMs));
  ASSERT_TRUE(sessionState().inCall);
  EXPECT_FALSE(sessionState().isController);
  while (!sessionState().transportUp) ASSERT_TRUE(pumpUntil(kEventConnectionState, kEngineTimeoutMs));
  // A connection alone gives no right to control: the peer is set only after pairing.
  EXPECT_EQ(authorisedControllerPeer(), -1);
  ASSERT_TRUE(controller.waitConnected(1)) << "awaited the call connected, saw " << controller.seen();
  ASSERT_TRUE(controller.waitControlChannelFrom(sessionState().engineHandle, sessionState().peerId))
      << "awaited the program's pointer move over the control channel, saw " << controller.seen();

  // The controller's half of pairing, speaking through the controller engine.
  PairingSession controllerPairing;
  bool pinAsked = false;
  bool controllerPaired = false;
  PairingCallbacks callbacks;
  callbacks.randomHex = [](size_t count) { return randomHex(count); };
  callbacks.hmac = [](const std::string& key, const std::string& message) { return hmacSha256Hex(key, message); };
  callbacks.readSecret = [](bool, const std::string&) { return std::string(); };
  callbacks.writeSecret = [](bool, const std::string&, const std::string&) { return true; };
  callbacks.send = [&](const std::string& text) {
    EXPECT_EQ(tovrela_engine_send_message(controller.engine(), hostId.c_str(), text.c_str()), 0);
  };
  callbacks.onPinRequired = [&] { pinAsked = true; };
  callbacks.onPaired = [&] { controllerPaired = true; };
  controllerPairing.setCallbacks(callbacks);
  controllerPairing.begin(true, "remote-controller-device", "", now_);
  size_t seen = 0;
  auto nextText = [&]() -> std::string {
    const std::vector<ReceivedMessage> messages = controller.waitMessages(seen + 1);
    return messages.size() > seen ? messages[seen++].text : std::string();
  };

  controllerPairing.tick(now_);
  ASSERT_TRUE(pumpUntil(kEventMessage, kEngineTimeoutMs));
  // The recording home page supplies 123456 as its PIN and it is shown as fixed, so the test can
  // submit the same digits below without reading them.
  EXPECT_TRUE(homePage_.has("showHostPairing:123456:fixed"));
  controllerPairing.handle(nextText(), now_);
  ASSERT_TRUE(pinAsked);
  controllerPairing.submitPin("123456");
  while (!sessionState().authorised) ASSERT_TRUE(pumpUntil(kEventMessage, kEngineTimeoutMs));
  // The program is authorised first; its last pairing text then completes the controller's half.
  controllerPairing.handle(nextText(), now_);
  EXPECT_TRUE(controllerPaired);
  EXPECT_EQ(nextText(), "win:cap=1");

  EXPECT_EQ(authorisedControllerPeer(), sessionState().peerNumber);
  EXPECT_TRUE(sessionState().autoLockPending);
  ASSERT_EQ(sessionState().screens.size(), 1u);
  EXPECT_TRUE(hooked("disableLidSleepForSession"));
  EXPECT_TRUE(hooked("startScreenCapture:" + std::to_string(sessionState().screens[0].screen_id)));
  // The host side's replies stop at the recording send and never reach the controller engine, so
  // they are read from sent_, in order.
  EXPECT_EQ(sent_[0], "lock:cap=0");
  EXPECT_EQ(sent_[1].rfind("ime:list=", 0), 0u);

  // Now the controller's input reaches the injector, and its clipboard the transfer manager.
  const HalvoMouseButtonEvent click{1, 1};
  ASSERT_EQ(tovrela_engine_send_mouse_button(controller.engine(), hostId.c_str(), &click), 0);
  // Input does not pass through the event queue and is injected on another thread, hence the wait
  // on the log. The whole list is searched because other records, such as pointer moves, may come
  // before the click.
  EXPECT_TRUE(input_.waitFor(
      [this] {
        for (const InputRecord& record : input_.sent) {
          if (record.type == InputRecord::Type::kButton && record.down) return true;
        }
        return false;
      },
      kEngineTimeoutMs));
  ASSERT_EQ(tovrela_engine_send_clipboard(controller.engine(), hostId.c_str(), "from the controller"), 0);
  ASSERT_TRUE(pumpUntil(kEventClipboardText, kEngineTimeoutMs));
  // This transfer service has no clipboard; it says so for the controller's text.
  EXPECT_NE(std::find(transferLogs_.begin(), transferLogs_.end(),
                      "[transfer] [clip] cannot open the clipboard, peer text dropped"),
            transferLogs_.end());

  // The controller hangs up: the host's session ends and its cleanup runs, the auto-lock with it.
  writeSetting("AutoLockOnEnd", true);
  // The auto-lock setting has to be stored before this point, because the end of the session is
  // what acts on it.
  ASSERT_EQ(tovrela_engine_hangup_peer(controller.engine()), 0);
  while (sessionState().inCall) ASSERT_TRUE(pumpUntil(kEventUserLeft, kEngineTimeoutMs));
  EXPECT_TRUE(hooked("restoreLidAction"));
  EXPECT_TRUE(hooked("lockWorkstation"));
  EXPECT_EQ(authorisedControllerPeer(), -1);
}

}  // namespace
}  // namespace tvl_test
