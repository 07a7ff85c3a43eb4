/*
 * Paints scenes through UiSurface into in-memory cairo images and compares them with golden
 * pictures, then probes single pixels where a rule has an exact color. Hit testing is checked on
 * the same scenes, because scroll offsets and button order must affect clicks and painting alike.
 * Further tests cover SVG lookup, the standalone icon renderer and the choice of UI font. The
 * resource directory is set through a free function and outlives a test, so the fixture points it
 * back at the real resources before each of its tests.
 */
#include "app/ui/toolkit/ui_surface.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/toolkit/ui_graphics.h"
#include "tests/app/ui/golden_image.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

// Owns one image surface and releases it on destruction. paintScene hands it out in a unique_ptr,
// so the surface keeps a single owner.
struct Picture {
  explicit Picture(int width, int height)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~Picture() { cairo_surface_destroy(surface); }
  uint32_t pixel(int x, int y) const {
    // Cairo may hold back drawing, so it must be flushed before the bytes are read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The stride counts bytes, so the row offset is added before the cast to 32-bit pixels. The
    // mask drops alpha, leaving 0xRRGGBB to compare with colorForToken.
    return reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface))[x] &
           0xFFFFFF;
  }
  cairo_surface_t* surface;
};

// Paints `scene` at `dpi` into a picture of the scene's size in pixels.
std::unique_ptr<Picture> paintScene(UiSurface& surface, const UiScene& scene, int width,
                                    int height, float dpi = 96) {
  // Sizes are given at 96 dpi: 20 units at 144 dpi become 30 pixels. The cast cuts off any
  // fraction.
  auto picture = std::make_unique<Picture>(static_cast<int>(width * dpi / 96),
                                           static_cast<int>(height * dpi / 96));
  cairo_t* cr = cairo_create(picture->surface);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(surface.paint(cr, scene, dpi));
  cairo_destroy(cr);
  return picture;
}

// A PNG of three vertical (or horizontal) bands: red, green, blue.
void writeBands(const std::string& path, int width, int height, bool vertical) {
  Picture picture(width, height);
  cairo_t* cr = cairo_create(picture.surface);
  // Half-intensity green is stored as 0x80, which gives the 0x008000 that the picture test looks
  // for.
  const double colors[3][3] = {{1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}};
  // The middle band takes half the length: for 400 pixels the bands are 0..100, 100..300 and
  // 300..400, so a centred crop of 200 holds nothing but green.
  for (int i = 0; i < 3; ++i) {
    cairo_set_source_rgb(cr, colors[i][0], colors[i][1], colors[i][2]);
    if (vertical) {
      // Bands at 0..1/4, 1/4..3/4, 3/4..1 of the width.
      const double from = i == 0 ? 0 : i == 1 ? width / 4.0 : width * 3 / 4.0;
      const double to = i == 0 ? width / 4.0 : i == 1 ? width * 3 / 4.0 : width;
      cairo_rectangle(cr, from, 0, to - from, height);
    } else {
      const double from = i == 0 ? 0 : i == 1 ? height / 4.0 : height * 3 / 4.0;
      const double to = i == 0 ? height / 4.0 : i == 1 ? height * 3 / 4.0 : height;
      cairo_rectangle(cr, 0, from, width, to - from);
    }
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(picture.surface, path.c_str());
}

class UiSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed before each test, because some tests below switch to a temporary directory.
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    // A clock fixed at 0 keeps time-dependent drawing, such as the spinner, the same on every run,
    // as a golden comparison requires.
    surface_.setClock([] { return uint64_t{0}; });
  }
  UiSurface surface_;
};

TEST_F(UiSurfaceTest, OperationKindsMatchGolden) {
  UiScene scene;
  scene.background = "subtle";
  scene.fillRect({16, 16, 120, 60}, "surface", 12, true, 1, true);
  scene.fillRect({150, 16, 60, 60}, "blue", 0, false, 0.5f, false);
  scene.fillRect({220, 16, 60, 60}, "nosuchtoken", 30, false, 1, false);
  scene.drawText({16, 90, 260, 21}, "左对齐 Leading", 14, false, "ink", 0, 1);
  scene.drawText({16, 112, 260, 21}, "居中 Centred", 14, true, "blue", 1, 1);
  scene.drawText({16, 134, 260, 21}, "右对齐 Trailing", 14, false, "red", 2, 1);
  scene.drawText({16, 156, 260, 21}, "mono 0123 等宽", 14, false, "muted", 0, 1, true);
  scene.drawIcon({290, 16, 20, 20}, "v15-imgMark", true);
  scene.drawIcon({290, 46, 40, 20}, "v15-imgMark", true);
  scene.drawIcon({290, 76, 0, 0}, "v15-imgMark", false);
  scene.drawImage({290, 110, 60, 30}, "v15-imgImage1");
  scene.addSpinner({300, 160, 40, 40}, "blue");
  scene.drawBadge({16, 190, 0, 28}, "已连接", "green");
  scene.noticeCard({120, 184, 160, 48}, "提示", "正文", "amber");
  auto picture = paintScene(surface_, scene, 360, 240);
  EXPECT_TRUE(matchesGolden(picture->surface, "ops_kinds"));
  // The probe is the centre of the third square: 220 + 30 across and 16 + 30 down.
  EXPECT_EQ(picture->pixel(250, 46), 0xFF00FFu);  // an unknown token paints magenta
}

