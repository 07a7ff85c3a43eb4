/*
 * Paints a UiScene onto a cairo context and answers the pointer questions, hit testing and wheel
 * scrolling, that need the same geometry. A paint scales DIPs to the given dpi, fills the
 * background, then walks the ops in order and slips in the buttons that are due between them, with
 * scrolled items moved and clipped to their area. Text goes through Pango, icons through librsvg,
 * and pictures through the JPEG and PNG decoders below. Parsed icons, icon rasters, decoded
 * pictures and the Pango context are cached between paints and dropped together by
 * releaseDeviceObjects, after which they are rebuilt on demand. Scroll offsets are kept by area id
 * apart from those caches, so they outlive both a cache reset and a new scene.
 */
#include "app/ui/toolkit/ui_surface.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/core/tick_clock.h"

namespace tvl {
namespace {

// Nanoseconds count too, so a file rewritten within the same second can still be told apart from
// its cached picture.
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Decodes straight into the pixel memory of a new cairo surface. The caller owns the result; null
// means a bad header, a failed allocation or a failed decode.
cairo_surface_t* decodeJpeg(const std::vector<unsigned char>& data) {
  tjhandle decoder = tjInitDecompress();
  if (!decoder) return nullptr;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  cairo_surface_t* surface = nullptr;
  if (tjDecompressHeader3(decoder, data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) == 0 &&
      width > 0 && height > 0) {
    // Cairo chooses the row stride, so it is passed to the decoder as the pitch; assuming width *
    // 4 there would tie the code to cairo's padding rule.
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // BGRA bytes are cairo's native-endian ARGB32 on little-endian machines; alpha comes out 255.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        tjDecompress2(decoder, data.data(), data.size(), cairo_image_surface_get_data(surface),
                      width, cairo_image_surface_get_stride(surface), height, TJPF_BGRA, 0) != 0) {
      cairo_surface_destroy(surface);
      surface = nullptr;
    } else {
      // The pixels were written without cairo's knowledge, so it has to be told before the surface
      // is used as a source.
      cairo_surface_mark_dirty(surface);
    }
  }
  tjDestroy(decoder);
  return surface;
}

// The leading bytes choose the decoder, not the file extension. A JPEG is decoded from the bytes
// already read, while a PNG is opened again by path because cairo's loader takes a file name.
// Other formats give null, and a non-null result belongs to the caller.
cairo_surface_t* decodePicture(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  std::vector<unsigned char> data;
  unsigned char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) data.insert(data.end(), buffer, buffer + got);
  std::fclose(file);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return decodeJpeg(data);
  if (data.size() >= 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G') {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) return surface;
    // On failure cairo hands back an error surface rather than null, and that object has to be
    // released as well.
    cairo_surface_destroy(surface);
  }
  return nullptr;
}

// Extracts one 8-bit colour part as 0 to 1; shift is 16 for red, 8 for green and 0 for blue.
double channel(uint32_t rgb, int shift) {
  return ((rgb >> shift) & 0xFF) / 255.0;
}

}  // namespace

