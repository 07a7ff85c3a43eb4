#include "engine/data_channel_codec.h"

#include <cstring>

namespace halvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kMaxTouchPoints = 10;
constexpr int64_t kMaxTouchExtent = 32767;

bool isInteger(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

bool hasNumbers(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return false;
  }
  return true;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool parseTouchEvent(const nlohmann::json& value, TouchEvent* event) {
  if (!value.is_object()) return false;
  const auto w = value.find("w");
  const auto h = value.find("h");
  const auto p = value.find("p");
  if (w == value.end() || h == value.end() || p == value.end()) return false;
  if (!isInteger(*w) || !isInteger(*h) || !p->is_array()) return false;
  // Unsigned values above the signed range are refused by the range check below.
  const int64_t width = w->is_number_unsigned() && w->get<uint64_t>() > kMaxTouchExtent ? -1 : w->get<int64_t>();
  const int64_t height = h->is_number_unsigned() && h->get<uint64_t>() > kMaxTouchExtent ? -1 : h->get<int64_t>();
  if (width < 1 || width > kMaxTouchExtent || height < 1 || height > kMaxTouchExtent) return false;
  if (p->size() > static_cast<size_t>(kMaxTouchPoints)) return false;

  std::memset(static_cast<void*>(event), 0, sizeof(*event));
  event->width = static_cast<int16_t>(width);
  event->height = static_cast<int16_t>(height);
  for (const nlohmann::json& point : *p) {
    if (!point.is_array() || point.size() != 3) return false;
    for (const nlohmann::json& part : point) {
      if (!isInteger(part)) return false;
      if (part.is_number_unsigned() && part.get<uint64_t>() > static_cast<uint64_t>(kMaxTouchExtent)) return false;
    }
    const int64_t id = point[0].get<int64_t>();
    const int64_t x = point[1].get<int64_t>();
    const int64_t y = point[2].get<int64_t>();
    if (id < 0 || id > 255 || x < 0 || x >= width || y < 0 || y >= height) return false;
    TouchEvent::Point& slot = event->points[event->pointCount++];
    slot.id = static_cast<uint8_t>(id);
    slot.x = static_cast<int16_t>(x);
    slot.y = static_cast<int16_t>(y);
  }
  if (event->width <= 0 || event->height <= 0 || event->pointCount > kMaxTouchPoints) return false;
  bool seen[256] = {};
  for (int i = 0; i < event->pointCount; ++i) {
    const TouchEvent::Point& point = event->points[i];
    if (seen[point.id]) return false;
    seen[point.id] = true;
    if (point.x < 0 || point.y < 0 || point.x >= event->width || point.y >= event->height) return false;
  }
  return true;
}

bool isInputEventJson(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto t = value.find("t");
  if (t == value.end() || !isInteger(*t)) return false;
  const uint8_t type = static_cast<uint8_t>(t->is_number_unsigned() ? t->get<uint64_t>()
                                                                      : static_cast<uint64_t>(t->get<int64_t>()));
  switch (type) {
    case 1:
      return hasNumbers(value, {"x", "y", "w", "h"});
    case 2:
      return hasNumbers(value, {"b", "a"});
    case 3:
      return hasNumbers(value, {"dx", "dy"});
    case 4:
      return hasNumbers(value, {"k", "a", "m"});
    case 5: {
      const auto text = value.find("text");
      return text != value.end() && text->is_string();
    }
    case 6: {
      TouchEvent touch;
      return parseTouchEvent(value, &touch);
    }
    default:
      return false;
  }
}

std::string base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  if (data == nullptr || size == 0) return out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == size) {
    const uint32_t n = uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64DecodeStrict(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (text.back() == '=') {
    padding = 1;
    if (text[text.size() - 2] == '=') padding = 2;
  }
  out->reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = sextet(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
    out->clear();
    return false;
  }
  return true;
}

ControlMessage readControlMessage(const std::string& text) {
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    const auto ch = value.is_object() ? value.find("ch") : value.end();
    if (value.is_object() && ch != value.end() && ch->is_string()) {
      const auto m = value.find("m");
      std::string inner = m == value.end() ? std::string() : m->get<std::string>();
      return {ch->get<std::string>(), std::move(inner)};
    }
    return {isInputEventJson(value) ? "input" : "user", text};
  } catch (const nlohmann::json::exception&) {
    return {"user", text};
  }
}

bool buildControlMessage(const std::string& subChannel, const std::string& message, std::string* out) {
  try {
    // Written by hand so that "ch" comes before "m" (the JSON object type sorts its keys the same
    // way, but the order is part of the wire form and should not depend on that).
    *out = "{\"ch\":" + nlohmann::json(subChannel).dump() + ",\"m\":" + nlohmann::json(message).dump() + "}";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

std::string cursorUpdateText(const CursorUpdate& update) {
  std::string text = std::to_string(update.x) + "|" + std::to_string(update.y) + "|" +
                     (update.visible ? "1" : "0") + "|" + std::to_string(update.shapeId);
  if (update.hasShape && !update.pixels.empty()) {
    text += "|" + std::to_string(update.width) + "|" + std::to_string(update.height) + "|" +
            std::to_string(update.hotspotX) + "|" + std::to_string(update.hotspotY) + "|" +
            base64Encode(update.pixels.data(), update.pixels.size());
  }
  return text;
}

}  // namespace halvo
