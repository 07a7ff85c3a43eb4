// The host's answers to the controller's commands, over a faked library and host system.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "app/core/call_events.h"
#include "app/core/session_state.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "tests/app/core/host_side_fixture.h"

namespace tvl_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One row of the command table: the text the controller sends and what must follow from it. The
// members after `app_lines` have defaults, so a row spells them out only up to the last one it
// changes; "no engine" has to repeat the 0 of `encoder_result` to reach `engine`.
struct ReplyCase {
  const char* name;
  const char* text;
  std::vector<std::string> replies;
  std::vector<std::string> app_lines;
  int encoder_result = 0;
  uint64_t engine = 7;
  // Result of a capture start by screen id. The row with {1, 5} makes screen 1 fail with 5, which
  // the controller sees as "scr:err=5"; the rows that leave the map empty expect their starts to
  // succeed.
  std::map<int, int> capture_results{};
  std::vector<int> captures{};  // capture starts made
};

TEST_F(HostSideTest, RepliesToEachCommand) {
  const ReplyCase cases[] = {
      {"multi-screen asks", "scr:multi=1", {"win:cap=1"}, {}},
      {"fit off", "cfg:fit=off", {"cfg:fit=off"}, {}},
      {"fit on is refused", "cfg:fit=on", {"cfg:err=被控端暂不支持跟随本机分辨率"}, {}},
      {"fit off with a tail", "cfg:fit=off ", {"cfg:err=被控端暂不支持跟随本机分辨率"}, {}},
      {"encoder in force", "cfg:get", {"cfg:cur=1920,1080,30,6000"}, {}},
      {"fps below 1", "cfg:enc=1280,720,0,2000", {"cfg:err=1"}, {}},
      {"one side zero", "cfg:enc=1280,0,30,2000", {"cfg:err=1"}, {}},
      {"negative width", "cfg:enc=-1,720,30,2000", {"cfg:err=1"}, {}},
      {"three numbers", "cfg:enc=1280,720,30", {"cfg:err=1"}, {}},
      {"kbps below 1", "cfg:enc=1280,720,30,0", {"cfg:err=1"}, {}},
      {"new encoder", "cfg:enc=1280,720,60,2500", {"cfg:cur=1280,720,60,2500"},
       {"编码档已改为 1280x720@60fps / 2500kbps"}},
      {"native resolution", "cfg:enc=0,0,30,8000", {"cfg:cur=0,0,30,8000"}, {"编码档已改为 原始分辨率@30fps / 8000kbps"}},
      {"engine refuses", "cfg:enc=1280,720,60,2500", {"cfg:err=105"}, {}, 105},
      {"no engine", "cfg:enc=1280,720,60,2500", {"cfg:err=6"}, {}, 0, 0},
      {"screen already captured", "scr:set=0", {"scr:cur=0"}, {}},
      {"another screen", "scr:set=1", {"scr:cur=1"}, {"已切换到屏幕 1"}, 0, 7, {}, {1}},
      {"leading number only", "scr:set=1abc", {"scr:cur=1"}, {"已切换到屏幕 1"}, 0, 7, {}, {1}},
      {"failed switch goes back", "scr:set=1", {"scr:err=5", "scr:cur=0"},
       {"启动屏幕采集失败 (屏幕 1), 错误码: 5"}, 0, 7, {{1, 5}}, {1, 0}},
      {"no engine for the switch", "scr:set=1", {"scr:err=6", "scr:cur=0"}, {}, 0, 0},
      {"privacy state", "prv:get", {"prv:cur=0"}, {}},
      {"lock capability", "lock:get", {"lock:cap=1"}, {}},
      {"layouts asked", "ime:get", {R"(ime:list=[{"cur":true,"id":"00000409","name":"英语（美国）"}])"}, {}},
      {"next layout", "ime:next", {}, {}},
      {"unknown layout", "ime:set=DEADBEEF", {}, {}},
      {"dialog family ignored", "dlg:open=1", {}, {}},
      {"unknown verb", "scr:nothing", {}, {}},
  };
  // A row's values go in after `restart()` and before `receive()`. The replies are compared right
  // after `receive()` without running posted work, so these commands must be answered within the
  // call itself.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().engineHandle = c.engine;
    encoder_result = c.encoder_result;
    capture_results = c.capture_results;
    tvl::sessionState().screens = engine_screens;
    receive(c.text);
    // The comparison covers order and number. A failed switch must report the error first and the
    // screen it went back to second, and a row with an empty list fails as soon as anything is
    // sent.
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    EXPECT_THAT(app_lines, ElementsAreArray(c.app_lines));
    EXPECT_THAT(captures, ElementsAreArray(c.captures));
  }
}

