#include "app/ui/toolkit/ui_graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

namespace tvl {
namespace {

std::string& resourceFolder() {
  static std::string* folder = new std::string();
  return *folder;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

UiSvgDocument::~UiSvgDocument() {
  reset();
}

void UiSvgDocument::reset() {
  if (handle) g_object_unref(handle);
  handle = nullptr;
  width = 0;
  height = 0;
}

void setResourceDirectory(const std::string& folder) {
  resourceFolder() = folder;
}

const std::string& resourceDirectory() {
  return resourceFolder();
}

UiGraphics::UiGraphics() = default;

UiGraphics& UiGraphics::instance() {
  static UiGraphics* graphics = new UiGraphics();
  return *graphics;
}

bool UiGraphics::ensureDevice() {
  if (ready_) return true;
  loadUiFont();
  if (!fontMap()) return false;
  ready_ = true;
  return true;
}

void UiGraphics::loadUiFont() {
  if (ui_font_tried_) return;
  ui_font_tried_ = true;
  const std::string path = resourceDirectory() + "/Design/NotoSansSC.ttf";
  if (!fileExists(path)) return;
  int count = 0;
  FcPattern* pattern =
      FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
  if (!pattern) return;
  FcChar8* family = nullptr;
  std::string name;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch && family)
    name = reinterpret_cast<const char*>(family);
  FcPatternDestroy(pattern);
  if (name.empty()) return;
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str())))
    return;
  ui_font_family_ = name;
  // A font map made before the file joined would not see it.
  if (font_map_) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(font_map_));
}

PangoFontMap* UiGraphics::fontMap() {
  if (!font_map_) font_map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  return font_map_;
}

const UiTextFormat* UiGraphics::textFormat(float size, bool bold, bool mono, int align,
                                           int single_line) {
  char key[96];
  std::snprintf(key, sizeof(key), "%.1f|%d|%d|%d|%d", size, bold ? 1 : 0, mono ? 1 : 0, align,
                single_line == 1 ? 1 : 0);
  auto it = text_formats_.find(key);
  if (it != text_formats_.end()) return &it->second;
  if (!(size > 0)) return nullptr;
  UiTextFormat format;
  format.font = pango_font_description_new();
  pango_font_description_set_family(format.font, mono ? kMonoFamilies : ui_font_family_.c_str());
  pango_font_description_set_weight(format.font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(format.font, size * PANGO_SCALE);
  format.lineHeight = std::ceil(size * 1.5f);
  format.align = align;
  format.singleLine = single_line == 1;
  return &text_formats_.emplace(key, format).first->second;
}

std::string svgIconPath(const std::string& name, bool brand) {
  return resourceDirectory() + (brand ? "/Brand/" : "/Design/") + name + ".svg";
}

bool loadSvgDocument(const std::string& name, bool brand, UiSvgDocument* record) {
  const std::string path = svgIconPath(name, brand);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
  if (error) g_error_free(error);
  if (!handle) return false;
  record->reset();
  record->handle = handle;
  gboolean has_width = FALSE;
  gboolean has_height = FALSE;
  gboolean has_viewbox = FALSE;
  RsvgLength width = {};
  RsvgLength height = {};
  RsvgRectangle viewbox = {};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height,
                                       &has_viewbox, &viewbox);
  // A missing attribute reads as 100 %; units are not examined otherwise.
  const bool sized = has_width && has_height && width.unit != RSVG_UNIT_PERCENT &&
                     height.unit != RSVG_UNIT_PERCENT && width.length > 0 && height.length > 0;
  if (sized) {
    record->width = static_cast<float>(width.length);
    record->height = static_cast<float>(height.length);
  } else if (has_viewbox && viewbox.width > 0) {
    record->width = static_cast<float>(viewbox.width);
    record->height = static_cast<float>(viewbox.height);
  } else {
    record->width = 24;
    record->height = 24;
  }
  return true;
}

cairo_surface_t* createSvgIcon(const std::string& name, int size) {
  if (size <= 0 || !UiGraphics::instance().ensureDevice()) return nullptr;
  UiSvgDocument document;
  if (!loadSvgDocument(name, true, &document) || document.width <= 0 || document.height <= 0)
    return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double scale = std::min(size / document.height, size / document.width);
  cairo_translate(cr, (size - scale * document.width) / 2, (size - scale * document.height) / 2);
  cairo_scale(cr, scale, scale);
  const RsvgRectangle viewport = {0, 0, document.width, document.height};
  const bool drawn = rsvg_handle_render_document(document.handle, cr, &viewport, nullptr);
  cairo_destroy(cr);
  if (!drawn || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace tvl
