// The first picture of a screen share over a lossy link, and the freezes of the minute after it:
// each call runs the real engine pair (bottleneck_peer, host and controller in the two network
// namespaces of an impaired link, with the field trials the C interface installs), over a link
// with 40 +/- 10 ms of delay and the row's loss each way and no bottleneck. A drawing thread
// changes a 1920 x 1080 Xorg dummy screen every 33 ms (random blocks of 32 x 32 behind, a moving
// block and a timestamp strip); the controller reads the strip of every picture it gets. Each row is run
// with the library's stack changes on and with the stack's stock recovery (their trials off) as
// the anchor. Per row:
//   set-up       call placed -> connected (p50 / p95 / max)
//   first        call placed -> first picture (p50 / p95 / max; a call without one counts as the
//                whole call and is counted under "none")
//   frozen       share of the minute after the first picture in which no new picture came for
//                more than 500 ms (each such gap counts whole), mean and worst call
//   key req/sent key-frame requests the receiver sent (PLI + FIR) and key frames the sender
//                encoded, per call; nack and rtx are the NACKs the receiver sent and the packets
//                the sender retransmitted, per call (the stack's own counters)
// The host keeps the engine's default encoder configuration (640 x 360 at 20 fps), as the demo
// host does. Needs root (network namespaces); skips otherwise. Options (before the benchmark's own):
//   --calls=N (1)  --seconds=S (10)  --loss=0,2,5,10  --recovery=on,off  --parallel=P (1)
//   --keep=DIR     keeps every call's peer output under DIR (with BOTTLENECK_PEER_ALL_LINES set,
//                  every line the stack logs; --verbose adds the controller's verbose lines)
// scripts/stress --first-picture runs it with 20 calls of 60 s per row.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"
#include "tests/support/xorg_dummy_display.h"

namespace {

using bottleneck::BottleneckCall;
using bottleneck::PeerLine;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int64_t kFreezeUs = 500000;
// The engine's default 640 x 360 pictures keep strip cells of 24 screen pixels readable, and show
// the background's blocks of 32 at about the size of a desktop's widgets.
constexpr int kStripCell = 24;
constexpr int kBlockSize = 32;
// How long a call may go without its first picture before it counts as "none" (and this long).
constexpr auto kFirstPictureLimit = std::chrono::seconds(60);
constexpr double kFirstPictureLimitMs = std::chrono::duration<double, std::milli>(kFirstPictureLimit).count();

struct Options {
  int calls = 1;
  int seconds = 10;
  std::vector<int> losses = {0, 2, 5, 10};
  std::vector<std::string> recoveries = {"on", "off"};
  int parallel = 1;
  std::string keep;
  bool verbose = false;
};

Options options;

struct CallResult {
  std::string error;          // the call did not connect
  double setupMs = -1;
  double firstMs = -1;        // -1: no picture
  double frozenMs = 0;
  double measuredMs = 0;
  int64_t unreadable = 0;     // pictures whose strip did not read
  std::map<std::string, int64_t> controller;  // last counters of each side
  std::map<std::string, int64_t> host;
};

std::map<std::string, int64_t> lastCounters(const std::vector<PeerLine>& lines) {
  std::map<std::string, int64_t> values;
  for (const PeerLine& line : lines) {
    if (line.kind != "counters") continue;
    std::istringstream words(line.text);
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) values[word.substr(0, equals)] = std::atoll(word.c_str() + equals + 1);
    }
  }
  return values;
}

int64_t firstEvent(const std::vector<PeerLine>& lines, const std::string& text) {
  for (const PeerLine& line : lines) {
    if (line.kind == "event" && line.text.rfind(text, 0) == 0) return line.us;
  }
  return -1;
}

// Pictures with a strip value new to the call, in arrival order.
std::vector<int64_t> newPictureTimes(const std::vector<PeerLine>& lines, int64_t* unreadable) {
  std::vector<int64_t> times;
  int64_t newest = -1;
  for (const PeerLine& line : lines) {
    if (line.kind != "picture") continue;
    const int64_t value = std::atoll(line.text.c_str());
    if (value < 0) {
      ++*unreadable;
      continue;
    }
    if (value == newest) continue;
    newest = value;
    times.push_back(line.us);
  }
  return times;
}