TEST_F(HostSideTest, EncoderChangeReachesTheLibraryAndStays) {
  receive("cfg:enc=1280,720,60,2500");
  ASSERT_EQ(encoder_configs.size(), 1u);
  EXPECT_EQ(encoder_configs[0].width, 1280);
  EXPECT_EQ(encoder_configs[0].height, 720);
  EXPECT_EQ(encoder_configs[0].frame_rate, 60);
  // The command carries a single bitrate: 2500 becomes the upper limit, and the lower one stays 0.
  EXPECT_EQ(encoder_configs[0].min_bitrate_kbps, 0);
  EXPECT_EQ(encoder_configs[0].max_bitrate_kbps, 2500);
  // From here the library refuses. The settings in force may be replaced only after it has
  // accepted the new ones, so "cfg:get" must still report 1280x720 and not the refused 640x480.
  encoder_result = 105;
  receive("cfg:enc=640,480,15,500");
  // Drops the answers to both "cfg:enc" commands, leaving only the one to "cfg:get" to compare.
  sent.clear();
  receive("cfg:get");
  EXPECT_THAT(sent, ElementsAre("cfg:cur=1280,720,60,2500"));
}

TEST_F(HostSideTest, ScreenListReportsStoredScreensWithoutRefreshing) {
  tvl::sessionState().screens = engine_screens;
  tvl::sessionState().capturedScreen = 1;
  // The session state holds its own copy by now. Emptying the library's list makes a refresh
  // visible: a handler that asked the library again would report no screens.
  engine_screens.clear();
  receive("scr:list");
  EXPECT_THAT(sent, ElementsAre("scr:list=0,1920,1080,1,DP-1;1,1280,1024,0,HDMI-1|cur=1"));
}

TEST_F(HostSideTest, CaptureStartUsesTheSharingOptions) {
  EXPECT_EQ(tvl::startHostScreenCapture(1), 0);
  EXPECT_EQ(tvl::sessionState().capturedScreen, 1u);
  EXPECT_EQ(last_options.frame_rate, 60);
  EXPECT_EQ(last_options.capture_cursor, 1);
  EXPECT_EQ(last_options.prefer_dxgi, 1);
  EXPECT_EQ(last_options.separate_cursor, 0);
  EXPECT_EQ(last_options.has_rect, 0);
  EXPECT_EQ(last_options.output_width, 0);

  // Screen 1 is being captured when the start of screen 2 fails with 5. `capturedScreen` must stay
  // at 1, since it is updated only by a start that succeeded.
  capture_results[2] = 5;
  EXPECT_EQ(tvl::startHostScreenCapture(2), 5);
  EXPECT_EQ(tvl::sessionState().capturedScreen, 1u);
  EXPECT_THAT(app_lines, ElementsAre("启动屏幕采集失败 (屏幕 2), 错误码: 5"));

  // A missing engine has its own result and, unlike a refusal by the library, writes no line for
  // the user.
  tvl::sessionState().engineHandle = 0;
  app_lines.clear();
  EXPECT_EQ(tvl::startHostScreenCapture(0), tvl::kNoEngineResult);
  EXPECT_THAT(app_lines, IsEmpty());
}

