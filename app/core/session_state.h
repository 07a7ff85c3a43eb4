// The application's record of the current call, owned by the UI thread.
//
// Holds the call fields that the text protocol and pairing read; the parts of the application that
// run the engine, the host's screens and the session window keep their fields here too.
#ifndef APP_CORE_SESSION_STATE_H_
#define APP_CORE_SESSION_STATE_H_

#include <stdint.h>

#include <string>

namespace tvl {

struct SessionState {
  uint64_t engine = 0;        // engine handle of the C interface; 0 when there is none
  bool inCall = false;        // a call is in progress
  bool isController = false;  // this end placed the call
  bool transportUp = false;   // the peer connection is up
  bool authorised = false;    // pairing succeeded for this call
  std::string peerId;         // the current peer, as the engine names it
};

// UI thread only.
SessionState& sessionState();

}  // namespace tvl

#endif  // APP_CORE_SESSION_STATE_H_