// Copies the peers' output files of `call` to `folder`.
void keepOutput(const BottleneckCall& call, const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (const char* name : {"host.txt", "controller.txt", "host.txt.stderr", "controller.txt.stderr"}) {
    std::filesystem::copy_file(call.outputFolder() + "/" + name, folder + "/" + name,
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
}

bool firstPictureSeen(const std::vector<PeerLine>& lines) {
  for (const PeerLine& line : lines) {
    if (line.kind == "picture") return true;
  }
  return false;
}

CallResult runCall(int lossPercent, const std::string& recovery, const std::string& keepAs) {
  CallResult result;
  BottleneckCall call;
  bottleneck::CallOptions callOptions;
  callOptions.trials = recovery;
  callOptions.verboseController = options.verbose;
  callOptions.settingsJson = "{}";
  callOptions.hostFlags = {"--counters", "--defaults"};
  callOptions.controllerFlags = {"--pictures", "--strip-cell=" + std::to_string(kStripCell), "--counters"};
  callOptions.link.rateKbps = 0;
  callOptions.link.delayMs = 40;
  callOptions.link.jitterMs = 10;
  callOptions.link.reorderPercent = 0;
  callOptions.link.lossPermille = lossPercent * 10;
  callOptions.link.bothWays = true;
  const test_support::StartStatus started = call.start(callOptions);
  if (!started.ok()) {
    result.error = started.message();
    call.stop();
    if (!keepAs.empty()) keepOutput(call, keepAs);
    return result;
  }
  const auto measured = std::chrono::seconds(options.seconds);
  const bool pictured = call.waitForController(firstPictureSeen, kFirstPictureLimit);
  int64_t firstUs = -1;
  if (pictured) {
    const std::vector<PeerLine> lines = call.controllerLines();
    for (const PeerLine& line : lines) {
      if (line.kind == "picture") {
        firstUs = line.us;
        break;
      }
    }
    std::this_thread::sleep_for(measured);
  }
  call.stop();

  const std::vector<PeerLine> controller = call.controllerLines();
  const std::vector<PeerLine> host = call.hostLines();
  const int64_t calling = firstEvent(controller, "calling");
  const int64_t connected = firstEvent(controller, "connected");
  if (calling >= 0 && connected >= 0) result.setupMs = (connected - calling) / 1000.0;
  if (calling >= 0 && firstUs >= 0) result.firstMs = (firstUs - calling) / 1000.0;
  result.controller = lastCounters(controller);
  result.host = lastCounters(host);

  const std::vector<int64_t> pictures = newPictureTimes(controller, &result.unreadable);
  if (firstUs >= 0) {
    const int64_t end = firstUs + std::chrono::duration_cast<std::chrono::microseconds>(measured).count();
    int64_t previous = firstUs;
    for (const int64_t at : pictures) {
      if (at <= firstUs) continue;
      if (at > end) break;
      if (at - previous > kFreezeUs) result.frozenMs += (at - previous) / 1000.0;
      previous = at;
    }
    if (end - previous > kFreezeUs) result.frozenMs += (end - previous) / 1000.0;
    result.measuredMs = (end - firstUs) / 1000.0;
  }
  if (!keepAs.empty()) keepOutput(call, keepAs);
  return result;
}

double percentile(std::vector<double> values, double p) { return bottleneck::percentile(std::move(values), p); }

struct Row {
  int loss = 0;
  std::string recovery;
  std::vector<CallResult> calls;
};

// "p50 / p95 / max" of the values, whole milliseconds.
std::string spread(const std::vector<double>& values) {
  if (values.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f / %.0f / %.0f", percentile(values, 50), percentile(values, 95),
                *std::max_element(values.begin(), values.end()));
  return text;
}

double perCall(const Row& row, const char* side, const std::string& name) {
  double sum = 0;
  int count = 0;
  for (const CallResult& call : row.calls) {
    if (!call.error.empty()) continue;
    const auto& counters = std::strcmp(side, "host") == 0 ? call.host : call.controller;
    const auto it = counters.find(name);
    sum += it == counters.end() ? 0 : it->second;
    ++count;
  }
  return count > 0 ? sum / count : 0;
}

void printTable(const std::vector<Row>& rows) {
  std::printf("\n| loss | recovery | calls | set-up ms p50 / p95 / max | first picture ms p50 / p95 / max | none "
              "| frozen %% mean / worst | key req / sent | nack | rtx |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::vector<double> setups;
    std::vector<double> firsts;
    int none = 0;
    int failed = 0;
    double frozenSum = 0;
    double frozenWorst = 0;
    int frozenCount = 0;
    for (const CallResult& call : row.calls) {
      if (!call.error.empty()) {
        ++failed;
        continue;
      }
      if (call.setupMs >= 0) setups.push_back(call.setupMs);
      if (call.firstMs < 0) ++none;
      firsts.push_back(call.firstMs < 0 ? kFirstPictureLimitMs : call.firstMs);
      const double frozen = call.measuredMs > 0 ? 100.0 * call.frozenMs / call.measuredMs : 100.0;
      frozenSum += frozen;
      frozenWorst = std::max(frozenWorst, frozen);
      ++frozenCount;
    }
    const double keyRequested = perCall(row, "controller", "in_pli") + perCall(row, "controller", "in_fir");
    std::printf("| %d %% | %s | %zu%s | %s | %s | %d | %.1f / %.1f | %.1f / %.1f | %.0f | %.0f |\n", row.loss,
                row.recovery == "on" ? "ours" : "stock", row.calls.size() - failed,
                failed > 0 ? (" (+" + std::to_string(failed) + " not connected)").c_str() : "",
                spread(setups).c_str(), spread(firsts).c_str(), none,
                frozenCount > 0 ? frozenSum / frozenCount : 0.0, frozenWorst, keyRequested,
                perCall(row, "host", "out_key_encoded"), perCall(row, "controller", "in_nack"),
                perCall(row, "host", "out_retransmitted"));
  }
  std::fflush(stdout);
}

void BM_FirstPicture(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("impaired links need root (network namespaces, nftables)");
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus shown = display.start({{kWidth, kHeight}});
  if (!shown.ok()) return state.SkipWithError(("no Xorg dummy display: " + shown.message()).c_str());
  setenv("DISPLAY", display.name().c_str(), 1);
  // One random background for the whole run (the next change would come after a day).
  bottleneck::ScreenScene scene(display.name(), std::chrono::hours(24), kBlockSize, kStripCell);

  std::vector<Row> rows;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const int loss : options.losses) {
      for (const std::string& recovery : options.recoveries) {
        Row row;
        row.loss = loss;
        row.recovery = recovery;
        row.calls.resize(options.calls);
        std::mutex progress;  // guards next and the printing
        int next = 0;
        std::vector<std::thread> workers;
        for (int w = 0; w < std::max(1, options.parallel); ++w) {
          workers.emplace_back([&] {
            for (;;) {
              int index;
              {
                std::lock_guard<std::mutex> lock(progress);
                if (next >= options.calls) return;
                index = next++;
              }
              const std::string keepAs = options.keep.empty() ? "" :
                  options.keep + "/loss" + std::to_string(loss) + "-" + recovery + "-" + std::to_string(index);
              CallResult result = runCall(loss, recovery, keepAs);
              std::lock_guard<std::mutex> lock(progress);
              std::printf("loss %d%% %s call %d: set-up %.0f ms, first picture %.0f ms, frozen %.0f of %.0f ms, "
                          "key %lld/%lld, unreadable %lld%s%s\n",
                          loss, recovery.c_str(), index, result.setupMs, result.firstMs, result.frozenMs,
                          result.measuredMs,
                          static_cast<long long>(result.controller["in_pli"] + result.controller["in_fir"]),
                          static_cast<long long>(result.host["out_key_encoded"]),
                          static_cast<long long>(result.unreadable), result.error.empty() ? "" : ", failed: ",
                          result.error.substr(0, 300).c_str());
              std::fflush(stdout);
              row.calls[index] = std::move(result);
            }
          });
        }
        for (std::thread& worker : workers) worker.join();
        rows.push_back(std::move(row));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  printTable(rows);
  for (const Row& row : rows) {
    std::vector<double> firsts;
    for (const CallResult& call : row.calls) {
      if (call.error.empty()) firsts.push_back(call.firstMs < 0 ? kFirstPictureLimitMs : call.firstMs);
    }
    const std::string name = "loss" + std::to_string(row.loss) + "_" + row.recovery;
    state.counters[name + "_first_p95_ms"] = firsts.empty() ? 0 : percentile(firsts, 95);
  }
}
BENCHMARK(BM_FirstPicture)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&arg](const char* name) -> const char* {
      const size_t length = std::strlen(name);
      return arg.compare(0, length, name) == 0 ? arg.c_str() + length : nullptr;
    };
    if (const char* v = value("--calls=")) {
      options.calls = std::max(1, std::atoi(v));
    } else if (const char* v = value("--seconds=")) {
      options.seconds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--loss=")) {
      options.losses = numbers(v);
    } else if (const char* v = value("--recovery=")) {
      options.recoveries = words(v);
    } else if (const char* v = value("--parallel=")) {
      options.parallel = std::max(1, std::atoi(v));
    } else if (const char* v = value("--keep=")) {
      options.keep = v;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
