// Fuzz entry point of the JSON reader: any input either fails with one of the reader's messages
// and a null value, or gives a value whose written text reads back to the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace {

bool isKnownMessage(const std::string& message) {
  static const char* const kMessages[] = {
      "unexpected end",   "unexpected character",        "expected key",        "expected :",
      "expected , or }",  "unterminated object",         "expected , or ]",     "unterminated array",
      "bad escape",       "control character in string", "unterminated string", "bad number",
      "unterminated comment", "trailing characters",     "nesting too deep",
  };
  for (const char* known : kMessages) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  tvl::Json value = tvl::Json::parse(text, &error);
  if (!error.empty()) {
    if (!value.isNull() || !isKnownMessage(error)) abort();
    return 0;
  }
  std::string written = value.dump();
  std::string again_error;
  tvl::Json again = tvl::Json::parse(written, &again_error);
  if (!again_error.empty() || again.dump() != written) abort();
  return 0;
}
