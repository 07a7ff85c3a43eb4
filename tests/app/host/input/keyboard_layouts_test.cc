#include "app/host/input/keyboard_layouts.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "app/host/input/input_injector.h"
#include "app/host/input/layout_names.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

struct FakeLayouts {
  std::vector<KeyboardLayoutSystem::Layout> layouts;
  int current = 0;
  std::vector<int> switches;
  bool caps = false;
};

class FakeLayoutSystem : public KeyboardLayoutSystem {
 public:
  explicit FakeLayoutSystem(FakeLayouts* state) : state_(state) {}
  std::vector<Layout> layouts() override { return state_->layouts; }
  int currentGroup() override { return state_->current; }
  bool switchToGroup(int group) override {
    state_->switches.push_back(group);
    state_->current = group;
    return true;
  }
  bool capsLockOn() override { return state_->caps; }

 private:
  FakeLayouts* state_;
};

class KeyboardLayoutsTest : public ::testing::Test {
 protected:
  void SetUp() override { setKeyboardLayoutSystem(std::make_unique<FakeLayoutSystem>(&state_)); }
  void TearDown() override { setKeyboardLayoutSystem(nullptr); }
  FakeLayouts state_;
};

TEST_F(KeyboardLayoutsTest, ListsGroupsWithIdsNamesAndTheCurrentOne) {
  state_.layouts = {{"cn", ""}, {"de", ""}, {"xx", ""}};
  state_.current = 1;
  EXPECT_EQ(listKeyboardLayouts().dump(),
            "[{\"cur\":false,\"id\":\"00000804\",\"name\":\"汉语\"},"
            "{\"cur\":true,\"id\":\"00010407\",\"name\":\"德语\"},"
            "{\"cur\":false,\"id\":\"00020000\",\"name\":\"输入法 0\"}]");
}

TEST_F(KeyboardLayoutsTest, SwitchesOnlyOnAnExactId) {
  state_.layouts = {{"us", ""}, {"cn", ""}};
  struct Case {
    const char* id;
    bool switched;
  };
  const Case cases[] = {{"804", false}, {"00010804", true}, {"00010804 ", false},
                        {"00000409", true}, {"0000040a", false}, {"", false}};
  for (const Case& c : cases) {
    state_.switches.clear();
    EXPECT_EQ(switchKeyboardLayout(c.id), c.switched) << c.id;
    EXPECT_EQ(state_.switches.size(), c.switched ? 1u : 0u) << c.id;
  }
}

TEST_F(KeyboardLayoutsTest, NextWrapsAndDoesNothingWithOneLayout) {
  state_.layouts = {{"us", ""}};
  switchToNextKeyboardLayout();
  EXPECT_TRUE(state_.switches.empty());
  EXPECT_EQ(listKeyboardLayouts().dump(), "[{\"cur\":true,\"id\":\"00000409\",\"name\":\"英语（美国）\"}]");

  state_.layouts = {{"us", ""}, {"de", ""}, {"ru", ""}};
  state_.current = 1;
  switchToNextKeyboardLayout();
  switchToNextKeyboardLayout();
  switchToNextKeyboardLayout();
  EXPECT_THAT(state_.switches, ::testing::ElementsAre(2, 0, 1));
}

// A worker that reads Caps Lock while the process exits (the host's detached check does) must find
// the system alive: destroying it at exit closed its display under such a reader.
TEST(KeyboardLayoutsExitTest, TheSystemOutlivesTheExitOfTheProcess) {
  class ExitWatchingSystem : public FakeLayoutSystem {
   public:
    using FakeLayoutSystem::FakeLayoutSystem;
    ~ExitWatchingSystem() override { _exit(3); }
  };
  EXPECT_EXIT(
      {
        static FakeLayouts state;
        setKeyboardLayoutSystem(std::make_unique<ExitWatchingSystem>(&state));
        std::thread([] {
          while (true) isCapsLockOn();
        }).detach();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LayoutNamesTest, DescriptionsAndChineseNamesComeFromTheInstalledXkbData) {
  EXPECT_EQ(layoutDescription("/usr/share/X11/xkb/rules/evdev.lst", "us", ""), "English (US)");
  EXPECT_EQ(layoutDescription("/usr/share/X11/xkb/rules/evdev.lst", "us", "intl"),
            "English (US, intl., with dead keys)");
  EXPECT_EQ(layoutDescription("/usr/share/X11/xkb/rules/evdev.lst", "nosuch", ""), std::nullopt);
  EXPECT_EQ(layoutDisplayName("de", ""), "德语");
  EXPECT_EQ(translateFromCatalogue("/nonexistent.mo", "German"), std::nullopt);
  EXPECT_EQ(translateFromCatalogue("/usr/share/X11/xkb/rules/evdev.lst", "German"), std::nullopt);
}

TEST(XkbKeyboardLayoutsTest, ListSwitchNextAndWrapUnderUsDe) {
  if (test_support::findProgram("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1024, 768));
  const test_support::ToolResult result =
      test_support::runTool({"setxkbmap", "-layout", "us,de"}, display.clientEnv());
  ASSERT_TRUE(result.ok()) << result.output;
  std::unique_ptr<KeyboardLayoutSystem> system = createXkbLayoutSystem(display.name());
  ASSERT_TRUE(system);
  setKeyboardLayoutSystem(std::move(system));

  EXPECT_EQ(listKeyboardLayouts().dump(),
            "[{\"cur\":true,\"id\":\"00000409\",\"name\":\"英语（美国）\"},"
            "{\"cur\":false,\"id\":\"00010407\",\"name\":\"德语\"}]");
  EXPECT_TRUE(switchKeyboardLayout("00010407"));
  EXPECT_TRUE(listKeyboardLayouts().items()[1].getBool("cur", false));
  switchToNextKeyboardLayout();
  EXPECT_TRUE(listKeyboardLayouts().items()[0].getBool("cur", false));
  switchToNextKeyboardLayout();
  EXPECT_TRUE(listKeyboardLayouts().items()[1].getBool("cur", false));
  EXPECT_FALSE(switchKeyboardLayout("10407"));

  // Caps Lock follows a tap through the injector.
  InputInjector::setBackend(createXTestInputBackend(display.name()));
  const bool before = isCapsLockOn();
  InputInjector::keyEvent(0x14, true);
  InputInjector::keyEvent(0x14, false);
  InputInjector::sync();
  EXPECT_NE(isCapsLockOn(), before);
  InputInjector::keyEvent(0x14, true);
  InputInjector::keyEvent(0x14, false);
  InputInjector::sync();
  EXPECT_EQ(isCapsLockOn(), before);
  InputInjector::setBackend(nullptr);
  setKeyboardLayoutSystem(nullptr);
}

}  // namespace
}  // namespace tvl
