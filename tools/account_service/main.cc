// Runs the account-service fixture on 127.0.0.1 until SIGINT or SIGTERM, for the demo: one account
// that signs in with any password, the device list from what registered, and the peer server
// behind it.
//   tovrela_account_service --dir FOLDER --email ADDRESS
// The test authority and the server's certificate are made in FOLDER; the first line printed names
// the origin and the authority's certificate (the program trusts it through TOVRELA_EXTRA_CA_FILE).
// The signaling key is read from $PEER_SERVER_API_KEY, so it never shows
// in a process listing.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/account_service/account_service.h"

int main(int argc, char** argv) {
  std::string folder;
  std::string email;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") {
      folder = argv[i + 1];
    } else if (arg == "--email") {
      email = argv[i + 1];
    } else {
      folder.clear();
      break;
    }
  }
  const char* key = getenv("PEER_SERVER_API_KEY");
  if (folder.empty() || email.empty() || argc % 2 == 0 || key == nullptr || *key == '\0') {
    fprintf(stderr, "usage: PEER_SERVER_API_KEY=KEY %s --dir FOLDER --email ADDRESS\n", argv[0]);
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  const auto authority = tovrela_tools::makeTestAuthority(folder, "account-authority", &error);
  const auto identity = authority ? tovrela_tools::issueCertificate(*authority, folder, {}, &error) : std::nullopt;
  tovrela_tools::AccountServiceFixture service;
  // One line per request (no bodies, no headers: they carry passwords and tokens), and what each
  // registration or heartbeat says about reaching the device.
  std::mutex output;
  service.observe([&output](const tovrela_tools::ScriptedRequest& request) {
    std::lock_guard<std::mutex> lock(output);
    printf("request: %s %s\n", request.method.c_str(), request.path.c_str());
    if (request.path == "/v1/devices/register" || request.path == "/v1/devices/heartbeat") {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object()) {
        printf("registered: device %s code %s access %s\n", body.value("device_id", "").c_str(),
               body.value("connect_code", "").c_str(), body.value("allow_access", false) ? "allowed" : "off");
      }
    }
    fflush(stdout);
  });
  peer_server::PeerServerOptions peer;
  peer.apiKey = key;
  if (!identity || !service.start(*identity, &error, peer)) {
    fprintf(stderr, "tovrela_account_service: %s\n", error.c_str());
    return 1;
  }
  service.scriptAccount(email, key);
  printf("account service listening on %s, authority %s\n", service.origin().c_str(),
         authority->certificatePemPath.c_str());
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
