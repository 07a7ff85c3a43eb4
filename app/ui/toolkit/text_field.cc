#include "app/ui/toolkit/text_field.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {
namespace {

TextClipboard& clipboard() {
  static TextClipboard* current = [] {
    auto* buffer = new std::string();
    return new TextClipboard{[buffer] { return *buffer; },
                             [buffer](const std::string& text) { *buffer = text; }};
  }();
  return *current;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

size_t utf8Offset(const std::u16string& text, int index) {
  return wideToUtf8(text.substr(0, static_cast<size_t>(std::max(0, index)))).size();
}

}  // namespace

void setTextFieldClipboard(TextClipboard replacement) {
  clipboard() = std::move(replacement);
}

TextField::TextField(NativeWindow& parent, const std::string& text, const TextFieldStyle& style)
    : painter_(std::make_unique<UiSurface>()), style_(style), text_(utf8ToWide(text)) {
  WindowOptions options;
  options.parent = &parent;
  options.width = 10;
  options.height = 10;
  window_ = std::make_unique<NativeWindow>(parent.system(), options);
  window_->setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
  window_->enableTextInput(true);
  window_->setCursor(CursorKind::kIBeam);
  caret_ = anchor_ = static_cast<int>(text_.size());
  dpi_ = parent.dpi();
}

TextField::~TextField() {
  window_->setHandler(nullptr);
}

std::string TextField::text() const {
  return wideToUtf8(text_);
}

void TextField::setText(const std::string& text) {
  text_ = utf8ToWide(text);
  caret_ = anchor_ = 0;
  scroll_x_ = 0;
  changed();
}

void TextField::setPlaceholder(const std::string& placeholder) {
  placeholder_ = placeholder;
  window_->invalidate();
}

void TextField::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled && window_->hasFocus() && window_->parent()) window_->parent()->setFocus();
  window_->invalidate();
}

void TextField::setFont(float size, bool mono, float dpi) {
  font_size_ = size;
  mono_ = mono;
  dpi_ = dpi;
  window_->invalidate();
}

void TextField::setSelection(int anchor, int caret) {
  const int length = static_cast<int>(text_.size());
  anchor_ = anchor < 0 || anchor > length ? length : anchor;
  caret_ = caret < 0 || caret > length ? length : caret;
  window_->invalidate();
}

void TextField::focus() {
  window_->setFocus();
}

void TextField::changed() {
  window_->invalidate();
}

std::u16string TextField::shownText() const {
  if (!style_.password) return text_;
  return std::u16string(text_.size(), u'\u25CF');
}

void TextField::eraseSelection() {
  const int start = std::min(anchor_, caret_);
  const int end = std::max(anchor_, caret_);
  text_.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
  caret_ = anchor_ = start;
}

void TextField::insert(const std::u16string& typed) {
  std::u16string accepted;
  for (char16_t unit : typed) {
    if (unit < 0x20 || unit == 0x7F) continue;
    if (style_.numeric && !(unit >= u'0' && unit <= u'9')) continue;
    accepted += unit;
  }
  if (accepted.empty()) return;
  eraseSelection();
  if (max_length_ > 0) {
    const int room = max_length_ - static_cast<int>(text_.size());
    if (room <= 0) return;
    if (static_cast<int>(accepted.size()) > room) {
      accepted.resize(static_cast<size_t>(room));
      // Never keep half of a surrogate pair.
      if (!accepted.empty() && isHighSurrogate(accepted.back())) accepted.pop_back();
    }
  }
  text_.insert(static_cast<size_t>(caret_), accepted);
  caret_ += static_cast<int>(accepted.size());
  anchor_ = caret_;
  changed();
}

PangoLayout* TextField::makeLayout(cairo_t* cr, const std::u16string& shown) {
  UiTextRun run;
  run.text = wideToUtf8(shown);
  run.fontSize = font_size_;
  run.mono = mono_;
  PangoLayout* layout = painter_->layoutText(cr, run, 1, 1);
  if (layout) pango_layout_set_width(layout, -1);
  return layout;
}