// Appends a closed outline to the current path and leaves filling, stroking or clipping to the
// caller. The radius is cut to half the shorter side, so a 20 x 10 box asked for radius 16 gets 5
// and becomes a pill; without that cut the corner arcs would overlap.
void uiRoundedRectPath(cairo_t* cr, double x, double y, double width, double height,
                       double radius) {
  const double r = std::min({radius, width / 2, height / 2});
  if (!(r > 0)) {
    cairo_rectangle(cr, x, y, width, height);
    return;
  }
  // Starts a fresh sub-path, since cairo_arc would otherwise draw a line from the current point to
  // the first corner. The four arcs run clockwise from the top right, and cairo adds the straight
  // sides between them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + width - r, y + height - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + height - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// An unknown token is not an error: colorForToken turns it into 0xFF00FF, so a misspelt name shows
// up as magenta.
void uiSetColor(cairo_t* cr, const std::string& token, double alpha) {
  const uint32_t rgb = colorForToken(token);
  cairo_set_source_rgba(cr, channel(rgb, 16), channel(rgb, 8), channel(rgb, 0), alpha);
}

UiSurface::UiSurface() : clock_(&tickCountMs) {}

UiSurface::~UiSurface() {
  releaseDeviceObjects();
}

// Can be called repeatedly, as every container is emptied and pango_ is nulled. Pointers obtained
// earlier from svgDocument or loadBitmap are dead afterwards.
void UiSurface::releaseDeviceObjects() {
  svg_documents_.clear();
  for (auto& entry : rasters_) cairo_surface_destroy(entry.second);
  rasters_.clear();
  for (auto& entry : bitmaps_) {
    // An entry without a surface records a picture that could not be decoded, so there is nothing
    // to destroy for it.
    if (entry.second.surface) cairo_surface_destroy(entry.second.surface);
  }
  bitmaps_.clear();
  if (pango_) g_object_unref(pango_);
  pango_ = nullptr;
}

// Creates the context on first use and keeps it for later calls. The result is borrowed: callers
// must not unref it. Null means that there is no font map.
PangoContext* UiSurface::pangoContext(cairo_t* cr) {
  if (!pango_) {
    PangoFontMap* map = UiGraphics::instance().fontMap();
    if (!map) return nullptr;
    pango_ = pango_font_map_create_context(map);
    // Unhinted grey antialiasing: the same pixels at every DPI and on every target.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_, options);
    cairo_font_options_destroy(options);
    // The language tag steers Pango's font choice for Han characters, which are shared between
    // languages but drawn differently.
    pango_context_set_language(pango_, pango_language_from_string("zh-cn"));
  }
  // Runs on every call, not just the first, because the kept context must match the transformation
  // and target of the cr in hand.
  pango_cairo_update_context(cr, pango_);
  return pango_;
}

// Measures at the identity scale of a throwaway surface, so the result is in DIPs whatever the
// window's DPI. It uses the regular, proportional face, gives the widest line if the text has line
// breaks, and returns 0 when no layout can be made.
float UiSurface::textWidth(const std::string& text, float size) {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  UiTextRun run;
  run.text = text;
  run.fontSize = size;
  PangoLayout* layout = layoutText(cr, run, 1, 1);
  int width = 0;
  if (layout) {
    // Lifts the width of 1 passed to layoutText; with it in place the text would wrap and the
    // measured width would be that of a fragment.
    pango_layout_set_width(layout, -1);
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return static_cast<float>(width);
}

// Builds a layout that the caller must release with g_object_unref, or returns null when the
// format or the context is unavailable. Painting and measuring both come through here, so they
// agree on font and line height.
PangoLayout* UiSurface::layoutText(cairo_t* cr, const UiTextRun& run, float width, float height) {
  (void)height;
  const UiTextFormat* format = UiGraphics::instance().textFormat(
      run.fontSize, run.bold, run.mono, run.align, run.singleLine);
  PangoContext* context = format ? pangoContext(cr) : nullptr;
  if (!context) return nullptr;
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, format->font);
  pango_layout_set_text(layout, run.text.data(), static_cast<int>(run.text.size()));
  // Pango counts in 1/PANGO_SCALE units and reads a width of -1 as unlimited, so the floor of 1
  // keeps an empty or negative box from ending up unbounded.
  pango_layout_set_width(layout, static_cast<int>(std::max(1.0f, width) * PANGO_SCALE));
  pango_layout_set_alignment(layout, format->align == 1   ? PANGO_ALIGN_CENTER
                                     : format->align == 2 ? PANGO_ALIGN_RIGHT
                                                          : PANGO_ALIGN_LEFT);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_line_height_new_absolute(
                                         static_cast<int>(format->lineHeight * PANGO_SCALE)));
  pango_layout_set_attributes(layout, attributes);
  // The layout holds its own reference to the list, so this drops just the local one.
  pango_attr_list_unref(attributes);
  if (format->singleLine) {
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_height(layout, -1);  // one line per paragraph
  } else {
    // Breaks between words where possible and inside a word that is wider than the box, so a long
    // path or id still wraps.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

// Draws from the top left of rect, not of run.rect, because the caller may have moved the box for
// scrolling. The clip cuts off lines that do not fit the height; they are not shrunk or
// ellipsized.
void UiSurface::paintText(cairo_t* cr, const UiTextRun& run, const UiRect& rect) {
  PangoLayout* layout = layoutText(cr, run, rect.width, rect.height);
  if (!layout) return;
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, std::max(1.0f, rect.width), std::max(1.0f, rect.height));
  cairo_clip(cr);
  uiSetColor(cr, run.color);
  cairo_move_to(cr, rect.x, rect.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Looks up a parsed icon, loading it on first use. The brand flag is part of the key, so both
// variants of one name can be cached side by side. The returned pointer stays owned by the cache
// and lasts until releaseDeviceObjects.
const UiSvgDocument* UiSurface::svgDocument(const std::string& name, bool brand) {
  const std::string key = (brand ? "B:" : "D:") + name;
  auto it = svg_documents_.find(key);
  if (it == svg_documents_.end()) {
    auto document = std::make_unique<UiSvgDocument>();
    // A failed load is stored as a document without a handle, so a missing icon costs one attempt
    // and not one per paint.
    if (!loadSvgDocument(name, brand, document.get())) document->reset();
    it = svg_documents_.emplace(key, std::move(document)).first;
  }
  return it->second->handle ? it->second.get() : nullptr;
}

// Stretch fills the rect and ignores the aspect ratio, fit scales evenly and centres, and with
// neither the icon keeps its own size at the rect's top left. Stretch wins if both are set. An
// icon that cannot be loaded draws nothing.
void UiSurface::drawSvg(cairo_t* cr, const std::string& name, bool brand, const UiRect& rect,
                        bool fit, bool stretch) {
  const UiSvgDocument* icon = svgDocument(name, brand);
  if (!icon) return;
  double scale_x = 1;
  double scale_y = 1;
  double x = rect.x;
  double y = rect.y;
  if (stretch && icon->width > 0 && icon->height > 0) {
    scale_x = rect.width / icon->width;
    scale_y = rect.height / icon->height;
  } else if (fit && icon->width > 0 && icon->height > 0) {
    // The tighter side decides: a 24 x 24 icon in a 60 x 30 rect gets f = min(30/24, 60/24) =
    // 1.25, is drawn 30 x 30 and starts 15 to the right of the rect's edge.
    const double f = std::min(rect.height / icon->height, rect.width / icon->width);
    scale_x = scale_y = f;
    x = rect.x + (rect.width - icon->width * f) / 2;
    y = rect.y + (rect.height - icon->height * f) / 2;
  }
  // A zero scale would make the matrix singular and put the context into a lasting error state,
  // which would spoil the rest of the paint. The negated test also turns away NaN.
  if (!(scale_x > 0) || !(scale_y > 0)) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale_x, scale_y);
  cairo_matrix_t matrix;
  cairo_get_matrix(cr, &matrix);
  if (matrix.xy == 0 && matrix.yx == 0 && matrix.xx > 0 && matrix.yy > 0) {
    // Axis-aligned: the icon is rasterised once per device size and sub-pixel offset and then
    // copied, which is what repainting the same scene costs.
    const double device_width = icon->width * matrix.xx;
    const double device_height = icon->height * matrix.yy;
    const double left = std::floor(matrix.x0);
    const double top = std::floor(matrix.y0);
    // The offset within a pixel is rounded to 1/64, so tiny differences in position share one
    // raster. A device x of 10.3 gives left 10 and fraction 19/64, about 0.297.
    const double fraction_x = std::round((matrix.x0 - left) * 64) / 64;
    const double fraction_y = std::round((matrix.y0 - top) * 64) / 64;
    char key[160];
    std::snprintf(key, sizeof(key), "%c%s|%.4f|%.4f|%.4f|%.4f", brand ? 'B' : 'D', name.c_str(),
                  device_width, device_height, fraction_x, fraction_y);
    auto it = rasters_.find(key);
    if (it == rasters_.end()) {
      // A full cache is emptied as a whole instead of tracking which entry is oldest. Window
      // resizing or DPI changes add new sizes, and this bounds what they leave behind.
      if (rasters_.size() >= 512) {
        for (auto& entry : rasters_) cairo_surface_destroy(entry.second);
        rasters_.clear();
      }
      // Room for the offset, rounded up, plus a spare pixel for the antialiased edge: a width of
      // 27 at offset 0.3 needs 28 and gets 29.
      const int width = static_cast<int>(std::ceil(fraction_x + device_width)) + 1;
      const int height = static_cast<int>(std::ceil(fraction_y + device_height)) + 1;
      cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
      cairo_t* raster_cr = cairo_create(raster);
      cairo_translate(raster_cr, fraction_x, fraction_y);
      cairo_scale(raster_cr, matrix.xx, matrix.yy);
      const RsvgRectangle viewport = {0, 0, icon->width, icon->height};
      rsvg_handle_render_document(icon->handle, raster_cr, &viewport, nullptr);
      cairo_destroy(raster_cr);
      cairo_surface_flush(raster);
      it = rasters_.emplace(key, raster).first;
    }
    // The raster is already in device pixels, so it is copied at whole-pixel coordinates without
    // the scale. The clip is unaffected, since cairo keeps it in device space.
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, it->second, left, top);
    cairo_paint(cr);
    cairo_restore(cr);
    return;
  }
  const RsvgRectangle viewport = {0, 0, icon->width, icon->height};
  rsvg_handle_render_document(icon->handle, cr, &viewport, nullptr);
  cairo_restore(cr);
}

// Returns the cached picture while the file's modification time stands still, and decodes again
// once it changes. The cache owns the surface: callers must not destroy it or keep it past the
// next call for the same path. A file that cannot be examined gives null.
cairo_surface_t* UiSurface::loadBitmap(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return nullptr;
  Bitmap& entry = bitmaps_[path];
  if (entry.surface && sameTime(entry.modified, info.st_mtim)) return entry.surface;
  // A remembered failure also needs a non-zero time, so a file stamped zero is tried again on each
  // call instead of being taken for one that already failed.
  if (!entry.surface && sameTime(entry.modified, info.st_mtim) &&
      (entry.modified.tv_sec != 0 || entry.modified.tv_nsec != 0))
    return nullptr;  // undecodable until the file changes
  if (entry.surface) cairo_surface_destroy(entry.surface);
  entry.modified = info.st_mtim;
  entry.surface = decodePicture(path);
  return entry.surface;
}

// rect already includes the scroll movement; shift carries the same movement for op.clipRect,
// which is still in scene coordinates. Without it the rounded clip would stay put while the
// picture scrolled.
void UiSurface::paintImage(cairo_t* cr, const UiDrawOp& op, const UiRect& rect, float shift) {
  const bool clipped = op.clipRadius > 0 || op.clipRect.width > 0;
  cairo_save(cr);
  if (clipped) {
    uiRoundedRectPath(cr, op.clipRect.x, op.clipRect.y + shift, op.clipRect.width,
                      op.clipRect.height, op.clipRadius);
    cairo_clip(cr);
  }
  if (op.source.rfind("file:", 0) != 0) {
    drawSvg(cr, op.source, op.brand, rect, op.fit, op.stretch);
  } else {
    const size_t bar = op.source.find('|');
    // For "file:/a/b.png|icon" the bar is at 13, so 8 characters from position 5 give "/a/b.png",
    // and the fallback below uses "icon". The path ends at the first bar, so it cannot contain one
    // itself.
    const std::string path = op.source.substr(5, bar == std::string::npos ? std::string::npos : bar - 5);
    cairo_surface_t* bitmap = loadBitmap(path);
    const double bw = bitmap ? cairo_image_surface_get_width(bitmap) : 0;
    const double bh = bitmap ? cairo_image_surface_get_height(bitmap) : 0;
    if (bitmap && bw > 0 && bh > 0 && rect.width > 0 && rect.height > 0) {
      // Cover: the largest centred part of the picture with the rect's aspect.
      double o = rect.height * bw / rect.width;
      // t and o are the width and height of the part shown. It starts at full width; if the height
      // needed exceeds the picture's, full height is used instead. A 400 x 100 picture in a 100 x
      // 100 rect first needs o = 400, so t becomes 100, o becomes 100 and left is 150.
      double t = bw;
      if (bh < o) {
        t = rect.width * bh / rect.height;
        o = bh;
      }
      const double left = (bw - t) / 2;
      const double top = (bh - o) / 2;
      cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
      cairo_clip(cr);
      cairo_translate(cr, rect.x, rect.y);
      cairo_scale(cr, rect.width / t, rect.height / o);
      cairo_translate(cr, -left, -top);
      cairo_set_source_surface(cr, bitmap, 0, 0);
      // The filter belongs to the source pattern, which cairo_set_source_surface has just created,
      // so it must be set after that call.
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
      cairo_paint(cr);
    } else if (bar != std::string::npos) {
      drawSvg(cr, op.source.substr(bar + 1), op.brand, rect, op.fit, op.stretch);
    }
  }
  cairo_restore(cr);
}

void UiSurface::paintRect(cairo_t* cr, const UiDrawOp& op, const UiRect& rect) {
  const double x = rect.x;
  const double y = rect.y;
  const double w = rect.width;
  const double h = rect.height;
  const double r = op.radius;
  if (op.shadow) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.025);
    // Builds a soft edge from six stacked outlines of 2.5% black, widest first and moved down by
    // 4. The overlap darkens inwards to about 14%. The widest reaches 2 above the box and 10 below
    // it, so the shadow falls downwards.
    for (int k = 6; k >= 1; --k) {
      uiRoundedRectPath(cr, x - k, y - k + 4, w + 2 * k, h + 2 * k, r + k);
      cairo_fill(cr);
    }
  }
  uiSetColor(cr, op.fill, op.opacity);
  uiRoundedRectPath(cr, x, y, w, h, r);
  cairo_fill(cr);
  if (op.border) {
    // The border is drawn at full opacity even if the fill is translucent.
    uiSetColor(cr, op.borderColor);
    cairo_set_line_width(cr, 1);
    // A stroke is centred on its path, so the half-unit inset keeps the 1-wide line wholly inside
    // the rect.
    uiRoundedRectPath(cr, x + 0.5, y + 0.5, w - 1, h - 1, r);
    cairo_stroke(cr);
  }
}

