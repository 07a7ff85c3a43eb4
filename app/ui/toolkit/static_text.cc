#include "app/ui/toolkit/static_text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>

#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"

namespace tvl {
namespace {

constexpr char16_t kEllipsis = u'\u2026';

double layoutWidth(PangoLayout* layout) {
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  return width;
}

}  // namespace

bool forwardMouseToParent(NativeWindow& child, const WindowMessage& message) {
  NativeWindow* parent = child.parent();
  if (!parent) return false;
  WindowMessage forwarded = message;
  if (message.kind != MessageKind::kMouseLeave) {
    int sx = 0;
    int sy = 0;
    parent->clientToScreen(0, 0, &sx, &sy);
    forwarded.x = message.screenX - sx;
    forwarded.y = message.screenY - sy;
  }
  return parent->send(forwarded);
}

StaticText::StaticText(NativeWindow& parent, const std::string& text, const StaticTextStyle& style)
    : painter_(std::make_unique<UiSurface>()), style_(style), text_(text) {
  WindowOptions options;
  options.parent = &parent;
  options.width = 10;
  options.height = 10;
  window_ = std::make_unique<NativeWindow>(parent.system(), options);
  window_->setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
  dpi_ = parent.dpi();
}

StaticText::~StaticText() {
  window_->setHandler(nullptr);
}

void StaticText::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  window_->invalidate();
}

void StaticText::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  window_->invalidate();
}

void StaticText::setFont(float size, bool bold, float dpi) {
  font_size_ = size;
  bold_ = bold;
  dpi_ = dpi;
  window_->invalidate();
}

void StaticText::setColors(const std::string& text_color, const std::string& background) {
  color_ = text_color;
  background_ = background;
  window_->invalidate();
}

PangoLayout* StaticText::makeLayout(cairo_t* cr, const std::string& text, double width_dips) {
  UiTextRun run;
  run.text = text;
  run.fontSize = font_size_;
  run.bold = bold_;
  run.align = style_.align;
  run.singleLine = style_.ellipsis == TextEllipsis::kEnd ? 1 : 0;
  PangoLayout* layout = painter_->layoutText(cr, run, static_cast<float>(width_dips), 0);
  if (layout && style_.ellipsis == TextEllipsis::kPath) {
    // Measured and cut by pathEllipsized; one line, no wrapping.
    pango_layout_set_width(layout, -1);
  }
  return layout;
}

std::string StaticText::pathEllipsized(double width_dips) {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  const double scale = dpi_ / 96.0;
  cairo_scale(cr, scale, scale);
  std::string result = text_;
  PangoLayout* layout = makeLayout(cr, text_, width_dips);
  if (layout) {
    auto fits = [&](const std::u16string& candidate) {
      const std::string utf8 = wideToUtf8(candidate);
      pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
      return layoutWidth(layout) <= width_dips;
    };
    const std::u16string wide = utf8ToWide(text_);
    if (!fits(wide)) {
      const size_t separator = wide.find_last_of(u"/\\");
      const size_t tail_start = separator == std::u16string::npos ? wide.size() : separator;
      const std::u16string tail = wide.substr(tail_start);
      std::u16string head = wide.substr(0, tail_start);
      // Drop characters before the last element until it fits; then cut the element's end.
      std::u16string chosen;
      while (!head.empty()) {
        head.pop_back();
        if (!head.empty() && head.back() >= 0xD800 && head.back() <= 0xDBFF) head.pop_back();
        if (fits(head + kEllipsis + tail)) {
          chosen = head + kEllipsis + tail;
          break;
        }
      }
      if (chosen.empty()) {
        std::u16string rest = tail;
        chosen = std::u16string(1, kEllipsis);
        while (!rest.empty()) {
          if (fits(std::u16string(1, kEllipsis) + rest)) {
            chosen = std::u16string(1, kEllipsis) + rest;
            break;
          }
          // Keep the start of the element: cut its end (and keep an ellipsis at each side).
          rest.pop_back();
          if (!rest.empty() && rest.back() >= 0xD800 && rest.back() <= 0xDBFF) rest.pop_back();
          if (fits(std::u16string(1, kEllipsis) + rest + kEllipsis)) {
            chosen = std::u16string(1, kEllipsis) + rest + kEllipsis;
            break;
          }
        }
      }
      result = wideToUtf8(chosen);
    }
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return result;
}

void StaticText::paint(cairo_t* cr, int width, int height) {
  const double scale = dpi_ / 96.0;
  cairo_save(cr);
  uiSetColor(cr, background_);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  const double width_dips = width / scale;
  const double height_dips = height / scale;
  const std::string shown =
      style_.ellipsis == TextEllipsis::kPath ? pathEllipsized(width_dips) : text_;
  PangoLayout* layout = makeLayout(cr, shown, width_dips);
  if (!layout) {
    cairo_restore(cr);
    return;
  }
  double x = 0;
  if (style_.ellipsis == TextEllipsis::kPath && style_.align != 0) {
    const double free = std::max(0.0, width_dips - layoutWidth(layout));
    x = style_.align == 1 ? free / 2 : free;
  }
  double y = 0;
  if (style_.centerVertically) {
    int text_height = 0;
    pango_layout_get_pixel_size(layout, nullptr, &text_height);
    y = (height_dips - text_height) / 2;
  }
  cairo_rectangle(cr, 0, 0, width_dips, height_dips);
  cairo_clip(cr);
  uiSetColor(cr, enabled_ ? color_ : "muted");
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

bool StaticText::handle(const WindowMessage& message) {
  switch (message.kind) {
    case MessageKind::kPaint:
      paint(message.cr, message.width, message.height);
      return true;
    case MessageKind::kMouseMove:
    case MessageKind::kButtonDown:
    case MessageKind::kButtonUp:
    case MessageKind::kWheel:
      forwardMouseToParent(*window_, message);
      return true;
    default:
      return false;
  }
}

}  // namespace tvl
