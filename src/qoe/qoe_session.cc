#include "qoe/qoe_session.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace halvo::qoe {

std::string generateUuidString() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    const uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    return std::mt19937_64(seed);
  }();
  const uint64_t a = engine();
  const uint64_t b = engine();
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace halvo::qoe