// The frame follows from the clock alone and no state is stored, so the spinner turns only as fast
// as the scene is repainted. The phase moves on by one spoke per 80 clock units.
void UiSurface::paintSpinner(cairo_t* cr, const std::string& color, const UiRect& rect) {
  const double radius = std::min(rect.width, rect.height) / 2;
  const double cx = rect.x + rect.width / 2;
  const double cy = rect.y + rect.height / 2;
  const int phase = static_cast<int>((clock_() / 80) % 12);
  cairo_save(cr);
  cairo_set_line_width(cr, std::max(2.0, 0.16 * radius));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (int i = 0; i < 12; ++i) {
    const double a = i * M_PI / 6;
    // The spoke at the phase is opaque and those behind it fade by 0.07 each. At phase 3, spoke 3
    // has alpha 1, spoke 2 has 0.93 and spoke 4, the oldest, has 0.23.
    uiSetColor(cr, color, 1 - ((phase + 12 - i) % 12) * 0.07);
    cairo_move_to(cr, cx + std::sin(a) * radius / 2, cy - std::cos(a) * radius / 2);
    cairo_line_to(cr, cx + std::sin(a) * radius, cy - std::cos(a) * radius);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// Works out the colours first, then paints the body, then exactly one kind of content: switch
// image, toolbar tile, icon above label, icon alone, or label alone. Those branches return early,
// so their order decides which wins when several would match.
void UiSurface::paintButton(cairo_t* cr, const UiButton& button, const UiRect& full,
                            bool hovered_now, bool pressed_now) {
  UiRect rect = full;
  // A wide toggle draws a 44 x 26 switch at its right end, centred vertically: in a 200 x 40 rect
  // it starts at 156, 7. hitTest still uses the whole rect, so the entire row responds.
  if (button.style == kStyleToggle && rect.width > 60)
    rect = {rect.x + rect.width - 44, rect.y + (rect.height - 26) / 2, 44, 26};
  const char* fill = "blue";
  const char* label = "surface";
  switch (button.style) {
    case kStyleSecondary: fill = "surface"; label = "ink"; break;
    case kStyleQuiet: fill = "subtle"; label = "ink"; break;
    case kStyleNav: fill = "subtle"; label = "muted"; break;
    case kStyleSelected: fill = "bluesoft"; label = "blue"; break;
    case kStyleDanger: fill = "redsoft"; label = "red"; break;
    case kStyleDark: fill = "dark"; label = "surface"; break;
    case kStyleLink: fill = ""; label = "blue"; break;
    case kStyleToggle: fill = button.on ? "blue" : "line"; label = ""; break;
    case kStyleDisconnect: fill = "red"; label = "surface"; break;
    case kStyleToolbarTile: fill = "dark"; label = "surface"; break;
    case kStylePairingAction: fill = "surface"; label = "blue"; break;
    case kStyleHeaderIcon: fill = "surface"; label = "surface"; break;
    default: break;
  }
  const double radius = button.style == kStyleToggle ? 12
                        : button.iconAbove           ? 10
                        : !button.icon.empty()       ? 16
                                                     : 8;
  if (button.style != kStyleLink) {
    uint32_t rgb = colorForToken(button.enabled ? fill : "subtle");
    // Pressed takes precedence over hovered, and a disabled button shows neither. Darkening goes
    // channel by channel so that nothing spills into a neighbour: 255 becomes 204 when pressed and
    // 224 when hovered.
    if (button.enabled && (pressed_now || hovered_now)) {
      const double factor = pressed_now ? 0.8 : 0.88;
      uint32_t darker = 0;
      for (int shift : {16, 8, 0}) {
        darker |= static_cast<uint32_t>(((rgb >> shift) & 0xFF) * factor) << shift;
      }
      rgb = darker;
    }
    cairo_set_source_rgb(cr, channel(rgb, 16), channel(rgb, 8), channel(rgb, 0));
    uiRoundedRectPath(cr, rect.x, rect.y, rect.width, rect.height, radius);
    cairo_fill(cr);
  }
  if (button.style == kStyleSecondary || button.style == kStylePairingAction) {
    uiSetColor(cr, "line");
    cairo_set_line_width(cr, 1);
    uiRoundedRectPath(cr, rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1, radius);
    cairo_stroke(cr);
  }
  const std::string label_color = button.enabled ? label : "muted";
  const float x = rect.x;
  const float y = rect.y;
  const float w = rect.width;
  const float h = rect.height;
  if (button.style == kStyleToggle) {
    drawSvg(cr, button.on ? "6-1499-imgStyleOn" : "6-1499-imgStyleOff", false, rect, true, false);
    return;
  }
  if (button.style == kStyleToolbarTile) {
    drawSvg(cr, button.icon, false, {x + (w - 20) / 2, y + 6, 20, 20}, true, false);
    UiTextRun run;
    run.text = button.label;
    run.fontSize = 12;
    run.color = button.enabled ? "surface" : "muted";
    run.align = 1;
    run.singleLine = 1;
    paintText(cr, run, {x, y + 29, w, 18});
    return;
  }
  if (!button.icon.empty() && button.iconAbove) {
    drawSvg(cr, button.icon, false, {x + (w - 20) / 2, y + 5, 20, 20}, true, false);
    UiTextRun run;
    run.text = button.label;
    run.fontSize = button.fontSize;
    run.color = label_color;
    run.align = 1;
    run.singleLine = 1;
    paintText(cr, run, {x, y + 27, w, std::ceil(button.fontSize * 1.5f)});
    return;
  }
  // With an icon that is not above the text, the icon stands alone and the label is not drawn.
  if (!button.icon.empty()) {
    drawSvg(cr, button.icon, false, {x + (w - 18) / 2, y + (h - 18) / 2, 18, 18}, true, false);
    return;
  }
  const bool leading = button.style == kStyleNav || button.style == kStyleSelected ||
                       button.style == kStyleLink;
  const float inset = (button.style == kStyleNav || button.style == kStyleSelected) ? 16 : 0;
  UiTextRun run;
  run.text = button.label;
  run.fontSize = button.fontSize;
  run.color = label_color;
  run.align = leading ? 0 : 1;
  run.singleLine = 1;
  const float line = std::ceil(button.fontSize * 1.5f);
  // The line box is centred by hand because paintText draws from the top. At height 40 and font
  // size 14 the line is 21 high and starts 9 down; flooring keeps it on a whole DIP when the
  // button is.
  paintText(cr, run, {x + inset, y + std::floor((h - line) / 2), w - inset, line});
}

// Gives 0 for items outside any area, for an index out of range and for an area not scrolled so
// far, so callers can subtract the result without checking.
float UiSurface::scrollOffset(const UiScene& scene, int area) const {
  if (area < 0 || area >= static_cast<int>(scene.scrollAreas.size())) return 0;
  auto it = scroll_offsets_.find(scene.scrollAreas[area].id);
  return it == scroll_offsets_.end() ? 0 : it->second;
}

// Brings offsets back into range after content has shrunk or a viewport has grown. With content
// 500 in a view of 300 the limit is 200; content shorter than its view gets limit 0. Ids missing
// from this scene keep their stored offsets.
void UiSurface::clampScrollOffsets(const UiScene& scene) {
  for (const UiScrollArea& area : scene.scrollAreas) {
    const float limit = std::max(0.0f, area.contentHeight - area.rect.height);
    float& offset = scroll_offsets_[area.id];
    offset = std::min(limit, std::max(0.0f, offset));
  }
}

// The first area in the list that contains the point takes the wheel. True means that an area was
// found, even if it was already at its end and nothing moved.
bool UiSurface::scrollBy(const UiScene& scene, float x, float y, int wheel_delta) {
  for (const UiScrollArea& area : scene.scrollAreas) {
    const UiRect& r = area.rect;
    if (!(x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)) continue;
    const float limit = std::max(0.0f, area.contentHeight - r.height);
    float& offset = scroll_offsets_[area.id];
    // A wheel step of 120 moves 48 DIPs, and a positive delta scrolls towards the top. From offset
    // 30 one such step gives -18, which the next line raises to 0.
    offset -= static_cast<float>(wheel_delta / 120.0 * 48);
    offset = std::max(0.0f, offset);
    offset = std::min(limit, offset);
    return true;
  }
  return false;
}

// Searches backwards because later buttons are painted over earlier ones. Disabled buttons are
// passed over, so one lying beneath can still be hit. The index returned refers to this scene's
// button list, and -1 means no hit.
int UiSurface::hitTest(const UiScene& scene, float x, float y) const {
  for (int i = static_cast<int>(scene.buttons.size()) - 1; i >= 0; --i) {
    const UiButton& button = scene.buttons[i];
    if (!button.enabled) continue;
    float top = button.rect.y;
    if (button.scrollArea >= 0 && button.scrollArea < static_cast<int>(scene.scrollAreas.size())) {
      const UiRect& view = scene.scrollAreas[button.scrollArea].rect;
      // The part of a button scrolled out of its viewport is invisible and must not react, so the
      // point has to be inside the viewport too.
      if (!(x >= view.x && x < view.x + view.width && y >= view.y && y < view.y + view.height))
        continue;
      top -= scrollOffset(scene, button.scrollArea);
    }
    if (x >= button.rect.x && x < button.rect.x + button.rect.width && y >= top &&
        y < top + button.rect.height)
      return i;
  }
  return -1;
}

// Keeps at most one saved cairo state open, and current_clip_ other than -1 means that it is.
// Neighbouring items of the same area share a clip. Painters called in between must balance their
// own save and restore, or the restore here would pop the wrong state.
void UiSurface::switchClip(cairo_t* cr, const UiScene& scene, int area) {
  if (area == current_clip_) return;
  if (current_clip_ != -1) cairo_restore(cr);
  current_clip_ = area;
  if (area != -1 && area < static_cast<int>(scene.scrollAreas.size())) {
    const UiRect& view = scene.scrollAreas[area].rect;
    cairo_save(cr);
    cairo_rectangle(cr, view.x, view.y, view.width, view.height);
    cairo_clip(cr);
  } else {
    current_clip_ = -1;
  }
}

// Paints the buttons that are due and leaves the cursor at the first that is not. That one also
// holds back those after it, so the list has to be in rising opCount order.
void UiSurface::paintButtonsUpTo(cairo_t* cr, const UiScene& scene, int limit) {
  while (button_cursor_ < scene.buttons.size()) {
    const UiButton& button = scene.buttons[button_cursor_];
    if (button.opCount > limit) return;
    // The cursor moves on before the visibility test, so a button scrolled out of view is skipped
    // for good in this paint and cannot stall the loop.
    const int index = static_cast<int>(button_cursor_++);
    UiRect rect = button.rect;
    const bool scrolled =
        button.scrollArea >= 0 && button.scrollArea < static_cast<int>(scene.scrollAreas.size());
    if (scrolled) {
      rect.y -= scrollOffset(scene, button.scrollArea);
      const UiRect& view = scene.scrollAreas[button.scrollArea].rect;
      if (!(view.y < rect.y + rect.height && rect.y < view.y + view.height)) continue;
    }
    switchClip(cr, scene, scrolled ? button.scrollArea : -1);
    paintButton(cr, button, rect, index == hovered, index == pressed);
  }
}

// Returns true when the whole scene was drawn without a cairo error. On a cairo error the caches
// are released as well, so the next attempt starts from fresh objects.
bool UiSurface::paint(cairo_t* cr, const UiScene& scene, float dpi) {
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(cairo_get_target(cr)) != CAIRO_STATUS_SUCCESS) {
    releaseDeviceObjects();
    return false;
  }
  if (!UiGraphics::instance().ensureDevice()) return false;
  cairo_save(cr);
  // Drops the caller's transformation but not its clip, so painting stays limited to a region the
  // caller has set. At 144 dpi the scale that follows is 1.5.
  cairo_identity_matrix(cr);
  const double scale = dpi / 96.0;
  cairo_scale(cr, scale, scale);
  cairo_save(cr);
  // SOURCE replaces the old pixels instead of blending with them; the inner save and restore
  // confine that operator to the background.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  uiSetColor(cr, scene.background);
  cairo_paint(cr);
  cairo_restore(cr);
  current_clip_ = -1;
  button_cursor_ = 0;
  for (size_t i = 0; i < scene.ops.size(); ++i) {
    // Comes before the visibility test below, so an op scrolled out of view does not delay the
    // buttons due ahead of it.
    paintButtonsUpTo(cr, scene, static_cast<int>(i) - 1);
    const UiDrawOp& op = scene.ops[i];
    UiRect rect = op.kind == UiDrawOp::kText    ? op.text.rect
                  : op.kind == UiDrawOp::kImage ? op.imageRect
                                                : op.rect;
    // Kept so that the image case can recover the movement: at scroll offset 40 the shift passed
    // on is -40.
    const float original_y = rect.y;
    const bool scrolled =
        op.scrollArea >= 0 && op.scrollArea < static_cast<int>(scene.scrollAreas.size());
    if (scrolled) {
      rect.y -= scrollOffset(scene, op.scrollArea);
      const UiRect& view = scene.scrollAreas[op.scrollArea].rect;
      if (!(view.y < rect.y + rect.height && rect.y < view.y + view.height)) continue;
    }
    switchClip(cr, scene, scrolled ? op.scrollArea : -1);
    switch (op.kind) {
      case UiDrawOp::kRect: paintRect(cr, op, rect); break;
      case UiDrawOp::kText: paintText(cr, op.text, rect); break;
      case UiDrawOp::kImage: paintImage(cr, op, rect, rect.y - original_y); break;
      case UiDrawOp::kSpinner: paintSpinner(cr, op.fill, rect); break;
      default: break;
    }
  }
  // No op is left to wait for, so the highest limit releases all remaining buttons.
  paintButtonsUpTo(cr, scene, INT_MAX);
  // Closes the last area's saved state first; otherwise the restore below would pop that one and
  // leave the caller's state unrestored.
  if (current_clip_ != -1) cairo_restore(cr);
  current_clip_ = -1;
  cairo_restore(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    releaseDeviceObjects();
    return false;
  }
  return true;
}

}  // namespace tvl
