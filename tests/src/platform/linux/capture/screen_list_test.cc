#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <string>
#include <vector>

#include "platform/linux/capture/desktop_duplication.h"
#include "platform/linux/capture/screen_list.h"

namespace capture_test {
namespace {

using halvo::ScreenInfo;
using halvo::internal::enumerateDuplicationScreens;
using halvo::internal::enumerateGdiScreens;
using halvo::internal::orderScreenList;

std::vector<std::string> names(const std::vector<ScreenInfo>& screens) {
  std::vector<std::string> result;
  for (const ScreenInfo& screen : screens)
    result.push_back(screen.name);
  return result;
}

TEST(OrderScreenListTest, SortsNamesAsBytesAndNumbersThePositions) {
  std::vector<ScreenInfo> screens(6);
  const char* unsorted[] = {"DUMMY2", "DUMMY10", "DUMMY1", "\xC3\xA9" "cran", "DUMMY", "Z"};
  for (size_t i = 0; i < screens.size(); ++i) {
    screens[i].name = unsorted[i];
    screens[i].id = 42;
  }
  orderScreenList(&screens);
  // Text order, not numeric: 10 before 2; a prefix before the longer name; bytes above 0x7F last.
  EXPECT_EQ(names(screens), (std::vector<std::string>{"DUMMY", "DUMMY1", "DUMMY10", "DUMMY2", "Z",
                                                      "\xC3\xA9" "cran"}));
  for (size_t i = 0; i < screens.size(); ++i)
    EXPECT_EQ(screens[i].id, static_cast<int>(i));
}

class ScreenListTest : public CaptureDisplayTest {};

TEST_F(ScreenListTest, ListsTheActiveMonitorsWithTheirGeometry) {
  const std::vector<ScreenInfo> screens = enumerateDuplicationScreens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].name, "DUMMY0");
  EXPECT_EQ(screens[0].deviceName, "DUMMY0");
  EXPECT_EQ(screens[0].x, 0);
  EXPECT_EQ(screens[0].width, kMonitor0Width);
  EXPECT_EQ(screens[0].height, kMonitor0Height);
  EXPECT_TRUE(screens[0].isPrimary);
  EXPECT_EQ(screens[0].refreshHz, 60);
  EXPECT_EQ(screens[1].id, 1);
  EXPECT_EQ(screens[1].name, "DUMMY1");
  EXPECT_EQ(screens[1].x, kMonitor1X);
  EXPECT_EQ(screens[1].y, 0);
  EXPECT_EQ(screens[1].width, kMonitor1Width);
  EXPECT_EQ(screens[1].height, kMonitor1Height);
  EXPECT_FALSE(screens[1].isPrimary);
}

TEST_F(ScreenListTest, OrdersByNameWhateverTheServerOrderAndLeavesOutDisabledOutputs) {
  ASSERT_TRUE(display_.setOutputMode("DUMMY10", 320, 240, kMonitor1X + kMonitor1Width, 0))
      << display_.lastError();
  ASSERT_TRUE(display_.setOutputMode("DUMMY2", 320, 240, kMonitor1X + kMonitor1Width + 320, 0))
      << display_.lastError();
  EXPECT_EQ(names(enumerateDuplicationScreens()),
            (std::vector<std::string>{"DUMMY0", "DUMMY1", "DUMMY10", "DUMMY2"}));
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  EXPECT_EQ(names(enumerateDuplicationScreens()),
            (std::vector<std::string>{"DUMMY0", "DUMMY10", "DUMMY2"}));
  EXPECT_EQ(names(enumerateGdiScreens()), (std::vector<std::string>{"DUMMY0", "DUMMY10", "DUMMY2"}));
}

TEST_F(ScreenListTest, PrimaryMeansTheOriginForDuplicationAndTheServerFlagOtherwise) {
  ASSERT_TRUE(display_.setPrimary("DUMMY1")) << display_.lastError();
  const std::vector<ScreenInfo> duplication = enumerateDuplicationScreens();
  ASSERT_EQ(duplication.size(), 2u);
  EXPECT_TRUE(duplication[0].isPrimary);
  EXPECT_FALSE(duplication[1].isPrimary);
  const std::vector<ScreenInfo> gdi = enumerateGdiScreens();
  ASSERT_EQ(gdi.size(), 2u);
  EXPECT_FALSE(gdi[0].isPrimary);
  EXPECT_TRUE(gdi[1].isPrimary);
}

TEST_F(ScreenListTest, DuplicationListIsEmptyWhenSharedMemoryCannotBeUsed) {
  halvo::internal::forceShmUnavailableForTesting(true);
  EXPECT_TRUE(enumerateDuplicationScreens().empty());
  EXPECT_EQ(enumerateGdiScreens().size(), 2u);
}

}  // namespace
}  // namespace capture_test