TEST_F(HostSideTest, CurrentCaptureScreenFallsBack) {
  struct Case {
    const char* name;
    std::vector<HalvoScreenInfo> screens;
    uint32_t captured;
    uint32_t expected;
  };
  // The order of choice is the captured screen if still listed, then the primary one, then the
  // first, then 0. With 3 captured and the list 5, 4 (primary), the answer is 4 although 5 comes
  // first; without a primary in 5, 6 it is 5.
  const Case cases[] = {
      {"still listed", {screenInfo(3, "a", 0, 0, 10, 10, false), screenInfo(4, "b", 10, 0, 10, 10, true)}, 3, 3},
      {"gone: primary", {screenInfo(5, "a", 0, 0, 10, 10, false), screenInfo(4, "b", 10, 0, 10, 10, true)}, 3, 4},
      {"gone, no primary: first", {screenInfo(5, "a", 0, 0, 10, 10, false), screenInfo(6, "b", 10, 0, 10, 10, false)}, 3, 5},
      {"empty list", {}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvl::sessionState().screens = c.screens;
    tvl::sessionState().capturedScreen = c.captured;
    EXPECT_EQ(tvl::currentCaptureScreen(), c.expected);
  }
}

TEST_F(HostSideTest, LayoutListIsResentOnlyWhenChangedOrForgotten) {
  // The first tick sends the list, the second finds it unchanged and stays silent. The copies of
  // the list are counted because a tick may also send other state, such as the lock capability.
  tvl::hostOnceASecond();
  tvl::hostOnceASecond();
  const std::string list = R"(ime:list=[{"cur":true,"id":"00000409","name":"英语（美国）"}])";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), list), 1);

  // A layout command makes the host forget which list it sent last, so the next tick sends it
  // again even though the faked layouts have not changed. "ime:next" below does the same.
  receive("ime:set=00000409");
  tvl::hostOnceASecond();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), list), 2);

  receive("ime:next");
  tvl::hostOnceASecond();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), list), 3);
  EXPECT_THAT(layout_switches, ElementsAre("00000409", "next"));

  layouts = tvl::Json::parse(R"([{"id":"00000804","name":"中文（简体）","cur":true}])");
  tvl::hostOnceASecond();
  // The keys come out in alphabetical order, whatever their order in the parsed text, so the
  // expected string starts with "cur".
  EXPECT_EQ(sent.back(), R"(ime:list=[{"cur":true,"id":"00000804","name":"中文（简体）"}])");

  // Forced: sent although unchanged.
  const size_t before = sent.size();
  receive("ime:get");
  EXPECT_EQ(sent.size(), before + 1);

  // Only on an authorised call with the transport up.
  tvl::sessionState().transportUp = false;
  // The list has to differ here. With an unchanged one the tick would be silent anyway, and the
  // check would not show that the lost transport is what holds it back.
  layouts = tvl::Json::parse("[]");
  tvl::hostOnceASecond();
  EXPECT_EQ(sent.size(), before + 1);
}

