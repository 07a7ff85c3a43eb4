// The application's one engine: when it is created, configured, signed in to the peer server,
// restarted with a back-off, parked while TovrelaHostService hosts this device, and destroyed;
// and how an outgoing call is placed. UI thread only, on the clock of engineNow().
#ifndef APP_CORE_ENGINE_LIFECYCLE_H_
#define APP_CORE_ENGINE_LIFECYCLE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tvl {

inline constexpr uint64_t kSignInTimeoutMs = 90000;
inline constexpr uint64_t kConnectTimeoutMs = 30000;
inline constexpr uint64_t kParkAfterCallMs = 10000;
inline constexpr uint64_t kHostServiceAnswerMs = 3000;

// Delay before the next automatic start after `attempts` earlier ones:
// min(2000 * 2^min(attempts, 5), 60000) ms.
uint64_t engineStartBackoffMs(uint32_t attempts);

// Empty server address keeps the stored arguments.
void engine_start(const std::string& serverAddress, const std::string& apiKey, const std::string& peerName);
// The home controller's engine-start hook: resets the back-off, then engine_start.
bool startEngineFromHome(const std::string& serverAddress, const std::string& apiKey, const std::string& peerName);
bool placeCall(int peerNumber, const std::string& name);
// Unbinds the call's remote picture from the session window's video surface; on return its
// renderer has stopped drawing, so the window may go. Call before destroying the window.
void detachRemoteVideo();
void applyRemoteAudioMute();
// Whether TovrelaHostService runs here; the answer is reused for 3000 ms; false in host mode.
bool isHostServiceRunning();
void forgetHostServiceAnswer();

// The once-a-second steps: sign-in time-out, retry, and in the controller instance parking.
void engineTick();

// Lifecycle effects of the engine's events.
void onEngineSignedIn();
void onEngineSignedOut();
void onEngineError(int code, const std::string& message);

// The main window's destruction: leaves the call and the server and destroys the engine.
void destroyEngine();

}  // namespace tvl

#endif  // APP_CORE_ENGINE_LIFECYCLE_H_
