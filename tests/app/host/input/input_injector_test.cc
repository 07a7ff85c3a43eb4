/*
 * Drives InputInjector against a recording fake backend and checks what reaches the backend, what
 * stays held between events and what is logged. The fixture owns the state that the fake writes
 * into, so a test can set up refusals or a desktop layout, call the injector, then read the
 * records back as short strings. The injector's state is static and outlives a single test, so
 * setup and teardown have to reset it. Key resolution and mouse mapping are also tested directly
 * through their free functions, with tables of cases.
 */
#include "app/host/input/input_injector.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tvl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Kept apart from the backend because the injector takes ownership of that through a unique_ptr,
// while the test still has to change and read this state. It must outlive the backend that points
// to it.
struct FakeState {
  std::vector<InputRecord> sent;
  DesktopLayout layout{0, 0, 1920, 1080, 1};
  std::vector<std::string> clipboard;
  bool clipboardWorks = true;
  int refuse = 0;  // sends to refuse, with `error`
  int error = 0;
  int attaches = 0;
};

class FakeBackend : public InputBackend {
 public:
  explicit FakeBackend(FakeState* state) : state_(state) {}
  // A refused record uses up one refusal and is not recorded, so with refuse = 1 a retry of the
  // same record succeeds and shows up in `sent` once.
  bool send(const InputRecord& record, int* error) override {
    if (state_->refuse > 0) {
      --state_->refuse;
      *error = state_->error;
      return false;
    }
    state_->sent.push_back(record);
    return true;
  }
  // Gives a new number on each call, so `attaches` also tells how many new connections the
  // injector asked for.
  std::optional<uint64_t> attach() override { return ++state_->attaches; }
  DesktopLayout layout() override { return state_->layout; }
  bool setClipboardText(const std::string& text) override {
    if (!state_->clipboardWorks) return false;
    state_->clipboard.push_back(text);
    return true;
  }
  void sync() override {}

 private:
  FakeState* state_;
};

// The query is a free function with no access to the fixture, so its answer lives in globals,
// which SetUp resets for each test.
CaptureGeometry g_geometry;
int g_geometry_result = 0;
// Fills `out` even when it returns an error, so a test can pair a valid geometry with a failing
// result.
int fakeGeometry(uint64_t, CaptureGeometry* out) {
  *out = g_geometry;
  return g_geometry_result;
}

class InputInjectorTest : public ::testing::Test {
 protected:
  // The order matters: keys left held by an earlier test are released into the fake, and those
  // records are then cleared. The log observer comes after that, so the release line of the setup
  // does not end up in log_.
  void SetUp() override {
    InputInjector::setBackend(std::make_unique<FakeBackend>(&state_));
    InputInjector::releaseHeldInput("setup");
    state_.sent.clear();
    setInjectLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    });
    InputInjector::setCaptureGeometryQuery(&fakeGeometry);
    InputInjector::setEngine(0);
    g_geometry = CaptureGeometry();
    g_geometry_result = 0;
  }
  // The observer captures this fixture and the backend points to state_, so both are taken out
  // before the members are destroyed.
  void TearDown() override {
    setInjectLogObserver(nullptr);
    InputInjector::setBackend(nullptr);
    InputInjector::setCaptureGeometryQuery(nullptr);
    InputInjector::setEngine(0);
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }
  // One short string per record: "kd65" is virtual key 65 down, "bu1" X button 1 up, "u97" a typed
  // code point, "m3200,720" a move. A code point has no separate down and up.
  std::vector<std::string> sentSummary() {
    std::vector<std::string> out;
    for (const InputRecord& r : state_.sent) {
      switch (r.type) {
        case InputRecord::Type::kKey:
          out.push_back(std::string(r.down ? "kd" : "ku") + std::to_string(r.vk));
          break;
        case InputRecord::Type::kCodepoint:
          out.push_back("u" + std::to_string(r.codepoint));
          break;
        case InputRecord::Type::kButton:
          out.push_back(std::string(r.down ? "bd" : "bu") + std::to_string(r.xButton));
          break;
        case InputRecord::Type::kMove:
          out.push_back("m" + std::to_string(r.x) + "," + std::to_string(r.y));
          break;
      }
    }
    return out;
  }

  FakeState state_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// A detached worker can still inject while the process exits (the host's typing worker does):