TEST_F(HostSideTest, CapsLockIsToggledOnlyWhenItDiffersAndCheckedAfterwards) {
  struct Case {
    const char* flag;
    bool before;
    size_t keys;
    const char* line;
  };
  // A toggle is one press and one release, hence two key events or none. The last row shows that
  // "yes" is read as 0 and not as on: with Caps Lock already off nothing is pressed.
  const Case cases[] = {
      {"1", false, 2, "[input] kbd:caps=1: host was off, toggled, now on"},
      {"1", true, 0, "[input] kbd:caps=1: host was on, unchanged, now on"},
      {"0", true, 2, "[input] kbd:caps=0: host was on, toggled, now off"},
      {"yes", false, 0, "[input] kbd:caps=0: host was off, unchanged, now off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    restart();
    grant(42);
    caps_on = c.before;
    receive(std::string("kbd:caps=") + c.flag);
    // The log line is written by the later check of the key, which comes back as posted work. It
    // must run before the logs are compared.
    ASSERT_TRUE(runPosted(1));
    EXPECT_EQ(keys.size(), c.keys);
    if (c.keys == 2) {
      EXPECT_EQ(keys[0], std::make_pair(uint16_t{20}, true));
      EXPECT_EQ(keys[1], std::make_pair(uint16_t{20}, false));
    }
    EXPECT_THAT(logs, ElementsAre(c.line));
    EXPECT_THAT(sent, IsEmpty());
  }
}

// Another member leaving the call revokes the input grant but keeps the call authorised, so
// the controller's commands still arrive; its Caps Lock tap is input like its keys and must
// wait for the grant as they do.
TEST_F(HostSideTest, CapsTapNeedsTheInputGrantLikeEveryKey) {
  grant(42);
  // The member who leaves is 8, not the controller 42. That is enough to take the input grant back
  // (-1 below), while the call itself stays authorised.
  tvl::EngineEvent left;
  left.subject = "8";
  tvl::handleEngineEvent(tvl::kEventUserLeft, left);
  ASSERT_TRUE(tvl::authorisedHostCall());
  ASSERT_EQ(tvl::authorisedControllerPeer(), -1);

  tvl::data_channel_router("42", "kbd:caps=1");
  EXPECT_THAT(keys, IsEmpty()) << "Caps Lock tapped while no controller holds the input grant";
  EXPECT_FALSE(caps_on);
  // A dropped tap is logged at once and starts no later check, so there is no posted work to run
  // here.
  EXPECT_THAT(logs, ElementsAre("[input] kbd:caps dropped: no controller holds the input grant"));

  // The reconnect's grant lets the next one through.
  grant(42);
  logs.clear();
  tvl::data_channel_router("42", "kbd:caps=1");
  ASSERT_TRUE(runPosted(1));
  EXPECT_THAT(keys, ElementsAre(std::make_pair(uint16_t{20}, true), std::make_pair(uint16_t{20}, false)));
  EXPECT_THAT(logs, ElementsAre("[input] kbd:caps=1: host was off, toggled, now on"));
}

TEST_F(HostSideTest, CapsCheckLineNamesStaleCopyAndMismatch) {
  // The arguments are the wanted state, the real state before, the UI thread's copy of it, and the
  // state afterwards. Here on was wanted and off was read at the end, which gives the mismatch;
  // the copy is mentioned because it said on while the host was off.
  EXPECT_EQ(tvl::capsCheckLogLine(true, false, true, false),
            "[input] kbd:caps=1: host was off (UI thread's stale copy said on), toggled, now off -- MISMATCH");
}

TEST_F(HostSideTest, TypedTextsFollowEachOtherInOrder) {
  grant(3);
  receive("kbd:text=hello ");
  receive("kbd:text=世界");
  // An empty text must not reach the typing at all: only two texts are expected below.
  receive("kbd:text=");
  ASSERT_TRUE(tvl::waitTypingIdle(30000));
  EXPECT_THAT(typedTexts(), ElementsAre(u"hello ", u"世界"));
  // The length is counted in UTF-16 units and includes the trailing space, so "hello " is 6. The
  // two Chinese characters are 2, although they take 6 bytes in the message.
  EXPECT_TRUE(has(logs, "[input] typing 6 UTF-16 chars"));
  EXPECT_TRUE(has(logs, "[input] typing 2 UTF-16 chars"));
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(HostSideTest, TypedTextIsDroppedOnceItsControllerLosesTheGrant) {
  // Without a grant nothing is queued.
  receive("kbd:text=early");
  ASSERT_TRUE(tvl::waitTypingIdle(30000));
  EXPECT_THAT(typedTexts(), IsEmpty());

  // The worker is held inside the first text while the session ends and a second controller
  // is granted: the rest of the first session's texts must not be typed into the new session.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool inside = false;
  bool release = false;
  tvl::hostSystemOps().typeText = [&](std::u16string_view text, const tvl::InputInjector::TypingGate& gate) {
    // The input lock is asked for and given up within this condition. The worker must not keep it
    // during the wait below, because the test thread changes the grant meanwhile.
    if (!gate().owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(key_mutex);
      typed_texts.emplace_back(text);
    }
    std::unique_lock<std::mutex> lock(gate_mutex);
    inside = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return true;
  };
  grant(3);
  receive("kbd:text=first");
  {
    // Without this wait the grant could be taken back before the worker has started on the first
    // text, which would then be dropped as well.
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  // Queued under controller 3 while the worker is still busy. When its turn comes a grant stands
  // again, but it is controller 4's, so a check for just some grant would type it into the wrong
  // session.
  receive("kbd:text=password123");
  grant(-1);
  grant(4);
  receive("kbd:text=second");
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    release = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(tvl::waitTypingIdle(30000));
  EXPECT_THAT(typedTexts(), ElementsAre(u"first", u"second"));
}

// The window system under the real typing: counts what reaches it, what reaches it after the
// test said the grant is gone, and whether the first characters came under the input lock. Any
// thread.
class TypingBackend : public tvl::InputBackend {
 public:
  bool send(const tvl::InputRecord&, int*) override {
    const uint64_t n = ++sent;
    if (n <= 3 && !inputLockHeldElsewhere()) ++unlocked;
    if (revoked) ++after_revoke;
    if (n == kStartedAfter) {
      // Read before the test is told that typing has started. If it were read afterwards, the
      // revoke could begin in between, and the loop below would take the new count for the old one
      // and wait out its whole deadline.
      const uint64_t revocations = tvl::inputRevocationsBegun();
      {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
      }
      // Holds this key, and with it the input lock, until the test's revoke has begun and waits
      // for the lock: however fast the rest would be typed, the revoke comes in mid-text.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The deadline ends the wait when no revoke comes, so that a broken test fails instead of
      // hanging.
      while (tvl::inputRevocationsBegun() == revocations && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    return true;
  }
  std::optional<uint64_t> attach() override { return 1; }
  tvl::DesktopLayout layout() override { return {0, 0, 1920, 1080, 1}; }
  bool setClipboardText(const std::string&) override { return true; }
  void sync() override {}

  bool waitStarted() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
  }

  // Far below the 1048576 characters of the text, so most of it is still to be typed when the
  // revoke begins.
  static constexpr uint64_t kStartedAfter = 1000;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> revoked{false};
  std::atomic<uint64_t> after_revoke{0};
  std::atomic<int> unlocked{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // guarded by mutex
};

TEST_F(HostSideTest, AHangUpStopsATextBeingTypedBeforeItsNextCharacter) {
  // The program's own typing in place of the fixture's.
  const tvl::HostSideHooks hooks = tvl::hostSideHooks();
  const tvl::HostSystemOps ops = tvl::hostSystemOps();
  // The reset brings back the program's own operations, from which the real typing is taken. The
  // fixture's hooks and fakes were copied beforehand and are put back afterwards, with only
  // `typeText` exchanged.
  tvl::resetHostSide();
  const auto real_typing = tvl::hostSystemOps().typeText;
  tvl::hostSideHooks() = hooks;
  tvl::hostSystemOps() = ops;
  tvl::hostSystemOps().typeText = real_typing;
  auto owned = std::make_unique<TypingBackend>();
  // The injector takes ownership of the backend, so this reference may be used only until
  // `setBackend(nullptr)` at the end; the counters are read before that.
  TypingBackend& backend = *owned;
  tvl::InputInjector::setBackend(std::move(owned));

  // The largest text the controller sends, the session ended while it is being typed.
  const size_t length = 1 << 20;
  grant(3);
  receive("kbd:text=" + std::string(length, 'x'));
  ASSERT_TRUE(backend.waitStarted());
  tvl::revokeHostInput();  // what hang-up and a lost connection do
  // Set only once the revoke has returned. The key that was being sent when it began is allowed to
  // finish; whatever arrives after this point counts as a failure.
  backend.revoked = true;
  ASSERT_TRUE(tvl::waitTypingIdle(60000));
  EXPECT_EQ(backend.after_revoke.load(), 0u);
  EXPECT_EQ(backend.sent.load(), TypingBackend::kStartedAfter) << "no character after the one typing when the revoke began";
  EXPECT_EQ(backend.unlocked.load(), 0);  // typed under the lock the controller's keys take
  tvl::InputInjector::setBackend(nullptr);
}

TEST_F(HostSideTest, WindowMoveAnswersForTheCurrentSessionOnly) {
  monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}}};
  struct Case {
    const char* name;
    const char* text;
    std::string word;
    bool new_session;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"moved", "win:move=1", "ok", false, {"win:moved=1"}},
      {"refused by the window manager", "win:move=0", "fullscreen", false, {"win:err=fullscreen"}},
      {"answer after the session ended", "win:move=1", "ok", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logs.clear();
    move_word = c.word;
    receive(c.text);
    // The session changes after the command was taken but before its answer runs. The answer then
    // belongs to a session that is over: it is still logged, but nothing is sent.
    if (c.new_session) ++tvl::sessionState().sessionSeq;
    ASSERT_TRUE(runPosted(1));
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    // Skips the nine characters of "win:move=", leaving the screen number that the log line names.
    const std::string id = std::string(c.text).substr(9);
    EXPECT_THAT(logs, ElementsAre("move front window to screen " + id + ": " + c.word));
  }
  // Screen 1 maps to the second monitor, so the first move must have gone to that monitor's
  // rectangle.
  EXPECT_EQ(moved_to[0], (platform::ScreenRect{1920, 0, 3200, 1024}));
}

TEST_F(HostSideTest, WindowMoveToAnUnknownPlaceIsBadScreen) {
  monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  // The whole argument must be a number: "1x" is refused here, whereas "scr:set=1abc" accepts its
  // leading 1. Screen 7 is not known, and each refusal is sent at once, without posted work.
  for (const char* text : {"win:move=7", "win:move=1x", "win:move=", "win:move=1"}) {
    SCOPED_TRACE(text);
    sent.clear();
    receive(text);  // screen 1's centre lies on no monitor
    EXPECT_THAT(sent, ElementsAre("win:err=badscreen"));
  }
  EXPECT_THAT(moved_to, IsEmpty());
}

}  // namespace
}  // namespace tvl_test

