#include "app/ui/toolkit/text_field.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/virtual_keys.h"
#include "platform/clipboard.h"

namespace tvl {
namespace {

TextClipboard processBuffer() {
  static std::string* buffer = new std::string();
  return TextClipboard{[] { return *buffer; }, [](const std::string& text) { *buffer = text; }};
}

TextClipboard& clipboard() {
  static TextClipboard* current = new TextClipboard(processBuffer());
  return *current;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

size_t utf8Offset(const std::u16string& text, int index) {
  return wideToUtf8(text.substr(0, static_cast<size_t>(std::max(0, index)))).size();
}

int wideIndex(const std::string& utf8, int byte_index) {
  return static_cast<int>(
      utf8ToWide(utf8.substr(0, static_cast<size_t>(std::max(0, byte_index)))).size());
}

}  // namespace

void setTextFieldClipboard(TextClipboard replacement) {
  clipboard() = replacement.read && replacement.write ? std::move(replacement) : processBuffer();
}

void useSystemClipboardForTextFields(platform::Clipboard& system_clipboard) {
  platform::Clipboard* target = &system_clipboard;
  setTextFieldClipboard(
      {[target] { return target->readText().value_or(std::string()); },
       [target](const std::string& text) { target->setText(text); }});
}

TextField::TextField(NativeWindow& parent, const std::string& text, const TextFieldStyle& style)
    : painter_(std::make_unique<UiSurface>()), style_(style) {
  WindowOptions options;
  options.parent = &parent;
  options.width = 10;
  options.height = 10;
  window_ = std::make_unique<NativeWindow>(parent.system(), options);
  window_->setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
  window_->enableTextInput(true);
  window_->setCursor(CursorKind::kIBeam);
  dpi_ = parent.dpi();
  setText(text);
}

TextField::~TextField() {
  window_->setHandler(nullptr);
}

std::string TextField::text() const {
  return wideToUtf8(text_);
}

void TextField::setText(const std::string& text) {
  text_.clear();
  const std::u16string wide = utf8ToWide(text);
  // Line breaks are CR LF in a multi-line field; a single-line field keeps its first line.
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    if (unit == u'\r' || unit == u'\n') {
      if (!style_.multiline) break;
      if (unit == u'\r' && i + 1 < wide.size() && wide[i + 1] == u'\n') ++i;
      text_ += u"\r\n";
      continue;
    }
    text_ += unit;
  }
  caret_ = anchor_ = 0;
  scroll_x_ = scroll_y_ = 0;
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

int TextField::toShown(int index) const {
  if (!style_.multiline) return index;
  int pairs = 0;
  for (int k = 0; k + 1 < index; ++k) {
    if (text_[k] == u'\r' && text_[k + 1] == u'\n') ++pairs;
  }
  return index - pairs;
}

int TextField::fromShown(int index) const {
  if (!style_.multiline) return index;
  int shown = 0;
  int i = 0;
  const int length = static_cast<int>(text_.size());
  while (i < length && shown < index) {
    i += (text_[i] == u'\r' && i + 1 < length && text_[i + 1] == u'\n') ? 2 : 1;
    ++shown;
  }
  return i;
}

std::u16string TextField::shownText() const {
  if (style_.password) return std::u16string(text_.size(), u'\u25CF');
  if (!style_.multiline) return text_;
  std::u16string shown;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == u'\r' && i + 1 < text_.size() && text_[i + 1] == u'\n') continue;
    shown += text_[i];
  }
  return shown;
}

void TextField::eraseSelection() {
  const int start = std::min(anchor_, caret_);
  const int end = std::max(anchor_, caret_);
  text_.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
  caret_ = anchor_ = start;
}

void TextField::insert(const std::u16string& typed) {
  std::u16string accepted;
  for (size_t i = 0; i < typed.size(); ++i) {
    const char16_t unit = typed[i];
    if (unit == u'\r' || unit == u'\n') {
      if (!style_.multiline) break;  // a single-line field takes the first line
      if (unit == u'\r' && i + 1 < typed.size() && typed[i + 1] == u'\n') ++i;
      accepted += u"\r\n";
      continue;
    }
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
      // Never keep half of a surrogate pair or of a line break.
      if (!accepted.empty() && (isHighSurrogate(accepted.back()) || accepted.back() == u'\r'))
        accepted.pop_back();
    }
  }
  text_.insert(static_cast<size_t>(caret_), accepted);
  caret_ += static_cast<int>(accepted.size());
  anchor_ = caret_;
  changed();
}

