#include "app/ui/toolkit/ui_scene.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tvl {

UiRect UiScene::placed(UiRect rect) const {
  if (!origins.empty()) {
    rect.x += origins.back().x;
    rect.y += origins.back().y;
  }
  return rect;
}

void UiScene::fillRect(UiRect rect, const std::string& color, float radius, bool border,
                       float opacity, bool shadow) {
  UiDrawOp op;
  op.kind = UiDrawOp::kRect;
  op.rect = placed(rect);
  op.fill = color;
  op.radius = radius;
  op.border = border;
  op.opacity = opacity;
  op.shadow = shadow;
  op.scrollArea = currentScrollArea;
  ops.push_back(std::move(op));
}

void UiScene::drawText(UiRect rect, const std::string& text, float font_size, bool bold,
                       const std::string& color, int align, int single_line, bool mono) {
  UiDrawOp op;
  op.kind = UiDrawOp::kText;
  op.text.rect = placed(rect);
  op.text.text = text;
  op.text.fontSize = font_size;
  op.text.bold = bold;
  op.text.color = color;
  op.text.align = align;
  op.text.singleLine = single_line;
  op.text.mono = mono;
  op.scrollArea = currentScrollArea;
  ops.push_back(std::move(op));
}

void UiScene::drawIcon(UiRect rect, const std::string& name, bool fit, bool brand) {
  UiDrawOp op;
  op.kind = UiDrawOp::kImage;
  op.imageRect = placed(rect);
  op.source = name;
  op.fit = fit;
  op.brand = brand;
  op.scrollArea = currentScrollArea;
  ops.push_back(std::move(op));
}

void UiScene::drawImage(UiRect rect, const std::string& source, UiRect clip, float clip_radius) {
  UiDrawOp op;
  op.kind = UiDrawOp::kImage;
  op.imageRect = placed(rect);
  op.source = source;
  op.stretch = true;
  if (clip.width > 0 && clip.height > 0) {
    op.clipRect = placed(clip);
    op.clipRadius = clip_radius;
  }
  op.scrollArea = currentScrollArea;
  ops.push_back(std::move(op));
}

void UiScene::addSpinner(UiRect rect, const std::string& color) {
  UiDrawOp op;
  op.kind = UiDrawOp::kSpinner;
  op.rect = placed(rect);
  op.fill = color;
  op.scrollArea = currentScrollArea;
  ops.push_back(std::move(op));
}

UiButton& UiScene::addButton(UiRect rect, const std::string& label, int style,
                             const std::string& action, const Json& payload) {
  UiButton button;
  button.rect = placed(rect);
  button.label = label;
  button.style = style;
  button.action = action;
  button.payload = payload;
  button.scrollArea = currentScrollArea;
  button.opCount = static_cast<int>(ops.size());
  buttons.push_back(std::move(button));
  return buttons.back();
}

UiTextField& UiScene::addTextField(UiRect rect, const std::string& id, const std::string& text,
                                   const std::string& placeholder, bool invalid) {
  fillRect(rect, "surface", 8, true, 1, false);
  ops.back().borderColor = invalid ? "red" : "line";
  UiTextField field;
  field.id = id;
  field.rect = placed(rect);
  field.text = text;
  field.placeholder = placeholder;
  field.invalid = invalid;
  field.scrollArea = currentScrollArea;
  textFields.push_back(std::move(field));
  return textFields.back();
}

int UiScene::beginScrollArea(UiRect viewport, float content_height, const std::string& id) {
  UiScrollArea area;
  area.rect = placed(viewport);
  area.contentHeight = content_height;
  area.id = id;
  scrollAreas.push_back(area);
  currentScrollArea = static_cast<int>(scrollAreas.size()) - 1;
  origins.push_back(area.rect);
  return currentScrollArea;
}

void UiScene::endScrollArea() {
  currentScrollArea = -1;
  popOrigin();
}

void UiScene::pushOrigin(UiRect rect) {
  origins.push_back(placed(rect));
}

void UiScene::popOrigin() {
  if (!origins.empty()) origins.pop_back();
}

void UiScene::drawBadge(UiRect rect, const std::string& text, const std::string& color) {
  float estimate = 0;
  for (char16_t unit : utf8ToWide(text)) {
    if (unit == u' ') {
      estimate += 3.5f;
    } else if (unit < 0x2E81) {
      estimate += 6.8f;
    } else {
      estimate += 12;
    }
  }
  const float width = std::max(rect.width, estimate + 26);
  const UiRect badge{rect.x, rect.y, width, rect.height};
  fillRect(badge, color + "soft", 14, false, 1, false);
  pushOrigin(badge);
  drawText({10, 4, width - 20, 20}, text, 12, false, color, 0, 0, false);
  popOrigin();
}

void UiScene::noticeCard(UiRect rect, const std::string& title, const std::string& body,
                         const std::string& color) {
  fillRect(rect, color + "soft", 16, false, 1, false);
  pushOrigin(rect);
  drawText({16, 16, rect.width - 32, 22}, title, 14, false, color, 0, 0, false);
  drawText({16, 42, rect.width - 32, rect.height - 44}, body, 14, false, "muted", 0, 0, false);
  popOrigin();
}

uint32_t colorForToken(const std::string& token) {
  static const std::map<std::string, uint32_t>* palette = [] {
    return new std::map<std::string, uint32_t>{
        {"surface", 0xFFFFFF}, {"subtle", 0xF6F8FB},    {"ink", 0x18243A},
        {"muted", 0x65738A},   {"line", 0xDFE5EE},      {"blue", 0x3169EC},
        {"bluesoft", 0xEAF0FF}, {"black", 0x000000},    {"dark", 0x101C33},
        {"green", 0x188263},   {"greensoft", 0xE9F6F0}, {"amber", 0xA66A11},
        {"ambersoft", 0xFFF5E3}, {"red", 0xCA4650},     {"redsoft", 0xFFF0F1},
        {"white", 0xFFFFFF},
    };
  }();
  auto it = palette->find(token);
  return it == palette->end() ? 0xFF00FF : it->second;
}

int buttonStyleFromName(const char* name) {
  static const std::pair<const char*, int> kWords[] = {
      {"secondary", 1}, {"quiet", 2}, {"nav", 3},         {"selected", 4},
      {"danger", 5},    {"dark", 6},  {"link", 7},        {"toggle", 8},
      {"disconnect", 9}, {"pairingAction", 11}, {"headerIcon", 12},
  };
  if (!name) return 0;
  const std::string word(name);
  for (const auto& [text, style] : kWords) {
    if (word == text) return style;
  }
  return 0;
}

std::string wideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;  // a lone surrogate
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::u16string utf8ToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xF4) {
      const size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      bool valid = i + need <= size;
      uint32_t value = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      for (size_t k = 1; valid && k < need; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) {
          valid = false;
        } else {
          value = (value << 6) | (bytes[i + k] & 0x3F);
        }
      }
      const uint32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
      if (valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        code = value;
        length = need;
      }
    }
    i += length;
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

}  // namespace tvl
