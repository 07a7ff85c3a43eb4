// Fuzz entry point of the engine's data-channel codec: a text received on the control channel is
// taken apart as the engine does, its base64 user data decoded, and an input event or touch
// payload checked.
//
// Checked besides the sanitizers: an envelope written back from what was read reads the same; a
// text the strict base64 decoder accepts is exactly the encoding of what it decoded; a bare text
// sent on as input is an input event.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/data_channel_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const halvo::ControlMessage message = halvo::readControlMessage(text);

  std::string envelope;
  if (message.payload != text || message.subChannel == "cursor" || message.subChannel == "bin") {
    if (!halvo::buildControlMessage(message.subChannel, message.payload, &envelope)) abort();
    const halvo::ControlMessage again = halvo::readControlMessage(envelope);
    if (again.subChannel != message.subChannel || again.payload != message.payload) abort();
  }

  std::vector<uint8_t> bytes;
  if (halvo::base64DecodeStrict(message.payload, &bytes) &&
      halvo::base64Encode(bytes.data(), bytes.size()) != message.payload) {
    abort();
  }

  const nlohmann::json value = nlohmann::json::parse(message.payload, nullptr, /*allow_exceptions=*/false);
  const bool inputEvent = halvo::isInputEventJson(value);
  if (message.subChannel == "input" && message.payload == text && !inputEvent) abort();
  halvo::TouchEvent touch;
  if (halvo::parseTouchEvent(value, &touch)) {
    if (touch.pointCount > 10 || touch.width < 1 || touch.height < 1) abort();
    for (int i = 0; i < touch.pointCount; ++i) {
      if (touch.points[i].x >= touch.width || touch.points[i].y >= touch.height) abort();
    }
  }
  return 0;
}
