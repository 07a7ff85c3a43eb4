// The QoE ingest fixture as a program: serves "/v2/qoe/batch" on 127.0.0.1 and writes every
// batch it receives into a folder, answering 200.
//   tovrela_qoe_ingest <port> <folder>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/qoe_ingest/qoe_ingest_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <folder>\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tovrela_tools::QoeIngestServer server;
  std::string error;
  if (!server.start(nullptr, &error, static_cast<uint16_t>(std::atoi(argv[1])))) {
    std::fprintf(stderr, "qoe ingest: %s\n", error.c_str());
    return 1;
  }
  std::printf("qoe ingest listening on %s\n", server.uploadUrl().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.writeBatches(argv[2]);
  server.stop();
  return 0;
}
