// Repaint cost of the toolkit against bare cairo: a 1120 x 760 page with 12 pictures and a frame
// of the session tab dock, each at 96 and 144 DPI, beside the same fills, text layouts and
// picture draws made directly with cairo and pango in the same run. Goal: toolkit / bare <= 1.25.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/core/session_tab_dock.h"
#include "app/ui/session/session_tab_dock_view.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "benchmark/benchmark.h"
#include "tests/support/temp_dir.h"

namespace {

// Keys have the form "page toolkit 96". The benchmark library may call a function several times
// while it settles the iteration count; each call overwrites its entry, so the last one stays.
std::map<std::string, double>& secondsPerFrame() {
  static std::map<std::string, double> results;
  return results;
}

// Entry i belongs to card i on both sides. main fills the list before the benchmarks run, and
// pageScene indexes it without a check.
std::vector<std::string>& picturePaths() {
  static std::vector<std::string> paths;
  return paths;
}

// Twelve 480 x 300 pictures, as device cards show them.
void writePictures(const std::string& folder) {
  for (int i = 0; i < 12; ++i) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 300);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 480, 300);
    // The steps of 5 and 7 share no factor, so no two of the twelve pictures have the same pair of
    // colours. Picture 6, for example, starts with red 0.1 and ends with blue 0.6.
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.1 * (i % 5), 0.4, 0.9);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.9, 0.6, 0.1 * (i % 7));
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_pattern_destroy(gradient);
    cairo_destroy(cr);
    const std::string path = folder + "/card" + std::to_string(i) + ".png";
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    picturePaths().push_back(path);
  }
}

struct Card {
  tvl::UiRect rect;
  std::string title;
  std::string detail;
};

std::vector<Card> cards() {
  std::vector<Card> result;
  for (int i = 0; i < 12; ++i) {
    // Four columns and three rows with gaps of 16: 248 + 16 = 264 across and 190 + 16 = 206 down.
    // Card 7 lands at x = 40 + 3 * 264 = 832, y = 120 + 206 = 326, and its right edge at 1080
    // leaves the same margin of 40 as the left side.
    const float x = 40 + (i % 4) * 264.0f;
    const float y = 120 + (i / 4) * 206.0f;
    // The codes keep six digits, from 100000 up to 100000 + 11 * 7919 = 187109, so the detail
    // lines are of like length while their texts differ.
    result.push_back({{x, y, 248, 190}, "设计部的电脑 " + std::to_string(i + 1),
                      "连接码 " + std::to_string(100000 + i * 7919) + " · 在线"});
  }
  return result;
}

// Sizes are in units of 96 DPI, and paintPageBare repeats the same numbers. A change to the layout
// here has to be made there too, or the two runs no longer draw the same page.
tvl::UiScene pageScene() {
  tvl::UiScene scene;
  scene.background = "subtle";
  scene.fillRect({0, 0, 1120, 88}, "surface", 0, false, 1, true);
  scene.drawText({40, 30, 400, 30}, "我的设备", 20, true, "ink", 0, 1);
  scene.addButton({920, 26, 160, 36}, "添加设备", tvl::kStylePrimary, "add");
  const auto list = cards();
  for (size_t i = 0; i < list.size(); ++i) {
    const Card& card = list[i];
    scene.fillRect(card.rect, "surface", 16, true, 1, true);
    // Until popOrigin the coordinates count from the card's corner, so the picture of card 0 at
    // (8, 8) lies at (48, 128) on the page. Each push needs its pop, or the next card would be
    // shifted by this one.
    scene.pushOrigin(card.rect);
    scene.drawImage({8, 8, 232, 120}, "file:" + picturePaths()[i], {8, 8, 232, 120}, 14);
    scene.drawText({16, 136, 216, 21}, card.title, 14, true, "ink", 0, 1);
    scene.drawText({16, 160, 216, 18}, card.detail, 12, false, "muted", 0, 1);
    scene.popOrigin();
  }
  return scene;
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Both sides use the toolkit's path routine, so a difference in how corners are built does not
  // enter the ratio.
  tvl::uiRoundedRectPath(cr, x, y, w, h, r);
}

