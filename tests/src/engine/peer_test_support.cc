#include "tests/src/engine/peer_test_support.h"

#include <algorithm>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "nlohmann/json.hpp"
#include "rtc_base/time_utils.h"

namespace test_support {

RtcTestContext::RtcTestContext(const std::string& name,
                               std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders) {
  network_ = rtc::Thread::CreateWithSocketServer();
  worker_ = rtc::Thread::Create();
  signaling_ = rtc::Thread::Create();
  network_->SetName(name + "_net", nullptr);
  worker_->SetName(name + "_work", nullptr);
  signaling_->SetName(name + "_sig", nullptr);
  network_->Start();
  worker_->Start();
  signaling_->Start();
  taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
  worker_->BlockingCall([this] {
    audioDevice_ = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                                     taskQueueFactory_.get());
  });
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), worker_.get(), signaling_.get(), audioDevice_,
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      videoEncoders ? std::move(videoEncoders) : webrtc::CreateBuiltinVideoEncoderFactory(),
      webrtc::CreateBuiltinVideoDecoderFactory(),
      nullptr, nullptr);
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  factory_->SetOptions(options);
  configuration_.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
}

RtcTestContext::~RtcTestContext() {
  factory_ = nullptr;
  worker_->BlockingCall([this] { audioDevice_ = nullptr; });
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> SyntheticVideoSource::paint(int64_t frame) const {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width_, height_);
  webrtc::I420Buffer::SetBlack(buffer.get());
  // A moving bar keeps the encoder producing real data.
  const int column = static_cast<int>((frame * 8) % width_);
  for (int y = 0; y < height_; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = column; x < std::min(width_, column + 16); ++x) row[x] = 235;
  }
  return buffer;
}

void SyntheticVideoSource::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] {
    int64_t frame = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
      lock.unlock();
      rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = makeBuffer_ ? makeBuffer_(frame) : paint(frame);
      OnFrame(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(rtc::TimeMicros())
                  .build());
      ++frame;
      lock.lock();
      // Paces the camera; stop() wakes it at once.
      wake_.wait_for(lock, std::chrono::milliseconds(33), [this] { return !running_; });
    }
  });
}

void SyntheticVideoSource::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int CountingRenderer::renderFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) {
  lastWidth_ = frame ? frame->width() : 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
  }
  rendered_.notify_all();
  return 0;
}

bool CountingRenderer::waitForFrames(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return rendered_.wait_for(lock, timeout, [&] { return frames_.load() >= n; });
}

CallSide::CallSide(const std::string& name, RtcTestContext& context, Media media)
    : name_(name), context_(context), media_(std::move(media)) {
  client_ = std::make_unique<halvo::PcServerClient>();
  client_->setCallbacks(
      [this](int id) {
        ownId_ = id;
        changed();
      },
      [] {}, [](const std::vector<halvo::PeerInfo>&) {},
      [this](int from, const std::string& text) { onSignalingMessage(from, text); },
      [](int, const std::string&, bool) {}, [](int, const std::string&) {});
}

CallSide::~CallSide() {
  dropHolder();
  client_.reset();
}

bool CallSide::signIn(const peer_server::PeerServer& server) {
  if (client_->connect(server.url(), name_, "test-api-key", "device-" + name_) != 0) return false;
  return waitUntil([this] { return ownId_.load() != -1; });
}

void CallSide::makeHolder() {
  holder_ = std::make_shared<halvo::PeerHolder>(
      std::to_string(remoteId_.load()), context_.factory(), context_.configuration(), media_.camera,
      media_.microphone, this, media_.xorKey, media_.screen);
  holder_->setClock([this] { return clockMs.load(); });
  holder_->initVideoSinks();
}

void CallSide::dropHolder() {
  if (!holder_) return;
  holder_->dispose();
  holder_.reset();
}

void CallSide::changed() { changed_.notify_all(); }

bool CallSide::waitUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition may read atomics or the holder as well as recorded state; re-check often.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool CallSide::waitForState(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  return waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(states_.begin(), states_.end(), state) != states_.end();
  });
}

bool CallSide::waitForText(const std::string& text) {
  return waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  });
}

std::vector<std::string> CallSide::texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<std::string> CallSide::binaries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return binaries_;
}

size_t CallSide::screenNotices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenNotices_;
}

size_t CallSide::remoteVideoFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteVideoFrames_;
}

std::vector<std::pair<halvo::StreamStats, halvo::StreamStats>> CallSide::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::vector<std::string> CallSide::trackEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  return trackEvents_;
}

void CallSide::onSignalingMessage(int, const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !holder_) return;
  const std::string type = message.value("type", "");
  if (type == "offer" || type == "answer") {
    holder_->setRemoteDescription(message.value("sdp", ""), type);
    std::vector<std::string> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remoteDescriptionSet_ = true;
      held.swap(heldCandidates_);
    }
    for (const std::string& candidate : held) onSignalingMessage(0, candidate);
    if (type == "offer") holder_->createAnswer();
    return;
  }
  if (type == "candidate") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!remoteDescriptionSet_) {
        heldCandidates_.push_back(text);
        return;
      }
    }
    holder_->addIceCandidate(message.value("candidate", ""), message.value("sdpMid", ""),
                             message.value("sdpMLineIndex", 0));
  }
}

void CallSide::onOfferCreated(const std::string&, const std::string& sdp) {
  client_->sendToPeer(remoteId_, nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump());
}

void CallSide::onAnswerCreated(const std::string&, const std::string& sdp) {
  client_->sendToPeer(remoteId_, nlohmann::json{{"type", "answer"}, {"sdp", sdp}}.dump());
}

void CallSide::onIceCandidate(const std::string&, const std::string& candidate,
                              const std::string& sdpMid, int sdpMLineIndex) {
  client_->sendToPeer(remoteId_, nlohmann::json{{"type", "candidate"},
                                                {"candidate", candidate},
                                                {"sdpMid", sdpMid},
                                                {"sdpMLineIndex", sdpMLineIndex}}
                                     .dump());
}

void CallSide::onRemoteVideoTrack(const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trackEvents_.push_back("video");
  }
  changed();
}

void CallSide::onRemoteAudioTrack(const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trackEvents_.push_back("audio");
  }
  changed();
}

void CallSide::onRemoteScreenTrack(const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trackEvents_.push_back("screen");
  }
  changed();
}

void CallSide::onRemoteScreenFrame(const std::string&, int, int) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++screenNotices_;
  }
  changed();
}

bool CallSide::onRemoteVideoFrame(const std::string&, const std::shared_ptr<halvo::IVideoFrame>&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++remoteVideoFrames_;
  }
  changed();
  return allowCameraFrames.load();
}

void CallSide::onPeerConnectionStateChanged(
    const std::string&, webrtc::PeerConnectionInterface::PeerConnectionState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  changed();
}

void CallSide::onDataChannelMessage(const std::string&, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  changed();
}

void CallSide::onDataChannelBinary(const std::string&, const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    binaries_.emplace_back(reinterpret_cast<const char*>(data), size);
  }
  changed();
}

void CallSide::onPeerStats(const std::string&, const halvo::StreamStats& receiveStats,
                           const halvo::StreamStats& sendStats) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.emplace_back(receiveStats, sendStats);
  }
  changed();
}

}  // namespace test_support
