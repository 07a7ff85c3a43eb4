// Frames per second and CPU per frame (this process plus the X server) of the renderers on Xvfb:
// 1080p I420 frames into a 1920 x 1080 window. Goals: the XShm renderer at most twice the CPU per
// frame of a plain XShmPutImage loop of a ready image; the GL renderer at least 30 frames per
// second on llvmpipe.

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/linux/render/d3d11_video_renderer.h"
#include "platform/linux/render/gdi_video_renderer.h"
#include "streaming/video_frame_impl.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

test_support::XvfbDisplay* g_display = nullptr;
Window g_window = 0;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process from /proc.
double otherProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuNow() {
  return processCpuSeconds() + otherProcessCpuSeconds(g_display->processGroup());
}

std::shared_ptr<halvo::IVideoFrame> frame1080p(int n) {
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4);
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col)
      y[static_cast<size_t>(row) * kWidth + col] = static_cast<uint8_t>(16 + ((col + n * 8) / 64 % 2) * 200);
  }
  std::fill(u.begin(), u.end(), 90);
  std::fill(v.begin(), v.end(), 170);
  return halvo::VideoFrameImpl::createI420(kWidth, kHeight, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                                           kWidth / 2, 0, 0);
}

void report(benchmark::State& state, int64_t frames, double cpu) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / static_cast<double>(frames) : 0;
}

void BM_XShmPutImageLoop(benchmark::State& state) {
  Display* d = g_display->openConnection();
  XWindowAttributes attributes;
  XGetWindowAttributes(d, g_window, &attributes);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                                  &info, kWidth, kHeight);
  info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  std::fill(image->data, image->data + image->bytes_per_line * kHeight, 0x40);
  GC gc = XCreateGC(d, g_window, 0, nullptr);
  int64_t frames = 0;
  const double start = cpuNow();
  for (auto _ : state) {
    XShmPutImage(d, g_window, gc, image, 0, 0, 0, 0, kWidth, kHeight, False);
    XSync(d, False);
    ++frames;
  }
  report(state, frames, cpuNow() - start);
  XFreeGC(d, gc);
  XShmDetach(d, &info);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(info.shmaddr);
  XCloseDisplay(d);
}

void BM_XShmRenderer(benchmark::State& state) {
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0), frame1080p(1)};
  halvo::GdiVideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("the XShm renderer cannot use the window");
    return;
  }
  int64_t frames = 0;
  const double start = cpuNow();
  for (auto _ : state)
    renderer.renderFrame(frames_[frames++ % 2]);
  report(state, frames, cpuNow() - start);
}

void BM_GlRenderer(benchmark::State& state) {
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0), frame1080p(1)};
  halvo::D3D11VideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("no GLX on the display");
    return;
  }
  int64_t submitted = 0;
  const double start = cpuNow();
  for (auto _ : state) {
    // One frame at a time, so every frame is presented.
    renderer.renderFrame(frames_[submitted++ % 2]);
    renderer.waitForPresented(submitted, 10000);
  }
  report(state, renderer.reservedValue(), cpuNow() - start);
}

BENCHMARK(BM_XShmPutImageLoop)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_XShmRenderer)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_GlRenderer)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  test_support::XvfbDisplay display;
  if (!display.start(kWidth, kHeight).ok()) {
    std::fprintf(stderr, "render_bench: Xvfb could not be started\n");
    return 1;
  }
  g_display = &display;
  test_support::ScopedEnv env("DISPLAY", display.name());
  Display* d = display.connection();
  g_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(d, g_window);
  XSync(d, False);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
