// Fuzz entry point of the pairing state machines: a host and a controller that talk to each other,
// each also fed the input's messages (zero-byte separated, as the data channel cannot carry a zero
// byte). A record "#tick" lets 61 s pass, "#pin=<text>" is a PIN the controller's user types.
//
// Checked besides the sanitizers: the host pairs by PIN only with the PIN it showed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/crypto_util.h"
#include "app/core/pairing_session.h"

namespace {

struct End {
  tvl::PairingSession session;
  std::map<std::string, std::string> secrets;  // the trust store, by peer id
  std::string shownPin;
  bool paired = false;
  int hexCalls = 0;
};

struct World {
  End host;
  End controller;
  std::deque<std::pair<End*, std::string>> inFlight;  // (receiver, text)
  uint64_t now = 1000000;
};

void bind(World& world, End& end, End& peer, const char* seed) {
  tvl::PairingCallbacks callbacks;
  callbacks.randomHex = [&end, seed](size_t count) {
    // Deterministic: the same input always takes the same path.
    std::string text;
    while (text.size() < count * 2) text += tvl::hmacSha256Hex(seed, std::to_string(end.hexCalls));
    ++end.hexCalls;
    return text.substr(0, count * 2);
  };
  callbacks.hmac = [](const std::string& key, const std::string& message) { return tvl::hmacSha256Hex(key, message); };
  callbacks.readSecret = [&end](bool, const std::string& peer_id) {
    auto found = end.secrets.find(peer_id);
    return found == end.secrets.end() ? std::string() : found->second;
  };
  callbacks.writeSecret = [&end](bool, const std::string& peer_id, const std::string& secret) {
    end.secrets[peer_id] = secret;
    return true;
  };
  callbacks.send = [&world, &peer](const std::string& text) { world.inFlight.emplace_back(&peer, text); };
  callbacks.showPin = [&end](const std::string& pin) { end.shownPin = pin; };
  callbacks.onPinRequired = [] {};
  callbacks.onPaired = [&end] { end.paired = true; };
  callbacks.onFailed = [] {};
  end.session.setCallbacks(std::move(callbacks));
}

void deliver(World& world, End& to, std::string_view text) {
  const bool wasPaired = to.paired;
  to.session.handle(text, world.now);
  if (to.paired && !wasPaired && &to == &world.host && text.starts_with("pair2|pin|")) {
    const std::string_view pin = text.substr(text.rfind('|') + 1);
    if (pin != world.host.shownPin) abort();
  }
}

void settle(World& world) {
  // Each answer may cause another; a conversation ends within a few turns.
  for (int turn = 0; turn < 16 && !world.inFlight.empty(); ++turn) {
    auto [to, text] = std::move(world.inFlight.front());
    world.inFlight.pop_front();
    deliver(world, *to, text);
  }
  world.inFlight.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world;
  bind(world, world.host, world.controller, "host");
  bind(world, world.controller, world.host, "controller");
  world.host.session.begin(false, "host-1", "", world.now);
  world.controller.session.begin(true, "controller-1", "", world.now);
  world.controller.session.tick(world.now);
  settle(world);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view record = input.substr(start, end - start);
    start = end + 1;
    if (record == "#tick") {
      world.now += 61000;
      world.host.session.tick(world.now);
      world.controller.session.tick(world.now);
    } else if (record.starts_with("#pin=")) {
      world.controller.session.submitPin(record.substr(5));
    } else {
      world.now += 10;
      deliver(world, world.host, record);
      deliver(world, world.controller, record);
    }
    settle(world);
  }

  return 0;
}
