// A "/message" round trip through the loopback signaling relay beside the same request sent
// straight to the account service, in one run. Goal: the relay at most 1.5 times the direct time
// (the "ratio" counter of the Relayed run, computed against the Direct run before it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/account/https_request.h"
#include "app/account/signaling_relay.h"
#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "tests/support/temp_dir.h"
#include "tools/account_service/account_service.h"

namespace {

// `ok` turns true only after the last step, so an early return leaves it false and both benchmarks
// skip. Members are destroyed in reverse order: the relay before the service it forwards to, the
// folder last.
struct Setup {
  test_support::TempDir folder{"tovrela-relay-bench"};
  tovrela_tools::AccountServiceFixture service;
  tvl::SignalingRelay relay;
  uint16_t relayPort = 0;
  bool ok = false;

  Setup() {
    if (!folder.valid()) return;
    std::string error;
    auto authority = tovrela_tools::makeTestAuthority(folder.path(), "bench-authority", &error);
    if (!authority) return;
    auto cert = tovrela_tools::issueCertificate(*authority, folder.path(), {}, &error);
    if (!cert) return;
    // Changes the environment of the whole process, replacing a value already there; the path has
    // to stay valid while requests are made.
    setenv("TOVRELA_EXTRA_CA_FILE", authority->certificatePemPath.c_str(), 1);
    service.script("POST /message", {tovrela_tools::ScriptedAnswer{200, "", {}}});
    // The order matters: the relay is given the origin of a service that is already running, and
    // is not started if the service fails.
    if (!service.start(*cert, &error) || !relay.start(service.origin(), &error)) return;
    relayPort = static_cast<uint16_t>(std::stoi(relay.localUrl().substr(relay.localUrl().rfind(':') + 1)));
    ok = true;
  }
};

Setup* g_setup = nullptr;  // made on first use, ended in main

Setup& setup() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // they all share this one fixture, and a failed setup is not retried.
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

const std::string kBody = "{\"type\":\"candidate\",\"candidate\":\"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\"}";
// Seconds per request from the latest Direct call; stays 0 if Direct is filtered out or fails, and
// Relayed then reports no ratio.
double directSeconds = 0;

// One request through the relay the way the library's client sends it: HTTP/1.0, one connection.
bool relayedMessage(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const std::string request = "POST /message?peer_id=1&to=2 HTTP/1.0\r\nAuthorization: Bearer t\r\n"
                              "Content-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) +
                              "\r\n\r\n" + kBody;
  // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a SIGPIPE that would end the process.
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  // Reads until the peer closes; Content-Length is not looked at, so a connection kept open would
  // block here.
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Compares the 15 characters of the status line's start; an empty reply or an "HTTP/1.1" one
  // does not match.
  return reply.compare(0, 15, "HTTP/1.0 200 OK") == 0;
}

void Direct(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixture did not start");
  tvl::HttpRequestOptions options;
  options.timeoutMs = 65000;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const tvl::HttpResponse response =
        tvl::sendHttpRequest("POST", s.service.origin() + "/message?peer_id=1&to=2",
                             {"Authorization: Bearer t", "Content-Type: text/plain"}, kBody, options);
    if (response.status != 200) return state.SkipWithError("direct request failed");
  }
  directSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}

void Relayed(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixture did not start");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!relayedMessage(s.relayPort)) return state.SkipWithError("relayed request failed");
  }
  const double relayed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  // With 0.002 s direct and 0.0028 s relayed the ratio is 1.4, within the goal.
  if (directSeconds > 0) state.counters["ratio"] = relayed / directSeconds;
}

// Registered first so that it runs first and leaves its time for Relayed. Real time is used
// because most of a round trip may be waiting, which this thread's CPU time would not count.
BENCHMARK(Direct)->UseRealTime();
BENCHMARK(Relayed)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Deleting a null pointer does nothing, so this also holds when no benchmark made the fixture.
  return bench::runBenchmarks(argc, argv, [] { delete g_setup; });
}
