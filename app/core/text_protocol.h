// The controller-host text protocol: the router that decides which handler sees a text from the
// peer, the two dispatch tables, the sending rule, and the argument grammar both sides share.
//
// A message is one UTF-8 text on the call's data channel: a family prefix ending in ':' ("kbd:",
// "ime:", "win:", "scr:", "lock:", "cfg:", "prv:", "dlg:", "cursor:", "cpos:") and a verb, either
// exact ("prv:get") or a prefix ending in '=' followed by an argument ("scr:set=2"). Matching is
// byte-exact. "pair2|" texts go to pairing in every state; "file:", "clip:" and "fs:" texts go to
// the transfer manager. Before pairing has authorised the call nothing else passes, and the only
// answer is the refusal of a file offer.
//
// Handlers plug into slots; an empty slot ignores its messages. Everything here runs on the UI
// thread.
#ifndef APP_CORE_TEXT_PROTOCOL_H_
#define APP_CORE_TEXT_PROTOCOL_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

// `text` is the whole message, `argument` what follows the matched prefix (empty for exact verbs).
using CommandHandler = std::function<void(std::string_view text, std::string_view argument)>;

// Replies and reports the controller handles, tried in member order; the first matching prefix
// wins, so "scr:focus=" is taken before "scr:" and "cfg:fit=" before "cfg:".
struct ControllerCommandHandlers {
  CommandHandler cursor;    // "cursor:"
  CommandHandler cpos;      // "cpos:"
  CommandHandler ime;       // "ime:"
  CommandHandler dlg;       // "dlg:"
  CommandHandler lock;      // "lock:"
  CommandHandler scrFocus;  // "scr:focus="
  CommandHandler scr;       // "scr:"
  CommandHandler win;       // "win:"
  CommandHandler cfgFit;    // "cfg:fit="
  CommandHandler cfg;       // "cfg:"
  CommandHandler prv;       // "prv:"
};

// Commands the host handles, tried in member order. Everything else, the whole "dlg:" family
// included, is ignored without a reply.
struct HostCommandHandlers {
  CommandHandler kbdCaps;     // "kbd:caps=" + flag
  CommandHandler imeGet;      // exactly "ime:get"
  CommandHandler imeNext;     // exactly "ime:next"
  CommandHandler imeSet;      // "ime:set=" + layout id
  CommandHandler lockGet;     // exactly "lock:get"
  CommandHandler winMove;     // "win:move=" + screen id
  CommandHandler scrMulti;    // "scr:multi=" + anything
  CommandHandler lockScreen;  // exactly "lock:screen"
  CommandHandler lockUnlock;  // exactly "lock:unlock"
  CommandHandler cfgFit;      // "cfg:fit=" + anything
  CommandHandler kbdText;     // "kbd:text=" + text
  CommandHandler prvSet;      // "prv:set=" + flag
  CommandHandler prvGet;      // exactly "prv:get"
  CommandHandler cfgEnc;      // "cfg:enc=" + w,h,fps,kbps
  CommandHandler cfgGet;      // exactly "cfg:get"
  CommandHandler scrList;     // exactly "scr:list"
  CommandHandler scrSet;      // "scr:set=" + screen id
};

struct TextRouterHooks {
  // Receives every "pair2|" text with the tick count; pairing_handler by default.
  std::function<void(std::string_view text, uint64_t now)> pairing;
  // The transfer manager's message handler; true when it consumed the text.
  std::function<bool(std::string_view text)> transfer;
  // The tick count in milliseconds; tickCountMs by default.
  std::function<uint64_t()> clock;
};

ControllerCommandHandlers& controllerCommandHandlers();
HostCommandHandlers& hostCommandHandlers();
TextRouterHooks& textRouterHooks();

// Every text message the engine delivers, with the sender's peer id.
void data_channel_router(std::string_view sender_peer_id, std::string_view text);
void controller_command_dispatcher(std::string_view text);
void host_command_dispatcher(std::string_view text);

// Sends a text to the current peer when there is an engine, a call whose transport is up and a
// peer id; true when the library accepted it.
bool sendSessionMessage(std::string_view text);

// --- Argument grammar ---------------------------------------------------------------------------

// Flags are "1" for true; every other text is false.
bool isFlagOn(std::string_view text);

struct EncoderSettings {
  int width = 0;
  int height = 0;
  int fps = 0;
  int kbps = 0;
};

// "w,h,fps,kbps" read as "%d,%d,%d,%d": each number may have leading blanks and a sign, text after
// the fourth is ignored. False unless all four are read and each fits an int.
bool parseEncoderSettings(std::string_view text, EncoderSettings* settings);
// A "cfg:enc=" request: w, h >= 0, both zero (native resolution) or both non-zero, fps and kbps
// at least 1.
bool isValidEncoderRequest(const EncoderSettings& settings);
// "w,h,fps,kbps" of "cfg:cur=".
std::string formatEncoderSettings(const EncoderSettings& settings);

struct ScreenListEntry {
  int64_t id = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::string name;  // UTF-8
};

// "scr:list=" + entries joined by ';' (id,width,height,primary,name; every ',', ';', '=' and '|' of
// the name replaced by a space) + "|cur=" + the captured screen id.
std::string formatScreenListMessage(const std::vector<ScreenListEntry>& screens, int64_t captured_id);

// The whole text as a decimal number with an optional sign; false when empty, not wholly a number
// or out of range.
bool parseWholeNumber(std::string_view text, int64_t* value);
// The decimal number at the start of the text; 0 when there is none.
int64_t parseLeadingNumber(std::string_view text);

}  // namespace tvl

#endif  // APP_CORE_TEXT_PROTOCOL_H_