TEST_F(UiSurfaceTest, ButtonStylesAndStatesMatchGolden) {
  UiScene scene;
  scene.background = "surface";
  const int states = 4;  // normal, hovered, pressed, disabled
  for (int style = 0; style <= 12; ++style) {
    for (int state = 0; state < states; ++state) {
      // Columns are 120 apart and rows 44 apart. With the state loop inside the style loop, a
      // button's index is style * 4 + state, and the paint loop below depends on that order.
      UiButton& button = scene.addButton({10.0f + 120 * state, 10.0f + 44 * style, 110, 36},
                                         "按钮 " + std::to_string(style), style, "a");
      button.enabled = state != 3;
      if (style == kStyleToolbarTile || style == kStyleHeaderIcon) button.icon = "c2-display";
      if (style == kStyleToolbarTile) button.rect.height = 40;
      // Toggles are on in the normal and pressed columns and off in the hovered and disabled ones,
      // so the golden shows both.
      if (style == kStyleToggle) button.on = state % 2 == 0;
    }
  }
  // Row 12 ends at 10 + 44 * 12 + 36 = 574, so this extra button at 584 stays clear of the grid.
  UiButton& above = scene.addButton({10, 584, 110, 50}, "上方", kStyleSecondary, "a");
  above.icon = "v15-imgIconSettings";
  above.iconAbove = true;
  UiSurface surface;
  // The fixture froze only its own surface's clock; this local one needs the same.
  surface.setClock([] { return uint64_t{0}; });
  // Hover and press are per surface: paint each state column through its own index.
  auto picture = std::make_unique<Picture>(490, 644);
  cairo_t* cr = cairo_create(picture->surface);
  for (int state = 0; state < states; ++state) {
    UiScene column = scene;
    // Cleared for each column, so that the normal and disabled columns carry no state over from
    // the one before.
    surface.hovered = -1;
    surface.pressed = -1;
    cairo_save(cr);
    // This column clip and the row clip below intersect, leaving one 120 by 44 cell. Every pass
    // paints the whole scene, but only that cell reaches the picture.
    cairo_rectangle(cr, 10 + 120 * state, 0, 120, 644);
    cairo_clip(cr);
    for (int style = 0; style <= 12; ++style) {
      // For example, style 1 in the hovered column is 1 * 4 + 1 = 5.
      const int index = style * states + state;
      if (state == 1) surface.hovered = index;
      if (state == 2) surface.pressed = index;
      UiScene one = column;
      // Only the button being shown in this row gets the state.
      cairo_save(cr);
      cairo_rectangle(cr, 0, 10 + 44 * style, 490, 44);
      cairo_clip(cr);
      EXPECT_TRUE(surface.paint(cr, one, 96));
      // Clips can only shrink until a restore, so each row must undo its own before the next one
      // is set.
      cairo_restore(cr);
    }
    cairo_restore(cr);
  }
  cairo_save(cr);
  cairo_rectangle(cr, 0, 580, 490, 64);
  cairo_clip(cr);
  // The strip under the grid is painted with no state, for the button that has its icon above the
  // label.
  surface.hovered = surface.pressed = -1;
  surface.paint(cr, scene, 96);
  cairo_restore(cr);
  cairo_destroy(cr);
  EXPECT_TRUE(matchesGolden(picture->surface, "button_styles"));

  // Secondary (style 1) row: hovered darkens white by 12 %, pressed by 20 %; disabled primary
  // shows the subtle fill.
  EXPECT_EQ(picture->pixel(10 + 120 * 1 + 4, 10 + 44 * 1 + 18), 0xE0E0E0u);
  // 255 * 0.8 = 204 = 0xCC, and for hover 255 * 0.88 = 224.4, stored as 0xE0. The probes sit 4
  // pixels inside the left edge at half height, away from the rounded corners.
  EXPECT_EQ(picture->pixel(10 + 120 * 2 + 4, 10 + 44 * 1 + 18), 0xCCCCCCu);
  EXPECT_EQ(picture->pixel(10 + 120 * 3 + 4, 10 + 18), colorForToken("subtle"));
}

