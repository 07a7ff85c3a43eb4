#include "tests/src/webrtc_changes/description_calls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace stack_test {
namespace {

constexpr auto kWait = std::chrono::seconds(90);

// Blocks on the result of one create/set call.
class Waiter {
 public:
  void done(bool ok, std::string text = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  bool wait(std::string* text) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [&] { return finished_; })) {
      *text = "no result";
      return false;
    }
    *text = text_;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false, ok_ = false;
  std::string text_;
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(Waiter* w) : w_(w) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    delete desc;
    w_->done(true, sdp);
  }
  void OnFailure(webrtc::RTCError error) override { w_->done(false, error.message()); }

 private:
  Waiter* w_;
};

class SetObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  explicit SetObserver(Waiter* w) : w_(w) {}
  void OnSuccess() override { w_->done(true); }
  void OnFailure(webrtc::RTCError error) override { w_->done(false, error.message()); }

 private:
  Waiter* w_;
};

}  // namespace

bool createDescription(webrtc::PeerConnectionInterface* pc, bool offer, std::string* text) {
  Waiter w;
  auto observer = rtc::make_ref_counted<CreateObserver>(&w);
  const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (offer)
    pc->CreateOffer(observer.get(), options);
  else
    pc->CreateAnswer(observer.get(), options);
  return w.wait(text);
}

bool applyDescription(webrtc::PeerConnectionInterface* pc, bool local, webrtc::SdpType type,
                      const std::string& sdp, std::string* error) {
  webrtc::SdpParseError parse;
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc = webrtc::CreateSessionDescription(type, sdp, &parse);
  if (!desc) {
    *error = parse.description;
    return false;
  }
  Waiter w;
  auto observer = rtc::make_ref_counted<SetObserver>(&w);
  if (local)
    pc->SetLocalDescription(observer.get(), desc.release());
  else
    pc->SetRemoteDescription(observer.get(), desc.release());
  return w.wait(error);
}

}  // namespace stack_test