namespace tvl_test {
namespace {

// The router hands the host its commands only in an authorised call from the current peer.
TEST_F(HostSideTest, CommandsArriveThroughTheRouterOfAnAuthorisedHostCall) {
  tvl::SessionState& state = tvl::sessionState();
  // One condition is broken at a time: first the right peer in a call not yet authorised, then an
  // authorised call with a message from peer 6. Only when both hold does the same command get its
  // answer.
  state.peerId = "5";
  state.authorised = false;
  tvl::data_channel_router("5", "scr:multi=1");
  EXPECT_THAT(sent, ::testing::IsEmpty());
  state.authorised = true;
  tvl::data_channel_router("6", "scr:multi=1");
  EXPECT_THAT(sent, ::testing::IsEmpty());
  tvl::data_channel_router("5", "scr:multi=1");
  tvl::data_channel_router("5", "prv:get");
  EXPECT_THAT(sent, ::testing::ElementsAre("win:cap=1", "prv:cur=0"));
  EXPECT_TRUE(tvl::authorisedHostCall());
  // The authorisation still stands, but on the controller's side it does not make this a host
  // call.
  state.isController = true;
  EXPECT_FALSE(tvl::authorisedHostCall());
}

// The Caps Lock tap and the remote unlock's keys take the input lock that the library's input
// thread holds while it injects the controller's keys, so their key events never interleave.
TEST_F(HostSideTest, CapsTapAndUnlockKeysInjectUnderTheControllersInputLock) {
  std::vector<bool> locked;
  tvl::hostSystemOps().keyEvent = [&](uint16_t vk, bool down) {
    locked.push_back(inputLockHeldElsewhere());
    // This function replaces the fixture's key event, so it has to flip the faked Caps Lock
    // itself. It does so on the press only; flipping on the release too would undo it.
    if (vk == 20 && down) caps_on = !caps_on;
  };
  grant(2);
  receive("kbd:caps=1");
  ASSERT_TRUE(runPosted(1));
  receive("lock:unlock");
  // The unlock's worker is faked: the test holds the key function it was given and calls it in the
  // worker's place.
  ASSERT_TRUE(unlock_key);
  EXPECT_TRUE(unlock_key(0x41, true));
  EXPECT_TRUE(unlock_key(0x41, false));
  // Two entries come from the Caps Lock press and release, two from the unlock's key 0x41, and
  // each must have found the input lock taken.
  EXPECT_THAT(locked, ElementsAre(true, true, true, true));
}

}  // namespace
}  // namespace tvl_test
