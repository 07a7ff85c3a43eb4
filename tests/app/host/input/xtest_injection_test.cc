// Injection through XTEST on a two-output Xorg dummy display, read back by a real client.
#include <memory>
#include <thread>

#include "app/host/input/input_injector.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/xtest_input.h"
#include "tests/app/host/input/x_input_client_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy_display.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tvl {
namespace {

CaptureGeometry g_geometry;
int fakeGeometry(uint64_t, CaptureGeometry* out) {
  *out = g_geometry;
  return 0;
}

class XTestInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start({{1920, 1080}, {2560, 1440}}));
    std::unique_ptr<InputBackend> backend = createXTestInputBackend(display_.name());
    ASSERT_TRUE(backend);
    InputInjector::setBackend(std::move(backend));
    client_ = std::make_unique<XInputClient>(display_.name());
    ASSERT_TRUE(client_->ready());
  }
  void TearDown() override {
    InputInjector::releaseHeldInput("cleanup");
    InputInjector::setBackend(nullptr);
    InputInjector::setEngine(0);
    InputInjector::setCaptureGeometryQuery(nullptr);
    client_.reset();
  }

  test_support::XorgDummyDisplay display_;
  std::unique_ptr<XInputClient> client_;
};

TEST_F(XTestInjectionTest, WorkedMoveLandsOnTheSecondMonitorAndMovesWithoutGeometryAreDropped) {
  int x = 0, y = 0;
  InputInjector::setCaptureGeometryQuery(&fakeGeometry);
  InputInjector::setEngine(1);
  g_geometry = {0, 0, 0, 0, 0, 0, 0};
  InputInjector::mouseMove(100, 100, 1920, 1080);
  InputInjector::sync();
  client_->pointer(&x, &y);
  const int before_x = x, before_y = y;

  g_geometry = {1, 1920, 0, 2560, 1440, 1920, 1080};
  InputInjector::mouseMove(960, 540, 1920, 1080);
  InputInjector::sync();
  client_->pointer(&x, &y);
  EXPECT_EQ(x, 3200);
  EXPECT_EQ(y, 720);
  EXPECT_FALSE(before_x == 3200 && before_y == 720);

  // The first monitor captured, shown letterboxed in a wider frame: the bar pins to its edge.
  g_geometry = {1, 0, 0, 1920, 1080, 1920, 1080};
  InputInjector::mouseMove(10, 540, 2400, 1080);
  InputInjector::sync();
  client_->pointer(&x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 540);
}

TEST_F(XTestInjectionTest, LayoutCacheFollowsRandrChanges) {
  int x = 0, y = 0;
  // Two monitors and no geometry: dropped, with the layout cached.
  InputInjector::mouseMove(1919, 1079, 1920, 1080);
  InputInjector::sync();
  client_->pointer(&x, &y);
  EXPECT_FALSE(x == 1919 && y == 1079);
  // A move after the change, with no sync in between, sees the new layout once the injector
  // reads its connection again: the server has sent the change by the time disableOutput's own
  // round trip returns, and the injector reads at most once per interval.
  InputInjector::mouseMove(10, 10, 1920, 1080);
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  std::this_thread::sleep_for(platform::XTestInput::kLayoutReadInterval);
  // One monitor left: without geometry the whole desktop is the target.
  InputInjector::mouseMove(1919, 1079, 1920, 1080);
  InputInjector::sync();
  client_->pointer(&x, &y);
  EXPECT_TRUE(x == 1919 && y == 1079) << "awaited the pointer at 1919,1079 on the one monitor left, saw " << x
                                      << "," << y << " (still there when the move was dropped)";
}