// The same page with cairo and pango directly: fills, one layout per text, cropped pictures.
void paintPageBare(cairo_t* cr, PangoContext* context, const std::vector<cairo_surface_t*>& pictures,
                   double scale) {
  // The scale holds until the matching restore at the end, so the caller's context comes back
  // unchanged.
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  cairo_set_source_rgb(cr, 0xF6 / 255.0, 0xF8 / 255.0, 0xFB / 255.0);
  cairo_paint(cr);
  // Builds a new layout for each text on each frame and keeps none. Sizes are in page units, since
  // the scale set above enlarges them.
  auto text = [&](double x, double y, double w, const std::string& s, double size, bool bold,
                  double gray) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    // The static variant does not copy the name, so it must be a string that outlives the
    // description.
    pango_font_description_set_family_static(font, tvl::kUiFallbackFamily);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    // The layout took its own copy of the description, so this one can go at once.
    pango_font_description_free(font);
    // The length is in bytes, not characters, which matters for the Chinese texts in UTF-8.
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    // Ellipsizing acts only with a width set, so the line above is needed for long titles to be
    // cut.
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    cairo_set_source_rgb(cr, gray, gray, gray);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  };
  // Six faint shapes, each one unit smaller on every side than the last and moved down by 4, form
  // a soft edge. Where all six overlap the darkness is 1 - 0.975^6, about 0.14; the outermost ring
  // has 0.025. The white body is drawn last and covers the middle.
  auto shadowed = [&](double x, double y, double w, double h, double r) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.025);
    for (int k = 6; k >= 1; --k) {
      roundedRect(cr, x - k, y - k + 4, w + 2 * k, h + 2 * k, r + k);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    roundedRect(cr, x, y, w, h, r);
    cairo_fill(cr);
  };
  shadowed(0, 0, 1120, 88, 0);
  text(40, 30, 400, "我的设备", 20, true, 0.1);
  cairo_set_source_rgb(cr, 0.19, 0.41, 0.93);
  roundedRect(cr, 920, 26, 160, 36, 8);
  cairo_fill(cr);
  text(920, 33, 160, "添加设备", 14, false, 1);
  const auto list = cards();
  for (size_t i = 0; i < list.size(); ++i) {
    const Card& card = list[i];
    shadowed(card.rect.x, card.rect.y, card.rect.width, card.rect.height, 16);
    cairo_set_source_rgb(cr, 0.87, 0.9, 0.93);
    cairo_set_line_width(cr, 1);
    // The half unit puts the line of width 1 on whole pixels at 96 DPI; on the card's exact edge
    // it would be spread over two.
    roundedRect(cr, card.rect.x + 0.5, card.rect.y + 0.5, card.rect.width - 1, card.rect.height - 1, 16);
    cairo_stroke(cr);
    // A clip can only shrink, so it is saved here and restored after the picture. Otherwise the
    // card's texts and the later cards would be cut to this small area.
    cairo_save(cr);
    roundedRect(cr, card.rect.x + 8, card.rect.y + 8, 232, 120, 14);
    cairo_clip(cr);
    const double bw = cairo_image_surface_get_width(pictures[i]);
    const double bh = cairo_image_surface_get_height(pictures[i]);
    // o and t are the height and width of the part of the picture that fills 232 x 120 without
    // distortion. For 480 x 300, 120 * 480 / 232 = 248.3 is below 300, so the full width is used
    // with 248.3 of the height. A wider picture takes the other branch and loses its sides.
    const double o = 120 * bw / 232 < bh ? 120 * bw / 232 : bh;
    const double t = 120 * bw / 232 < bh ? bw : 232 * bh / 120;
    cairo_translate(cr, card.rect.x + 8, card.rect.y + 8);
    cairo_scale(cr, 232 / t, 120 / o);
    // Centres the crop: (300 - 248.3) / 2 = 25.9 picture rows are lost at the top and as many at
    // the bottom. It comes after the scale, so the shift is in picture pixels.
    cairo_translate(cr, -(bw - t) / 2, -(bh - o) / 2);
    cairo_set_source_surface(cr, pictures[i], 0, 0);
    // Setting a source surface makes a new pattern with the default filter, so this must follow it
    // for each picture.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    text(card.rect.x + 16, card.rect.y + 136, 216, card.title, 14, true, 0.1);
    text(card.rect.x + 16, card.rect.y + 160, 216, card.detail, 12, false, 0.4);
  }
  cairo_restore(cr);
}

