// Pointer moves on a two-output Xorg dummy display: N moves through InputInjector::mouseMove
// (geometry query, cached layout, mapping, XTEST request) then one XSync, beside N bare
// XTestFakeMotionEvent requests then one XSync on a connection of their own, in the same run.
// Goal: the injector at most 1.2 times the bare cost ("ratio" in the report). The injector
// writes a burst of moves in a few writes (a move waits in Xlib's buffer at most 0.5 ms after
// the previous write), the bare loop in one batch; the "synced" pair waits for the server after
// every move on both sides.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/host/input/input_injector.h"
#include "benchmark/benchmark.h"
#include "tests/support/xorg_dummy_display.h"

namespace {

constexpr int kMoves = 1000;

test_support::XorgDummyDisplay* g_display = nullptr;
double g_injector_seconds = 0;
double g_bare_seconds = 0;
double g_injector_synced_seconds = 0;
double g_bare_synced_seconds = 0;

int secondMonitor(uint64_t, tvl::CaptureGeometry* out) {
  *out = {1, 1920, 0, 2560, 1440, 1920, 1080};
  return 0;
}

void BM_InjectorMoves(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kMoves; ++n, ++i) {
      tvl::InputInjector::mouseMove(static_cast<int16_t>(i % 1920), static_cast<int16_t>(i % 1080),
                                    1920, 1080);
    }
    tvl::InputInjector::sync();
    g_injector_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kMoves);
}

void BM_BareXTestMoves(benchmark::State& state) {
  Display* display = g_display->openConnection();
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kMoves; ++n, ++i) {
      // The pixel the injector computes for the same input.
      XTestFakeMotionEvent(display, 0, 1920 + (i % 1920) * 4 / 3, (i % 1080) * 4 / 3, CurrentTime);
    }
    XSync(display, False);
    g_bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kMoves);
  XCloseDisplay(display);
}

void BM_InjectorMovesSynced(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kMoves / 10; ++n, ++i) {
      tvl::InputInjector::mouseMove(static_cast<int16_t>(i % 1920), static_cast<int16_t>(i % 1080),
                                    1920, 1080);
      tvl::InputInjector::sync();
    }
    g_injector_synced_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kMoves / 10);
}

void BM_BareXTestMovesSynced(benchmark::State& state) {
  Display* display = g_display->openConnection();
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kMoves / 10; ++n, ++i) {
      XTestFakeMotionEvent(display, 0, 1920 + (i % 1920) * 4 / 3, (i % 1080) * 4 / 3, CurrentTime);
      XSync(display, False);
    }
    g_bare_synced_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kMoves / 10);
  XCloseDisplay(display);
}

BENCHMARK(BM_InjectorMoves)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareXTestMoves)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectorMovesSynced)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareXTestMovesSynced)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus status = display.start({{1920, 1080}, {2560, 1440}});
  if (!status.ok()) {
    fprintf(stderr, "no dummy display: %s\n", status.message().c_str());
    return 1;
  }
  g_display = &display;
  tvl::InputInjector::setBackend(tvl::createXTestInputBackend(display.name()));
  tvl::InputInjector::setCaptureGeometryQuery(&secondMonitor);
  tvl::InputInjector::setEngine(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tvl::InputInjector::setBackend(nullptr);
  if (g_bare_seconds > 0) {
    printf("ratio injector/bare: %.3f (goal <= 1.2)\n", g_injector_seconds / g_bare_seconds);
  }
  if (g_bare_synced_seconds > 0) {
    printf("ratio injector/bare, synced per move: %.3f (goal <= 1.2)\n",
           g_injector_synced_seconds / g_bare_synced_seconds);
  }
  return 0;
}
