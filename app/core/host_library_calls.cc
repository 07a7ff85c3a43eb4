// The host side's library calls over the C interface.
#include "app/core/host_library_calls.h"

#include <limits.h>

#include <algorithm>

#include "app/core/callback_bindings.h"
#include "app/core/host_side.h"

namespace tvl {

void installLibraryHostCalls() {
  HostSideHooks& hooks = hostSideHooks();
  hooks.startScreenCapture = [](uint64_t engine, int screen_id, const HalvoScreenCaptureOptions& options) {
    return tovrela_engine_start_screen_capture(engine, screen_id, &options);
  };
  hooks.stopScreenCapture = [](uint64_t engine) { return tovrela_engine_stop_screen_capture(engine); };
  hooks.availableScreens = [](uint64_t engine) {
    std::vector<HalvoScreenInfo> screens;
    const int count = tovrela_engine_get_available_screens(engine, nullptr, 0);
    if (count <= 0) return screens;
    screens.resize(static_cast<size_t>(count));
    const int filled = tovrela_engine_get_available_screens(engine, screens.data(), count);
    screens.resize(filled < 1 ? 0 : static_cast<size_t>(std::min(filled, count)));
    return screens;
  };
  hooks.setEncoderConfiguration = [](uint64_t engine, const HalvoVideoEncoderConfiguration& config) {
    return tovrela_engine_set_video_encoder_configuration(engine, &config);
  };
}

void installLibraryBindingCalls() {
  CallbackBindingHooks& hooks = callbackBindingHooks();
  hooks.sendMessage = [](uint64_t engine, std::string_view text, const std::string& peer) {
    return tovrela_engine_send_message(engine, peer.c_str(), std::string(text).c_str());
  };
  hooks.sendData = [](uint64_t engine, const void* data, size_t size, const std::string& peer) {
    if (size > static_cast<size_t>(INT_MAX)) return 1;  // the library's "Invalid argument"
    return tovrela_engine_send_data(engine, data, static_cast<int>(size), peer.c_str(), true);
  };
  hooks.sendClipboard = [](uint64_t engine, const std::string& peer, const std::string& text) {
    return tovrela_engine_send_clipboard(engine, peer.c_str(), text.c_str());
  };
}

}  // namespace tvl
