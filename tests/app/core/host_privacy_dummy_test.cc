// The privacy screen through the real display and input-blocking layers on an Xorg dummy server
// whose spare output DUMMY2 is the virtual display.
#include <memory>

#include "app/host/display/privacy_layout.h"
#include "app/host/display/virtual_display.h"
#include "app/host/input/local_input_blocker.h"
#include "tests/app/core/host_side_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorg_dummy_display.h"

namespace tvl_test {
namespace {

using ::testing::ElementsAre;

class HostPrivacyDummyTest : public HostSideTest {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start({{1280, 720}, {1024, 768}}));
    tvl::resetHostSide();
    const tvl::HostSystemOps real = tvl::hostSystemOps();
    HostSideTest::SetUp();
    tvl::hostSystemOps() = real;
    std::unique_ptr<platform::RegistryStore> store;
    ASSERT_EQ(platform::RegistryStore::openFile(temp_.path() + "/machine.db", &store), 0);
    store->createKey(tvl::kVirtualDisplayKey);
    store->setString(tvl::kVirtualDisplayKey, "HardwareId", "ROOT\\QELVDD");
    store->setString(tvl::kVirtualDisplayKey, "Output", "DUMMY2");
    store->setString(tvl::kVirtualDisplayKey, "Modes", "1280x720,1920x1080");
    tvl::setDisplayRegistry(std::move(store));
    tvl::setDisplayTopology(platform::DisplayTopology::open(display_.name()));
    tvl::LocalInputBlocker::setDisplayName(display_.name());
    // The engine's screens are the server's enabled outputs, numbered by output.
    availableScreensFromServer();
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    tvl::LocalInputBlocker::stop();
    tvl::restoreDisplayLayout();
    HostSideTest::TearDown();
    tvl::setDisplayTopology(nullptr);
    tvl::setDisplayRegistry(nullptr);
  }

  void availableScreensFromServer() {
    tvl::hostSideHooks().availableScreens = [this](uint64_t) {
      std::vector<HalvoScreenInfo> screens;
      for (const test_support::OutputState& output : display_.outputs()) {
        if (!output.enabled) continue;
        const int id = output.name.back() - '0';
        screens.push_back(screenInfo(id, output.name.c_str(), output.x, output.y, output.width, output.height,
                                     output.name == "DUMMY0"));
      }
      return screens;
    };
  }

  std::vector<std::string> enabledOutputs() {
    std::vector<std::string> names;
    for (const test_support::OutputState& output : display_.outputs()) {
      if (output.enabled) names.push_back(output.name);
    }
    return names;
  }

  test_support::XorgDummyDisplay display_;
  test_support::TempDir temp_{"host-privacy"};
  bool started_ = false;
};

TEST_F(HostPrivacyDummyTest, OnCapturesTheVirtualDisplayAndOffPutsTheLayoutBack) {
  tvl::refreshScreenList();
  ASSERT_EQ(tvl::startHostScreenCapture(1), 0);

  receive("prv:set=1");
  ASSERT_TRUE(tvl::sessionState().privacyOn) << ::testing::PrintToString(logs);
  EXPECT_THAT(enabledOutputs(), ElementsAre("DUMMY2"));
  EXPECT_TRUE(tvl::privacyRestoreMarkerExists());
  advance(1500);
  EXPECT_EQ(captures.back(), 2);
  EXPECT_EQ(sent.back(), "prv:cur=1");

  sent.clear();
  receive("prv:set=1");
  EXPECT_THAT(sent, ElementsAre("prv:cur=1"));

  sent.clear();
  receive("prv:set=0");
  EXPECT_FALSE(tvl::sessionState().privacyOn);
  EXPECT_THAT(enabledOutputs(), ElementsAre("DUMMY0", "DUMMY1"));
  EXPECT_FALSE(tvl::privacyRestoreMarkerExists());
  EXPECT_THAT(app_lines, ElementsAre("隐私屏已开启", "隐私屏已关闭"));
  advance(1500);
  EXPECT_EQ(captures.back(), 0);  // the primary screen
  EXPECT_THAT(sent, ElementsAre("scr:list=0,1280,720,1,DUMMY0;1,1024,768,0,DUMMY1|cur=0", "prv:cur=0"));
}

}  // namespace
}  // namespace tvl_test