// Moves come faster than the connection is flushed for each: the last of a burst still reaches
// the server without a sync, a button after them lands where they left the pointer, and moves
// still buffered when the backend closes are not lost.
TEST_F(XTestInjectionTest, BurstsOfMovesReachTheServerWithoutASync) {
  InputInjector::setCaptureGeometryQuery(&fakeGeometry);
  InputInjector::setEngine(1);
  g_geometry = {1, 0, 0, 1920, 1080, 1920, 1080};
  for (int i = 0; i < 200; ++i) InputInjector::mouseMove(100 + i, 200 + i, 1920, 1080);
  EXPECT_TRUE(client_->waitForMotionTo(299, 399));

  for (int i = 0; i < 50; ++i) InputInjector::mouseMove(500 + i, 300, 1920, 1080);
  InputInjector::mouseButton(1, true);
  InputInjector::mouseButton(1, false);
  std::optional<XInputClient::Event> press = client_->next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->type, ButtonPress);
  EXPECT_EQ(press->rootX, 549);
  EXPECT_EQ(press->rootY, 300);

  for (int i = 0; i < 50; ++i) InputInjector::mouseMove(700, 100 + i, 1920, 1080);
  InputInjector::setBackend(nullptr);
  EXPECT_TRUE(client_->waitForMotionTo(700, 149));
  // A lone move on a fresh backend goes out too.
  InputInjector::setBackend(createXTestInputBackend(display_.name()));
  InputInjector::mouseMove(800, 800, 1920, 1080);
  EXPECT_TRUE(client_->waitForMotionTo(800, 800));
}

TEST_F(XTestInjectionTest, KeysButtonsAndWheelReachTheClient) {
  InputInjector::keyEvent('A', true);
  InputInjector::keyEvent('A', false);
  InputInjector::keyEvent(0x0D, true);
  InputInjector::keyEvent(0x0D, false);
  InputInjector::keyEvent(0x70, true);
  InputInjector::keyEvent(0x70, false);
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'a'});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0xFF0D});  // Return
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0xFFBE});  // F1

  for (uint8_t button : {1, 2, 3, 4, 5}) {
    InputInjector::mouseButton(button, true);
    InputInjector::mouseButton(button, false);
  }
  for (unsigned expected : {1u, 2u, 3u, 8u, 9u}) EXPECT_EQ(client_->nextButtonPress(), expected);

  InputInjector::mouseWheel(0, 120);
  InputInjector::mouseWheel(0, -240);
  InputInjector::mouseWheel(-120, 0);
  for (unsigned expected : {4u, 5u, 5u, 6u}) EXPECT_EQ(client_->nextButtonPress(), expected);
}

TEST_F(XTestInjectionTest, HeldKeyIsReleasedOnTheKeyCodeItWasPressedOn) {
  InputInjector::keyEvent(0xA0, true);  // left Shift
  std::optional<XInputClient::Event> press = client_->next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->type, KeyPress);
  InputInjector::releaseHeldInput("hangup");
  std::optional<XInputClient::Event> release = client_->next();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, KeyRelease);
  EXPECT_EQ(release->keycode, press->keycode);
}

TEST_F(XTestInjectionTest, TypesCjkEmojiAndAccentedTextOnSpareKeyCodes) {
  InputInjector::typeText(u"中文\U0001F600\u00E9a\nb", 0);
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0x01004E2D});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0x01006587});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0x0101F600});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0xE9});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'a'});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{0xFF0D});
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'b'});
}

TEST_F(XTestInjectionTest, ClipboardTextReadsBackWithXclip) {
  if (test_support::findProgram("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  const std::string text = "剪贴板 text \xF0\x9F\x98\x80";
  ASSERT_TRUE(InputInjector::setClipboardText(text, 0));
  const test_support::ToolResult result =
      test_support::runTool({"xclip", "-o", "-selection", "clipboard"}, display_.clientEnv());
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_EQ(result.output, text);
}

TEST_F(XTestInjectionTest, LetterKeysGiveTheirLetterInEveryGroup) {
  if (test_support::findProgram("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  const test_support::ToolResult result = test_support::runTool(
      {"setxkbmap", "-layout", "us,de"}, display_.clientEnv());
  ASSERT_TRUE(result.ok()) << result.output;
  Display* control = client_->display();
  for (unsigned group : {0u, 1u}) {
    ASSERT_TRUE(XkbLockGroup(control, XkbUseCoreKbd, group));
    XSync(control, False);
    for (uint16_t vk : {uint16_t{'Y'}, uint16_t{'Z'}}) {
      InputInjector::keyEvent(vk, true);
      InputInjector::keyEvent(vk, false);
      std::optional<XInputClient::Event> press = client_->next();
      ASSERT_TRUE(press);
      EXPECT_EQ(press->type, KeyPress);
      EXPECT_EQ(XkbGroupForCoreState(press->state), static_cast<int>(group));
      EXPECT_EQ(press->keysym, uint32_t(vk - 'A' + 'a')) << "group " << group;
      client_->next();  // the release
    }
  }
}

}  // namespace
}  // namespace tvl
