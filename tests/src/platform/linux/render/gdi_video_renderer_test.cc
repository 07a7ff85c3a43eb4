// The CPU renderer and the renderer registry on Xvfb: placement (fit, fill), rotation, mirror and
// pixel formats as read back from the window.

#include "platform/linux/render/gdi_video_renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/desktop/video_renderer_registry.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace halvo {
namespace {


constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;

// A BGRA picture whose left half is red and right half blue.
std::shared_ptr<IVideoFrame> halves(int width, int height, bool rgba_order = false) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = x < width / 2 ? kRed : kBlue;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      const uint8_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
      p[0] = rgba_order ? r : b;
      p[1] = g;
      p[2] = rgba_order ? b : r;
      p[3] = 0xFF;
    }
  }
  return rgba_order ? std::shared_ptr<IVideoFrame>(VideoFrameImpl::createRGBA(width, height, pixels.data(), width * 4, 0, 0, pixels.size()))
                    : std::shared_ptr<IVideoFrame>(VideoFrameImpl::createBGRA(pixels.data(), width, height, width * 4, 0, 0, pixels.size()));
}

class RendererTest : public testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    env_.set("DISPLAY", display_.name());
    Display* d = display_.connection();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, WhitePixel(d, 0));
    XMapWindow(d, window_);
    XSync(d, False);
  }

  uint32_t pixel(int x, int y) {
    Display* d = display_.connection();
    XImage* image = XGetImage(d, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  static bool near(uint32_t a, uint32_t b, int tolerance = 24) {
    for (int shift : {16, 8, 0}) {
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
        return false;
    }
    return true;
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  Window window_ = 0;
};

TEST_F(RendererTest, PlacementRotationAndMirrorLandInTheWindow) {
  struct Probe {
    int x;
    int y;
    uint32_t rgb;
  };
  struct Case {
    const char* name;
    int scale_mode;
    int rotation;
    bool mirror;
    std::vector<Probe> probes;
  };
  // A 160x90 picture in a 320x240 window: fit draws it 320x180 at y 30.
  const Case cases[] = {
      {"fit", 0, 0, false, {{160, 10, 0}, {160, 229, 0}, {80, 120, kRed}, {240, 120, kBlue}}},
      {"fill", 1, 0, false, {{60, 5, kRed}, {100, 235, kRed}, {220, 5, kBlue}, {5, 120, kRed}}},
      {"mirror", 0, 0, true, {{80, 120, kBlue}, {240, 120, kRed}, {160, 10, 0}}},
      // Turned a quarter clockwise: 90x160, drawn 135x240 at x 92; red on top.
      {"rotate90", 0, 90, false, {{40, 120, 0}, {280, 120, 0}, {160, 60, kRed}, {160, 180, kBlue}}},
      {"rotate180", 0, 180, false, {{80, 120, kBlue}, {240, 120, kRed}}},
  };
  for (const Case& c : cases) {
    GdiVideoRenderer renderer;
    ASSERT_EQ(renderer.initialize(window_), 0);
    EXPECT_EQ(renderer.viewportWidth(), 320);
    renderer.setScaleMode(c.scale_mode);
    renderer.setRotation(c.rotation);
    renderer.setMirror(c.mirror);
    ASSERT_EQ(renderer.renderFrame(halves(160, 90)), 0) << c.name;
    EXPECT_TRUE(renderer.usedSharedMemory());
    for (const Probe& p : c.probes)
      EXPECT_TRUE(near(pixel(p.x, p.y), p.rgb)) << c.name << " at " << p.x << "," << p.y << ": " << std::hex << pixel(p.x, p.y);
  }
}

// One renderer through a series of placements: where the picture was, bars appear once the
// placement leaves them there, and frames of an unchanged placement keep their bars.
TEST_F(RendererTest, BarsFollowThePlacementFromFrameToFrame) {
  GdiVideoRenderer renderer;
  ASSERT_EQ(renderer.initialize(window_), 0);
  struct Step {
    const char* name;
    int rotation;
    int scale_mode;
    std::vector<std::pair<int, int>> black;
    std::pair<int, int> picture;
  };
  const Step steps[] = {
      {"fit", 0, 0, {{160, 10}, {160, 229}}, {80, 120}},
      {"fit again", 0, 0, {{160, 10}, {160, 229}}, {80, 120}},
      {"turned", 90, 0, {{40, 120}, {280, 120}, {40, 10}}, {160, 60}},
      {"filled", 90, 1, {}, {40, 10}},
      {"fit once more", 0, 0, {{160, 10}, {160, 229}}, {80, 120}},
  };
  for (const Step& step : steps) {
    renderer.setRotation(step.rotation);
    renderer.setScaleMode(step.scale_mode);
    ASSERT_EQ(renderer.renderFrame(halves(160, 90)), 0) << step.name;
    for (const auto& [x, y] : step.black)
      EXPECT_TRUE(near(pixel(x, y), 0)) << step.name << " at " << x << "," << y << ": " << std::hex << pixel(x, y);
    EXPECT_TRUE(near(pixel(step.picture.first, step.picture.second), kRed))
        << step.name << ": " << std::hex << pixel(step.picture.first, step.picture.second);
  }
}

TEST_F(RendererTest, FormatsShowTheSameColours) {
  GdiVideoRenderer renderer;
  ASSERT_EQ(renderer.initialize(window_), 0);
  ASSERT_EQ(renderer.renderFrame(halves(64, 48, true)), 0);
  EXPECT_TRUE(near(pixel(80, 120), kRed));
  EXPECT_TRUE(near(pixel(240, 120), kBlue));
  // I420 of a mid grey with the limited-range conversion.
  std::vector<uint8_t> y(64 * 48, 126), u(32 * 24, 128), v(32 * 24, 128);
  ASSERT_EQ(renderer.renderFrame(VideoFrameImpl::createI420(64, 48, y.data(), 64, u.data(), 32, v.data(), 32, 0, 0)), 0);
  EXPECT_TRUE(near(pixel(160, 120), 0x808080, 6)) << std::hex << pixel(160, 120);
  renderer.clear();
  EXPECT_EQ(pixel(160, 120), 0u);
}

// Every frame is placed in the window's size of that moment, and a window destroyed under the
// renderer fails the next frame without taking the process down.
TEST_F(RendererTest, FramesFollowTheWindowSizeAndItsDestruction) {
  GdiVideoRenderer renderer;
  ASSERT_EQ(renderer.initialize(window_), 0);
  ASSERT_EQ(renderer.renderFrame(halves(160, 90)), 0);
  EXPECT_TRUE(near(pixel(80, 120), kRed));

  Display* d = display_.connection();
  XResizeWindow(d, window_, 240, 320);
  XSync(d, False);
  ASSERT_EQ(renderer.renderFrame(halves(160, 90)), 0);
  EXPECT_EQ(renderer.viewportWidth(), 240);
  EXPECT_EQ(renderer.viewportHeight(), 320);
  // Fit: 240x135 at y 92.
  EXPECT_TRUE(near(pixel(120, 40), 0)) << std::hex << pixel(120, 40);
  EXPECT_TRUE(near(pixel(60, 160), kRed)) << std::hex << pixel(60, 160);
  EXPECT_TRUE(near(pixel(180, 160), kBlue)) << std::hex << pixel(180, 160);
  EXPECT_TRUE(near(pixel(120, 280), 0)) << std::hex << pixel(120, 280);

  XDestroyWindow(d, window_);
  XSync(d, False);
  EXPECT_EQ(renderer.renderFrame(halves(160, 90)), -1);
  renderer.clear();
  EXPECT_EQ(renderer.renderFrame(halves(160, 90)), -1);
}

TEST_F(RendererTest, InvalidWindowsAreRefused) {
  GdiVideoRenderer renderer;
  test_support::LogCapture log;
  EXPECT_EQ(renderer.initialize(0x7ffffff0), -1);
  EXPECT_TRUE(log.contains("GdiVideoRenderer: invalid window"));
  EXPECT_EQ(renderer.renderFrame(halves(16, 16)), -1);
}

TEST_F(RendererTest, RegistrySharesOneRendererPerWindow) {
  test_support::ScopedEnv force("FORCE_GDI_RENDERER", "10");
  VideoRendererRegistry& registry = VideoRendererRegistry::instance();
  EXPECT_EQ(registry.acquire(0), nullptr);
  test_support::LogCapture log;
  std::shared_ptr<IVideoRenderer> first = registry.acquire(window_);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<GdiVideoRenderer*>(first.get()), nullptr);
  std::shared_ptr<IVideoRenderer> second = registry.acquire(window_);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(log.contains("reused, refs=2"));
  registry.release(window_);
  EXPECT_TRUE(log.contains("still held, refs=1"));
  EXPECT_TRUE(first->isInitialized());
  registry.release(window_);
  EXPECT_TRUE(log.contains("dropped, windows=0"));
  EXPECT_FALSE(first->isInitialized());
  registry.release(window_);
  EXPECT_TRUE(log.contains("(double release?)"));
  // A window no renderer can use leaves no entry; a later attempt starts again.
  EXPECT_EQ(registry.acquire(0x7ffffff0), nullptr);
  EXPECT_TRUE(log.contains("Renderer failed to initialize for window"));
  std::shared_ptr<IVideoRenderer> again = registry.acquire(window_);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);
  registry.release(window_);
}

}  // namespace
}  // namespace halvo
