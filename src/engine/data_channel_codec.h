#ifndef TOVRELA_SRC_ENGINE_DATA_CHANNEL_CODEC_H_
#define TOVRELA_SRC_ENGINE_DATA_CHANNEL_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/capture/desktop_capturer.h"

namespace halvo {

// A touch input event after validation: at most ten points, each inside the reference surface.
struct TouchEvent {
  struct Point {
    uint8_t id = 0;
    int16_t x = 0;
    int16_t y = 0;
  };
  int16_t width = 0;
  int16_t height = 0;
  uint8_t pointCount = 0;
  Point points[10];
};

// Validates a touch payload ("w", "h", "p") into `event`; false for any violation, after which
// `event` holds nothing meaningful.
bool parseTouchEvent(const nlohmann::json& value, TouchEvent* event);

// Whether `value` is an input event: an object whose integer "t" (taken as 8 bits) names one of
// the six types and which has that type's members with the right JSON types.
bool isInputEventJson(const nlohmann::json& value);

// Standard base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
std::string base64Encode(const uint8_t* data, size_t size);
// Refuses any other character, a length that is not a multiple of 4, padding anywhere but at
// the end and non-zero left-over bits. An empty text is valid and gives no bytes.
bool base64DecodeStrict(const std::string& text, std::vector<uint8_t>* out);

// A text received on the control channel, taken apart: an envelope {"ch":<text>,"m":<text>} gives
// its sub-channel and message ("m" missing: an empty message); any other text goes whole to
// "input" when it is an input event and to "user" otherwise.
struct ControlMessage {
  std::string subChannel;
  std::string payload;
};
ControlMessage readControlMessage(const std::string& text);

// The control-channel envelope {"ch":...,"m":...}, compact, non-ASCII left as UTF-8. False when
// the texts are not valid UTF-8 (then nothing should be sent).
bool buildControlMessage(const std::string& subChannel, const std::string& message, std::string* out);

// The cursor sub-channel text: "x|y|visible|shapeId", followed by
// "|width|height|hotspotX|hotspotY|base64(pixels)" when the update carries a shape.
std::string cursorUpdateText(const CursorUpdate& update);

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_DATA_CHANNEL_CODEC_H_
