// Frames per second and CPU per frame (this process plus the X server) of the renderers on Xvfb:
// 1080p I420 frames into a 1920 x 1080 window. Goals: the XShm renderer at most 1.15 times the CPU
// per frame of a put of an image written anew each frame (BM_XShmRendererOverRewritten; the floor
// here: the renderer's conversion writes the image, the server copies it); the GL renderer at
// least 60 frames per second on llvmpipe, with its CPU per frame. The "Over" rows alternate short
// runs of the renderer and its reference so that both see the same load on a busy machine, and
// report the ratio's median and spread.

#include <dirent.h>
#include <immintrin.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/linux/render/d3d11_video_renderer.h"
#include "platform/linux/render/gdi_video_renderer.h"
#include "platform/linux/render/i420_to_bgra.h"
#include "streaming/video/video_frame_impl.h"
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
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Time on a CPU of all threads of another process, from their scheduler statistics (nanoseconds).
double otherProcessCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir)
    return 0;
  double total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns)
      total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  closedir(dir);
  return total;
}

// CPU time so far of this process and of the X server.
struct CpuTimes {
  double process;
  double server;
  double total() const { return process + server; }
  CpuTimes operator-(const CpuTimes& earlier) const {
    return {process - earlier.process, server - earlier.server};
  }
};

CpuTimes cpuNow() {
  return {processCpuSeconds(), otherProcessCpuSeconds(g_display->processGroup())};
}

// A 1080-row I420 frame with vertical bars moved by 8 pixels per `n`.
std::shared_ptr<halvo::IVideoFrame> frame1080p(int n, int width = kWidth) {
  std::vector<uint8_t> y(static_cast<size_t>(width) * kHeight), u(y.size() / 4), v(y.size() / 4);
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < width; ++col)
      y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(16 + ((col + n * 8) / 64 % 2) * 200);
  }
  std::fill(u.begin(), u.end(), 90);
  std::fill(v.begin(), v.end(), 170);
  return halvo::VideoFrameImpl::createI420(width, kHeight, y.data(), width, u.data(), width / 2, v.data(),
                                           width / 2, 0, 0);
}

void report(benchmark::State& state, int64_t frames, const CpuTimes& cpu) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  if (frames <= 0)
    return;
  const double per_frame = 1000.0 / static_cast<double>(frames);
  state.counters["cpu_ms_per_frame"] = cpu.total() * per_frame;
  state.counters["server_ms_per_frame"] = cpu.server * per_frame;
}

// A ready image in a shared-memory segment that the server has attached.
class ReadyImage {
 public:
  ReadyImage() {
    display_ = g_display->openConnection();
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, g_window, &attributes);
    image_ = XShmCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                             &info_, kWidth, kHeight);
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(display_, &info_);
    XSync(display_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    std::fill(image_->data, image_->data + image_->bytes_per_line * kHeight, 0x40);
    gc_ = XCreateGC(display_, g_window, 0, nullptr);
  }
  ~ReadyImage() {
    XFreeGC(display_, gc_);
    XShmDetach(display_, &info_);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
    XCloseDisplay(display_);
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(image_->data); }
  size_t bytes() const { return static_cast<size_t>(image_->bytes_per_line) * kHeight; }
  void put() {
    XShmPutImage(display_, g_window, gc_, image_, 0, 0, 0, 0, kWidth, kHeight, False);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  GC gc_ = nullptr;
};

void BM_XShmPutImageLoop(benchmark::State& state) {
  ReadyImage image;
  int64_t frames = 0;
  const CpuTimes start = cpuNow();
  for (auto _ : state) {
    image.put();
    ++frames;
  }
  report(state, frames, cpuNow() - start);
}

// Every byte of the image written anew (through the cache, or past it with streaming stores as the
// renderer's conversion writes), then put.
__attribute__((target("avx512f"))) void rewriteAndPut(ReadyImage& image, int64_t n, bool stream) {
  const __m512i value = _mm512_set1_epi32(static_cast<int>(0xFF000000u | (n & 1 ? 0x404040u : 0x808080u)));
  auto* out = reinterpret_cast<__m512i*>(image.data());
  const size_t count = image.bytes() / 64;
  for (size_t i = 0; i < count; ++i) {
    if (stream)
      _mm512_stream_si512(out + i, value);
    else
      _mm512_store_si512(out + i, value);
  }
  _mm_sfence();
  image.put();
}

// The loop with the image written anew before each put: what fresh pixels cost the server beyond
// a ready image, with no conversion.
void BM_XShmPutImageRewritten(benchmark::State& state) {
  ReadyImage image;
  const bool stream = state.range(0) != 0;
  int64_t frames = 0;
  const CpuTimes start = cpuNow();
  for (auto _ : state)
    rewriteAndPut(image, frames++, stream);
  report(state, frames, cpuNow() - start);
}

void reportRatios(benchmark::State& state, std::vector<double> ratios) {
  if (ratios.empty())
    return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_p10"] = ratios[ratios.size() / 10];
  state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
}

// Rounds of a run of the loop and a run of the renderer; each round gives the ratio of their CPU
// per frame.
void BM_XShmRendererOverLoop(benchmark::State& state) {
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0), frame1080p(1)};
  halvo::GdiVideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("the XShm renderer cannot use the window");
    return;
  }
  ReadyImage image;
  constexpr int kRunFrames = 200;
  std::vector<double> ratios;
  int64_t frames = 0;
  for (auto _ : state) {
    CpuTimes start = cpuNow();
    for (int i = 0; i < kRunFrames; ++i)
      image.put();
    const double loop = (cpuNow() - start).total();
    start = cpuNow();
    for (int i = 0; i < kRunFrames; ++i)
      renderer.renderFrame(frames_[frames++ % 2]);
    const double rendered = (cpuNow() - start).total();
    if (loop > 0)
      ratios.push_back(rendered / loop);
  }
  reportRatios(state, std::move(ratios));
}

