/*
 * Runs a screen-share call between two child processes at the ends of an impaired link and turns
 * what they write into data a test can check. Starting goes in order of dependence: sound server,
 * link, peer server, host, controller, with the id read from the host's output handed to the
 * controller. Stopping goes the other way round. The peers report through their output files,
 * which the waits parse again on each pass until a condition holds. The scene paints its drawing
 * time into the picture, and the frame-trace reader widens that stamp so that delays can be
 * computed from it.
 */
#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bottleneck {
namespace {

using Side = test_support::NetworkImpairment::Side;

// Applies to each wait on its own. A start has three of them in a row (host up, controller
// connected, host connected), so it can take up to 540 s in waits.
constexpr auto kStartWait = std::chrono::seconds(180);

// The cast keeps the low 32 bits, which wrap about every 71.6 minutes; presentedFrames() undoes
// the wrap. Seconds are widened to 64 bits before the multiplication so that the product cannot
// overflow a narrower time type.
uint32_t drawingMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// The check byte lets a reader reject a strip that scaling or compression has damaged. For the
// value 0x01020304 it is 1 + 2 + 3 + 4 = 0x0a. PictureLog in bottleneck_peer.cc decodes the same
// layout, so the two must change together.
void drawStrip(Display* display, Window root, GC gc, uint32_t value, int size) {
  const uint32_t check = (value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xff;
  const uint64_t bits = (static_cast<uint64_t>(value) << 8) | check;
  for (int cell = 0; cell < 42; ++cell) {
    bool white = cell == 0;
    // Cell 2 takes bit 39, the top bit of the value, cell 33 takes bit 8, its lowest, and cells 34
    // to 41 take the check byte. Cell 1 matches neither case and stays black.
    if (cell >= 2) white = (bits >> (41 - cell)) & 1;
    XSetForeground(display, gc, white ? 0xffffff : 0x000000);
    XFillRectangle(display, root, gc, kTimestampStripX + cell * size, kTimestampStripY, size, size);
  }
}

// The process listening on the unix socket `address` (sun_path, a leading NUL for an abstract
// one); 0 with `error` set when nothing answers there.
pid_t listenerOf(const std::string& address, std::string* error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  std::memcpy(peer.sun_path, address.data(), std::min(address.size(), sizeof(peer.sun_path) - 1));
  // The length covers exactly the bytes of the address. An abstract name is delimited by its
  // length and not by a NUL, so counting the whole array would name a different socket.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // The calls run in order and stop at the first failure, so errno below belongs to the one that
  // failed. It is read before close(), which could overwrite it.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    *error = std::strerror(errno);
    credentials.pid = 0;
  }
  if (fd >= 0) close(fd);
  return credentials.pid;
}

// A file that is absent or cannot be opened gives an empty string, so a failure message can still
// be built for a peer that never wrote anything.
std::string tail(const std::string& path, size_t bytes) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace

// The thread is started by the last initializer, and thread_ is also the last member declared.
// Members are initialized in order of declaration, so run() finds the mutex, the condition
// variable and the flags already built. A member that run() uses must be declared before thread_.
ScreenScene::ScreenScene(const std::string& display, std::chrono::milliseconds bigChangeEvery, int blockSize,
                         int stripCell)
    : display_(XOpenDisplay(display.c_str())),
      bigChangeEvery_(bigChangeEvery),
      blockSize_(blockSize),
      stripCell_(stripCell),
      thread_([this] { run(); }) {}

// The flag is set under the mutex so that the drawing thread cannot check it, miss the change and
// then sleep through the notification. The join comes before any member is destroyed, and the
// thread closes the display itself on its way out.
ScreenScene::~ScreenScene() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// When the display could not be opened the thread ends at once: nothing is drawn and bigChanges()
// stays at 0.
void ScreenScene::run() {
  Display* const display = display_;
  if (display == nullptr) return;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  // Small random blocks are close to noise for the encoder, so a change is a very large frame.
  std::mt19937 random(7);
  // Four bytes a pixel, so 1920x1080 takes 8,294,400 bytes. The image below only points into this
  // buffer, which must outlive it and must not be resized.
  std::vector<char> pixels(static_cast<size_t>(width) * height * 4);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                               pixels.data(), width, height, 32, 0);
  int frame = 0;
  auto next = std::chrono::steady_clock::now();
  // Both deadlines start at now, so the first pass draws at once and includes a big change.
  auto nextBig = next;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // True means a stop was requested; false means the frame is due. The lock is released before
      // drawing, so the destructor does not wait for a whole frame to set the flag.
      if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
    }
    // Counted from the previous deadline and not from the current time, so a slow pass is followed
    // by shorter waits and the average stays near 30 frames a second.
    next += std::chrono::microseconds(33333);
    if (image != nullptr && std::chrono::steady_clock::now() >= nextBig) {
      nextBig += bigChangeEvery_;
      for (int by = 0; by < height; by += blockSize_) {
        for (int bx = 0; bx < width; bx += blockSize_) {
          const uint32_t colour = random() & 0xffffff;
          // The extra bounds cut the blocks at the right and bottom edges when the screen size is
          // not a multiple of the block size.
          for (int y = by; y < by + blockSize_ && y < height; ++y) {
            for (int x = bx; x < bx + blockSize_ && x < width; ++x) XPutPixel(image, x, y, colour);
          }
        }
      }
      XPutImage(display, root, gc, image, 0, 0, 0, 0, width, height);
      bigChanges_.fetch_add(1);
    }
    // Keeps the 200-pixel block wholly on the screen, which must be wider than 200 pixels. At a
    // width of 1920 the range is 1720: frame 71 is at 1704 and frame 72 starts over at 8.
    const int x = (frame * 24) % (width - 200);
    XSetForeground(display, gc, 0x202020);
    // Clearing the whole band removes the block from its previous place before it is drawn at the
    // new one.
    XFillRectangle(display, root, gc, 0, 300, width, 200);
    XSetForeground(display, gc, 0x0080ff ^ static_cast<unsigned long>(frame * 0x010203));
    XFillRectangle(display, root, gc, x, 300, 200, 200);
    // Drawn after the big change, which would otherwise cover it, and with the time taken as late
    // as possible. The XSync that follows waits until the server has handled the requests, so they
    // cannot pile up behind the stamps.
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

