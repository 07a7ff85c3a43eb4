#include "app/core/text_protocol.h"

#include <limits.h>

#include <charconv>

#include "app/core/app_log.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/tick_clock.h"
#include "tovrela.h"

namespace tvl {

namespace {

template <typename Handlers>
struct Route {
  std::string_view prefix;
  bool exact;
  CommandHandler Handlers::*slot;
};

using ControllerRoute = Route<ControllerCommandHandlers>;
using HostRoute = Route<HostCommandHandlers>;

constexpr ControllerRoute kControllerRoutes[] = {
    {"cursor:", false, &ControllerCommandHandlers::cursor},
    {"cpos:", false, &ControllerCommandHandlers::cpos},
    {"ime:", false, &ControllerCommandHandlers::ime},
    {"dlg:", false, &ControllerCommandHandlers::dlg},
    {"lock:", false, &ControllerCommandHandlers::lock},
    {"scr:focus=", false, &ControllerCommandHandlers::scrFocus},
    {"scr:", false, &ControllerCommandHandlers::scr},
    {"win:", false, &ControllerCommandHandlers::win},
    {"cfg:fit=", false, &ControllerCommandHandlers::cfgFit},
    {"cfg:", false, &ControllerCommandHandlers::cfg},
    {"prv:", false, &ControllerCommandHandlers::prv},
};

constexpr HostRoute kHostRoutes[] = {
    {"kbd:caps=", false, &HostCommandHandlers::kbdCaps},
    {"ime:get", true, &HostCommandHandlers::imeGet},
    {"ime:next", true, &HostCommandHandlers::imeNext},
    {"ime:set=", false, &HostCommandHandlers::imeSet},
    {"lock:get", true, &HostCommandHandlers::lockGet},
    {"win:move=", false, &HostCommandHandlers::winMove},
    {"scr:multi=", false, &HostCommandHandlers::scrMulti},
    {"lock:screen", true, &HostCommandHandlers::lockScreen},
    {"lock:unlock", true, &HostCommandHandlers::lockUnlock},
    {"cfg:fit=", false, &HostCommandHandlers::cfgFit},
    {"kbd:text=", false, &HostCommandHandlers::kbdText},
    {"prv:set=", false, &HostCommandHandlers::prvSet},
    {"prv:get", true, &HostCommandHandlers::prvGet},
    {"cfg:enc=", false, &HostCommandHandlers::cfgEnc},
    {"cfg:get", true, &HostCommandHandlers::cfgGet},
    {"scr:list", true, &HostCommandHandlers::scrList},
    {"scr:set=", false, &HostCommandHandlers::scrSet},
};

template <typename Handlers, size_t N>
void dispatch(const Route<Handlers> (&routes)[N], Handlers& handlers, std::string_view text) {
  for (const Route<Handlers>& route : routes) {
    bool match = route.exact ? text == route.prefix : text.starts_with(route.prefix);
    if (!match) continue;
    // A copy, so a handler that replaces its own slot does not destroy the function it runs in.
    CommandHandler handler = handlers.*route.slot;
    if (handler) handler(text, route.exact ? std::string_view() : text.substr(route.prefix.size()));
    return;
  }
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" of sscanf: blanks, an optional sign, at least one digit. Advances `pos` past it.
bool scanInt(std::string_view text, size_t* pos, int* value) {
  size_t i = *pos;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits_start = i;
  long long result = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    result = result * 10 + (text[i] - '0');
    if (result > static_cast<long long>(INT_MAX) + 1) return false;
    ++i;
  }
  if (i == digits_start) return false;
  if (negative) result = -result;
  if (result > INT_MAX || result < INT_MIN) return false;
  *value = static_cast<int>(result);
  *pos = i;
  return true;
}

}  // namespace

ControllerCommandHandlers& controllerCommandHandlers() {
  static ControllerCommandHandlers* const handlers = new ControllerCommandHandlers();
  return *handlers;
}

HostCommandHandlers& hostCommandHandlers() {
  static HostCommandHandlers* const handlers = new HostCommandHandlers();
  return *handlers;
}

TextRouterHooks& textRouterHooks() {
  static TextRouterHooks* const hooks = new TextRouterHooks{
      [](std::string_view text, uint64_t now) { pairing_handler(text, now); },
      nullptr,
      [] { return tickCountMs(); },
  };
  return *hooks;
}

void data_channel_router(std::string_view sender_peer_id, std::string_view text) {
  const SessionState& state = sessionState();
  if (!state.inCall || !state.transportUp || sender_peer_id != state.peerId) {
    // The text may hold a PIN or typed text: only its size goes to the log.
    const char* why = !state.inCall          ? "no call"
                      : !state.transportUp ? "the peer connection is not up"
                                           : "not the call's peer";
    appLog("router: " + std::to_string(text.size()) + "-byte message from peer " + std::string(sender_peer_id) +
           " dropped: " + why);
    return;
  }
  TextRouterHooks& hooks = textRouterHooks();
  if (text.size() >= 6 && text.starts_with("pair2|")) {
    auto pairing = hooks.pairing;
    if (pairing) pairing(text, hooks.clock ? hooks.clock() : tickCountMs());
    return;
  }
  if (!state.authorised) {
    if (text.starts_with("file:begin=")) sendSessionMessage("file:reject=unauthorized");
    return;
  }
  auto transfer = hooks.transfer;
  if (transfer && transfer(text)) return;
  if (state.isController) {
    controller_command_dispatcher(text);
  } else {
    host_command_dispatcher(text);
  }
}

void controller_command_dispatcher(std::string_view text) {
  dispatch(kControllerRoutes, controllerCommandHandlers(), text);
}

void host_command_dispatcher(std::string_view text) {
  dispatch(kHostRoutes, hostCommandHandlers(), text);
}

bool sendSessionMessage(std::string_view text) {
  const SessionState& state = sessionState();
  if (state.engineHandle == 0 || !state.inCall || !state.transportUp || state.peerId.empty()) return false;
  const std::string message(text);
  return tovrela_engine_send_message(state.engineHandle, state.peerId.c_str(), message.c_str()) == 0;
}

bool isFlagOn(std::string_view text) {
  return text == "1";
}

bool parseEncoderSettings(std::string_view text, EncoderSettings* settings) {
  int values[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return false;
      ++pos;
    }
    if (!scanInt(text, &pos, &values[i])) return false;
  }
  settings->width = values[0];
  settings->height = values[1];
  settings->fps = values[2];
  settings->kbps = values[3];
  return true;
}

