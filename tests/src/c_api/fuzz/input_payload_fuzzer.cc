// Fuzz entry point of the input payloads the C interface hands to the application: a payload from
// the peer is decoded into the event record the input callback receives.
//
// Checked besides the sanitizers: an event written back from a decoded record decodes to the same
// record, and a touch record passes the check the sending side applies.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_api/input_payload.h"

namespace {

bool sameRecord(const halvo::capi::DecodedInputEvent& a, const halvo::capi::DecodedInputEvent& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case HALVO_INPUT_MOUSE_MOVE: return memcmp(&a.move, &b.move, sizeof(a.move)) == 0;
    case HALVO_INPUT_MOUSE_BUTTON: return memcmp(&a.button, &b.button, sizeof(a.button)) == 0;
    case HALVO_INPUT_MOUSE_SCROLL: return memcmp(&a.scroll, &b.scroll, sizeof(a.scroll)) == 0;
    case HALVO_INPUT_KEYBOARD: return memcmp(&a.keyboard, &b.keyboard, sizeof(a.keyboard)) == 0;
    case HALVO_INPUT_CLIPBOARD: return a.text == b.text;
    case HALVO_INPUT_TOUCH: return memcmp(&a.touch, &b.touch, sizeof(a.touch)) == 0;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvo::capi;
  const DecodedInputEvent event = decodeInputPayload(std::string(reinterpret_cast<const char*>(data), size));
  if (event.type == 0) {
    if (event.eventPointer() != nullptr) abort();
    return 0;
  }
  if (event.eventPointer() == nullptr) abort();
  std::string written;
  switch (event.type) {
    case HALVO_INPUT_MOUSE_MOVE: written = encodeMouseMove(event.move); break;
    case HALVO_INPUT_MOUSE_BUTTON: written = encodeMouseButton(event.button); break;
    case HALVO_INPUT_MOUSE_SCROLL: written = encodeMouseScroll(event.scroll); break;
    case HALVO_INPUT_KEYBOARD: written = encodeKeyboard(event.keyboard); break;
    case HALVO_INPUT_CLIPBOARD: written = encodeClipboard(event.text); break;
    case HALVO_INPUT_TOUCH:
      if (!isValidTouchEvent(event.touch)) abort();
      written = encodeTouch(event.touch);
      break;
    default: abort();
  }
  if (!sameRecord(event, decodeInputPayload(written))) abort();
  return 0;
}