int TextField::indexAt(int x_pixels) {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  const double scale = dpi_ / 96.0;
  cairo_scale(cr, scale, scale);
  const std::u16string shown = shownText();
  PangoLayout* layout = makeLayout(cr, shown);
  int result = static_cast<int>(text_.size());
  if (layout) {
    int text_width = 0;
    pango_layout_get_pixel_size(layout, &text_width, nullptr);
    const double width_dips = window_->width() / scale;
    const double origin = style_.centered && text_width < width_dips ? (width_dips - text_width) / 2
                                                                     : -scroll_x_;
    const double x = x_pixels / scale - origin;
    int index = 0;
    int trailing = 0;
    pango_layout_xy_to_index(layout, static_cast<int>(x * PANGO_SCALE), 0, &index, &trailing);
    const std::string utf8 = wideToUtf8(shown);
    // Step over the trailing graphemes inside the cluster that was hit.
    const char* position = utf8.c_str() + index;
    for (int i = 0; i < trailing && *position; ++i) position = g_utf8_next_char(position);
    result = static_cast<int>(utf8ToWide(utf8.substr(0, position - utf8.c_str())).size());
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return std::clamp(result, 0, static_cast<int>(text_.size()));
}

void TextField::paint(cairo_t* cr, int width, int height) {
  const double scale = dpi_ / 96.0;
  cairo_save(cr);
  uiSetColor(cr, enabled_ ? "surface" : "subtle");
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  const double width_dips = width / scale;
  const double height_dips = height / scale;
  const bool empty = text_.empty();
  const std::u16string shown = empty ? utf8ToWide(placeholder_) : shownText();
  PangoLayout* layout = makeLayout(cr, shown);
  if (!layout) {
    cairo_restore(cr);
    return;
  }
  int text_width = 0;
  pango_layout_get_pixel_size(layout, &text_width, nullptr);
  PangoRectangle caret_pos = {};
  pango_layout_get_cursor_pos(layout, empty ? 0 : static_cast<int>(utf8Offset(shown, caret_)),
                              &caret_pos, nullptr);
  const double caret_x = static_cast<double>(caret_pos.x) / PANGO_SCALE;
  double origin;
  if (style_.centered && text_width < width_dips) {
    scroll_x_ = 0;
    origin = (width_dips - text_width) / 2;
  } else {
    // Keep the caret in view, as an auto-scrolling edit control does.
    if (caret_x - scroll_x_ > width_dips - 2) scroll_x_ = caret_x - width_dips + 2;
    if (caret_x < scroll_x_) scroll_x_ = caret_x;
    scroll_x_ = std::max(0.0, std::min(scroll_x_, std::max(0.0, text_width - width_dips + 2)));
    origin = -scroll_x_;
  }
  if (!empty && caret_ != anchor_ && window_->hasFocus()) {
    const int start = std::min(caret_, anchor_);
    const int end = std::max(caret_, anchor_);
    PangoRectangle a = {};
    PangoRectangle b = {};
    pango_layout_get_cursor_pos(layout, static_cast<int>(utf8Offset(shown, start)), &a, nullptr);
    pango_layout_get_cursor_pos(layout, static_cast<int>(utf8Offset(shown, end)), &b, nullptr);
    uiSetColor(cr, "blue", 0.25);
    cairo_rectangle(cr, origin + static_cast<double>(a.x) / PANGO_SCALE, 0,
                    static_cast<double>(b.x - a.x) / PANGO_SCALE, height_dips);
    cairo_fill(cr);
  }
  uiSetColor(cr, empty ? "muted" : (enabled_ ? "ink" : "muted"));
  cairo_move_to(cr, origin, 0);
  pango_cairo_show_layout(cr, layout);
  if (window_->hasFocus() && enabled_) {
    uiSetColor(cr, "ink");
    const double x = std::round((origin + (empty ? 0 : caret_x)) * scale) / scale + 0.5 / scale;
    cairo_set_line_width(cr, 1 / scale);
    cairo_move_to(cr, x, 0);
    cairo_line_to(cr, x, height_dips);
    cairo_stroke(cr);
  }
  g_object_unref(layout);
  cairo_restore(cr);
}

bool TextField::handle(const WindowMessage& message) {
  switch (message.kind) {
    case MessageKind::kPaint:
      paint(message.cr, message.width, message.height);
      return true;
    case MessageKind::kSetFocus:
    case MessageKind::kKillFocus:
      window_->invalidate();
      return true;
    case MessageKind::kButtonDown:
      if (message.button != 1 || !enabled_) return true;
      focus();
      caret_ = indexAt(message.x);
      if (!(message.modifiers & kModShift)) anchor_ = caret_;
      dragging_ = true;
      window_->setCapture();
      window_->invalidate();
      return true;
    case MessageKind::kMouseMove:
      if (!dragging_) return true;
      caret_ = indexAt(message.x);
      window_->invalidate();
      return true;
    case MessageKind::kButtonUp:
      if (message.button == 1 && dragging_) {
        dragging_ = false;
        window_->releaseCapture();
      }
      return true;
    case MessageKind::kWheel:
      // The page under the field scrolls.
      if (NativeWindow* parent = window_->parent()) {
        WindowMessage forwarded = message;
        int sx = 0;
        int sy = 0;
        parent->clientToScreen(0, 0, &sx, &sy);
        forwarded.x = message.screenX - sx;
        forwarded.y = message.screenY - sy;
        parent->send(forwarded);
      }
      return true;
    case MessageKind::kKeyDown: {
      if (key_filter_ && key_filter_(*this, message)) return true;
      if (!enabled_) return true;
      const bool shift = message.modifiers & kModShift;
      const bool control = message.modifiers & kModControl;
      const int length = static_cast<int>(text_.size());
      auto move = [&](int to) {
        caret_ = std::clamp(to, 0, length);
        if (!shift) anchor_ = caret_;
        window_->invalidate();
      };
      auto previous = [&](int from) {
        if (from <= 0) return 0;
        return from >= 2 && isLowSurrogate(text_[from - 1]) && isHighSurrogate(text_[from - 2])
                   ? from - 2
                   : from - 1;
      };
      auto next = [&](int from) {
        if (from >= length) return length;
        return from + 1 < length && isHighSurrogate(text_[from]) && isLowSurrogate(text_[from + 1])
                   ? from + 2
                   : from + 1;
      };
      switch (message.vk) {
        case kVkLeft:
          move(!shift && caret_ != anchor_ ? std::min(caret_, anchor_) : previous(caret_));
          return true;
        case kVkRight:
          move(!shift && caret_ != anchor_ ? std::max(caret_, anchor_) : next(caret_));
          return true;
        case kVkHome:
          move(0);
          return true;
        case kVkEnd:
          move(length);
          return true;
        case kVkBack:
          if (caret_ == anchor_) anchor_ = previous(caret_);
          eraseSelection();
          changed();
          return true;
        case kVkDelete:
          if (caret_ == anchor_) anchor_ = next(caret_);
          eraseSelection();
          changed();
          return true;
        default:
          break;
      }
      if (!control) return false;
      const int start = std::min(caret_, anchor_);
      const int end = std::max(caret_, anchor_);
      if (message.vk == kVkA) {
        anchor_ = 0;
        caret_ = length;
        window_->invalidate();
      } else if ((message.vk == kVkC || message.vk == kVkX) && end > start && !style_.password) {
        if (clipboard().write) clipboard().write(wideToUtf8(text_.substr(start, end - start)));
        if (message.vk == kVkX) {
          eraseSelection();
          changed();
        }
      } else if (message.vk == kVkV && clipboard().read) {
        insert(utf8ToWide(clipboard().read()));
      }
      return true;
    }
    case MessageKind::kChar: {
      if (!enabled_ || (message.modifiers & kModControl)) return true;
      insert(utf8ToWide(message.text));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tvl
