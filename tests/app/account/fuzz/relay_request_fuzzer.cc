// Fuzz entry point of the signaling relay's request reader: the bytes a local client sent, up to
// the blank line, read as the relay reads a request head.
//
// Checked besides the sanitizers: an accepted request is one of the four the relay serves, and no
// header line the relay writes (upstream, or back to the client) holds a line break of its own.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "app/account/signaling_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  head = head.substr(0, head.find("\r\n\r\n"));
  const std::optional<tvl::RelayRequest> request = tvl::parseRelayRequestHead(head);
  if (!request) return 0;
  const bool post = request->method == "POST" && request->path == "/message";
  const bool get = request->method == "GET" &&
                   (request->path == "/sign_in" || request->path == "/wait" || request->path == "/sign_out");
  if ((!post && !get) || request->target.empty() || request->target[0] != '/' ||
      request->target.find('#') != std::string::npos || request->contentLength > tvl::kRelayMaxBody) {
    abort();
  }
  for (const std::string& line : tvl::relayUpstreamHeaders(*request)) {
    if (line.find_first_of("\r\n") != std::string::npos) abort();
  }
  // The same headers as if they had come from upstream, on their way back.
  const std::string reply = tvl::relayReplyHead(200, request->headers, request->contentLength);
  if (reply.find("\r\n\r\n") != reply.size() - 4) abort();
  for (size_t at = 0; (at = reply.find_first_of("\r\n", at)) != std::string::npos; at += 2) {
    if (reply.compare(at, 2, "\r\n") != 0) abort();
  }
  return 0;
}
