#include "app/ui/session/session_library.h"

#include "tovrela.h"

namespace tvl {

SessionLibrary sdkSessionLibrary() {
  SessionLibrary calls;
  calls.sendMouseMove = [](uint64_t engine, const std::string& peer, int x, int y, int w, int h) {
    HalvoMouseMoveEvent event{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(w),
                              static_cast<int16_t>(h)};
    return tovrela_engine_send_mouse_move(engine, peer.c_str(), &event);
  };
  calls.sendMouseButton = [](uint64_t engine, const std::string& peer, int button, bool down) {
    HalvoMouseButtonEvent event{static_cast<uint8_t>(button), static_cast<uint8_t>(down ? 1 : 0)};
    return tovrela_engine_send_mouse_button(engine, peer.c_str(), &event);
  };
  calls.sendMouseScroll = [](uint64_t engine, const std::string& peer, int dx, int dy) {
    HalvoMouseScrollEvent event{static_cast<int16_t>(dx), static_cast<int16_t>(dy)};
    return tovrela_engine_send_mouse_scroll(engine, peer.c_str(), &event);
  };
  calls.sendKeyboard = [](uint64_t engine, const std::string& peer, uint16_t key, bool down,
                          uint8_t modifiers) {
    HalvoKeyboardEvent event{key, static_cast<uint8_t>(down ? 1 : 0), modifiers};
    return tovrela_engine_send_keyboard(engine, peer.c_str(), &event);
  };
  calls.sendClipboard = [](uint64_t engine, const std::string& peer, const std::string& text) {
    return tovrela_engine_send_clipboard(engine, peer.c_str(), text.c_str());
  };
  calls.remoteRoundTrip = [](uint64_t engine, const std::string& peer, double* rtt_ms) {
    HalvoStreamStats stats{};
    const int result = tovrela_engine_get_remote_stats(engine, peer.c_str(), &stats);
    *rtt_ms = stats.rtt_ms;
    return result;
  };
  return calls;
}

SessionLibrary& sessionLibrary() {
  static SessionLibrary calls = sdkSessionLibrary();
  return calls;
}

}  // namespace tvl