TEST_F(UiSurfaceTest, WrapEllipsisAndClippingMatchGolden) {
  UiScene scene;
  scene.background = "surface";
  const std::string long_text =
      "这是一段很长的说明文字，会在盒子宽度处自动换行，超出盒子底部的部分被裁掉。"
      " Words wrap at spaces too.";
  scene.fillRect({10, 10, 200, 63}, "bluesoft");
  // The box spans y 10 to 73. Row 75, checked at the end, lies just below it, so a line spilling
  // over would leave pixels that are not white.
  scene.drawText({10, 10, 200, 63}, long_text, 14, false, "ink", 0, 0);
  scene.fillRect({230, 10, 120, 21}, "bluesoft");
  scene.drawText({230, 10, 120, 21}, long_text, 14, false, "ink", 0, 1);
  scene.drawText({230, 40, 120, 18}, "short", 12, false, "ink", 2, 1);
  scene.drawText({10, 90, 340, 27}, "大号粗体 Bold 18", 18, true, "dark", 1, 1);
  auto picture = paintScene(surface_, scene, 360, 130);
  EXPECT_TRUE(matchesGolden(picture->surface, "text_wrap_ellipsis"));
  // The wrapped text stops at the box bottom.
  for (int x = 10; x < 210; ++x) EXPECT_EQ(picture->pixel(x, 75), 0xFFFFFFu) << x;
}

TEST_F(UiSurfaceTest, ScrollAreasShiftAndClipTheirContent) {
  UiScene scene;
  scene.background = "surface";
  scene.fillRect({0, 0, 300, 40}, "dark");
  // The viewport covers y 60 to 160, while six rows 50 apart make up the content height of 300.
  scene.beginScrollArea({20, 60, 260, 100}, 300, "list");
  for (int i = 0; i < 6; ++i) {
    scene.fillRect({0, 50.0f * i, 260, 44}, i % 2 ? "bluesoft" : "greensoft", 8);
    scene.drawText({12, 50.0f * i + 11, 200, 21}, "第 " + std::to_string(i) + " 行", 14, false,
                   "ink", 0, 1);
  }
  // Local {180, 60} is {200, 120} in the scene; scrolled by 30, the button covers x 200 to 270 and
  // y 90 to 120.
  scene.addButton({180, 60, 70, 30}, "打开", kStylePrimary, "open");
  scene.endScrollArea();
  // Added after the area is closed, so this bar neither scrolls nor gets clipped.
  scene.fillRect({0, 170, 300, 10}, "red");
  // The offset lives in the surface under the area's name, not in the scene, so the recorded
  // coordinates stay unscrolled.
  surface_.scrollOffsets()["list"] = 30;
  auto picture = paintScene(surface_, scene, 300, 180);
  EXPECT_TRUE(matchesGolden(picture->surface, "scroll_clip"));
  // Row 0 starts 30 DIPs above the viewport and is cut at its top edge.
  EXPECT_EQ(picture->pixel(100, 59), 0xFFFFFFu);
  // Row 0 now spans 60 - 30 = 30 to 74, and only its part from 60 down is visible.
  EXPECT_EQ(picture->pixel(100, 61), colorForToken("greensoft"));
  // The button moved up with its rows: hit testing follows.
  EXPECT_EQ(surface_.hitTest(scene, 200, 100), 0);
  // y 125 is inside the button's unscrolled place, 120 to 150, but below its scrolled one.
  EXPECT_EQ(surface_.hitTest(scene, 200, 125), -1);
  EXPECT_EQ(surface_.hitTest(scene, 200, 55), -1);  // outside the viewport
}

