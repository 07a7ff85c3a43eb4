// The host side of a call in a process of its own, for the two-process call test: signs in to the
// peer server, accepts the first incoming call and writes every input event, message and byte
// block it receives to the output file, one line each, until the call ends.
//
//   engine_call_host <peer-server-url> <name> <output-file>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "rtc_base/network_constants.h"

namespace {

class Host : public halvo::IEngineEventHandler {
 public:
  Host(halvo::InteractiveEngineImpl& engine, FILE* out) : engine_(engine), out_(out) {}

  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  void onPeerServerConnected(int ownId) override { write("signed-in " + std::to_string(ownId)); }
  void onIncomingCall(int peerId, const std::string&) override {
    write("ringing " + std::to_string(peerId));
    engine_.answerPeerCall(peerId, true);
  }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string& peer) override {
    write("state " + std::to_string(state) + " " + peer);
  }
  void onMessageReceived(const std::string& peer, const std::string& message) override {
    write("message " + peer + " " + message);
  }
  void onUserLeave(const std::string& peer, int reason) override {
    write("left " + peer + " " + std::to_string(reason));
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    done_.notify_all();
  }

  bool waitForEnd(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return ended_; });
  }

 private:
  halvo::InteractiveEngineImpl& engine_;
  FILE* const out_;
  std::mutex mutex_;  // guards the output file and ended_
  std::condition_variable done_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_call_host <peer-server-url> <name> <output-file>\n");
    return 2;
  }
  FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) return 2;
  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                            rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;
  halvo::internal::setEngineMediaFactories(media);
  int result = 1;
  {
    halvo::InteractiveEngineImpl engine;
    Host host(engine, out);
    engine.setEventHandler(&host);
    engine.setInputEventCallback([&host](const std::string& peer, const std::string& payload) {
      host.write("input " + peer + " " + payload);
    });
    engine.setDataCallback([&host](const std::string& peer, const std::vector<uint8_t>& bytes) {
      host.write("data " + peer + " " + std::to_string(bytes.size()));
    });
    halvo::EngineConfig config;
    config.appId = "call-host";
    config.logDir = std::string(argv[3]) + ".logs";
    if (engine.initialize(config) == 0 && engine.configurePeerServer("host-device") == 0 &&
        engine.connectPeerServer(argv[1], argv[2], "key") == 0) {
      result = host.waitForEnd(std::chrono::seconds(90)) ? 0 : 3;
    }
    engine.release();
  }
  std::fclose(out);
  return result;
}
