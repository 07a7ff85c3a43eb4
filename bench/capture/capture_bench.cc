// Desktop capture of a 1920 x 1080 monitor at 60 fps on the Xorg dummy display, beside
// `ffmpeg -f x11grab` on the same display in the same run. A separate process animates the screen
// at 60 Hz so that both capturers have a new image for every frame. Reported per benchmark: frames
// per second, CPU time per frame of the capturing process, of the X server on its behalf, and both
// together.
//
// Scenes: "full" repaints the whole screen every frame (the worst case for change tracking);
// "window" animates a 640 x 480 area, as a video or a busy application window would.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "rtc_base/logging.h"
#include "platform/linux/capture/desktop_capturer_win.h"
#include "tests/support/xorg_dummy_display.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kSeconds = 10;

test_support::XorgDummyDisplay* g_display = nullptr;

double processCpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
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

// Repaints at 60 Hz until killed: the whole screen, or one 640 x 480 area.
pid_t startAnimator(bool full) {
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    _exit(1);
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned frame = 0;; ++frame) {
    if (full) {
      // Vertical bands that move, so every pixel changes.
      for (int band = 0; band < 16; ++band) {
        XSetForeground(display, gc, ((frame + band) * 0x0a1b2c) & 0xffffff);
        XFillRectangle(display, root, gc, band * (kWidth / 16), 0, kWidth / 16, kHeight);
      }
    } else {
      for (int row = 0; row < 8; ++row) {
        XSetForeground(display, gc, ((frame + row) * 0x3c2d1e) & 0xffffff);
        XFillRectangle(display, root, gc, 600, 300 + row * 60, 640, 60);
      }
    }
    XSync(display, False);
    next.tv_nsec += 1000000000 / kFps;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

void stopChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void report(benchmark::State& state, double frames, double seconds, double cpu, double server_cpu) {
  state.counters["fps"] = frames / seconds;
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
  state.counters["server_cpu_ms_per_frame"] = frames > 0 ? server_cpu * 1000 / frames : 0;
  state.counters["total_cpu_ms_per_frame"] = frames > 0 ? (cpu + server_cpu) * 1000 / frames : 0;
  state.SetIterationTime(seconds);
}

void BM_DesktopCapture(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const pid_t animator = startAnimator(full);
  const pid_t server = g_display->processGroup();
  for (auto _ : state) {
    std::atomic<uint64_t> frames{0};
    halvo::internal::DesktopCapturerWindows capturer;
    capturer.setFrameCallback([&](const std::shared_ptr<halvo::IVideoFrame>&) { ++frames; });
    halvo::DesktopCaptureConfig config;
    config.fps = kFps;
    capturer.initialize(config);
    if (capturer.selectScreen(0) != 0 || capturer.start() != 0) {
      state.SkipWithError("capture does not start");
      break;
    }
    // Settle, then measure a fixed window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t frames_before = frames.load();
    const double cpu_before = processCpuSeconds(RUSAGE_SELF);
    const double server_before = otherProcessCpuSeconds(server);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCpuSeconds(RUSAGE_SELF) - cpu_before;
    const double server_cpu = otherProcessCpuSeconds(server) - server_before;
    const double counted = static_cast<double>(frames.load() - frames_before);
    capturer.stop();
    capturer.release();
    report(state, counted, seconds, cpu, server_cpu);
  }
  stopChild(animator);
}

void BM_FfmpegX11grab(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const pid_t animator = startAnimator(full);
  const pid_t server = g_display->processGroup();
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const double server_before = otherProcessCpuSeconds(server);
    const auto start = std::chrono::steady_clock::now();
    const pid_t ffmpeg = fork();
    if (ffmpeg == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      const std::string input = g_display->name() + "+0,0";
      const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
      const std::string duration = std::to_string(kSeconds);
      execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info",
             "-f", "x11grab", "-framerate", "60", "-video_size", size.c_str(), "-i", input.c_str(),
             "-t", duration.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
      output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(ffmpeg, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double server_cpu = otherProcessCpuSeconds(server) - server_before;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("ffmpeg failed: " + output.substr(output.size() > 400 ? output.size() - 400 : 0)).c_str());
      break;
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The last progress line: "frame=  600 fps= 60 ...".
    double frames = 0;
    std::smatch match;
    std::string::const_iterator from = output.cbegin();
    const std::regex frame_re("frame=\\s*(\\d+)");
    while (std::regex_search(from, output.cend(), match, frame_re)) {
      frames = std::stod(match[1]);
      from = match.suffix().first;
    }
    // ffmpeg's own start-up is inside `seconds`; its frame count covers the -t window.
    report(state, frames, std::min<double>(seconds, kSeconds), cpu, server_cpu);
  }
  stopChild(animator);
}

BENCHMARK(BM_DesktopCapture)->ArgName("full")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegX11grab)->ArgName("full")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CAPTURE_BENCH_LOG=1 shows the capture loop's own statistics (the "Capture 5s" lines).
  if (getenv("CAPTURE_BENCH_LOG"))
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus status = display.start({{kWidth, kHeight}});
  if (!status.ok()) {
    fprintf(stderr, "capture_bench: no test display: %s\n", status.message().c_str());
    return status.toolMissing() ? 0 : 1;
  }
  setenv("DISPLAY", display.name().c_str(), 1);
  g_display = &display;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_display = nullptr;
  display.stop();
  return 0;
}
