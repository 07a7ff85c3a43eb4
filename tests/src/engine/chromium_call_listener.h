#ifndef TOVRELA_TESTS_SRC_ENGINE_CHROMIUM_CALL_LISTENER_H_
#define TOVRELA_TESTS_SRC_ENGINE_CHROMIUM_CALL_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peer_holder.h"
#include "nlohmann/json.hpp"
#include "tests/support/http_test_server.h"

namespace test_support {

inline constexpr std::chrono::milliseconds kBrowserWait(60000);

// What the holder hands up, for the browser and the test.
class BrowserCallListener : public halvo::PeerHolder::Listener {
 public:
  // Serves the holder's answer at /answer (empty until made) and its candidates at /candidates.
  void serveTo(HttpTestServer& server) {
    server.handle("/answer", [this](const HttpRequest&) {
      HttpResponse response;
      response.body = answer();
      return response;
    });
    server.handle("/candidates", [this](const HttpRequest&) {
      HttpResponse response;
      response.content_type = "application/json";
      response.body = candidatesJson();
      return response;
    });
  }

  std::string answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  }
  std::string candidatesJson() {
    std::lock_guard<std::mutex> lock(mutex_);
    return candidates_.dump();
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&,
                                        const std::vector<std::string>&)>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBrowserWait, [&] { return condition(texts_, binaries_); });
  }

  void onOfferCreated(const std::string&, const std::string&) override {}
  void onAnswerCreated(const std::string&, const std::string& sdp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = sdp;
  }
  void onIceCandidate(const std::string&, const std::string& candidate, const std::string& sdpMid,
                      int sdpMLineIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    candidates_.push_back(
        {{"candidate", candidate}, {"sdpMid", sdpMid}, {"sdpMLineIndex", sdpMLineIndex}});
  }
  void onRemoteVideoTrack(const std::string&) override {}
  void onRemoteAudioTrack(const std::string&) override {}
  void onRemoteScreenTrack(const std::string&) override {}
  void onRemoteScreenFrame(const std::string&, int, int) override {}
  bool onRemoteVideoFrame(const std::string&, const std::shared_ptr<halvo::IVideoFrame>&) override {
    return true;
  }
  void onPeerConnectionStateChanged(const std::string&,
                                    webrtc::PeerConnectionInterface::PeerConnectionState) override {
    changed_.notify_all();
  }
  void onDataChannelMessage(const std::string&, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    }
    changed_.notify_all();
  }
  void onDataChannelBinary(const std::string&, const uint8_t* data, size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      binaries_.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    changed_.notify_all();
  }
  void onPeerStats(const std::string&, const halvo::StreamStats&, const halvo::StreamStats&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string answer_;
  nlohmann::json candidates_ = nlohmann::json::array();
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_ENGINE_CHROMIUM_CALL_LISTENER_H_