// Call it after the state loop, when iterations() is the number of frames drawn. The name must
// match the text main puts together, or the pair is left out of the summary.
void record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::duration total) {
  const double per_frame =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  secondsPerFrame()[name] = per_frame;
  state.counters["ms_per_frame"] = per_frame * 1000;
}

void BM_PageToolkit(benchmark::State& state) {
  const float dpi = static_cast<float>(state.range(0));
  const double s = dpi / 96;
  const tvl::UiScene scene = pageScene();
  // One surface serves the whole run, so whatever it keeps between frames helps the later ones. It
  // is made before the clock starts, as are the scene and the target.
  tvl::UiSurface surface;
  cairo_surface_t* target = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(1120 * s), static_cast<int>(760 * s));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A fresh context per frame, as on the bare side, so its cost is in both times.
    cairo_t* cr = cairo_create(target);
    surface.paint(cr, scene, dpi);
    cairo_destroy(cr);
    // Completes pending drawing to the target, so that the work is counted in this frame.
    cairo_surface_flush(target);
  }
  record(state, "page toolkit " + std::to_string(state.range(0)), std::chrono::steady_clock::now() - start);
  cairo_surface_destroy(target);
}

void BM_PageBareCairo(benchmark::State& state) {
  const double s = state.range(0) / 96.0;
  std::vector<cairo_surface_t*> pictures;
  // Decoded before the clock starts, so the bare time holds drawing but no PNG reading.
  for (const auto& path : picturePaths()) pictures.push_back(cairo_image_surface_create_from_png(path.c_str()));
  cairo_surface_t* target = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(1120 * s), static_cast<int>(760 * s));
  // Taken from the toolkit's own font map, so both sides choose from the same fonts.
  PangoContext* context = pango_font_map_create_context(tvl::UiGraphics::instance().fontMap());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cairo_t* cr = cairo_create(target);
    // The Pango context lives across frames while cr does not, so it takes over the font options
    // and matrix of each new cr.
    pango_cairo_update_context(cr, context);
    paintPageBare(cr, context, pictures, s);
    cairo_destroy(cr);
    cairo_surface_flush(target);
  }
  record(state, "page bare " + std::to_string(state.range(0)), std::chrono::steady_clock::now() - start);
  g_object_unref(context);
  for (auto* picture : pictures) cairo_surface_destroy(picture);
  cairo_surface_destroy(target);
}

tvl::SessionTabDockState restingDock() {
  tvl::SessionTabDockState dock;
  dock.width = 1000;
  dock.height = 700;
  dock.edge = tvl::SessionTabDockState::kTop;
  dock.fracX = 0.5;
  dock.fracY = 0;
  return dock;
}

void BM_DockToolkit(benchmark::State& state) {
  const float dpi = static_cast<float>(state.range(0));
  const auto dock = restingDock();
  tvl::UiSurface surface;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The shapes are built inside the loop, so the dock time covers layout as well as painting.
    const auto shapes = tvl::buildDockShapes(dock, 0);
    tvl::DockFrame frame = tvl::paintSessionTabDockFrame(surface, shapes, dock, dpi,
                                                         "远程电脑 · 12 ms", "12", true);
    benchmark::DoNotOptimize(frame.picture);
  }
  record(state, "dock toolkit " + std::to_string(state.range(0)), std::chrono::steady_clock::now() - start);
}

