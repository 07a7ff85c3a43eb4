#include "app/core/session_tab_dock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tvl {
namespace {

using Dock = SessionTabDockState;

Dock windowOf(double width, double height) {
  Dock dock;
  dock.width = width;
  dock.height = height;
  return dock;
}

// A drag that started on `from` and ends at (x, y), never pulled 118 DIPs off its edge.
Dock droppedAt(double x, double y, uint32_t from = Dock::kTop) {
  Dock dock = windowOf(800, 600);
  dock.edge = from;
  dock.fromEdge = static_cast<int32_t>(from);
  dock.pressed = 1;
  dock.dragging = 1;
  dock.posX = x;
  dock.posY = y;
  return dock;
}

TEST(SessionTabDockTest, TabRectangleFollowsTheEdgeAndStaysInsideTheWindow) {
  struct Case {
    const char* name;
    double width, height;
    uint32_t edge;
    double frac_x, frac_y;
    Dock::Rect expected;
  };
  const std::vector<Case> cases = {
      {"top centre", 800, 600, Dock::kTop, 0.5, 0, {316, 0, 168, 28}},
      {"bottom", 800, 600, Dock::kBottom, 0.25, 1, {116, 572, 168, 28}},
      {"right", 800, 600, Dock::kRight, 1, 0.5, {772, 251, 28, 98}},
      {"left near the top", 800, 600, Dock::kLeft, 0, 0.01, {0, 0, 28, 98}},
      {"floating ball", 800, 600, Dock::kFloating, 0.5, 0.5, {377, 277, 46, 46}},
      {"top tab wider than the window", 100, 600, Dock::kTop, 0.9, 0, {0, 0, 100, 28}},
      {"tiny window", 20, 10, Dock::kFloating, 0.5, 0.5, {0, 0, 20, 10}},
      {"top tab at the right end", 800, 600, Dock::kTop, 1, 0, {632, 0, 168, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dock dock = windowOf(c.width, c.height);
    dock.edge = c.edge;
    dock.fracX = c.frac_x;
    dock.fracY = c.frac_y;
    Dock::Rect rect = dock.tabRect();
    EXPECT_DOUBLE_EQ(rect.x, c.expected.x);
    EXPECT_DOUBLE_EQ(rect.y, c.expected.y);
    EXPECT_DOUBLE_EQ(rect.width, c.expected.width);
    EXPECT_DOUBLE_EQ(rect.height, c.expected.height);
  }
}

TEST(SessionTabDockTest, ReleaseSnapsToTheNearestEdgeOrFloats) {
  struct Case {
    const char* name;
    double x, y;
    uint32_t edge;
    double frac_x, frac_y;
  };
  const std::vector<Case> cases = {
      {"as near the top as the left", 30, 30, Dock::kTop, 30.0 / 800, 0},
      {"as near the right as the bottom", 790, 590, Dock::kRight, 1, 590.0 / 600},
      {"near the bottom", 400, 590, Dock::kBottom, 0.5, 1},
      {"near the left", 5, 300, Dock::kLeft, 0, 0.5},
      {"46 from the right", 754, 300, Dock::kRight, 1, 0.5},
      {"46.5 from every edge", 46.5, 46.5, Dock::kFloating, 46.5 / 800, 46.5 / 600},
      {"middle", 400, 300, Dock::kFloating, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dock dock = droppedAt(c.x, c.y);
    dock.finishDrag(12.5);
    EXPECT_EQ(dock.edge, c.edge);
    EXPECT_DOUBLE_EQ(dock.fracX, c.frac_x);
    EXPECT_DOUBLE_EQ(dock.fracY, c.frac_y);
    EXPECT_EQ(dock.pressed, 0);
    EXPECT_EQ(dock.dragging, 0);
    EXPECT_DOUBLE_EQ(dock.dockedTime, c.edge == Dock::kFloating ? -1 : 12.5);
  }
}

TEST(SessionTabDockTest, AClickChangesNothingButThePress) {
  Dock dock = droppedAt(400, 300);
  dock.dragging = 0;
  Dock before = dock;
  dock.finishDrag(3);
  EXPECT_EQ(dock.pressed, 0);
  EXPECT_EQ(dock.edge, before.edge);
  EXPECT_EQ(dock.fromEdge, before.fromEdge);
  EXPECT_DOUBLE_EQ(dock.fracX, before.fracX);
  EXPECT_DOUBLE_EQ(dock.dockedTime, -1);
}

TEST(SessionTabDockTest, SnapToAnotherEdgeStartsTheTransitionUnlessAnimationsAreOff) {
  // Back onto its own edge: no transition.
  Dock same = droppedAt(300, 10, Dock::kTop);
  same.finishDrag(7);
  EXPECT_EQ(same.edge, Dock::kTop);
  EXPECT_DOUBLE_EQ(same.tearOffTime, -1);
  EXPECT_EQ(same.fromEdge, 4);

  // Onto another edge: the renderer animates from the old one.
  Dock other = droppedAt(10, 300, Dock::kTop);
  other.finishDrag(7);
  EXPECT_EQ(other.edge, Dock::kLeft);
  EXPECT_DOUBLE_EQ(other.tearOffTime, 7);
  EXPECT_EQ(other.fromEdge, static_cast<int32_t>(Dock::kTop));

  // Animations off: no clocks at all.
  Dock still = droppedAt(10, 300, Dock::kTop);
  still.noAnimation = 1;
  still.finishDrag(7);
  EXPECT_EQ(still.edge, Dock::kLeft);
  EXPECT_DOUBLE_EQ(still.tearOffTime, -1);
  EXPECT_DOUBLE_EQ(still.dockedTime, -1);
  EXPECT_EQ(still.fromEdge, 4);

  // A drag already torn off keeps its time.
  Dock torn = droppedAt(300, 10, Dock::kTop);
  torn.tearOffTime = 2;
  torn.finishDrag(7);
  EXPECT_DOUBLE_EQ(torn.tearOffTime, 2);
  EXPECT_EQ(torn.fromEdge, static_cast<int32_t>(Dock::kTop));

  // From the floating ball onto an edge.
  Dock ball = droppedAt(300, 10, Dock::kFloating);
  ball.finishDrag(7);
  EXPECT_EQ(ball.edge, Dock::kTop);
  EXPECT_DOUBLE_EQ(ball.tearOffTime, -1);
  EXPECT_EQ(ball.fromEdge, 4);
}

TEST(SessionTabDockTest, ZeroSizedWindowDoesNotDivideByZero) {
  Dock dock = droppedAt(0, 0);
  dock.width = 0;
  dock.height = 0;
  dock.finishDrag(1);
  EXPECT_EQ(dock.edge, Dock::kTop);
  EXPECT_DOUBLE_EQ(dock.fracX, 0);
  EXPECT_DOUBLE_EQ(dock.fracY, 0);
}

TEST(SessionTabDockTest, StoredPlacementIsAppliedOnlyWhenWellFormed) {
  Dock dock;
  ASSERT_TRUE(dock.applyPlacementSetting("3 0 0.25"));
  EXPECT_EQ(dock.edge, Dock::kLeft);
  EXPECT_DOUBLE_EQ(dock.fracX, 0);
  EXPECT_DOUBLE_EQ(dock.fracY, 0.25);
  ASSERT_TRUE(dock.applyPlacementSetting("4 1 1"));
  EXPECT_EQ(dock.edge, Dock::kFloating);

  for (const char* bad : {"5 0.5 0.5", "-1 0.5 0.5", "1 1.5 0", "1 0.5 -0.1", "1 0.5", "x 0 0", "", "1 nan 0"}) {
    SCOPED_TRACE(bad);
    Dock unchanged;
    EXPECT_FALSE(unchanged.applyPlacementSetting(bad));
    EXPECT_EQ(unchanged.edge, Dock::kTop);
    EXPECT_DOUBLE_EQ(unchanged.fracX, 0.5);
    EXPECT_DOUBLE_EQ(unchanged.fracY, 0);
  }
}

TEST(SessionTabDockTest, PlacementTextRoundTripsWithSixSignificantDigits) {
  Dock dock;
  dock.edge = Dock::kRight;
  dock.fracX = 1;
  dock.fracY = 0.123456789;
  EXPECT_EQ(dock.placementSettingText(), "1 1 0.123457");
  Dock restored;
  ASSERT_TRUE(restored.applyPlacementSetting(dock.placementSettingText()));
  EXPECT_EQ(restored.edge, Dock::kRight);
  EXPECT_DOUBLE_EQ(restored.fracY, 0.123457);
  EXPECT_EQ(Dock().placementSettingText(), "0 0.5 0");
}

TEST(SessionTabDockTest, ResetGivesTheStartValues) {
  Dock dock = droppedAt(10, 10, Dock::kLeft);
  dock.tabLength = 50;
  dock.tearOffTime = 4;
  dock.noAnimation = 1;
  dock.reset();
  EXPECT_EQ(dock.edge, Dock::kTop);
  EXPECT_EQ(dock.fromEdge, 4);
  EXPECT_DOUBLE_EQ(dock.fracX, 0.5);
  EXPECT_DOUBLE_EQ(dock.fracY, 0);
  EXPECT_DOUBLE_EQ(dock.width, 1);
  EXPECT_DOUBLE_EQ(dock.height, 1);
  EXPECT_DOUBLE_EQ(dock.tabLength, 168);
  EXPECT_DOUBLE_EQ(dock.tearOffTime, -1);
  EXPECT_DOUBLE_EQ(dock.dockedTime, -1);
  EXPECT_EQ(dock.pressed + dock.dragging + dock.noAnimation, 0);
}

}  // namespace
}  // namespace tvl
