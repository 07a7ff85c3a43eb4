// Fuzz entry point of the peer-server client's reader: the bytes a connection to the peer server
// received are read as a reply, and a sign-in body as the presence list.
//
// Checked besides the sanitizers: a complete reply's body has the announced length and lies
// within the received bytes; no listed peer has an empty name or the client's own id.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "signaling/pc_server_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string buffer(reinterpret_cast<const char*>(data), size);
  halvo::PeerServerReply reply;
  if (halvo::readPeerServerReply(buffer, &reply) != halvo::PeerServerReplyRead::kComplete) return 0;
  if (reply.body.size() > halvo::PcServerClient::kMaxBodyBytes || reply.head.size() + 4 + reply.body.size() > size ||
      buffer.compare(reply.head.size() + 4, reply.body.size(), reply.body) != 0) {
    abort();
  }
  for (const halvo::PeerInfo& peer : halvo::parsePeerList(reply.body, reply.pragma)) {
    if (peer.name.empty() || peer.id == reply.pragma) abort();
  }
  return 0;
}
