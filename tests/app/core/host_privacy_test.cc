// The host's privacy screen and display-switch pause on a manual clock, over faked displays.
#include "tests/app/core/host_side_fixture.h"

namespace tvl_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct SwitchCase {
  const char* name;
  bool privacy_before;
  bool pending;
  bool wanted;
  std::string switch_status;
  bool blocker_works;
  bool restore_works;
  std::vector<std::string> replies;  // before the displays settle
  bool privacy_after;
  std::vector<std::string> logs;
  bool paused;
  int restores;
  bool restore_retry;
};

TEST_F(HostSideTest, PrivacySwitchCases) {
  const SwitchCase cases[] = {
      {"on", false, false, true, "ok", true, true, {}, true,
       {"display switch (privacy on): capture paused until displays settle"}, true, 0, false},
      {"already on", true, false, true, "ok", true, true, {"prv:cur=1"}, true, {}, false, 0, false},
      {"already off", false, false, false, "ok", true, true, {"prv:cur=0"}, false, {}, false, 0, false},
      {"busy", false, true, true, "ok", true, true, {"prv:err=busy"}, false, {}, true, 0, false},
      {"busy switching off", true, true, false, "ok", true, true, {"prv:err=busy"}, true, {}, true, 0, false},
      {"no driver", false, false, true, "driver-missing", true, true, {"prv:err=driver-missing"}, false,
       {"privacy on failed: driver-missing", "display switch (privacy on): capture paused until displays settle"},
       true, 0, false},
      {"input cannot be blocked", false, false, true, "ok", false, true, {"prv:err=input-block-failed"}, false,
       {"privacy on failed: low-level input hooks refused",
        "display switch (privacy rollback): capture paused until displays settle"},
       true, 1, false},
      {"off", true, false, false, "ok", true, true, {}, false,
       {"privacy off (controller): layout restored=1, local input events dropped=12",
        "display switch (privacy off): capture paused until displays settle"},
       true, 1, false},
      {"off, restore fails", true, false, false, "ok", true, false, {"prv:err=restore-failed"}, false,
       {"privacy off (controller): layout restored=0, local input events dropped=12",
        "display switch (privacy off): capture paused until displays settle"},
       true, 1, true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::SessionState& state = tvl::sessionState();
    state.privacyOn = c.privacy_before;
    state.displaySwitchPending = c.pending;
    switch_status = c.switch_status;
    blocker_works = c.blocker_works;
    restore_works = c.restore_works;
    blocked_events = 12;
    receive(c.wanted ? "prv:set=1" : "prv:set=0");
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    EXPECT_EQ(state.privacyOn, c.privacy_after);
    EXPECT_THAT(logs, ElementsAreArray(c.logs));
    EXPECT_EQ(state.displaySwitchPending, c.paused);
    EXPECT_EQ(timers.count(tvl::kDisplaysSettledTimer), c.paused && !c.pending ? 1u : 0u);
    EXPECT_EQ(restores, c.restores);
    EXPECT_EQ(timers.count(tvl::kRestoreRetryTimer), c.restore_retry ? 1u : 0u);
  }
}

TEST_F(HostSideTest, PrivacyOnUsesTheLastPrimaryScreenSize) {
  struct Case {
    const char* name;
    std::vector<HalvoScreenInfo> screens;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"one primary", {screenInfo(0, "a", 0, 0, 2560, 1440, true), screenInfo(1, "b", 2560, 0, 800, 600, false)},
       {2560, 1440}},
      {"two marked: the last", {screenInfo(0, "a", 0, 0, 2560, 1440, true), screenInfo(1, "b", 2560, 0, 800, 600, true)},
       {800, 600}},
      {"none marked", {screenInfo(0, "a", 0, 0, 2560, 1440, false)}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().screens = c.screens;
    receive("prv:set=1");
    EXPECT_THAT(privacy_switches, ElementsAre(c.size));
    EXPECT_EQ(capture_stops, 1);
  }
}

TEST_F(HostSideTest, PrivacyOnCapturesTheVirtualDisplayOnceSettled) {
  receive("prv:set=1");
  ASSERT_THAT(app_lines, ElementsAre("隐私屏已开启"));
  engine_screens = {screenInfo(0, "DP-1", 0, 0, 1920, 1080, true), screenInfo(2, "DUMMY2", 4000, 0, 1920, 1080, false)};
  vdd_rect = platform::ScreenRect{4000, 0, 5920, 1080};

  advance(1499);
  EXPECT_TRUE(tvl::sessionState().displaySwitchPending);
  EXPECT_THAT(sent, IsEmpty());
  advance(1);
  EXPECT_FALSE(tvl::sessionState().displaySwitchPending);
  EXPECT_THAT(captures, ElementsAre(2));
  EXPECT_THAT(sent, ElementsAre("scr:list=0,1920,1080,1,DP-1;2,1920,1080,0,DUMMY2|cur=2", "prv:cur=1"));
  EXPECT_EQ(logs.back(), "display switch settled: 2 screen(s), capturing 2 privacy=1 headlessVdd=0");
}

TEST_F(HostSideTest, SettledScreenChoice) {
  struct Case {
    const char* name;
    bool privacy;
    bool headless;
    std::optional<platform::ScreenRect> vdd;
    std::vector<HalvoScreenInfo> screens;
    std::vector<int> captures;
  };
  const std::vector<HalvoScreenInfo> two = {screenInfo(4, "a", 0, 0, 100, 100, false),
                                            screenInfo(5, "b", 100, 0, 100, 100, true)};
  const Case cases[] = {
      {"headless on the virtual display", false, true, platform::ScreenRect{0, 0, 100, 100}, two, {4}},
      {"virtual display not active: primary", true, false, std::nullopt, two, {5}},
      {"no privacy: primary even when the virtual display is up", false, false,
       platform::ScreenRect{0, 0, 100, 100}, two, {5}},
      {"no primary: first", false, false, std::nullopt, {screenInfo(4, "a", 0, 0, 100, 100, false)}, {4}},
      {"no screens: 0", false, false, std::nullopt, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().privacyOn = c.privacy;
    tvl::sessionState().headlessVirtualDisplay = c.headless;
    vdd_rect = c.vdd;
    engine_screens = c.screens;
    tvl::pauseCaptureForDisplaySwitch("test");
    advance(1500);
    EXPECT_THAT(captures, ElementsAreArray(c.captures));
  }
}

TEST_F(HostSideTest, SettlingOutsideAnAuthorisedCallOnlyClearsThePause) {
  tvl::sessionState().authorised = false;
  tvl::pauseCaptureForDisplaySwitch("privacy off");
  advance(1500);
  EXPECT_FALSE(tvl::sessionState().displaySwitchPending);
  EXPECT_THAT(captures, IsEmpty());
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(HostSideTest, TwoPausesSettleOnce) {
  tvl::pauseCaptureForDisplaySwitch("privacy on");
  advance(1000);
  tvl::pauseCaptureForDisplaySwitch("lid closed");
  advance(1000);
  EXPECT_THAT(captures, IsEmpty());
  advance(500);
  EXPECT_THAT(captures, ElementsAre(0));
  advance(10000);
  EXPECT_EQ(captures.size(), 1u);
}

TEST_F(HostSideTest, EndPrivacyForALostConnectionOrALeftMarker) {
  struct Case {
    const char* name;
    bool privacy;
    bool marker;
    bool restore_works;
    bool result;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"nothing to do", false, false, true, true, {}},
      {"on", true, false, true, true, {"privacy off (reconnecting): layout restored=1, local input events dropped=3"}},
      {"marker of an earlier run", false, true, true, true,
       {"privacy off (exit): layout restored=1, local input events dropped=3"}},
      {"restore fails", true, true, false, false,
       {"privacy off (hangup): layout restored=0, local input events dropped=3"}},
  };
  const char* reasons[] = {"disconnect", "reconnecting", "exit", "hangup"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().privacyOn = c.privacy;
    marker_exists = c.marker;
    restore_works = c.restore_works;
    blocked_events = 3;
    EXPECT_EQ(tvl::endPrivacy(reasons[i++]), c.result);
    EXPECT_FALSE(tvl::sessionState().privacyOn);
    EXPECT_THAT(logs, ElementsAreArray(c.logs));
    EXPECT_EQ(timers.count(tvl::kRestoreRetryTimer), c.result ? 0u : 1u);
  }
}

TEST_F(HostSideTest, RestoreRetryRunsUntilTheLayoutIsBack) {
  tvl::sessionState().privacyOn = true;
  marker_exists = true;
  restore_works = false;
  EXPECT_FALSE(tvl::endPrivacy("disconnect"));
  advance(5000);
  advance(5000);
  EXPECT_EQ(restores, 3);
  EXPECT_EQ(timers.count(tvl::kRestoreRetryTimer), 1u);
  restore_works = true;
  advance(5000);
  EXPECT_EQ(restores, 4);
  EXPECT_EQ(timers.count(tvl::kRestoreRetryTimer), 0u);
  EXPECT_EQ(logs.back(), "privacy restore retry finished");
}

TEST_F(HostSideTest, DisplayChangeRestartsCaptureWhereNeeded) {
  struct Case {
    const char* name;
    std::vector<HalvoScreenInfo> fresh;
    std::vector<int> captures;
    std::vector<std::string> replies;
    const char* log;
  };
  const HalvoScreenInfo primary = screenInfo(0, "DP-1", 0, 0, 1920, 1080, true);
  const HalvoScreenInfo side = screenInfo(1, "HDMI-1", 1920, 0, 1280, 1024, false);
  const Case cases[] = {
      {"nothing changed", {primary, side}, {}, {"scr:list=0,1920,1080,1,DP-1;1,1280,1024,0,HDMI-1|cur=1"}, nullptr},
      {"captured screen gone", {primary}, {0}, {"scr:cur=0", "scr:list=0,1920,1080,1,DP-1|cur=0"},
       "display change: captured screen 1 gone, restarting capture on 0 (1 screen(s))"},
      {"captured screen resized", {primary, screenInfo(1, "HDMI-1", 1920, 0, 1920, 1080, false)}, {1},
       {"scr:cur=1", "scr:list=0,1920,1080,1,DP-1;1,1920,1080,0,HDMI-1|cur=1"},
       "display change: captured screen 1 changed, restarting capture on 1 (2 screen(s))"},
      {"a screen added", {primary, side, screenInfo(2, "DP-2", 0, 1080, 800, 600, false)}, {1},
       {"scr:cur=1", "scr:list=0,1920,1080,1,DP-1;1,1280,1024,0,HDMI-1;2,800,600,0,DP-2|cur=1"},
       "display change: captured screen 1 changed, restarting capture on 1 (3 screen(s))"},
      {"engine lists nothing", {}, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().screens = {primary, side};
    tvl::sessionState().capturedScreen = 1;
    engine_screens = c.fresh;
    tvl::hostOnDisplayChange();
    advance(1500);
    EXPECT_THAT(captures, ElementsAreArray(c.captures));
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    if (c.log) {
      EXPECT_TRUE(has(logs, c.log));
    }
  }
}

TEST_F(HostSideTest, LastDisplayGoneSwitchesToTheVirtualDisplay) {
  plugged_if_headless = true;
  tvl::hostOnDisplayChange();
  advance(1500);
  EXPECT_TRUE(tvl::sessionState().headlessVirtualDisplay);
  EXPECT_EQ(capture_stops, 1);
  EXPECT_TRUE(has(logs, "display switch (last display gone): capture paused until displays settle"));
  // A display change while the pause runs does nothing.
  tvl::hostOnDisplayChange();
  advance(1499);
  EXPECT_THAT(captures, IsEmpty());
  advance(1);
  EXPECT_EQ(captures.size(), 1u);
}

TEST_F(HostSideTest, DisplayChangeOutsideAnAuthorisedCallIsIgnored) {
  tvl::sessionState().authorised = false;
  tvl::hostOnDisplayChange();
  EXPECT_TRUE(timers.empty());
}

}  // namespace
}  // namespace tvl_test
