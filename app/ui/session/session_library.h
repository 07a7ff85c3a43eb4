// The library calls the controller's session makes for input, the peer's clipboard and the
// latency read-out; the C interface unless a test replaces them. UI thread only.
#ifndef APP_UI_SESSION_SESSION_LIBRARY_H_
#define APP_UI_SESSION_SESSION_LIBRARY_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace tvl {

struct SessionLibrary {
  // Each returns the library's result code, 0 on success.
  std::function<int(uint64_t engine, const std::string& peer, int x, int y, int width, int height)>
      sendMouseMove;
  std::function<int(uint64_t engine, const std::string& peer, int button, bool down)> sendMouseButton;
  std::function<int(uint64_t engine, const std::string& peer, int dx, int dy)> sendMouseScroll;
  std::function<int(uint64_t engine, const std::string& peer, uint16_t key, bool down, uint8_t modifiers)>
      sendKeyboard;
  std::function<int(uint64_t engine, const std::string& peer, const std::string& text)> sendClipboard;
  // The peer's round-trip time from its remote statistics; the result code.
  std::function<int(uint64_t engine, const std::string& peer, double* rtt_ms)> remoteRoundTrip;
};

SessionLibrary& sessionLibrary();
// The C interface's calls, the default of sessionLibrary().
SessionLibrary sdkSessionLibrary();

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_LIBRARY_H_
