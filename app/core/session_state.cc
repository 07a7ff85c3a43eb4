#include "app/core/session_state.h"

namespace tvl {

SessionState& sessionState() {
  static SessionState* const state = new SessionState();
  return *state;
}

}  // namespace tvl
