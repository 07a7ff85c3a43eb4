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

// The browser's side of that exchange, served at /signaling.js: `connectThroughListener(pc)`
// offers, posts the offer to /offer, then applies the answer from /answer and the candidates from
// /candidates until the connection is up or has failed; `receiveVideoThroughListener(video)` makes
// and connects a receive-only video connection with it.
inline constexpr char kBrowserSignalingScript[] = R"js(
async function connectThroughListener(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
  await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp});

  let answered = false;
  let added = 0;
  while (pc.connectionState !== 'connected' && pc.connectionState !== 'failed') {
    if (!answered) {
      const answer = await (await fetch('/answer')).text();
      if (answer) {
        await pc.setRemoteDescription({type: 'answer', sdp: answer});
        answered = true;
      }
    }
    if (answered) {
      const candidates = await (await fetch('/candidates')).json();
      for (; added < candidates.length; ++added) await pc.addIceCandidate(candidates[added]);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A connection shaped like the engine's (its two data channels) that receives video into `video`;
// its states go to /state and a failed play to /error.
async function receiveVideoThroughListener(video) {
  const pc = new RTCPeerConnection();
  pc.createDataChannel('remote-control', {negotiated: true, id: 0, ordered: true});
  pc.createDataChannel('bulk-data', {negotiated: true, id: 1, ordered: true});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.ontrack = (e) => {
    video.srcObject = new MediaStream([e.track]);
    video.play().catch((error) => fetch('/error', {method: 'POST', body: 'play: ' + error}));
  };
  pc.onconnectionstatechange = () => fetch('/state', {method: 'POST', body: pc.connectionState});
  await connectThroughListener(pc);
  return pc;
}
)js";

// What the holder hands up, for the browser and the test.
class BrowserCallListener : public halvo::PeerHolder::Listener {
 public:
  // Serves the holder's answer at /answer (empty until made), its candidates at /candidates and
  // the page's side of the exchange at /signaling.js.
  void serveTo(HttpTestServer& server) {
    server.handle("/signaling.js", [](const HttpRequest&) {
      HttpResponse response;
      response.content_type = "text/javascript";
      response.body = kBrowserSignalingScript;
      return response;
    });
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
  void onInputDropped(const std::string&, size_t) override {}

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
