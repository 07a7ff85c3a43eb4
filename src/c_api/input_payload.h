#ifndef TOVRELA_SRC_C_API_INPUT_PAYLOAD_H_
#define TOVRELA_SRC_C_API_INPUT_PAYLOAD_H_

// The wire form of input events between engines: one compact JSON object per event, members in
// ascending name order, non-ASCII text as UTF-8.

#include <string>

#include "tovrela.h"

namespace halvo::capi {

std::string encodeMouseMove(const HalvoMouseMoveEvent& event);
std::string encodeMouseButton(const HalvoMouseButtonEvent& event);
std::string encodeMouseScroll(const HalvoMouseScrollEvent& event);
std::string encodeKeyboard(const HalvoKeyboardEvent& event);
// Throws when the text is not valid UTF-8.
std::string encodeClipboard(const std::string& text);
// The first `count` points of a valid event.
std::string encodeTouch(const HalvoTouchEvent& event);
bool isValidTouchEvent(const HalvoTouchEvent& event);

// A received payload decoded for the input callback; type 0 when it does not decode.
struct DecodedInputEvent {
  int type = 0;
  HalvoMouseMoveEvent move{};
  HalvoMouseButtonEvent button{};
  HalvoMouseScrollEvent scroll{};
  HalvoKeyboardEvent keyboard{};
  std::string text;
  HalvoTouchEvent touch{};

  // The record the callback receives for `type`.
  const void* eventPointer() const;
};

DecodedInputEvent decodeInputPayload(const std::string& payload);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_INPUT_PAYLOAD_H_
