#include "app/host/input/input_gate.h"

#include <atomic>

#include "app/host/input/input_injector.h"

namespace tvl {

namespace {

struct InputGate {
  std::mutex lock;
  int controllerPeer = -1;  // guarded by lock
  uint64_t grant = 0;       // guarded by lock; moves with every change of controllerPeer
  std::atomic<uint64_t> revocations{0};
};

InputGate& gate() {
  static InputGate* const gate = new InputGate;  // library threads and workers may outlive statics
  return *gate;
}

void setPeerLocked(int peer) {
  InputGate& g = gate();
  if (g.controllerPeer == peer) return;
  g.controllerPeer = peer;
  ++g.grant;
}

}  // namespace

std::mutex& inputLock() {
  return gate().lock;
}

int authorisedControllerPeerLocked() {
  return gate().controllerPeer;
}

std::optional<uint64_t> inputGrantLocked() {
  const InputGate& g = gate();
  if (g.controllerPeer < 0) return std::nullopt;
  return g.grant;
}

int authorisedControllerPeer() {
  std::lock_guard<std::mutex> lock(inputLock());
  return authorisedControllerPeerLocked();
}

void setAuthorisedControllerPeer(int peer) {
  std::lock_guard<std::mutex> lock(inputLock());
  setPeerLocked(peer);
}

void admitControllerInput(int peer, const char* reason) {
  std::lock_guard<std::mutex> lock(inputLock());
  InputInjector::releaseHeldInput(reason);
  setPeerLocked(peer);
}

void revokeHostInput() {
  ++gate().revocations;
  setAuthorisedControllerPeer(-1);
  InputInjector::releaseHeldInput("revoke");
}

uint64_t inputRevocationsBegun() {
  return gate().revocations.load();
}

}  // namespace tvl
