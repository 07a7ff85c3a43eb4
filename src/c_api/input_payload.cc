#include "c_api/input_payload.h"

#include <nlohmann/json.hpp>

#include "engine/data_channel_codec.h"

namespace halvo::capi {
namespace {

using Json = nlohmann::json;

std::string compact(const Json& value) { return value.dump(); }

// Reads an integer member into `out`: absent leaves 0, another JSON kind fails.
template <typename T>
bool readInteger(const Json& object, const char* key, T* out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    *out = 0;
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = static_cast<T>(it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>())
                                                  : it->get<int64_t>());
  return true;
}

}  // namespace

std::string encodeMouseMove(const HalvoMouseMoveEvent& event) {
  return compact(Json{{"h", event.h}, {"t", 1}, {"w", event.w}, {"x", event.x}, {"y", event.y}});
}

std::string encodeMouseButton(const HalvoMouseButtonEvent& event) {
  return compact(Json{{"a", event.down != 0 ? 1 : 0}, {"b", static_cast<unsigned>(event.button)}, {"t", 2}});
}

std::string encodeMouseScroll(const HalvoMouseScrollEvent& event) {
  return compact(Json{{"dx", event.dx}, {"dy", event.dy}, {"t", 3}});
}

std::string encodeKeyboard(const HalvoKeyboardEvent& event) {
  return compact(Json{{"a", event.down != 0 ? 1 : 0},
                      {"k", static_cast<unsigned>(event.key)},
                      {"m", static_cast<unsigned>(event.modifiers)},
                      {"t", 4}});
}

std::string encodeClipboard(const std::string& text) {
  return compact(Json{{"t", 5}, {"text", text}});
}

bool isValidTouchEvent(const HalvoTouchEvent& event) {
  if (event.width < 1 || event.height < 1 || event.count > 10) return false;
  for (int i = 0; i < event.count; ++i) {
    const HalvoTouchPoint& point = event.points[i];
    if (point.x < 0 || point.x >= event.width || point.y < 0 || point.y >= event.height) return false;
    for (int j = 0; j < i; ++j) {
      if (event.points[j].id == point.id) return false;
    }
  }
  return true;
}

std::string encodeTouch(const HalvoTouchEvent& event) {
  Json points = Json::array();
  for (int i = 0; i < event.count && i < 10; ++i) {
    const HalvoTouchPoint& point = event.points[i];
    points.push_back(Json::array({static_cast<unsigned>(point.id), point.x, point.y}));
  }
  return compact(Json{{"h", event.height}, {"p", std::move(points)}, {"t", 6}, {"w", event.width}});
}

const void* DecodedInputEvent::eventPointer() const {
  switch (type) {
    case HALVO_INPUT_MOUSE_MOVE: return &move;
    case HALVO_INPUT_MOUSE_BUTTON: return &button;
    case HALVO_INPUT_MOUSE_SCROLL: return &scroll;
    case HALVO_INPUT_KEYBOARD: return &keyboard;
    case HALVO_INPUT_CLIPBOARD: return text.c_str();
    case HALVO_INPUT_TOUCH: return &touch;
    default: return nullptr;
  }
}

DecodedInputEvent decodeInputPayload(const std::string& payload) {
  DecodedInputEvent event;
  const Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return event;
  int64_t type = 0;
  if (!readInteger(value, "t", &type)) return event;
  bool ok = false;
  switch (type) {
    case HALVO_INPUT_MOUSE_MOVE:
      ok = readInteger(value, "x", &event.move.x) && readInteger(value, "y", &event.move.y) &&
           readInteger(value, "w", &event.move.w) && readInteger(value, "h", &event.move.h);
      break;
    case HALVO_INPUT_MOUSE_BUTTON: {
      int64_t down = 0;
      ok = readInteger(value, "b", &event.button.button) && readInteger(value, "a", &down);
      event.button.down = down != 0 ? 1 : 0;
      break;
    }
    case HALVO_INPUT_MOUSE_SCROLL:
      ok = readInteger(value, "dx", &event.scroll.dx) && readInteger(value, "dy", &event.scroll.dy);
      break;
    case HALVO_INPUT_KEYBOARD: {
      int64_t down = 0;
      ok = readInteger(value, "k", &event.keyboard.key) && readInteger(value, "a", &down) &&
           readInteger(value, "m", &event.keyboard.modifiers);
      event.keyboard.down = down != 0 ? 1 : 0;
      break;
    }
    case HALVO_INPUT_CLIPBOARD: {
      const auto it = value.find("text");
      if (it == value.end()) {
        ok = true;
      } else if (it->is_string()) {
        event.text = it->get<std::string>();
        ok = true;
      }
      break;
    }
    case HALVO_INPUT_TOUCH: {
      TouchEvent parsed;
      if (parseTouchEvent(value, &parsed)) {
        event.touch.width = parsed.width;
        event.touch.height = parsed.height;
        event.touch.count = parsed.pointCount;
        for (int i = 0; i < parsed.pointCount && i < 10; ++i) {
          event.touch.points[i].id = parsed.points[i].id;
          event.touch.points[i].x = parsed.points[i].x;
          event.touch.points[i].y = parsed.points[i].y;
        }
        ok = true;
      }
      break;
    }
    default:
      break;
  }
  event.type = ok ? static_cast<int>(type) : 0;
  return event;
}

}  // namespace halvo::capi
