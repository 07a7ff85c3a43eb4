// Runs the peer server fixture on 127.0.0.1 (or --address) until SIGINT or SIGTERM.
//   peer_server [--address A] [--port N] [--wait-timeout-ms N]
// The API key that /sign_in must carry is read from $PEER_SERVER_API_KEY (any key when unset), so
// it never shows in a process listing.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/peer_server/peer_server.h"

int main(int argc, char** argv) {
  peer_server::PeerServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(atoi(argv[++i]));
    } else if (arg == "--wait-timeout-ms" && i + 1 < argc) {
      options.waitTimeoutMs = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--address A] [--port N] [--wait-timeout-ms N]\n", argv[0]);
      return 2;
    }
  }
  if (const char* key = getenv("PEER_SERVER_API_KEY")) options.apiKey = key;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  peer_server::PeerServer server(options);
  std::string error;
  if (!server.start(&error)) {
    fprintf(stderr, "peer_server: %s\n", error.c_str());
    return 1;
  }
  printf("peer_server listening on %s\n", server.url().c_str());
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
