#ifndef TOVRELA_SRC_C_API_ENGINE_ROUTINES_H_
#define TOVRELA_SRC_C_API_ENGINE_ROUTINES_H_

// The routines that the plain and _ex forms of the engine exports share, and the conversions of
// records that cross the C boundary. All run on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "c_api/handle_table.h"
#include "halvo/engine_types.h"
#include "halvo/stream_stats.h"
#include "tovrela.h"

namespace halvo::capi {

// Null reads as the empty text.
inline std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

int SendDataImpl(SessionHandle handle, const char* connectionId, const void* data, int32_t length,
                 const char* peerId, bool reliable);
// The engine's send result: 0 sent or waiting for the channel to open, 4 no route, 105 too much waits.
int SendInputEventImpl(SessionHandle handle, const char* connectionId, const char* peerId,
                       const std::string& payload, bool reliable, bool latestOnly);
int sendClipboardEvent(SessionHandle handle, const char* connectionId, const char* peerId, const char* text);
int sendKeyboardEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                      const HalvoKeyboardEvent* event);
int sendMouseButtonEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                         const HalvoMouseButtonEvent* event);
int sendMouseMoveEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                       const HalvoMouseMoveEvent* event);
int sendMouseScrollEvent(SessionHandle handle, const char* connectionId, const char* peerId,
                         const HalvoMouseScrollEvent* event);
int64_t DataBufferedAmountImpl(SessionHandle handle, const char* connectionId, const char* peerId);
int SetRemoteVideoScaleModeImpl(SessionHandle handle, const char* connectionId, const char* peerId, int mode);
int SetupRemoteVideoImpl(SessionHandle handle, const char* connectionId, const char* peerId,
                         HalvoWindowHandle window);

// The key of a remote view: connection id, 0x1F, peer id.
std::string viewKey(const std::string& connectionId, const std::string& peerId);
HalvoStreamStats toHalvoStreamStats(const StreamStats& stats);
// Builds the C peer list and calls the table's on_peer_list with it (nothing without one).
void deliverPeerList(const HalvoPeerServerCallbacks& callbacks, const std::vector<PeerServerInfo>& peers);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_ENGINE_ROUTINES_H_