// The same rounds against the loop that writes the whole image with streaming stores before each
// put, as the renderer's conversion writes it: the renderer's excess is its conversion's reading
// of the planes and arithmetic, and whatever else it does per frame.
void BM_XShmRendererOverRewritten(benchmark::State& state) {
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0), frame1080p(1)};
  halvo::GdiVideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("the XShm renderer cannot use the window");
    return;
  }
  ReadyImage image;
  constexpr int kRunFrames = 200;
  std::vector<double> ratios;
  int64_t frames = 0;
  CpuTimes rendered{0, 0}, rewritten{0, 0};
  for (auto _ : state) {
    CpuTimes start = cpuNow();
    for (int i = 0; i < kRunFrames; ++i)
      rewriteAndPut(image, i, true);
    const CpuTimes loop = cpuNow() - start;
    start = cpuNow();
    for (int i = 0; i < kRunFrames; ++i)
      renderer.renderFrame(frames_[frames++ % 2]);
    const CpuTimes drawn = cpuNow() - start;
    rewritten = {rewritten.process + loop.process, rewritten.server + loop.server};
    rendered = {rendered.process + drawn.process, rendered.server + drawn.server};
    if (loop.total() > 0)
      ratios.push_back(drawn.total() / loop.total());
  }
  if (frames > 0) {
    const double per_frame = 1000.0 / static_cast<double>(frames);
    state.counters["renderer_cpu_ms"] = rendered.total() * per_frame;
    state.counters["renderer_server_ms"] = rendered.server * per_frame;
    state.counters["rewritten_cpu_ms"] = rewritten.total() * per_frame;
    state.counters["rewritten_server_ms"] = rewritten.server * per_frame;
  }
  reportRatios(state, std::move(ratios));
}

// Arg: the frame's width; below the window's the picture is drawn unscaled between black bars.
void BM_XShmRenderer(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0, width), frame1080p(1, width)};
  halvo::GdiVideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("the XShm renderer cannot use the window");
    return;
  }
  int64_t frames = 0;
  const CpuTimes start = cpuNow();
  for (auto _ : state)
    renderer.renderFrame(frames_[frames++ % 2]);
  report(state, frames, cpuNow() - start);
}

// A picture of `width` x `height` with a grey level of `n`.
std::shared_ptr<halvo::IVideoFrame> greyFrame(int width, int height, int n) {
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, static_cast<uint8_t>(60 + 80 * n));
  std::vector<uint8_t> chroma(static_cast<size_t>(width / 2) * (height / 2), 128);
  return halvo::VideoFrameImpl::createI420(width, height, y.data(), width, chroma.data(), width / 2, chroma.data(),
                                           width / 2, 0, 0);
}

// Args: the picture's width and height. 1920 x 1080 fills the window at its own size; 1280 x 720
// is scaled up with filtering, as a controller's window scales a remote screen of another size.
void BM_GlRenderer(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {
      width == kWidth && height == kHeight ? frame1080p(0) : greyFrame(width, height, 0),
      width == kWidth && height == kHeight ? frame1080p(1) : greyFrame(width, height, 1)};
  halvo::D3D11VideoRenderer renderer;
  if (renderer.initialize(g_window) != 0) {
    state.SkipWithError("no GLX on the display");
    return;
  }
  int64_t submitted = 0;
  const CpuTimes start = cpuNow();
  for (auto _ : state) {
    // One frame at a time, so every frame is presented.
    renderer.renderFrame(frames_[submitted++ % 2]);
    renderer.waitForPresented(submitted, 10000);
  }
  const CpuTimes used = cpuNow() - start;
  report(state, renderer.presentedFrames(), used);
  if (renderer.presentedFrames() > 0)
    state.counters["process_ms_per_frame"] = used.process * 1000.0 / static_cast<double>(renderer.presentedFrames());
}

// The conversion alone into 64-byte aligned rows (as a shared-memory image has them), written
// through the cache or past it; beside it a copy of as many bytes as the server copies per frame.
void BM_I420ToBgra(benchmark::State& state) {
  const std::shared_ptr<halvo::IVideoFrame> frames_[2] = {frame1080p(0), frame1080p(1)};
  const size_t bytes = static_cast<size_t>(kWidth) * 4 * kHeight;
  std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::aligned_alloc(64, bytes)), &std::free);
  std::fill(out.get(), out.get() + bytes, 0);
  int64_t n = 0;
  for (auto _ : state) {
    const halvo::IVideoFrame& f = *frames_[n++ % 2];
    if (!halvo::internal::i420ToBgraWide(f.dataY(), f.strideY(), f.dataU(), f.strideU(), f.dataV(), f.strideV(),
                                         out.get(), kWidth * 4, kWidth, kHeight, state.range(0) != 0)) {
      state.SkipWithError("no AVX-512 conversion on this CPU");
      return;
    }
  }
}

void BM_CopyFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(kWidth) * 4 * kHeight;
  std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_I420ToBgra)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_XShmPutImageLoop)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_XShmPutImageRewritten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_XShmRenderer)->Arg(kWidth)->Arg(1440)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_GlRenderer)->Args({kWidth, kHeight})->Args({1280, 720})->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_XShmRendererOverLoop)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_XShmRendererOverRewritten)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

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