PangoLayout* TextField::makeLayout(cairo_t* cr, const std::u16string& shown, double width_dips) {
  UiTextRun run;
  run.text = wideToUtf8(shown);
  run.fontSize = font_size_;
  run.mono = mono_;
  PangoLayout* layout = painter_->layoutText(cr, run, static_cast<float>(width_dips), 1);
  if (layout && !style_.multiline) pango_layout_set_width(layout, -1);
  return layout;
}

void TextField::withLayout(const std::function<void(PangoLayout*, const std::u16string&)>& use) {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  const double scale = dpi_ / 96.0;
  cairo_scale(cr, scale, scale);
  const std::u16string shown = shownText();
  PangoLayout* layout = makeLayout(cr, shown, window_->width() / scale);
  if (layout) {
    use(layout, shown);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
}

double TextField::originX(PangoLayout* layout, double width_dips) const {
  if (style_.multiline) return 0;
  int text_width = 0;
  pango_layout_get_pixel_size(layout, &text_width, nullptr);
  return style_.centered && text_width < width_dips ? (width_dips - text_width) / 2 : -scroll_x_;
}

int TextField::indexAt(int x_pixels, int y_pixels) {
  int result = static_cast<int>(text_.size());
  withLayout([&](PangoLayout* layout, const std::u16string& shown) {
    const double scale = dpi_ / 96.0;
    const double x = x_pixels / scale - originX(layout, window_->width() / scale);
    const double y = style_.multiline ? y_pixels / scale + scroll_y_ : 0;
    int index = 0;
    int trailing = 0;
    pango_layout_xy_to_index(layout, static_cast<int>(x * PANGO_SCALE),
                             static_cast<int>(y * PANGO_SCALE), &index, &trailing);
    const std::string utf8 = wideToUtf8(shown);
    // Step over the trailing graphemes inside the cluster that was hit.
    const char* position = utf8.c_str() + index;
    for (int i = 0; i < trailing && *position; ++i) position = g_utf8_next_char(position);
    result = fromShown(wideIndex(utf8, static_cast<int>(position - utf8.c_str())));
  });
  return std::clamp(result, 0, static_cast<int>(text_.size()));
}

int TextField::verticalMove(int direction) {
  int result = caret_;
  withLayout([&](PangoLayout* layout, const std::u16string& shown) {
    PangoRectangle pos = {};
    pango_layout_get_cursor_pos(layout, static_cast<int>(utf8Offset(shown, toShown(caret_))), &pos,
                                nullptr);
    const int y = pos.y + (direction > 0 ? pos.height + pos.height / 2 : -pos.height / 2);
    if (y < 0) {
      result = 0;
      return;
    }
    int index = 0;
    int trailing = 0;
    const bool inside = pango_layout_xy_to_index(layout, pos.x, y, &index, &trailing);
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    if (!inside && y >= height) {
      result = static_cast<int>(text_.size());
      return;
    }
    const std::string utf8 = wideToUtf8(shown);
    const char* position = utf8.c_str() + index;
    for (int i = 0; i < trailing && *position; ++i) position = g_utf8_next_char(position);
    result = fromShown(wideIndex(utf8, static_cast<int>(position - utf8.c_str())));
  });
  return result;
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
  PangoLayout* layout = makeLayout(cr, shown, width_dips);
  if (!layout) {
    cairo_restore(cr);
    return;
  }
  int text_width = 0;
  int text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  PangoRectangle caret_pos = {};
  pango_layout_get_cursor_pos(layout, empty ? 0 : static_cast<int>(utf8Offset(shown, toShown(caret_))),
                              &caret_pos, nullptr);
  const double caret_x = static_cast<double>(caret_pos.x) / PANGO_SCALE;
  const double caret_y = static_cast<double>(caret_pos.y) / PANGO_SCALE;
  const double caret_h = static_cast<double>(caret_pos.height) / PANGO_SCALE;
  double origin_y = 0;
  if (style_.multiline) {
    // Keep the caret's line in view.
    if (caret_y + caret_h - scroll_y_ > height_dips) scroll_y_ = caret_y + caret_h - height_dips;
    if (caret_y < scroll_y_) scroll_y_ = caret_y;
    scroll_y_ = std::max(0.0, std::min(scroll_y_, std::max(0.0, text_height - height_dips)));
    origin_y = -scroll_y_;
  } else if (!(style_.centered && text_width < width_dips)) {
    if (caret_x - scroll_x_ > width_dips - 2) scroll_x_ = caret_x - width_dips + 2;
    if (caret_x < scroll_x_) scroll_x_ = caret_x;
    scroll_x_ = std::max(0.0, std::min(scroll_x_, std::max(0.0, text_width - width_dips + 2)));
  } else {
    scroll_x_ = 0;
  }
  const double origin_x = originX(layout, width_dips);
  if (!empty && caret_ != anchor_ && window_->hasFocus()) {
    const int start = static_cast<int>(utf8Offset(shown, toShown(std::min(caret_, anchor_))));
    const int end = static_cast<int>(utf8Offset(shown, toShown(std::max(caret_, anchor_))));
    uiSetColor(cr, "blue", 0.25);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle extents = {};
      pango_layout_iter_get_line_extents(iter, nullptr, &extents);
      int* ranges = nullptr;
      int count = 0;
      pango_layout_line_get_x_ranges(line, start, end, &ranges, &count);
      for (int i = 0; i < count; ++i) {
        cairo_rectangle(cr, origin_x + static_cast<double>(ranges[2 * i]) / PANGO_SCALE,
                        origin_y + static_cast<double>(extents.y) / PANGO_SCALE,
                        static_cast<double>(ranges[2 * i + 1] - ranges[2 * i]) / PANGO_SCALE,
                        static_cast<double>(extents.height) / PANGO_SCALE);
      }
      g_free(ranges);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    cairo_fill(cr);
  }
  uiSetColor(cr, empty ? "muted" : (enabled_ ? "ink" : "muted"));
  cairo_move_to(cr, origin_x, origin_y);
  pango_cairo_show_layout(cr, layout);
  if (window_->hasFocus() && enabled_) {
    uiSetColor(cr, "ink");
    const double x = std::round((origin_x + (empty ? 0 : caret_x)) * scale) / scale + 0.5 / scale;
    const double top = style_.multiline ? origin_y + caret_y : 0;
    cairo_set_line_width(cr, 1 / scale);
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, style_.multiline ? top + caret_h : height_dips);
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
      caret_ = indexAt(message.x, message.y);
      if (!(message.modifiers & kModShift)) anchor_ = caret_;
      dragging_ = true;
      window_->setCapture();
      window_->invalidate();
      return true;
    case MessageKind::kMouseMove:
      if (!dragging_) return true;
      caret_ = indexAt(message.x, message.y);
      window_->invalidate();
      return true;
    case MessageKind::kButtonUp:
      if (message.button == 1 && dragging_) {
        dragging_ = false;
        window_->releaseCapture();
      }
      return true;
    case MessageKind::kWheel:
      if (style_.multiline) {
        scroll_y_ = std::max(0.0, scroll_y_ - message.wheelDelta / 120.0 * 3 * std::ceil(font_size_ * 1.5));
        window_->invalidate();
        return true;
      }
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
      // One step over a surrogate pair or a CR LF pair.
      auto previous = [&](int from) {
        if (from <= 0) return 0;
        if (from >= 2 && ((isLowSurrogate(text_[from - 1]) && isHighSurrogate(text_[from - 2])) ||
                          (text_[from - 1] == u'\n' && text_[from - 2] == u'\r')))
          return from - 2;
        return from - 1;
      };
      auto next = [&](int from) {
        if (from >= length) return length;
        if (from + 1 < length && ((isHighSurrogate(text_[from]) && isLowSurrogate(text_[from + 1])) ||
                                  (text_[from] == u'\r' && text_[from + 1] == u'\n')))
          return from + 2;
        return from + 1;
      };
      switch (message.vk) {
        case kVkLeft:
          move(!shift && caret_ != anchor_ ? std::min(caret_, anchor_) : previous(caret_));
          return true;
        case kVkRight:
          move(!shift && caret_ != anchor_ ? std::max(caret_, anchor_) : next(caret_));
          return true;
        case kVkUp:
        case kVkDown:
          if (style_.multiline) move(verticalMove(message.vk == kVkDown ? 1 : -1));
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
        case kVkReturn:
          if (style_.multiline) insert(u"\r\n");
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
      std::u16string typed;
      for (char16_t unit : utf8ToWide(message.text)) {
        // Line breaks come from the Enter key, not from its character.
        if (unit != u'\r' && unit != u'\n') typed += unit;
      }
      insert(typed);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tvl