// the backend it reaches must not be destroyed under it.
TEST(InputInjectorExitTest, TheBackendOutlivesTheExitOfTheProcess) {
  class ExitWatchingBackend : public FakeBackend {
   public:
    using FakeBackend::FakeBackend;
    // Turns a destruction during exit into status 3, which the expected status 0 tells apart.
    ~ExitWatchingBackend() override { _exit(3); }
  };
  // The statement runs in a child process, so the endless thread and the exit do not touch the
  // other tests.
  EXPECT_EXIT(
      {
        static FakeState state;
        InputInjector::setBackend(std::make_unique<ExitWatchingBackend>(&state));
        std::thread([] {
          while (true) InputInjector::sync();
        }).detach();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Key 65 goes down before 16 but comes up after it: the order is by number, keys before buttons.
// The second release finds nothing held, so it sends and logs nothing, even with a null reason.
TEST_F(InputInjectorTest, ReleasesHeldKeysAndButtonsInAscendingOrderWithOneLogLine) {
  InputInjector::keyEvent(65, true);
  InputInjector::keyEvent(16, true);
  InputInjector::mouseButton(1, true);
  state_.sent.clear();
  InputInjector::releaseHeldInput("hangup");
  EXPECT_THAT(sentSummary(), ElementsAre("ku16", "ku65", "bu1"));
  EXPECT_THAT(log(), ElementsAre("InputInjector: releasing held input (hangup): vk=16 vk=65 btn=1"));

  state_.sent.clear();
  InputInjector::releaseHeldInput(nullptr);
  EXPECT_TRUE(state_.sent.empty());
  EXPECT_EQ(log().size(), 1u);
}

// Held keys are a set, not a count: repeated presses, as from auto-repeat, need just one release.
TEST_F(InputInjectorTest, PressTwiceReleaseOnceLeavesKeyNotHeld) {
  InputInjector::keyEvent(65, true);
  InputInjector::keyEvent(65, true);
  InputInjector::keyEvent(65, false);
  state_.sent.clear();
  InputInjector::releaseHeldInput("cleanup");
  EXPECT_TRUE(state_.sent.empty());
}

// Buttons 4 and 5 become 8 and 9, since X uses 4 to 7 for wheel clicks; 0 and 6 send nothing. The
// release uses the mapped numbers too.
TEST_F(InputInjectorTest, ButtonsMapToXButtonsAndOthersAreIgnored) {
  for (uint8_t button : {0, 1, 2, 3, 4, 5, 6}) InputInjector::mouseButton(button, true);
  EXPECT_THAT(sentSummary(), ElementsAre("bd1", "bd2", "bd3", "bd8", "bd9"));
  state_.sent.clear();
  InputInjector::releaseHeldInput("cleanup");
  EXPECT_THAT(sentSummary(), ElementsAre("bu1", "bu2", "bu3", "bu8", "bu9"));
}

// A notch is 120 units and becomes a press and release of a wheel button, so 240 gives two clicks
// of button 4.
TEST_F(InputInjectorTest, WheelSendsClicksPerNotchAndKeepsRemainders) {
  InputInjector::mouseWheel(0, 240);
  EXPECT_THAT(sentSummary(), ElementsAre("bd4", "bu4", "bd4", "bu4"));
  state_.sent.clear();
  InputInjector::mouseWheel(0, -60);
  InputInjector::mouseWheel(0, -90);  // -150 in all: one notch down, -30 kept
  EXPECT_THAT(sentSummary(), ElementsAre("bd5", "bu5"));
  state_.sent.clear();
  InputInjector::mouseWheel(0, 30);  // back to zero: nothing
  // 40 + 80 makes one full notch to the right, button 7; -120 is then one to the left, button 6.
  InputInjector::mouseWheel(40, 0);
  InputInjector::mouseWheel(80, 0);
  InputInjector::mouseWheel(-120, 0);
  EXPECT_THAT(sentSummary(), ElementsAre("bd7", "bu7", "bd6", "bu6"));
}

// "\r\n" gives a single Enter, and the surrogate pair arrives as one code point, 0x1F600 = 128512.
TEST_F(InputInjectorTest, TypesTextWithEnterTabAndSurrogatePairsAsOneCharacter) {
  InputInjector::typeText(u"a\r\nb\t\U0001F600\u4E2D", 0);
  EXPECT_THAT(sentSummary(), ElementsAre("u97", "kd13", "ku13", "u98", "kd9", "ku9",
                                         "u128512", "u20013"));
  state_.sent.clear();
  InputInjector::typeText(std::u16string(1, char16_t(0xD800)) + u"x", 0);
  EXPECT_THAT(sentSummary(), ElementsAre("u120"));
}

TEST_F(InputInjectorTest, VirtualKeysResolveToKeysymsAndPositions) {
  struct Case {
    uint16_t vk;
    uint32_t keysym;
    const char* name;
  };
  // A key may resolve to a keysym and a position, to just one of them, or, like 0x07, to neither.
  // Keysym 0 and a null name stand for the absent part.
  const Case cases[] = {
      {'Y', 'y', "AD06"}, {'Z', 'z', "AB01"}, {'1', '1', "AE01"},  {0x0D, 0, "RTRN"},
      {0xA3, 0, "RCTL"},  {0x10, 0, "LFSH"},  {0x7C, 0xFFCA, nullptr}, {0xAF, 0x1008FF13, nullptr},
      {0x07, 0, nullptr},
  };
  for (const Case& c : cases) {
    const VirtualKeyTarget target = virtualKeyTarget(c.vk);
    EXPECT_EQ(target.keysym, c.keysym) << c.vk;
    if (c.name) {
      ASSERT_NE(target.xkbName, nullptr) << c.vk;
      EXPECT_STREQ(target.xkbName, c.name) << c.vk;
    } else {
      EXPECT_EQ(target.xkbName, nullptr) << c.vk;
    }
  }
}

TEST(MouseMappingTest, MapsPositionsThroughGeometryLetterboxAndDesktop) {
  const DesktopLayout two{0, 0, 4480, 1440, 2};
  const DesktopLayout one{0, 0, 1920, 1080, 1};
  // A 2560x1440 monitor whose left edge is at x = 1920, captured as 1920x1080 video. Video x 960
  // is therefore 960 * 2560 / 1920 + 1920 = 3200 on the desktop.
  const CaptureGeometry second{1, 1920, 0, 2560, 1440, 1920, 1080};
  const CaptureGeometry invalid{0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    int x, y, w, h;
    const CaptureGeometry* geometry;
    DesktopLayout desktop;
    bool send;
    int px, py;
  };
  // Points beyond the picture are pinned to its edge: in the 2400 wide frame x = 100 lies in the
  // left bar and gives 1920, while 1200 - 240 = 960 gives 3200. The far edge would be 4480 and
  // clamps to the last pixel, 4479.
  const Case cases[] = {
      {"worked example", 960, 540, 1920, 1080, &second, two, true, 3200, 720},
      {"top-left", 0, 0, 1920, 1080, &second, two, true, 1920, 0},
      {"bottom-right clamps", 1920, 1080, 1920, 1080, &second, two, true, 4479, 1439},
      // 2400 wide frame shows 1920x1080 video with 240 bars left and right.
      {"left bar pinned", 100, 540, 2400, 1080, &second, two, true, 1920, 720},
      {"right bar pinned", 2300, 540, 2400, 1080, &second, two, true, 4479, 720},
      {"inside letterbox", 1200, 540, 2400, 1080, &second, two, true, 3200, 720},
      {"one monitor without geometry", 960, 540, 1920, 1080, &invalid, one, true, 960, 540},
      {"one monitor, no engine", 1920, 1080, 1920, 1080, nullptr, one, true, 1919, 1079},
      {"two monitors without geometry", 960, 540, 1920, 1080, &invalid, two, false, 0, 0},
      {"zero width", 10, 10, 0, 1080, &second, two, false, 0, 0},
      {"negative height", 10, 10, 1920, -5, &second, two, false, 0, 0},
  };
  for (const Case& c : cases) {
    const MouseMapping m = mapMousePosition(c.x, c.y, c.w, c.h, c.geometry, c.desktop);
    EXPECT_EQ(m.send, c.send) << c.what;
    if (!c.send) continue;
    EXPECT_EQ(m.pixelX, c.px) << c.what;
    EXPECT_EQ(m.pixelY, c.py) << c.what;
  }
  const MouseMapping worked = mapMousePosition(960, 540, 1920, 1080, &second, two);
  EXPECT_EQ(worked.absoluteX, 46821);  // 3200 * 65535 / 4479, rounded
  // 720 * 65535 / 1439, rounded; dividing by the size less one puts the last pixel at 65535.
  EXPECT_EQ(worked.absoluteY, 32790);
}

// With two monitors and no geometry the position could belong to either, so the move is dropped,
// not sent to a guessed place.
TEST_F(InputInjectorTest, MovesUseEngineGeometryAndDropWithoutItOnManyMonitors) {
  state_.layout = {0, 0, 4480, 1440, 2};
  InputInjector::mouseMove(960, 540, 1920, 1080);
  EXPECT_TRUE(state_.sent.empty());
  // The counters behind the line numbers and the log's rate limit belong to the process, so other
  // tests of this program that ran before move them on.
  ASSERT_FALSE(log().empty());
  EXPECT_THAT(log().back(), MatchesRegex("InputInjector::mouseMove dropped #[0-9]+: capture geometry not "
                                         "ready on a multi-monitor host \\(valid=0\\)"));

  g_geometry = {1, 1920, 0, 2560, 1440, 1920, 1080};
  InputInjector::setEngine(7);
  const size_t logged = log().size();
  InputInjector::mouseMove(960, 540, 1920, 1080);
  EXPECT_THAT(sentSummary(), ElementsAre("m3200,720"));
  // The rate limit may swallow this line, so its text is checked only if one was added.
  if (log().size() > logged) {
    EXPECT_THAT(log().back(), HasSubstr(" pixel=(3200,720) abs=(46821,32790)"));
    EXPECT_THAT(log().back(), HasSubstr(" scalar=1 videoXY=(960,540)"));
  }

  // A failing query counts as no geometry.
  g_geometry_result = 5;
  state_.sent.clear();
  InputInjector::mouseMove(960, 540, 1920, 1080);
  EXPECT_TRUE(state_.sent.empty());
}

// The first send is refused, one attach follows and the second send succeeds, so the key is
// recorded once.
TEST_F(InputInjectorTest, RefusedEventIsRetriedOnANewConnectionThenDropped) {
  state_.refuse = 1;
  state_.error = ENOTCONN;
  InputInjector::keyEvent(65, true);
  EXPECT_THAT(sentSummary(), ElementsAre("kd65"));
  EXPECT_EQ(state_.attaches, 1);

  // A key that no key code gives is not worth a new connection.
  state_.refuse = 1;
  state_.error = ENOENT;
  InputInjector::keyEvent(0x07, true);
  EXPECT_EQ(state_.attaches, 1);
  EXPECT_THAT(log().back(), HasSubstr("InputInjector: SendInput refused #"));
  EXPECT_THAT(log().back(), HasSubstr(" err=" + std::to_string(ENOENT)));

  // Refused for good: a bounded number of new connections, then dropped.
  state_.refuse = 100;
  state_.error = EACCES;
  InputInjector::keyEvent(66, true);
  EXPECT_LE(state_.attaches, 3);
  EXPECT_THAT(log().back(), HasSubstr("(ERROR_ACCESS_DENIED: UIPI"));
}

TEST_F(InputInjectorTest, ClipboardTextIsOfferedAndLogged) {
  EXPECT_FALSE(InputInjector::setClipboardText("", 0));
  EXPECT_TRUE(state_.clipboard.empty());
  EXPECT_TRUE(log().empty());

  // The logged length counts UTF-16 units, not bytes or characters: 1 for the letter, 2 for the
  // emoji and 1 for the last character make 4.
  EXPECT_TRUE(InputInjector::setClipboardText("a\xF0\x9F\x98\x80\xE4\xB8\xAD", 0));
  EXPECT_THAT(state_.clipboard, ElementsAre("a\xF0\x9F\x98\x80\xE4\xB8\xAD"));
  EXPECT_EQ(log().back(), "InputInjector: peer clipboard text 4 chars, write ok");

  state_.clipboardWorks = false;
  EXPECT_FALSE(InputInjector::setClipboardText("x", 0));
  EXPECT_EQ(log().back(), "InputInjector: peer clipboard text 1 chars, write FAILED");
}

}  // namespace
}  // namespace tvl
