// The host's key commands through the real injection and keyboard layers on an Xvfb server, read
// back by a client window.
#include <memory>

#include "app/host/input/input_backend.h"
#include "app/host/input/input_injector.h"
#include "app/host/input/keyboard_layouts.h"
#include "tests/app/core/host_side_fixture.h"
#include "tests/app/host/input/x_input_client_fixture.h"
#include "tests/support/test_display.h"

namespace tvl_test {
namespace {

class HostSideX11Test : public HostSideTest {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    tvl::resetHostSide();
    const tvl::HostSystemOps real = tvl::hostSystemOps();
    HostSideTest::SetUp();
    tvl::hostSystemOps() = real;
    std::unique_ptr<tvl::InputBackend> backend = tvl::createXTestInputBackend(display_.name());
    ASSERT_TRUE(backend);
    tvl::InputInjector::setBackend(std::move(backend));
    tvl::setKeyboardLayoutSystem(tvl::createXkbLayoutSystem(display_.name()));
    client_ = std::make_unique<tvl::XInputClient>(display_.name());
    ASSERT_TRUE(client_->ready());
  }

  void TearDown() override {
    if (!client_) return;
    HostSideTest::TearDown();
    tvl::InputInjector::releaseHeldInput("cleanup");
    tvl::InputInjector::setBackend(nullptr);
    tvl::setKeyboardLayoutSystem(nullptr);
    client_.reset();
  }

  test_support::XvfbDisplay display_;
  std::unique_ptr<tvl::XInputClient> client_;
};

TEST_F(HostSideX11Test, TypedTextReachesTheFocusedWindow) {
  grant(1);
  receive("kbd:text=Hi!");
  ASSERT_TRUE(tvl::waitTypingIdle(30000));
  tvl::InputInjector::sync();
  std::vector<uint32_t> presses;
  while (presses.size() < 3) {
    const std::optional<uint32_t> keysym = client_->nextKeyPress();
    ASSERT_TRUE(keysym);
    // Shift for the capital and the '!' shows up as presses of its own.
    if (*keysym != 0xFFE1 && *keysym != 0xFFE2) presses.push_back(*keysym);
  }
  EXPECT_THAT(presses, ::testing::ElementsAre('H', 'i', '!'));
}

TEST_F(HostSideX11Test, CapsLockFollowsTheController) {
  grant(1);
  receive("kbd:caps=1");
  ASSERT_TRUE(runPosted(1));
  EXPECT_THAT(logs, ::testing::ElementsAre("[input] kbd:caps=1: host was off, toggled, now on"));
  EXPECT_TRUE(tvl::isCapsLockOn());

  logs.clear();
  receive("kbd:caps=1");
  ASSERT_TRUE(runPosted(1));
  EXPECT_THAT(logs, ::testing::ElementsAre("[input] kbd:caps=1: host was on, unchanged, now on"));

  logs.clear();
  receive("kbd:caps=0");
  ASSERT_TRUE(runPosted(1));
  EXPECT_THAT(logs, ::testing::ElementsAre("[input] kbd:caps=0: host was on, toggled, now off"));
}

TEST_F(HostSideX11Test, LayoutListNamesTheCurrentLayout) {
  receive("ime:get");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].starts_with("ime:list=["));
  const tvl::Json list = tvl::Json::parse(sent[0].substr(9));
  ASSERT_TRUE(list.isArray());
  ASSERT_GE(list.size(), 1u);
  EXPECT_TRUE(list.items()[0].getBool("cur", false));
}

}  // namespace
}  // namespace tvl_test