TEST_F(UiSurfaceTest, PicturesAreCroppedToCoverAndFallBackToIcons) {
  test_support::TempDir temp("ui-pictures");
  const std::string wide = temp.path() + "/wide.png";
  const std::string tall = temp.path() + "/tall.png";
  writeBands(wide, 400, 200, true);
  writeBands(tall, 200, 400, false);
  UiScene scene;
  scene.background = "surface";
  scene.drawImage({10, 10, 100, 100}, "file:" + wide);
  scene.drawImage({120, 10, 100, 100}, "file:" + tall);
  scene.drawImage({230, 10, 100, 100}, "file:" + wide, {230, 10, 100, 100}, 14);
  // The part after the bar names an icon to draw when the file cannot be loaded.
  scene.drawImage({340, 10, 40, 40}, "file:" + temp.path() + "/missing.png|v15-imgMark");
  scene.drawImage({340, 60, 40, 40}, "file:" + temp.path() + "/missing.png");
  auto picture = paintScene(surface_, scene, 390, 120);
  EXPECT_TRUE(matchesGolden(picture->surface, "cropped_pictures"));
  // 400 x 200 into a square uses the middle 200 x 200: only the green band.
  EXPECT_EQ(picture->pixel(12, 60), 0x008000u);
  EXPECT_EQ(picture->pixel(108, 60), 0x008000u);
  // 200 x 400 keeps rows 100 to 300, exactly the green band, so even the top edge is green.
  EXPECT_EQ(picture->pixel(170, 12), 0x008000u);
  // Rounded clip: the corner shows the background.
  EXPECT_EQ(picture->pixel(231, 11), 0xFFFFFFu);
  EXPECT_EQ(picture->pixel(360, 80), 0xFFFFFFu);  // missing without fallback: nothing

  // A replaced file is decoded again.
  writeBands(wide, 400, 200, false);
  // The first entry sets the access time to now, the second the modification time to 1000 seconds
  // after the epoch. That makes it differ from the first file's time even when both writes fall
  // within the same clock tick.
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  utimensat(AT_FDCWD, wide.c_str(), times, 0);
  auto again = paintScene(surface_, scene, 390, 120);
  // The bands now lie across, and the top quarter, 25 of the 100 pixels, is red. This probe is 2
  // pixels below the top.
  EXPECT_NE(again->pixel(60, 12), 0x008000u);
}

TEST_F(UiSurfaceTest, PaintOrderInterleavesButtonsByOpCount) {
  UiScene scene;
  scene.background = "surface";
  scene.fillRect({0, 0, 100, 40}, "green");
  scene.addButton({0, 0, 100, 40}, "", kStyleDark, "x");
  scene.fillRect({0, 0, 50, 40}, "red");  // painted before the button above
  scene.addButton({60, 0, 40, 40}, "", kStylePrimary, "y");  // after the last op: on top
  auto picture = paintScene(surface_, scene, 100, 40);
  // Button "x" stored opCount 1 and the red fill is operation 1. The fill goes down first and the
  // button covers it, so an operation added right after a button ends up beneath it. Button "y"
  // stored 2, and there is no operation 2, so it is painted on top.
  EXPECT_EQ(picture->pixel(25, 20), colorForToken("dark"));
  EXPECT_EQ(picture->pixel(80, 20), colorForToken("blue"));
  // Both buttons contain this point; index 1 is the one painted later.
  EXPECT_EQ(surface_.hitTest(scene, 80, 20), 1);  // the last added wins
  EXPECT_EQ(surface_.hitTest(scene, 100, 20), -1);  // right edge exclusive
}

TEST_F(UiSurfaceTest, EmptySceneIsTheBackgroundAndScalesWithDpi) {
  UiScene scene;
  scene.background = "dark";
  auto picture = paintScene(surface_, scene, 20, 20, 144);
  EXPECT_EQ(cairo_image_surface_get_width(picture->surface), 30);
  // The last pixel of the 30 by 30 picture, to show that the background reaches the scaled edge.
  EXPECT_EQ(picture->pixel(29, 29), colorForToken("dark"));
  scene.fillRect({10, 10, 10, 10}, "red");
  auto scaled = paintScene(surface_, scene, 20, 20, 144);
  // The square starts at 10 * 144 / 96 = pixel 15, so 14 is still background and 16 is inside.
  EXPECT_EQ(scaled->pixel(14, 14), colorForToken("dark"));
  EXPECT_EQ(scaled->pixel(16, 16), colorForToken("red"));
}

TEST_F(UiSurfaceTest, ATargetInErrorIsALostDevice) {
  // A negative size gives a surface in an error state instead of null, and a context created on it
  // is in error too. Both are still destroyed as usual.
  cairo_surface_t* broken = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1);
  cairo_t* cr = cairo_create(broken);
  UiScene scene;
  EXPECT_FALSE(surface_.paint(cr, scene, 96));
  cairo_destroy(cr);
  cairo_surface_destroy(broken);
}

