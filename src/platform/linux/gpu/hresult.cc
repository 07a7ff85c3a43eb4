/*
 * Renders result codes as fixed-width hex, so E_FAIL becomes 80004005 in text.
 */
#include "platform/linux/gpu/hresult.h"

#include <cstdio>

namespace halvo::internal {

std::string formatHresultHex(int32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", static_cast<uint32_t>(value));
  return text;
}

}  // namespace halvo::internal
