#include "tests/support/tone_player.h"

#include <cmath>
#include <cstdint>
#include <fstream>

namespace test_support {
namespace {

void put32(std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

}  // namespace

bool writeToneWav(const std::string& path, int frequency, int seconds, int amplitude) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t rate = 48000, frames = rate * seconds, bytes = frames * 4;
  out.write("RIFF", 4);
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, rate);
  put32(out, rate * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
    put16(out, static_cast<uint16_t>(s));
    put16(out, static_cast<uint16_t>(s));
  }
  return static_cast<bool>(out);
}

bool TonePlayer::start(const std::string& sink, const std::string& wav, bool detached) {
  ChildOptions options;
  if (detached) {
    // The player opens its stream only once the shell has exited: a capture that looks at the
    // stream's process while the shell still lives would find this process among its parents.
    options.argv = {"sh", "-c",
                    "( shell=$$; while read -r _ _ _ parent _ </proc/self/stat && [ \"$parent\" = \"$shell\" ]; do "
                    "sleep 0.01; done; exec paplay --device=\"$0\" \"$1\" ) & exit 0",
                    sink, wav};
  } else {
    options.argv = {"paplay", "--device=" + sink, wav};
  }
  std::string error;
  return process_.start(options, &error);
}

}  // namespace test_support