TEST_F(UiSurfaceTest, SvgSizeComesFromWidthHeightThenViewBox) {
  test_support::TempDir temp("ui-svg");
  mkdir((temp.path() + "/Design").c_str(), 0755);
  const std::pair<const char*, const char*> files[] = {
      {"viewbox", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 40 20'/>"},
      {"sized", "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 40 20'/>"},
      {"bare", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"broken", "<svg"},
  };
  for (const auto& [name, text] : files) {
    std::ofstream(temp.path() + "/Design/" + name + ".svg") << text;
  }
  setResourceDirectory(temp.path());
  UiSurface surface;
  const UiSvgDocument* viewbox = surface.svgDocument("viewbox", false);
  // Fatal on null, since the next lines read through the pointer.
  ASSERT_NE(viewbox, nullptr);
  EXPECT_FLOAT_EQ(viewbox->width, 40);
  EXPECT_FLOAT_EQ(viewbox->height, 20);
  // An explicit width wins over the viewBox, so 16 and not 40. With neither present, as in "bare",
  // the size falls back to 24.
  EXPECT_FLOAT_EQ(surface.svgDocument("sized", false)->width, 16);
  EXPECT_FLOAT_EQ(surface.svgDocument("bare", false)->height, 24);
  EXPECT_EQ(surface.svgDocument("broken", false), nullptr);
  EXPECT_EQ(surface.svgDocument("viewbox", true), nullptr);  // brand and design apart
  // A failed name is remembered until the caches are released.
  std::ofstream(temp.path() + "/Design/late.svg") << "";
  EXPECT_EQ(surface.svgDocument("absent", false), nullptr);
  // The file is valid from here on, so the null that follows can only come from the remembered
  // failure.
  std::ofstream(temp.path() + "/Design/absent.svg") << files[0].second;
  EXPECT_EQ(surface.svgDocument("absent", false), nullptr);
  surface.releaseDeviceObjects();
  EXPECT_NE(surface.svgDocument("absent", false), nullptr);
}

TEST_F(UiSurfaceTest, SvgIconIsCentredKeepingItsAspect) {
  test_support::TempDir temp("ui-icon");
  mkdir((temp.path() + "/Brand").c_str(), 0755);
  std::ofstream(temp.path() + "/Brand/wide.svg")
      << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 40 20'>"
         "<rect width='40' height='20' fill='#0000ff'/></svg>";
  setResourceDirectory(temp.path());
  // 40 x 20 fitted into 32 is scaled by 0.8 to 32 x 16, leaving 8 transparent rows above and 8
  // below. Rows 4 and 28 fall in those margins, and row 16 in the blue.
  cairo_surface_t* icon = createSvgIcon("wide", 32);
  ASSERT_NE(icon, nullptr);
  const unsigned char* data = cairo_image_surface_get_data(icon);
  const int stride = cairo_image_surface_get_stride(icon);
  // Alpha is the top byte of an ARGB32 pixel.
  auto alpha = [&](int x, int y) { return reinterpret_cast<const uint32_t*>(data + y * stride)[x] >> 24; };
  EXPECT_EQ(alpha(16, 4), 0u);    // transparent rows above
  EXPECT_EQ(alpha(16, 16), 255u);
  EXPECT_EQ(alpha(16, 28), 0u);   // and below
  // The caller owns the returned surface and has to destroy it.
  cairo_surface_destroy(icon);
  EXPECT_EQ(createSvgIcon("none", 32), nullptr);
}

// With the UI font file in the resource folder, its family becomes the UI family; run in a
// fresh process, since the file is examined once per process.
TEST(UiGraphicsFontTest, UiFontFileJoinsFontconfigAndNamesTheFamily) {
  const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (access(kFont, R_OK) != 0) GTEST_SKIP() << "no DejaVu Sans to stand in for the UI font";
  // The threadsafe style runs the test binary again for each child instead of only forking, so a
  // font examined earlier in this process has no effect there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The folder goes before exit, which ends the process without unwinding.
        const bool named = [&] {
          test_support::TempDir temp("ui-font");
          mkdir((temp.path() + "/Design").c_str(), 0755);
          std::ifstream in(kFont, std::ios::binary);
          // The copy is named NotoSansSC.ttf, yet the family expected below is DejaVu Sans: the
          // name has to come from the font's contents, not from its file name.
          std::ofstream(temp.path() + "/Design/NotoSansSC.ttf", std::ios::binary) << in.rdbuf();
          setResourceDirectory(temp.path());
          const bool ready = UiGraphics::instance().ensureDevice();
          return ready && UiGraphics::instance().uiFontFamily() == "DejaVu Sans";
        }();
        std::exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Without a font file in the resource folder, the family must be the built-in fallback. The exit
  // code carries the answer back from the child process.
  EXPECT_EXIT(
      {
        setResourceDirectory("/nonexistent");
        UiGraphics::instance().ensureDevice();
        std::exit(UiGraphics::instance().uiFontFamily() == kUiFallbackFamily ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tvl