// A start() that fails returns without undoing its earlier steps; this call is what takes them
// down.
BottleneckCall::~BottleneckCall() { stop(); }

test_support::StartStatus BottleneckCall::start(const CallOptions& options) {
  // The peers' engines open their audio devices when the call starts; without a server of the
  // call's own they would take whatever sound server the machine has at its default place, or
  // wait on one that does not answer.
  const test_support::StartStatus sounding = sound_.start();
  if (!sounding.ok()) return sounding;
  const test_support::StartStatus linked = link_.start(options.link);
  if (!linked.ok()) return linked;
  std::string error;
  // Stays false when the function is not run inside the namespace at all, so that counts as a
  // failure just like a server that refuses to start.
  bool served = false;
  peer_server::PeerServerOptions serverOptions;
  serverOptions.address = link_.address(Side::kSender);
  server_ = std::make_unique<peer_server::PeerServer>(serverOptions);
  // Its socket and thread belong to the sender's namespace.
  link_.runInside(Side::kSender, [&] { served = server_->start(&error); }, &error);
  if (!served) return test_support::StartStatus::Failed("peer server: " + error);

  const std::string settings = folder_.file("settings.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a peer is started to read it.
  std::ofstream(settings) << options.settingsJson;
  hostOutput_ = folder_.file("host.txt");
  controllerOutput_ = folder_.file("controller.txt");

  // The host reaches the display from the sender's namespace, where the display's abstract socket
  // is not: only through its socket file, which must lead to the same server.
  const std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  // Display ":0.0" gives X0, with the screen number cut off. For ":99" there is no dot, the count
  // becomes huge and substr takes the rest, giving X99. A name that does not begin with a colon is
  // appended whole.
  const std::string socketFile =
      "/tmp/.X11-unix/X" + (display.rfind(':', 0) == 0 ? display.substr(1, display.find('.') - 1) : display);
  std::string unreachable;
  const pid_t server = listenerOf(std::string(1, '\0') + socketFile, &unreachable);
  pid_t inside = 0;
  link_.runInside(Side::kSender, [&] { inside = listenerOf(socketFile, &unreachable); }, &unreachable);
  // Comparing process ids catches a socket file that exists but leads to another X server; a
  // successful connection alone would not show that.
  if (server <= 0 || inside != server) {
    return test_support::StartStatus::Failed(
        "the host cannot reach the display: awaited " + socketFile + " to lead to the X server of DISPLAY=" +
        display + " (pid " + std::to_string(server) + ") from the sender's network namespace, saw " +
        (inside > 0 ? "the X server with pid " + std::to_string(inside) : unreachable));
  }

  test_support::ChildOptions host;
  host.argv = link_.execPrefix(Side::kSender);
  // The peer reads the role, URL, settings, trials and output path by position, as argv[1] to
  // argv[5], and the host looks for flags from index 6 on. The order here must match, with flags
  // last.
  for (const std::string& arg : {std::string(BOTTLENECK_PEER), std::string("host"), server_->url(), settings,
                                 options.trials, hostOutput_}) {
    host.argv.push_back(arg);
  }
  host.argv.insert(host.argv.end(), options.hostFlags.begin(), options.hostFlags.end());
  host.log_path = hostOutput_ + ".stderr";
  if (!host_.start(host, &error)) return test_support::StartStatus::Failed("host: " + error);
  // The controller calls the id the host signed in with, once the host shares.
  const bool hostUp = waitForHost(
      [](const std::vector<PeerLine>& lines) { return hasEvent(lines, "signed-in ") && hasEvent(lines, "sharing"); },
      kStartWait);
  const std::string signedIn = eventText(hostLines(), "signed-in ");
  // For "signed-in 42" the pointer skips the ten characters of the prefix and atoi gives 42. Text
  // without a number gives 0, which the check below treats as a failed start.
  const int hostId = signedIn.empty() ? 0 : std::atoi(signedIn.c_str() + std::strlen("signed-in "));
  if (!hostUp || hostId <= 0) {
    return test_support::StartStatus::Failed(
        "the host did not come up: awaited its \"signed-in\" and \"sharing\" events (at most " +
        std::to_string(kStartWait.count()) + " s)" + logTails());
  }

  test_support::ChildOptions controller;
  controller.argv = link_.execPrefix(Side::kReceiver);
  // The host id becomes argv[6], so the controller's flags begin at index 7, one later than the
  // host's.
  for (const std::string& arg : {std::string(BOTTLENECK_PEER), std::string("controller"), server_->url(), settings,
                                 options.trials, controllerOutput_, std::to_string(hostId)}) {
    controller.argv.push_back(arg);
  }
  if (options.verboseController) controller.argv.push_back("--verbose");
  if (options.view) controller.argv.push_back("--view");
  controller.argv.insert(controller.argv.end(), options.controllerFlags.begin(), options.controllerFlags.end());
  controller.log_path = controllerOutput_ + ".stderr";
  if (!controller_.start(controller, &error)) return test_support::StartStatus::Failed("controller: " + error);
  // The match is on the start of the text, so the "connection <state>" events that the peers also
  // write do not satisfy it.
  const auto connected = [](const std::vector<PeerLine>& lines) { return hasEvent(lines, "connected"); };
  if (!waitForController(connected, kStartWait) || !waitForHost(connected, kStartWait)) {
    return test_support::StartStatus::Failed(
        "the call did not connect: awaited \"connected\" from the controller, then from the host (at most " +
        std::to_string(kStartWait.count()) + " s each)" + logTails());
  }
  return test_support::StartStatus::Ok();
}

// Each peer gets SIGTERM and up to 60 s to end by itself before its ChildProcess is stopped. The
// checks on started() and server_ let this run after a start that failed halfway. The peer server
// and the link go after both peers, which still use them while hanging up.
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
  sound_.stop();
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
  // The watch is set before the first read of the file. A line written between a read and the poll
  // then leaves an event behind and wakes the poll at once.
  if (watch >= 0) inotify_add_watch(watch, folder_.path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = false;
  for (;;) {
    const std::vector<PeerLine> lines = linesOf(path);
    met = done(lines);
    // A peer that reported an error or ended will not bring what is awaited any more.
    if (met || !child.running() || hasEvent(lines, "error ")) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll() ignores a negative descriptor, so without inotify the loop still works: the exit
    // descriptor and the timeout below drive it.
    pollfd cues[2] = {{watch, POLLIN, 0}, {child.exitFd(), POLLIN, 0}};
    // Capped at one second, so a change that brought no event is still seen at the next pass, and
    // never longer than the time left.
    poll(cues, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    char events[4096];
    // Empties the queue until the non-blocking read has nothing left. The events' content does not
    // matter, but any left over would make the next poll return immediately.
    while (watch >= 0 && read(watch, events, sizeof(events)) > 0) {
    }
  }
  if (watch >= 0) close(watch);
  // The peer may have written its last lines after the read above and then ended, so the file is
  // looked at once more before giving up.
  return met || done(linesOf(path));
}

std::string BottleneckCall::logTails() const {
  const auto said = [](const std::string& name, const std::string& path, const test_support::ChildProcess& child) {
    std::string text = "\n--- " + name;
    if (!child.started()) return text + " (not started)\n";
    // An ended peer not reaped yet is looked at without reaping it.
    siginfo_t info{};
    if (child.running()) {
      text += " (running)";
    } else if (const std::optional<int> status = child.waitStatus(); status && WIFEXITED(*status)) {
      text += " (exited with " + std::to_string(WEXITSTATUS(*status)) + ")";
    } else if (status && WIFSIGNALED(*status)) {
      text += " (killed by signal " + std::to_string(WTERMSIG(*status)) + ")";
    } else if (!status && waitid(P_PID, child.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      // waitid puts the exit code in si_status for CLD_EXITED and a signal number there for a
      // child that was killed, so the same field needs two wordings.
      text += info.si_code == CLD_EXITED ? " (exited with " + std::to_string(info.si_status) + ")"
                                         : " (killed by signal " + std::to_string(info.si_status) + ")";
    } else {
      text += " (ended)";
    }
    text += ", its events:";
    const std::vector<PeerLine> lines = linesOf(path);
    // Times are shown relative to the peer's first line: an event 3,500,000 us after it reads "3.5
    // s". Each peer has its own zero, so the two lists cannot be compared by these figures.
    const int64_t first = lines.empty() ? 0 : lines.front().us;
    for (const PeerLine& line : lines) {
      // The trials line is long and the same every time.
      if (line.kind != "event" || line.text.rfind("trials ", 0) == 0) continue;
      char at[32];
      std::snprintf(at, sizeof(at), "%.1f s", static_cast<double>(line.us - first) / 1e6);
      text += "\n  " + std::string(at) + ": " + line.text;
    }
    return text + "\n" + tail(path, 1500) + tail(path + ".stderr", 3000);
  };
  return said("host", hostOutput_, host_) + said("controller", controllerOutput_, controller_);
}

// For "1500 event sharing" the spaces are at 4 and 10, which gives 1500, "event" and "sharing";
// later spaces stay in the text. Lines with fewer than two spaces are skipped, and a file that
// does not exist yet gives no lines, so waits can begin before the peer has created it.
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
  return !eventText(lines, text).empty();
}

// Callers put a trailing space in a prefix such as "error " to match a whole word. The first match
// wins, so later events of the same kind are not seen here.
std::string eventText(const std::vector<PeerLine>& lines, const std::string& text) {
  for (const PeerLine& line : lines) {
    if (line.kind == "event" && line.text.rfind(text, 0) == 0) return line.text;
  }
  return "";
}

std::vector<PresentedFrame> presentedFrames(const std::string& tracePath) {
  std::vector<PresentedFrame> frames;
  std::ifstream file(tracePath);
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("seq,", 0) == 0) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    // Column 11 is read below, so at least 12 fields are needed. getline yields no field after a
    // final comma, so a row whose last column is empty has 11 and is dropped.
    if (f.size() < 12 || f[10] != "presented") continue;
    PresentedFrame frame;
    frame.lastPacketUs = std::atoll(f[6].c_str());
    frame.decodedUs = std::atoll(f[7].c_str());
    frame.submitUs = std::atoll(f[8].c_str());
    const int64_t content = std::atoll(f[11].c_str());
    // A negative stamp means there is no drawing time to widen, and without a submit or decode
    // time no delay can be computed, so such rows are left out. The last-packet time is not
    // checked.
    if (content < 0 || frame.submitUs <= 0 || frame.decodedUs <= 0) continue;
    // The latest time at or before the submit whose low 32 bits are the stamp.
    frame.drawnUs = frame.submitUs - static_cast<int64_t>(static_cast<uint32_t>(
                                         static_cast<uint32_t>(frame.submitUs) - static_cast<uint32_t>(content)));
    // Example of the widening: a submit at 4,295,000,000 has the low bits 32,704. With a stamp of
    // 4,294,960,000 the 32-bit difference wraps to 40,000, so the drawing time is 4,294,960,000.
    // This holds while a frame is younger than one wrap of the 32-bit clock.
    frames.push_back(frame);
  }
  return frames;
}

// Takes the values by copy because it sorts them. Adding just under 1 before the cut rounds the
// rank up but leaves whole ranks alone: p = 50 gives 2.5 and so rank 3 for five values, and rank 2
// for four.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  // Ranks start at 1, so p = 0 is lifted to the smallest value and a p above 100 is held at the
  // largest.
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace bottleneck
