#ifndef TOVRELA_SRC_RUNTIME_STACK_SMOKE_CHECK_H_
#define TOVRELA_SRC_RUNTIME_STACK_SMOKE_CHECK_H_

#include <stddef.h>

#include "tovrela_export.h"

// Exported from libTovrelaSDK.so for the test suite only; not part of the C interface.
extern "C" {

// Proves that the WebRTC stack linked into the library works end to end: makes a peer
// connection factory with its own network, worker and signaling threads, connects two peer
// connections over loopback inside this process (offer, answer and ICE candidates handed over
// directly) and sends one data-channel message from one to the other.
// Returns 1 when the message arrived within `timeout_ms`. Otherwise returns 0 and writes why into
// `failure` (NUL-terminated, cut to `failure_size`; may be null). Needs no audio server: the
// factory gets the stack's dummy audio device. Any thread may call it; it blocks until done.
TOVRELA_API int tovrela_stack_smoke_check(int timeout_ms, char* failure, size_t failure_size);

}  // extern "C"

#endif  // TOVRELA_SRC_RUNTIME_STACK_SMOKE_CHECK_H_
