#ifndef TOVRELA_SRC_ENGINE_GROUP_MEDIA_LINKS_H_
#define TOVRELA_SRC_ENGINE_GROUP_MEDIA_LINKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/preview_player.h"
#include "halvo/pull_player.h"
#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"
#include "platform/desktop/video_capturer.h"
#include "streaming/puller_interface.h"
#include "streaming/pusher_interface.h"

namespace halvo {

// What the group session controller uses of its publisher: the pusher operations plus the
// switches of the WHIP pusher. The product's publisher is a WHIP pusher; tests hand in their own.
class GroupPublisher {
 public:
  virtual ~GroupPublisher() = default;
  // Set right after creation and cleared before the publisher is dropped.
  virtual void setListener(internal::IPusherListener* listener) = 0;
  virtual bool initialize(const StreamingConfig& config) = 0;
  virtual void release() = 0;
  virtual bool startPreview(uintptr_t view) = 0;
  virtual bool startPush(const std::string& url, const std::string& tcUrl) = 0;
  virtual void stopPush() = 0;
  virtual void setPreviewScaleMode(int mode) = 0;
  virtual bool pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual void setVideoBitrateKbps(int kbps) = 0;
  virtual void updateConfig(const StreamingConfig& config) = 0;
  virtual StreamingStats getStats() = 0;
  virtual void setSendGateOpen(bool open) = 0;
  virtual void setVideoSendingEnabled(bool enabled) = 0;
  virtual void setCameraEnabled(bool enabled) = 0;
  virtual void setMicrophoneEnabled(bool enabled) = 0;
  virtual void setMicrophoneMuted(bool muted) = 0;
  virtual void setExternalFrameSourceActive(bool active) = 0;
  virtual void requestStats() = 0;
  // HTTP status of the last WHIP request; 0 before any.
  virtual int lastWhipStatus() = 0;
};

// What the controller uses of a subscription connection: the puller operations plus the slot
// operations of the WHEP puller. Slot HTTP requests run on the calling thread.
class GroupSubscriber {
 public:
  using BindResultCallback = std::function<void(int slot, const std::string& source, bool bound, int httpStatus,
                                                bool reapplied)>;

  virtual ~GroupSubscriber() = default;
  // Set right after creation; null detaches.
  virtual void setListener(internal::IPullerListener* listener) = 0;
  virtual bool initialize(const PullConfig& config) = 0;
  virtual void release() = 0;
  virtual bool startPull(const std::string& url, const std::string& token) = 0;
  virtual void stopPull() = 0;
  virtual void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) = 0;
  // 0: applied.
  virtual int setPlaybackDevice(const std::string& deviceId) = 0;
  virtual StreamingStats stats() = 0;
  virtual void setSlotBindResultCallback(BindResultCallback callback) = 0;
  virtual bool bindSlotWithPublisherCheck(int slot, const std::string& stream, const std::string& query,
                                          bool confirm) = 0;
  virtual bool unbindSlot(int slot) = 0;
  virtual void setSlotPreviewPlayer(int slot, std::shared_ptr<IPreviewPlayer> player) = 0;
  virtual void setSlotReceiveEnabled(int slot, bool audio, bool video) = 0;
  virtual bool setSlotAudioActive(int slot, bool active) = 0;
  virtual bool setSlotVideoActive(int slot, bool active, int partner) = 0;
  virtual std::vector<StreamingStats> slotStats() = 0;
  // The stack's own statistics report of the connection as JSON, for tests that read what it says
  // of its receivers; empty when none came within `timeoutMs`, or from a connection without one.
  // Any thread.
  virtual std::string statsReportJsonForTest(int /*timeoutMs*/) { return {}; }
};

using GroupPublisherFactory = std::function<std::unique_ptr<GroupPublisher>()>;
using GroupSubscriberFactory = std::function<std::unique_ptr<GroupSubscriber>()>;

// A subscription connection on a WHEP puller.
std::unique_ptr<GroupSubscriber> createWhepGroupSubscriber();
// The same with its own STUN host (empty: no ICE server).
std::unique_ptr<GroupSubscriber> createWhepGroupSubscriber(const std::string& stunHost);
// The product's publisher: a WHIP pusher on the system camera, or on the cameras `makeCamera` makes.
std::unique_ptr<GroupPublisher> createWhipGroupPublisher();
std::unique_ptr<GroupPublisher> createWhipGroupPublisher(std::function<std::unique_ptr<IVideoCapturer>()> makeCamera);

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_GROUP_MEDIA_LINKS_H_