void BM_DockBareCairo(benchmark::State& state) {
  const double s = state.range(0) / 96.0;
  PangoContext* context = pango_font_map_create_context(tvl::UiGraphics::instance().fontMap());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The left edge is rounded down and the right one up, so a fractional scale cuts nothing off.
    // At 96 DPI this gives 598 - 402 = 196 by 46 pixels, at 144 DPI 897 - 603 = 294 by 69.
    // Allocation is part of the frame.
    cairo_surface_t* picture = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(598 * s)) - static_cast<int>(402 * s),
        static_cast<int>(std::ceil(46 * s)));
    cairo_t* cr = cairo_create(picture);
    cairo_scale(cr, s, s);
    pango_cairo_update_context(cr, context);
    // The dock is drawn into a separate group and then laid on the picture in one step, so the
    // cost of that extra pass is counted. Popping the group also undoes the translate below.
    cairo_push_group(cr);
    // Leaves 14 units on each side of the 168 wide body. The widest shadow reaches 10 units out,
    // so it starts at x = 4 and stays inside the 196.
    cairo_translate(cr, 14, 0);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.025);
    for (int i = 10; i >= 1; --i) {
      roundedRect(cr, -i, -6 - i, 168 + 2 * i, 38 + 2 * i, i + 10);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0x10 / 255.0, 0x1C / 255.0, 0x33 / 255.0);
    // Starting at -10 pushes the upper rounded corners out of the picture. What shows is 28 high,
    // with a straight top against the window edge and round corners below.
    roundedRect(cr, 0, -10, 168, 38, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.23, 0.83, 0.56);
    cairo_arc(cr, 18, 14, 4, 0, 2 * M_PI);
    cairo_fill(cr);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family_static(font, tvl::kUiFallbackFamily);
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, "远程电脑 · 12 ms", -1);
    // 104 units from x = 30 end at 134, before the arrow that begins at 144. Centring needs this
    // width as well.
    pango_layout_set_width(layout, 104 * PANGO_SCALE);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 30, 5);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_set_line_width(cr, 1.6);
    cairo_move_to(cr, 144, 12);
    cairo_line_to(cr, 148, 16);
    cairo_line_to(cr, 152, 12);
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, 1);
    cairo_destroy(cr);
    cairo_surface_flush(picture);
    benchmark::DoNotOptimize(picture);
    cairo_surface_destroy(picture);
  }
  record(state, "dock bare " + std::to_string(state.range(0)), std::chrono::steady_clock::now() - start);
  g_object_unref(context);
}

// Arguments are the DPI. The toolkit and bare variants need the same set, because the summary
// pairs them by it.
BENCHMARK(BM_PageToolkit)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PageBareCairo)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DockToolkit)->Arg(96)->Arg(144)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_DockBareCairo)->Arg(96)->Arg(144)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  // Declared first in main so that the pictures stay on disk until the benchmarks have run.
  test_support::TempDir temp("ui-bench");
  writePictures(temp.path());
  tvl::setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  // Done ahead of the runs, so that this start-up work is not charged to the first toolkit frame.
  tvl::UiGraphics::instance().ensureDevice();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& results = secondsPerFrame();
  std::printf("\nratio toolkit / bare cairo (goal <= 1.25x):\n");
  for (const char* what : {"page", "dock"}) {
    for (const char* dpi : {"96", "144"}) {
      const std::string toolkit = std::string(what) + " toolkit " + dpi;
      const std::string bare = std::string(what) + " bare " + dpi;
      // A filter on the command line can leave one side without a result. Testing with count
      // matters, since operator[] would insert a 0 and the division would mean nothing.
      if (!results.count(toolkit) || !results.count(bare)) continue;
      const double ratio = results[toolkit] / results[bare];
      // For example 4.8 ms over 4.0 ms prints 1.20x and ok. Missing the goal changes the text but
      // not the exit code.
      std::printf("  %s at %s DPI: %.2fx %s\n", what, dpi, ratio, ratio <= 1.25 ? "ok" : "above goal");
    }
  }
  return 0;
}
