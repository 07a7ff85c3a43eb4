#include "app/ui/session/session_tab_dock_view.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <cairo.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/session/keyframe_track.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "tests/app/ui/golden_image.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

using Dock = SessionTabDockState;

TEST(KeyframeTrackTest, ClampsOutsideAndInterpolatesLinearSegments) {
  const KeyframeTrack track = {{10, 2, 0}, {20, 4, 3}, {30, 0, 0}};
  EXPECT_DOUBLE_EQ(track.valueAt(-5), 2);
  EXPECT_DOUBLE_EQ(track.valueAt(15), 3);
  EXPECT_DOUBLE_EQ(track.valueAt(20), 4);
  EXPECT_DOUBLE_EQ(track.valueAt(99), 0);
  // An eased segment keeps its ends and is symmetric about its middle for in-out.
  EXPECT_NEAR(track.valueAt(25), 2, 0.01);
  EXPECT_GT(track.valueAt(22), 3.5);
  const double landed = dock_tracks::kLandedOpacity.valueAt(72.835);
  EXPECT_GT(landed, 0);
  EXPECT_LT(landed, 1);
  EXPECT_NEAR(dock_tracks::kLandedOpacity.valueAt(74), 1, 1e-6);
  EXPECT_DOUBLE_EQ(dock_tracks::kLandedOpacity.valueAt(500), 1);
  EXPECT_EQ(dock_tracks::kBallScaleA.size(), 13);
}

Dock restingOnTop() {
  Dock dock;
  dock.width = 1000;
  dock.height = 700;
  dock.edge = Dock::kTop;
  dock.fracX = 0.5;
  dock.fracY = 0;
  return dock;
}

TEST(DockShapesTest, RestingTabIsOneFullyOpaqueBody) {
  const Dock dock = restingOnTop();
  const auto shapes = buildDockShapes(dock, 10);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].kind, DockShape::kTabBody);
  EXPECT_EQ(shapes[0].edge, 0);
  EXPECT_DOUBLE_EQ(shapes[0].x, 416);
  EXPECT_DOUBLE_EQ(shapes[0].y, 0);
  EXPECT_DOUBLE_EQ(shapes[0].width, 168);
  EXPECT_DOUBLE_EQ(shapes[0].height, 28);
  EXPECT_DOUBLE_EQ(shapes[0].opacity, 1);

  UiSurface surface;
  setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  DockFrame frame = paintSessionTabDockFrame(surface, shapes, dock, 96, "远程电脑 · 12 ms", "12", true);
  ASSERT_NE(frame.picture, nullptr);
  EXPECT_EQ(frame.leftPx, 402);
  EXPECT_EQ(frame.topPx, 0);
  EXPECT_EQ(cairo_image_surface_get_width(frame.picture), 196);
  EXPECT_EQ(cairo_image_surface_get_height(frame.picture), 46);
}

TEST(DockShapesTest, DraggingAttachedPullsTheEdgeAndFadesTheTab) {
  Dock dock = restingOnTop();
  dock.fromEdge = Dock::kTop;
  dock.dragging = 1;
  dock.anchorX = 500;
  dock.anchorY = 0;
  dock.posX = 500;
  dock.posY = 24;  // 24 DIPs pulled: pull time 12.5 + 10/104 x 13.5
  const auto shapes = buildDockShapes(dock, 0);
  std::vector<int> kinds;
  for (const auto& shape : shapes) kinds.push_back(shape.kind * 10 + shape.edge);
  // Bulge of the top edge, the tab fading on it, the ball appearing; the tail comes later.
  ASSERT_EQ(kinds, std::vector<int>({0, 30, 34}));
  EXPECT_GT(shapes[1].opacity, 0.1);
  EXPECT_LT(shapes[1].opacity, 0.9);
  EXPECT_NEAR(shapes[2].width, 46 * dock_tracks::kBallScaleA.valueAt(12.5 + 10.0 / 104 * 13.5), 1e-9);
  EXPECT_NEAR(shapes[0].width, 200 * dock_tracks::kSurfaceLength.valueAt(12.5 + 10.0 / 104 * 13.5), 1e-9);
  EXPECT_DOUBLE_EQ(shapes[0].y, 0);
}

TEST(DockShapesTest, TieBetweenTopAndLeftLandsOnTop) {
  Dock dock = restingOnTop();
  dock.fromEdge = 4;
  dock.edge = Dock::kFloating;
  dock.dragging = 1;
  dock.posX = 30;
  dock.posY = 30;
  const auto shapes = buildDockShapes(dock, 0);
  ASSERT_FALSE(shapes.empty());
  EXPECT_EQ(shapes[0].kind, DockShape::kSurface);
  EXPECT_TRUE(shapes[0].landing);
  EXPECT_EQ(shapes[0].edge, Dock::kTop);
}

TEST(DockShapesTest, ReducedMotionShowsOnlyTheBallWhileDraggingAndTheTabAtOnce) {
  Dock dock = restingOnTop();
  dock.noAnimation = 1;
  dock.fromEdge = Dock::kTop;
  dock.dragging = 1;
  dock.anchorX = 500;
  dock.posX = 300;
  dock.posY = 300;
  auto shapes = buildDockShapes(dock, 0);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].edge, 4);
  EXPECT_DOUBLE_EQ(shapes[0].width, 46);
  EXPECT_DOUBLE_EQ(shapes[0].opacity, 1);
  dock.dragging = 0;
  dock.edge = Dock::kLeft;
  dock.fracX = 0;
  dock.fracY = 0.5;
  shapes = buildDockShapes(dock, 0);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].edge, Dock::kLeft);
  EXPECT_DOUBLE_EQ(shapes[0].opacity, 1);
}