bool isValidEncoderRequest(const EncoderSettings& settings) {
  return settings.width >= 0 && settings.height >= 0 && ((settings.width == 0) == (settings.height == 0)) &&
         settings.fps >= 1 && settings.kbps >= 1;
}

std::string formatEncoderSettings(const EncoderSettings& settings) {
  return std::to_string(settings.width) + "," + std::to_string(settings.height) + "," +
         std::to_string(settings.fps) + "," + std::to_string(settings.kbps);
}

std::string formatScreenListMessage(const std::vector<ScreenListEntry>& screens, int64_t captured_id) {
  std::string message = "scr:list=";
  bool first = true;
  for (const ScreenListEntry& screen : screens) {
    if (!first) message += ';';
    first = false;
    std::string name = screen.name;
    for (char& c : name) {
      if (c == ',' || c == ';' || c == '=' || c == '|') c = ' ';
    }
    message += std::to_string(screen.id) + "," + std::to_string(screen.width) + "," +
               std::to_string(screen.height) + "," + (screen.primary ? "1" : "0") + "," + name;
  }
  message += "|cur=" + std::to_string(captured_id);
  return message;
}

bool parseWholeNumber(std::string_view text, int64_t* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') ++begin;
  if (begin == end || *begin == '+' || (*begin == '-' && text[0] == '+')) return false;
  int64_t result = 0;
  auto [ptr, ec] = std::from_chars(begin, end, result);
  if (ec != std::errc() || ptr != end) return false;
  *value = result;
  return true;
}

int64_t parseLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const char* begin = text.data() + i;
  if (i < text.size() && text[i] == '+') {
    ++begin;
    if (i + 1 < text.size() && text[i + 1] == '-') return 0;
  }
  int64_t result = 0;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) return *begin == '-' ? INT64_MIN : INT64_MAX;
  return ec == std::errc() ? result : 0;
}

}  // namespace tvl
