// tovrela_routing_proxy: the routing-proxy fixture as a program, for the demo and for tests that
// want it in another process.
//
//   tovrela_routing_proxy --table <file.json> [--port <n>] [--port-file <path>] [--ready-fd <fd>]
//
// Serves the scripted table (see routing_proxy.h) on 127.0.0.1 until SIGINT or SIGTERM; SIGHUP
// reloads the table file. Prints "routing_proxy: listening on <url>" once it accepts requests;
// with --port-file it writes the port number there (written whole, then renamed into place), and
// with --ready-fd it writes the port and a line feed to that inherited descriptor and closes it,
// so a parent can wait for readiness on a pipe.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/routing_proxy/routing_proxy.h"

namespace {

bool loadTable(const std::string& path, nlohmann::json* table) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    std::cerr << "routing_proxy: cannot open " << path << "\n";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (!parsed.is_object()) {
    std::cerr << "routing_proxy: " << path << " is not a JSON object\n";
    return false;
  }
  *table = std::move(parsed);
  return true;
}

int usage() {
  std::cerr << "usage: tovrela_routing_proxy --table <file.json> [--port <n>] [--port-file <path>] "
               "[--ready-fd <fd>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string table_path;
  std::string port_file;
  long port = 0;
  long ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--table") {
      table_path = argv[++i];
    } else if (arg == "--port") {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else if (arg == "--ready-fd") {
      ready_fd = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (table_path.empty() || port < 0 || port > 65535) return usage();

  nlohmann::json table;
  if (!loadTable(table_path, &table)) return 1;

  // Signals are taken synchronously by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tovrela_tools::RoutingProxy proxy(table);
  // Method, path and status only: request headers may carry the proxy token.
  proxy.setRequestLogger([](const tovrela_tools::ScriptedRequest& request, int status) {
    std::printf("routing_proxy: %s %s -> %s\n", request.method.c_str(), request.path.c_str(),
                status == 0 ? "held" : std::to_string(status).c_str());
    std::fflush(stdout);
  });
  std::string error;
  if (!proxy.start(&error, static_cast<uint16_t>(port))) {
    std::cerr << "routing_proxy: " << error << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    const std::string temporary = port_file + ".tmp";
    std::ofstream(temporary) << proxy.port() << "\n";
    if (std::rename(temporary.c_str(), port_file.c_str()) != 0) {
      std::cerr << "routing_proxy: cannot write " << port_file << "\n";
      return 1;
    }
  }
  std::printf("routing_proxy: listening on %s\n", proxy.baseUrl().c_str());
  std::fflush(stdout);
  if (ready_fd >= 0) {
    const std::string line = std::to_string(proxy.port()) + "\n";
    [[maybe_unused]] const ssize_t written = write(static_cast<int>(ready_fd), line.data(), line.size());
    close(static_cast<int>(ready_fd));
  }

  while (true) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) break;
    nlohmann::json reloaded;
    if (loadTable(table_path, &reloaded)) {
      proxy.setTable(std::move(reloaded));
      std::printf("routing_proxy: table reloaded\n");
      std::fflush(stdout);
    }
  }
  proxy.stop();
  return 0;
}
