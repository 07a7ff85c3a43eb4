// The UI thread's handling of the library's events: the peer connection of a call (connected,
// reconnecting, failed), incoming calls, the list of online peers, texts and file data from the
// peer, and the routines that end a call or the whole online session.
#ifndef APP_CORE_CALL_EVENTS_H_
#define APP_CORE_CALL_EVENTS_H_

#include "app/core/library_events.h"

namespace tvl {

// Acts on one event; the caller frees it afterwards.
void handleEngineEvent(int kind, const EngineEvent& event);

// Ends the current call on either side.
void hangUp();
// hangUp, then tells the home controller and, on the controller side, shows the main window.
void endCall();
// The session window's "endCall" action, after the user confirmed it.
void endCallConfirmed();
// Ends the call and leaves the peer server.
void goOffline();

}  // namespace tvl

#endif  // APP_CORE_CALL_EVENTS_H_
