#ifndef TOVRELA_SRC_STREAMING_STREAMING_MANAGER_IMPL_H_
#define TOVRELA_SRC_STREAMING_STREAMING_MANAGER_IMPL_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvo/streaming_manager.h"
#include "streaming/executor.h"
#include "streaming/log_manager.h"
#include "streaming/pusher_interface.h"
#include "streaming/stream_url.h"

namespace halvo::internal {

class TarvikManager;

// The object behind IStreamingManager: one pusher of the protocol in `protocol_`, an asynchronous
// start on the thread "halvo-sm-start", and listener events posted to "halvo-listener-cb" in order.
// `mutex_` guards the configuration, the pusher and every multi-step operation and is never held
// while the application's listener runs; the pusher's reports do not take it, so a pusher may
// report from inside an operation that holds it. Flags and the state are atomics read without it.
class StreamingManagerImpl : public IStreamingManager, public IPusherListener {
 public:
  // Makes the pusher of a protocol (0 RTMP, 1 WHIP); null when there is none.
  using PusherFactory = std::function<std::unique_ptr<IPusher>(int protocol)>;

  // The library's pushers and routing proxy.
  StreamingManagerImpl();
  StreamingManagerImpl(PusherFactory pusherFactory, TarvikManager& tarvik);
  ~StreamingManagerImpl() override;

  int initialize() override;
  void release() override;
  int startCapture() override;
  int stopCapture() override;
  void updateStreamConfig(const StreamingConfig& config) override;
  StreamingConfig getConfig() override;
  int startPreview(uintptr_t view) override;
  void stopPreview() override;
  void pausePreview() override;
  void resumePreview() override;
  bool isPreviewing() override { return previewing_.load(); }
  int startStreaming() override;
  void stopStreaming() override;
  bool isStreaming() override { return streaming_.load(); }
  StreamingState getState() override { return static_cast<StreamingState>(state_.load()); }
  bool switchProtocol(int protocol) override;
  int getProtocol() override { return protocol_.load(); }
  int switchCamera() override;
  int getCameraFacing() override { return cameraFacing_.load(); }
  void switchOrientation() override;
  int changeResolution(int width, int height) override;
  void setPreviewMirror(bool horizontal, bool vertical) override;
  void setStreamMirror(bool horizontal, bool vertical) override;
  void setPreviewScaleMode(int mode) override;
  void setPreviewRotation(int degrees) override;
  bool setBitmapSource(const void* pixels, int width, int height) override;
  void setAudioEnabled(bool enabled) override;
  bool isAudioEnabled() override { return audioEnabled_.load(); }
  int setXorKey(const std::string& key) override;
  std::string getXorKey() override;
  void setVideoBitrateKbps(int kbps) override;
  void onPause() override;
  void onResume() override;
  void setListener(IStreamingListener* listener) override;
  StreamingStats getStats() override;

  // IPusherListener: called by the pusher on its own threads.
  void onStateUpdate(StreamingState state, const std::string& message, const StreamingExtras& extras) override;
  void onError(const StreamingError& error) override;
  void onStats(const StreamingStats& stats) override;

  bool switchProtocolInternal(int protocol, bool resumePreview);
  // Waits for every earlier start thread; never joins the calling thread.
  void joinAsyncStreamingThreads();

  // Tests: called by the start thread with the name of each cancellation checkpoint just before
  // it looks at the cancellation ("afterSwitch", "afterUrl", "beforeAudio", "beforeStartPush").
  void setStartCheckpointHook(std::function<void(const char*)> hook);
  // Tests: the monotonic milliseconds the uplink monitor reads (set before statistics arrive).
  void setUplinkClock(std::function<int64_t()> nowMs);

 private:
  struct ListenerState {
    std::atomic<bool> active{true};
    std::atomic<IStreamingListener*> listener{nullptr};
  };
  struct StartRequest {
    int targetProtocol;
    bool audioEnabled;
    bool needProtocolSwitch;
  };

  void asyncStreamThread(StartRequest request);
  void failStart(const char* reason, const std::string& message);
  // Ends the thread with the start cancelled when a stop or release cleared the start.
  bool startCancelled(const char* checkpoint);

  // Watches the pusher's statistics for audio that stops leaving the machine or is all silence.
  void checkAudioUplink(const StreamingStats& stats);

  void transitionTo(StreamingState state, const char* reason);
  void checkInvariants(const std::string& context);
  void dispatchToListener(std::function<void(IStreamingListener&)> call);
  void dispatchError(int type, const std::string& message, int code = 0);
  // mutex_ held.
  int startPreviewInternal(uintptr_t view);
  void stopPreviewInternal();
  int startCaptureInternal();
  // mutex_ held. Every change of `pusher_` goes through here (see `sampledPusher_`).
  void replacePusher(std::shared_ptr<IPusher> next);

  const PusherFactory pusherFactory_;
  TarvikManager& tarvik_;

  std::mutex mutex_;  // see the class comment
  StreamingConfig config_;
  std::shared_ptr<IPusher> pusher_;
  // Leaf lock: the pusher's address for the invariant check on pusher threads, which sample it
  // under this lock; replacing the pusher waits for a sample in progress.
  std::mutex sampleMutex_;
  IPusher* sampledPusher_ = nullptr;
  uintptr_t previewView_ = 0;
  int previewScaleMode_ = 1;
  int previewRotation_ = 0;
  bool previewMirror_[2] = {false, false};
  bool streamMirror_[2] = {false, false};

  std::atomic<int32_t> state_{static_cast<int32_t>(StreamingState::IDLE)};
  std::atomic<int32_t> protocol_{1};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> captureStarted_{false};
  std::atomic<bool> previewing_{false};
  std::atomic<bool> streaming_{false};
  // A start is in flight; clearing it cancels that start at its next checkpoint. A pusher report
  // of STREAMING clears it too, so cancellation is also recorded in `startCancelled_`.
  std::atomic<bool> streamingStarting_{false};
  std::atomic<bool> startCancelled_{false};
  std::atomic<bool> audioEnabled_{true};
  std::atomic<int> cameraFacing_{1};  // 1 front, 0 back

  std::mutex threadMutex_;  // guards the two thread members
  std::thread asyncThread_;
  std::vector<std::thread> retiredThreads_;

  std::shared_ptr<ListenerState> listenerState_ = std::make_shared<ListenerState>();
  std::mutex queueMutex_;  // guards listenerQueue_
  std::shared_ptr<Executor> listenerQueue_;  // "halvo-listener-cb"

  std::mutex statsMutex_;  // guards lastStats_
  StreamingStats lastStats_;

  // Uplink monitor: only the pusher's statistics thread touches these.
  std::function<int64_t()> uplinkClock_;
  uint64_t lastAudioBytes_ = 0;
  int64_t lastAudioProgressMs_ = 0;
  int64_t lastNonSilentMs_ = 0;
  int64_t lastSilenceWarnMs_ = 0;
  bool uplinkStalled_ = false;

  std::mutex hookMutex_;  // guards checkpointHook_
  std::function<void(const char*)> checkpointHook_;
};

// The library's pusher of a protocol: RTMP; WHIP is not available in this build.
std::unique_ptr<IPusher> createPusherForProtocol(int protocol);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_STREAMING_MANAGER_IMPL_H_
