#ifndef TOVRELA_TESTS_SRC_ENGINE_PEER_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENGINE_PEER_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "engine/peer_holder.h"
#include "halvo/video_renderer.h"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "signaling/pc_server_client.h"
#include "tools/peer_server/peer_server.h"

namespace test_support {

inline constexpr std::chrono::milliseconds kPeerWait(120000);

// What an engine's WebRTC context gives its holders: three stack threads, a factory with the
// stack's own codecs and its dummy audio device (no sound server needed), and a configuration
// without ICE servers in which loopback counts as a network. `videoEncoders`, when given,
// replaces the stack's encoders.
class RtcTestContext {
 public:
  explicit RtcTestContext(const std::string& name,
                          std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders = nullptr);
  ~RtcTestContext();

  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory() const { return factory_; }
  const webrtc::PeerConnectionInterface::RTCConfiguration& configuration() const {
    return configuration_;
  }
  // Where the peer connections' observers run; a task there sees their state between callbacks.
  rtc::Thread* signalingThread() const { return signaling_.get(); }

 private:
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  webrtc::PeerConnectionInterface::RTCConfiguration configuration_;
};

// A camera that paints numbered I420 frames of a fixed size at about 30 per second on its own
// thread while started; `makeBuffer`, when given, makes frame n's buffer instead.
class SyntheticVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  using BufferMaker = std::function<rtc::scoped_refptr<webrtc::VideoFrameBuffer>(int64_t frame)>;

  SyntheticVideoSource(int width, int height, BufferMaker makeBuffer = nullptr)
      : width_(width), height_(height), makeBuffer_(std::move(makeBuffer)) {}
  ~SyntheticVideoSource() override { stop(); }

  void start();
  void stop();

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> paint(int64_t frame) const;

  const int width_;
  const int height_;
  const BufferMaker makeBuffer_;
  std::thread thread_;
  std::mutex mutex_;  // guards running_
  std::condition_variable wake_;
  bool running_ = false;
};

// A renderer that counts frames; `countsFrames` false makes it report -1 like the window
// renderers do.
class CountingRenderer : public halvo::IVideoRenderer {
 public:
  explicit CountingRenderer(bool countsFrames = true) : countsFrames_(countsFrames) {}

  int64_t frames() const { return frames_.load(); }
  int lastWidth() const { return lastWidth_.load(); }
  bool waitForFrames(int64_t n, std::chrono::milliseconds timeout = kPeerWait);

  void onFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "CountingRenderer"; }
  bool isReady() const override { return true; }
  halvo::RendererDeviceInfo* sharedDevice() override { return nullptr; }
  int initialize(uintptr_t) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int renderFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override;
  void setMirror(bool) override {}
  bool mirror() const override { return false; }
  void setScaleMode(int) override {}
  int scaleMode() const override { return 0; }
  bool reservedFlag() const override { return false; }
  void setRotation(int) override {}
  int rotation() const override { return 0; }
  void clear() override {}
  void setCallback(std::function<void(int, int)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sizeCallback_ = std::move(callback);
  }
  // Reports a frame size as a window renderer does when what it shows changes size.
  void reportSize(int width, int height) {
    std::function<void(int, int)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = sizeCallback_;
    }
    if (callback) callback(width, height);
  }
  int64_t reservedValue() const override { return countsFrames_ ? frames_.load() : -1; }
  int viewportWidth() const override { return 0; }
  int viewportHeight() const override { return 0; }

 private:
  const bool countsFrames_;
  std::atomic<int64_t> frames_{0};
  std::atomic<int> lastWidth_{0};
  mutable std::mutex mutex_;  // guards sizeCallback_
  mutable std::condition_variable rendered_;
  std::function<void(int, int)> sizeCallback_;
};

// One side of a call as an engine would drive it: a holder whose offer, answer and candidates
// travel as JSON through a PcServerClient signed in to the peer server fixture. Candidates that
// arrive before the remote description are held back, as the engine does. Records everything
// the holder reports.
class CallSide : public halvo::PeerHolder::Listener {
 public:
  struct Media {
    rtc::scoped_refptr<webrtc::VideoTrackInterface> camera;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> microphone;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> screen;
    std::string xorKey;
  };

  CallSide(const std::string& name, RtcTestContext& context, Media media);
  ~CallSide() override;

  // Signs in; true once the server gave an id.
  bool signIn(const peer_server::PeerServer& server);
  int ownId() const { return ownId_.load(); }
  void setRemote(int peerId) { remoteId_ = peerId; }
  // Makes the holder for `remotePeerKey` (the decimal peer id of the other side).
  void makeHolder();
  halvo::PeerHolder& holder() { return *holder_; }
  std::shared_ptr<halvo::PeerHolder> holderRef() { return holder_; }
  void dropHolder();

  // Waits for a condition on what was recorded.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = kPeerWait);
  bool waitForState(webrtc::PeerConnectionInterface::PeerConnectionState state);
  bool waitForText(const std::string& text);
  std::vector<std::string> texts();
  std::vector<std::string> binaries();
  size_t screenNotices();
  size_t remoteVideoFrames();
  std::vector<std::pair<halvo::StreamStats, halvo::StreamStats>> stats();
  std::vector<std::string> trackEvents();

  std::atomic<bool> allowCameraFrames{true};
  std::atomic<int64_t> clockMs{1000000};

  // PeerHolder::Listener.
  void onOfferCreated(const std::string& peerId, const std::string& sdp) override;
  void onAnswerCreated(const std::string& peerId, const std::string& sdp) override;
  void onIceCandidate(const std::string& peerId, const std::string& candidate,
                      const std::string& sdpMid, int sdpMLineIndex) override;
  void onRemoteVideoTrack(const std::string& peerId) override;
  void onRemoteAudioTrack(const std::string& peerId) override;
  void onRemoteScreenTrack(const std::string& peerId) override;
  void onRemoteScreenFrame(const std::string& peerId, int width, int height) override;
  bool onRemoteVideoFrame(const std::string& peerId,
                          const std::shared_ptr<halvo::IVideoFrame>& frame) override;
  void onPeerConnectionStateChanged(
      const std::string& peerId,
      webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void onDataChannelMessage(const std::string& peerId, const std::string& text) override;
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data, size_t size) override;
  void onPeerStats(const std::string& peerId, const halvo::StreamStats& receiveStats,
                   const halvo::StreamStats& sendStats) override;
  void onInputDropped(const std::string&, size_t) override {}

 private:
  void onSignalingMessage(int from, const std::string& text);
  void changed();

  const std::string name_;
  RtcTestContext& context_;
  const Media media_;
  std::unique_ptr<halvo::PcServerClient> client_;
  std::atomic<int> ownId_{-1};
  std::atomic<int> remoteId_{-1};
  std::shared_ptr<halvo::PeerHolder> holder_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool remoteDescriptionSet_ = false;
  std::vector<std::string> heldCandidates_;  // JSON texts
  std::vector<webrtc::PeerConnectionInterface::PeerConnectionState> states_;
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
  std::vector<std::string> trackEvents_;
  size_t screenNotices_ = 0;
  size_t remoteVideoFrames_ = 0;
  std::vector<std::pair<halvo::StreamStats, halvo::StreamStats>> stats_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_ENGINE_PEER_TEST_SUPPORT_H_