TEST(DockShapesTest, EmptyWindowGivesNoFrame) {
  Dock dock;
  dock.width = 0;
  dock.height = 0;
  UiSurface surface;
  const auto shapes = buildDockShapes(dock, 0);
  DockFrame frame = paintSessionTabDockFrame(surface, shapes, dock, 96, "", "", true);
  EXPECT_EQ(frame.picture, nullptr);
}

// One frame per phase, side by side on a dark-blue backdrop, at full alpha.
cairo_surface_t* phaseSheet(float dpi) {
  setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  struct Phase {
    Dock dock;
    double now;
    bool connected;
  };
  std::vector<Phase> phases;
  Dock top;
  top.width = 400;
  top.height = 160;
  top.edge = Dock::kTop;
  top.fracX = 0.5;
  top.fracY = 0;
  phases.push_back({top, 0, true});
  Dock disconnected = top;
  disconnected.edge = Dock::kBottom;
  disconnected.fracY = 1;
  phases.push_back({disconnected, 0, false});
  for (uint32_t edge : {Dock::kLeft, Dock::kRight}) {
    Dock side = top;
    side.edge = edge;
    side.fracX = edge == Dock::kLeft ? 0 : 1;
    side.fracY = 0.5;
    phases.push_back({side, 0, true});
  }
  Dock pulled = top;  // attached, pulled 60 DIPs down
  pulled.fromEdge = Dock::kTop;
  pulled.dragging = 1;
  pulled.anchorX = 200;
  pulled.posX = 200;
  pulled.posY = 60;
  phases.push_back({pulled, 0, true});
  Dock torn = pulled;  // torn off 0.1 s ago
  torn.tearOffTime = 1.0;
  torn.posY = 130;
  phases.push_back({torn, 1.1, true});
  Dock landing = top;  // released onto the right edge 0.3 s ago
  landing.edge = Dock::kRight;
  landing.fracX = 1;
  landing.fracY = 0.5;
  landing.fromEdge = 4;
  landing.dockedTime = 2.0;
  landing.posX = 330;
  landing.posY = 80;
  phases.push_back({landing, 2.3, true});
  Dock ball = top;
  ball.edge = Dock::kFloating;
  ball.fracX = 0.5;
  ball.fracY = 0.5;
  phases.push_back({ball, 0, true});

  const double s = dpi / 96;
  const int cell_w = static_cast<int>(400 * s);
  const int cell_h = static_cast<int>(160 * s);
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cell_w * 2, cell_h * 4);
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_rgb(cr, 0.85, 0.88, 0.95);
  cairo_paint(cr);
  UiSurface surface;
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& phase = phases[i];
    const auto shapes = buildDockShapes(phase.dock, phase.now);
    DockFrame frame = paintSessionTabDockFrame(surface, shapes, phase.dock, dpi,
                                               phase.connected ? "远程电脑 · 12 ms" : "远程电脑 · 重连中",
                                               phase.connected ? "12" : "—", phase.connected);
    const int cx = static_cast<int>(i % 2) * cell_w;
    const int cy = static_cast<int>(i / 2) * cell_h;
    cairo_save(cr);
    cairo_rectangle(cr, cx, cy, cell_w, cell_h);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.95, 0.96, 0.98);
    cairo_rectangle(cr, cx + 1, cy + 1, cell_w - 2, cell_h - 2);
    cairo_fill(cr);
    if (frame.picture) {
      cairo_set_source_surface(cr, frame.picture, cx + frame.leftPx, cy + frame.topPx);
      cairo_paint(cr);
    }
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  return sheet;
}

TEST(DockFrameTest, PhasesMatchGoldenAt96And144Dpi) {
  for (float dpi : {96.0f, 144.0f}) {
    cairo_surface_t* sheet = phaseSheet(dpi);
    EXPECT_TRUE(matchesGolden(sheet, "dock_phases_" + std::to_string(static_cast<int>(dpi))));
    cairo_surface_destroy(sheet);
  }
}

TEST(DockViewTest, DockWindowIsShapedFromTheFrameAndHiddenWithoutShapes) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1200, 800));
  UiLoop loop;
  auto system = WindowSystem::open(loop, display.name());
  ASSERT_TRUE(system);
  {
    WindowOptions options;
    options.width = 1000;
    options.height = 700;
    NativeWindow session(*system, options);
    session.show();
    SessionTabDockView view(session);
    Dock dock = restingOnTop();
    view.render(dock, 0, "远程电脑 · 12 ms", "12", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (view.window().needsPaint() && std::chrono::steady_clock::now() < deadline)
      loop.runOnce(50);
    XSync(system->display(), False);
    EXPECT_TRUE(view.window().visible());
    EXPECT_EQ(view.window().width(), 196);
    EXPECT_EQ(view.window().height(), 46);
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(system->display(), view.window().id(), ShapeBounding,
                                            &count, &ordering);
    EXPECT_GT(count, 0);
    // The shadow margins (alpha below 50 %) are cut away: nothing at the frame's corner.
    bool corner = false;
    for (int i = 0; i < count; ++i) corner = corner || (rects[i].x == 0 && rects[i].y == 45);
    EXPECT_FALSE(corner);
    if (rects) XFree(rects);

    dock.width = 0;
    dock.height = 0;
    view.render(dock, 0, "", "", true);
    EXPECT_FALSE(view.window().visible());
  }
  system.reset();
}

}  // namespace
}  // namespace tvl
