// 256 MiB from the controller to the host through two TransferManagers over two engines on
// loopback, beside the same bytes sent raw with tovrela_engine_send_data (retried on 105) in the
// same run. Goal: the managers reach at least 0.9 of the raw rate (the "ratio" counter of the
// Managers run, against the Raw run before it).
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/user_context.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/window/ui_loop.h"
#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "tests/app/transfer/engine_link.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tools/peer_server/peer_server.h"

namespace {

// 256 << 20 is 268435456 bytes, which is exactly 8192 raw pieces of 32768. The send loop of BM_Raw
// relies on that even division: with another size its last piece would go past kBytes.
constexpr uint64_t kBytes = 256ull << 20;

class NoConsole : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

// The constructor returns at the first step that fails and leaves ok false. Members are destroyed
// in reverse order, so the links go before the managers bound to them, the managers before the
// loop they point to, and the display and sound server after those.
struct Setup {
  test_support::TempDir temp{"tovrela-transfer-bench"};
  test_support::XvfbDisplay display;
  test_support::ScopedEnv displayEnv;
  test_support::PulseServer pulse;
  peer_server::PeerServer server;
  NoConsole context;
  std::unique_ptr<tvl::UiLoop> loop;
  std::unique_ptr<tvl::TransferManager> controller, host;
  std::unique_ptr<tvl_test::EngineLink> controllerLink, hostLink;
  std::string source, inbox;
  // Written by BM_Raw and read by BM_Managers. It stays 0 when the raw run did not finish, and
  // then no ratio is reported.
  double rawSeconds = 0;
  bool ok = false;

  Setup() {
    platform::setUserContext(&context);
    if (!display.start(320, 240).ok()) return;
    // The name is known only once the display has started, and the variable must be set before the
    // UiLoop is made.
    displayEnv.set("DISPLAY", display.name());
    if (!pulse.start().ok()) return;
    std::string error;
    if (!server.start(&error)) return;
    loop = std::make_unique<tvl::UiLoop>();
    inbox = temp.makeSubdir("inbox");
    source = temp.file("payload.bin");
    if (!tvl_test::writePatternFile(source, kBytes, 7)) return;
    auto make = [&](const std::string& dir) {
      tvl::TransferOptions options;
      options.loop = loop.get();
      options.useClipboard = false;
      // dir is captured by value because the callback outlives the reference passed to make.
      options.receiveDirectory = [dir] { return dir; };
      return std::make_unique<tvl::TransferManager>(options);
    };
    controller = make(temp.makeSubdir("controller"));
    host = make(inbox);
    hostLink = std::make_unique<tvl_test::EngineLink>("host", "controller", loop.get());
    controllerLink = std::make_unique<tvl_test::EngineLink>("controller", "host", loop.get());
    const std::string logs = temp.makeSubdir("logs");
    if (!hostLink->start(server.url(), logs) || !controllerLink->start(server.url(), logs)) return;
    hostLink->bind(host.get());
    controllerLink->bind(controller.get());
    // The call below needs otherPeerId, so both sides must be signed in and the host seen first.
    if (!controllerLink->waitSignedIn(60000) || !hostLink->waitSignedIn(60000) ||
        !controllerLink->waitOtherSeen(60000)) {
      return;
    }
    if (tovrela_engine_call_peer(controllerLink->engine(), controllerLink->otherPeerId()) != 0) return;
    if (!controllerLink->waitConnected(1, 60000) || !hostLink->waitConnected(1, 60000) ||
        !controllerLink->waitControlChannelFrom(*hostLink, 60000)) {
      return;
    }
    controller->onSessionStarted(true, "host");
    host->onSessionStarted(false, "controller");
    // The sessions advance through the shared loop, so it has to be run here. A timeout leaves ok
    // false and both benchmarks skip.
    ok = pump([&] { return controller->peerCanBrowse(); });
  }

  // Runs the loop on the calling thread until done holds. The condition is tested first, so one
  // that already holds returns true without a pass; after ten minutes the result is false.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop->runOnce(5);
    }
    return true;
  }
};

Setup* g_setup = nullptr;  // made on first use, ended in main

Setup& setup() {
  // A failed Setup is kept as well, so the second benchmark skips at once instead of repeating the
  // waits.
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

void BM_Raw(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  std::string piece(32768, 'r');
  for (auto _ : state) {
    std::atomic<uint64_t> received{0};
    // The host link counts into this local, so it is attached before the first send and detached
    // before the iteration ends.
    s.hostLink->rawBytes = &received;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < kBytes; sent += piece.size()) {
      int rc;
      // On 105 the same piece is offered again after a pause; sent moves on only when a piece is
      // accepted.
      while ((rc = s.controllerLink->sendData(piece.data(), piece.size())) == 105) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (rc != 0) {
        state.SkipWithError("send failed");
        return;
      }
    }
    while (received < kBytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken after the host has counted kBytes, so data still under way when the last send returned
    // is part of the time.
    s.rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.hostLink->rawBytes = nullptr;
    state.SetIterationTime(s.rawSeconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Raw)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Managers(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.controller->uploadToRemoteFolder({s.source}, "");
    // The list is fetched anew on each pass below, so the transfer is followed by id, not by
    // position.
    const uint32_t id = s.controller->transfers().back().id;
    const bool done = s.pump([&] {
      for (const auto& r : s.controller->transfers()) {
        // Any state other than Active or Queued ends this wait, failure included. The second pump
        // then asks for the file itself, because the sender may finish before the host has put it
        // in the inbox.
        if (r.id == id) return r.state != tvl::TransferState::Active && r.state != tvl::TransferState::Queued;
      }
      return false;
    }) && s.pump([&] { return tvl::pathExists(s.inbox + "/payload.bin"); });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    // Removed after the clock is read. A file left here would satisfy the next path check at once.
    unlink((s.inbox + "/payload.bin").c_str());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  // Both runs move kBytes, so the rate ratio is the inverse of the time ratio: 2.0 s raw against
  // 2.2 s through the managers gives 0.91.
  if (s.rawSeconds > 0 && seconds > 0) state.counters["ratio"] = s.rawSeconds / seconds;
}
BENCHMARK(BM_Managers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { delete g_setup; });
}
