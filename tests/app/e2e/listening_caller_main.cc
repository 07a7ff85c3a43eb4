// A caller for the end-to-end tests that counts what reaches it of the peer it calls. It runs the
// library's own engine class in a process of its own: its statistics carry the stack's inbound-rtp
// packet counts, which neither of the program's interfaces gives. It signs in to the peer server,
// calls the peer, says hello in the pairing protocol and stops at the PIN until it is told one;
// every second of the call it writes the packets received of the peer's audio and video.
//
//   e2e_listening_caller <peer-server-url> <api-key> <device-id> <peer-id> <command-fd> <output-file> <log-dir>
//
// Output lines: "signed-in <own id>", "connected", "pin-asked", "paired", "pairing-failed",
// "received <call seconds> <audio packets> <video packets>" (-1 -1 while the stack lists no stream
// of the peer), "ended". Commands, one a line on <command-fd>: "pin <digits>", "hangup".
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "tests/app/e2e/controller_pairing.h"

namespace {

constexpr auto kSignInLimit = std::chrono::seconds(60);
constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kCallLimit = std::chrono::seconds(300);

// The engine's events, recorded for the main thread, and the output file. The engine's event
// thread calls the handler operations; the main thread the rest; write() from either.
class Caller : public halvo::IEngineEventHandler {
 public:
  Caller(halvo::InteractiveEngineImpl& engine, FILE* out, std::string peer)
      : engine_(engine), out_(out), peer_(std::move(peer)) {}

  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  void onPeerServerConnected(int own_id) override {
    write("signed-in " + std::to_string(own_id));
    std::lock_guard<std::mutex> lock(mutex_);
    signed_in_ = true;
    changed_.notify_all();
  }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == halvo::CONNECTION_STATE_CONNECTED) {
      connected_ = true;
    } else if (connected_ && state != halvo::CONNECTION_STATE_RECONNECTING) {
      ended_ = true;
    }
    changed_.notify_all();
  }
  void onUserLeave(const std::string&, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void onMessageReceived(const std::string&, const std::string& message) override {
    if (message.rfind("pair2|", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(message);
    changed_.notify_all();
  }
  // Once a second of the call: the stack's counts, from the engine's statistics of this moment.
  void onDuration(int64_t seconds) override {
    const halvo::StreamStats stats = engine_.getRemoteStats(peer_, "");
    int64_t audio = -1;
    int64_t video = -1;
    if (stats.packets >= 0) {
      audio = static_cast<int64_t>(stats.audioPacketsReceived);
      video = stats.packets - audio;
    }
    write("received " + std::to_string(seconds) + " " + std::to_string(audio) + " " + std::to_string(video));
  }

  bool waitSignedIn() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSignInLimit, [this] { return signed_in_; });
  }
  bool waitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kConnectLimit, [this] { return connected_ || ended_; }) && !ended_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  bool receive(std::chrono::milliseconds wait, std::deque<std::string>* texts) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return !texts_.empty() || ended_; });
    texts->swap(texts_);
    return !ended_;
  }

 private:
  halvo::InteractiveEngineImpl& engine_;
  FILE* const out_;
  const std::string peer_;
  std::mutex output_mutex_;  // guards out_
  std::mutex mutex_;         // guards the members below
  std::condition_variable changed_;
  bool signed_in_ = false;
  bool connected_ = false;
  bool ended_ = false;
  std::deque<std::string> texts_;
};

// Reads whole command lines from `fd`, waiting at most `wait` for one. Main thread only.
class Commands {
 public:
  explicit Commands(int fd) : fd_(fd) {}
  // The next command, or empty after `wait` without one; "hangup" once the test closed its end.
  std::string next(std::chrono::milliseconds wait) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (closed_) return "hangup";
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return "";
      char chunk[256];
      const ssize_t count = read(fd_, chunk, sizeof(chunk));
      if (count <= 0) {
        closed_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(count));
      }
    }
  }

 private:
  const int fd_;
  std::string buffer_;
  bool closed_ = false;
};

int run(halvo::InteractiveEngineImpl& engine, Caller& caller, Commands& commands, const std::string& url,
        const std::string& key, const std::string& device, int peer) {
  if (engine.configurePeerServer(device) != 0 || engine.connectPeerServer(url, device, key) != 0 ||
      !caller.waitSignedIn()) {
    return 3;
  }
  if (engine.callPeer(peer, halvo::ChannelMediaOptions()) != 0 || !caller.waitConnected()) return 4;
  caller.write("connected");
  const std::string peer_key = std::to_string(peer);
  e2e::ControllerPairing pairing(
      device, [&](const std::string& text) { engine.sendMessage(text, peer_key, ""); },
      [&](std::chrono::milliseconds wait, std::deque<std::string>* texts) { return caller.receive(wait, texts); });
  pairing.begin();
  if (!pairing.untilPinAsked()) {
    caller.write("pairing-failed");
  } else {
    caller.write("pin-asked");
  }
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
  while (!caller.ended() && std::chrono::steady_clock::now() < deadline) {
    const std::string command = commands.next(std::chrono::milliseconds(200));
    if (command == "hangup") break;
    if (command.rfind("pin ", 0) == 0) caller.write(pairing.untilPaired(command.substr(4)) ? "paired" : "pairing-failed");
  }
  engine.hangupPeer();
  caller.write("ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: e2e_listening_caller <peer-server-url> <api-key> <device-id> <peer-id> <command-fd> "
                 "<output-file> <log-dir>\n");
    return 2;
  }
  FILE* out = std::fopen(argv[6], "w");
  if (out == nullptr) return 2;
  Commands commands(atoi(argv[5]));
  int result = 1;
  {
    halvo::InteractiveEngineImpl engine;
    Caller caller(engine, out, argv[4]);
    engine.setEventHandler(&caller);
    halvo::EngineConfig config;
    config.appId = "listening-caller";
    config.logDir = argv[7];
    if (engine.initialize(config) == 0) result = run(engine, caller, commands, argv[1], argv[2], argv[3], atoi(argv[4]));
    engine.release();
  }
  std::fclose(out);
  return result;
}
