#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bottleneck {
namespace {

using Side = test_support::NetworkImpairment::Side;

constexpr auto kStartWait = std::chrono::seconds(180);

uint32_t drawingMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

void drawStrip(Display* display, Window root, GC gc, uint32_t value, int size) {
  const uint32_t check = (value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xff;
  const uint64_t bits = (static_cast<uint64_t>(value) << 8) | check;
  for (int cell = 0; cell < 42; ++cell) {
    bool white = cell == 0;
    if (cell >= 2) white = (bits >> (41 - cell)) & 1;
    XSetForeground(display, gc, white ? 0xffffff : 0x000000);
    XFillRectangle(display, root, gc, kTimestampStripX + cell * size, kTimestampStripY, size, size);
  }
}

std::string tail(const std::string& path, size_t bytes) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace

ScreenScene::ScreenScene(const std::string& display, std::chrono::milliseconds bigChangeEvery, int blockSize,
                         int stripCell)
    : bigChangeEvery_(bigChangeEvery),
      blockSize_(blockSize),
      stripCell_(stripCell),
      thread_([this, display] { run(display); }) {}

ScreenScene::~ScreenScene() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScreenScene::run(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  // Small random blocks are close to noise for the encoder, so a change is a very large frame.
  std::mt19937 random(7);
  std::vector<char> pixels(static_cast<size_t>(width) * height * 4);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                               pixels.data(), width, height, 32, 0);
  int frame = 0;
  auto next = std::chrono::steady_clock::now();
  auto nextBig = next;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
    }
    next += std::chrono::microseconds(33333);
    if (image != nullptr && std::chrono::steady_clock::now() >= nextBig) {
      nextBig += bigChangeEvery_;
      for (int by = 0; by < height; by += blockSize_) {
        for (int bx = 0; bx < width; bx += blockSize_) {
          const uint32_t colour = random() & 0xffffff;
          for (int y = by; y < by + blockSize_ && y < height; ++y) {
            for (int x = bx; x < bx + blockSize_ && x < width; ++x) XPutPixel(image, x, y, colour);
          }
        }
      }
      XPutImage(display, root, gc, image, 0, 0, 0, 0, width, height);
      bigChanges_.fetch_add(1);
    }
    const int x = (frame * 24) % (width - 200);
    XSetForeground(display, gc, 0x202020);
    XFillRectangle(display, root, gc, 0, 300, width, 200);
    XSetForeground(display, gc, 0x0080ff ^ static_cast<unsigned long>(frame * 0x010203));
    XFillRectangle(display, root, gc, x, 300, 200, 200);
    drawStrip(display, root, gc, drawingMicros(), stripCell_);
    XSync(display, False);
    ++frame;
  }
  if (image != nullptr) {
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

BottleneckCall::BottleneckCall() = default;

BottleneckCall::~BottleneckCall() { stop(); }

test_support::StartStatus BottleneckCall::start(const CallOptions& options) {
  const test_support::StartStatus linked = link_.start(options.link);
  if (!linked.ok()) return linked;
  std::string error;
  bool served = false;
  peer_server::PeerServerOptions serverOptions;
  serverOptions.address = link_.address(Side::kSender);
  server_ = std::make_unique<peer_server::PeerServer>(serverOptions);
  // Its socket and thread belong to the sender's namespace.
  link_.runInside(Side::kSender, [&] { served = server_->start(&error); }, &error);
  if (!served) return test_support::StartStatus::Failed("peer server: " + error);

  const std::string settings = folder_.file("settings.json");
  std::ofstream(settings) << options.settingsJson;
  hostOutput_ = folder_.file("host.txt");
  controllerOutput_ = folder_.file("controller.txt");

  test_support::ChildOptions host;
  host.argv = link_.execPrefix(Side::kSender);
  for (const std::string& arg : {std::string(BOTTLENECK_PEER), std::string("host"), server_->url(), settings,
                                 options.trials, hostOutput_}) {
    host.argv.push_back(arg);
  }
  host.argv.insert(host.argv.end(), options.hostFlags.begin(), options.hostFlags.end());
  host.log_path = hostOutput_ + ".stderr";
  if (!host_.start(host, &error)) return test_support::StartStatus::Failed("host: " + error);
  const bool sharing = waitForHost([](const std::vector<PeerLine>& lines) { return hasEvent(lines, "sharing"); },
                                   kStartWait);
  // The host may share before its sign-in reached the server: wait for the server to list it.
  const bool listed = sharing && server_->waitForPeerCount(1, kStartWait);
  const int hostId = listed ? server_->peerIdOfDevice("bottleneck-host") : 0;
  if (!sharing || hostId <= 0) return test_support::StartStatus::Failed("the host did not share: " + logTails());

  test_support::ChildOptions controller;
  controller.argv = link_.execPrefix(Side::kReceiver);
  for (const std::string& arg : {std::string(BOTTLENECK_PEER), std::string("controller"), server_->url(), settings,
                                 options.trials, controllerOutput_, std::to_string(hostId)}) {
    controller.argv.push_back(arg);
  }
  if (options.verboseController) controller.argv.push_back("--verbose");
  if (options.view) controller.argv.push_back("--view");
  controller.argv.insert(controller.argv.end(), options.controllerFlags.begin(), options.controllerFlags.end());
  controller.log_path = controllerOutput_ + ".stderr";
  if (!controller_.start(controller, &error)) return test_support::StartStatus::Failed("controller: " + error);
  const auto connected = [](const std::vector<PeerLine>& lines) { return hasEvent(lines, "connected"); };
  if (!waitForController(connected, kStartWait) || !waitForHost(connected, kStartWait)) {
    return test_support::StartStatus::Failed("the call did not connect: " + logTails());
  }
  return test_support::StartStatus::Ok();
}

void BottleneckCall::stop() {
  // The controller first, so that it hangs up and writes its trace.
  if (controller_.started()) {
    kill(controller_.pid(), SIGTERM);
    controller_.waitForExit(std::chrono::seconds(60));
    controller_.stop();
  }
  if (host_.started()) {
    kill(host_.pid(), SIGTERM);
    host_.waitForExit(std::chrono::seconds(60));
    host_.stop();
  }
  if (server_) {
    server_->stop();
    server_.reset();
  }
  link_.stop();
}

bool BottleneckCall::waitForHost(const std::function<bool(const std::vector<PeerLine>&)>& done,
                                 std::chrono::seconds limit) {
  return waitFor(hostOutput_, host_, done, limit);
}

bool BottleneckCall::waitForController(const std::function<bool(const std::vector<PeerLine>&)>& done,
                                       std::chrono::seconds limit) {
  return waitFor(controllerOutput_, controller_, done, limit);
}

bool BottleneckCall::waitFor(const std::string& path, const test_support::ChildProcess& child,
                             const std::function<bool(const std::vector<PeerLine>&)>& done,
                             std::chrono::seconds limit) {
  // The peers append to their files in the call's folder: each change there is a cue to look.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) inotify_add_watch(watch, folder_.path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = false;
  for (;;) {
    met = done(linesOf(path));
    if (met || !child.running()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd cues[2] = {{watch, POLLIN, 0}, {child.exitFd(), POLLIN, 0}};
    poll(cues, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    char events[4096];
    while (watch >= 0 && read(watch, events, sizeof(events)) > 0) {
    }
  }
  if (watch >= 0) close(watch);
  return met || done(linesOf(path));
}

std::string BottleneckCall::logTails() const {
  const auto state = [](const test_support::ChildProcess& child) -> std::string {
    if (!child.started()) return " (not started)";
    if (child.running()) return " (running)";
    return " (ended)";
  };
  return "\n--- host" + state(host_) + "\n" + tail(hostOutput_, 1500) + tail(hostOutput_ + ".stderr", 3000) +
         "\n--- controller" + state(controller_) + "\n" + tail(controllerOutput_, 1500) +
         tail(controllerOutput_ + ".stderr", 3000);
}

std::vector<PeerLine> BottleneckCall::linesOf(const std::string& path) {
  std::vector<PeerLine> lines;
  std::ifstream file(path);
  for (std::string text; std::getline(file, text);) {
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
    if (second == std::string::npos) continue;
    PeerLine line;
    line.us = std::atoll(text.c_str());
    line.kind = text.substr(first + 1, second - first - 1);
    line.text = text.substr(second + 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

bool hasLog(const std::vector<PeerLine>& lines, const std::string& text) {
  for (const PeerLine& line : lines) {
    if (line.kind == "log" && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

bool hasEvent(const std::vector<PeerLine>& lines, const std::string& text) {
  for (const PeerLine& line : lines) {
    if (line.kind == "event" && line.text.rfind(text, 0) == 0) return true;
  }
  return false;
}

std::vector<PresentedFrame> presentedFrames(const std::string& tracePath) {
  std::vector<PresentedFrame> frames;
  std::ifstream file(tracePath);
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("seq,", 0) == 0) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() < 12 || f[10] != "presented") continue;
    PresentedFrame frame;
    frame.lastPacketUs = std::atoll(f[6].c_str());
    frame.decodedUs = std::atoll(f[7].c_str());
    frame.submitUs = std::atoll(f[8].c_str());
    const int64_t content = std::atoll(f[11].c_str());
    if (content < 0 || frame.submitUs <= 0 || frame.decodedUs <= 0) continue;
    // The latest time at or before the submit whose low 32 bits are the stamp.
    frame.drawnUs = frame.submitUs - static_cast<int64_t>(static_cast<uint32_t>(
                                         static_cast<uint32_t>(frame.submitUs) - static_cast<uint32_t>(content)));
    frames.push_back(frame);
  }
  return frames;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace bottleneck
