// The application's single record of the current call and session, owned by the UI thread.
//
// Call fields (the text protocol, pairing, the call events and the session window read them),
// host fields (screens, capture, encoder, privacy, lock, lid; the host side's commands read and
// write them here) and the engine's lifecycle fields (handle, sign-in, parking, retries). Times
// are tick counts in milliseconds, deadlines absolute with 0 for none.
#ifndef APP_CORE_SESSION_STATE_H_
#define APP_CORE_SESSION_STATE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/text_protocol.h"
#include "tovrela.h"

namespace tvl {

struct OnlinePeer {
  int number = 0;
  std::string name;

  bool operator==(const OnlinePeer&) const = default;
};

struct SessionState {
  // --- Call ---
  bool inCall = false;        // a call is in progress
  bool isController = false;  // this end placed the call
  bool transportUp = false;   // the peer connection is up
  uint32_t transportDrops = 0;  // times an up peer connection went down; only differences count
  bool authorised = false;    // pairing succeeded for this call
  int peerNumber = -1;        // the peer's number on the peer server, -1 none
  std::string peerId;         // its decimal text, as the engine names the peer; empty none
  std::string peerName;       // its display name
  uint64_t connectDeadline = 0;  // the connection (or its recovery) must be up by then
  uint32_t sessionSeq = 0;       // bumped when a host session is authorised and when a call ends
  std::vector<OnlinePeer> onlinePeers;
  int remoteVideoWidth = 0;  // size of the remote picture, 0 x 0 unknown
  int remoteVideoHeight = 0;
  bool firstFrameLogged = false;  // the call's first remote picture was reported with its size
  bool firstFramePending = false;  // a first picture came before its size was known
  bool remoteAudioMuted = false;  // the user's choice to mute the peer's audio

  // --- Pairing ---
  std::string pinInForce;         // the PIN this host expects for the current call
  std::string pairingTrustScope;  // trust-store scope of the signed-in account

  // --- Engine lifecycle ---
  uint64_t engineHandle = 0;  // engine session of the C interface, 0 when none
  std::string serverAddress;  // start arguments last given with a non-empty server address
  std::string apiKey;
  std::string peerNameOverride;
  std::string deviceId;        // this device's id, given to the peer server
  bool engineWanted = false;   // the engine should be signed in; the tick retries while set
  bool signInPending = false;  // a sign-in was started and not answered yet
  uint64_t signInDeadline = 0;
  bool online = false;  // signed in to the peer server
  bool parked = false;  // the host service hosts this device; this window stays offline
  uint32_t startAttempts = 0;
  uint64_t nextStartAt = 0;
  int pendingCallPeer = -1;  // outgoing call waiting for sign-in, -1 none
  std::string pendingCallName;
  uint64_t lastInCallAt = 0;

  // --- Host ---
  std::vector<HalvoScreenInfo> screens;  // refreshed by refreshScreenList
  uint32_t capturedScreen = 0;           // the screen last captured successfully
  EncoderSettings encoder{1920, 1080, 30, 6000};  // in force; 0 x 0 is native resolution
  std::optional<std::string> lastLayoutList;  // the last "ime:list=" payload sent; none: forgotten
  std::optional<bool> lastLockCap;            // the lock capability last reported; none: unknown
  bool privacyOn = false;
  bool headlessVirtualDisplay = false;
  bool displaySwitchPending = false;
  bool lidClosed = false;
  bool autoLockPending = false;
  uint32_t unlocksInFlight = 0;  // remote unlocks started whose outcome has not come back
  std::optional<std::string> autoLockAfterUnlock;  // an auto-lock's reason, waiting for them
};

// UI thread only.
SessionState& sessionState();

}  // namespace tvl

#endif  // APP_CORE_SESSION_STATE_H_
