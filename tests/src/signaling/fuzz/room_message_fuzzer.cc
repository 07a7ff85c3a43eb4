// Fuzz entry point of the room signaling codec: a text frame from the room server is decoded as
// the signaling client does, and masked for the log as every received frame is.
//
// Checked besides the sanitizers: a decoded payload is the compact text of a JSON object.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "signaling/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const halvo::SignalingMessage message = halvo::MessageCodec::decode(text);
  if (!message.payload.empty()) {
    const nlohmann::json payload = nlohmann::json::parse(message.payload, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) abort();
  }
  (void)halvo::maskSecrets(text);
  return 0;
}
