#ifndef TOVRELA_SRC_STREAMING_MANAGER_STREAMING_MANAGER_IMPL_H_
#define TOVRELA_SRC_STREAMING_MANAGER_STREAMING_MANAGER_IMPL_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvo/audio_encoder.h"
#include "halvo/preview_player.h"
#include "halvo/streaming_manager.h"
#include "platform/linux/capture/desktop_capturer.h"
#include "runtime/executor.h"
#include "runtime/log_manager.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_frame_broadcaster.h"
#include "streaming/audio/audio_source.h"
#include "streaming/manager/stream_url.h"
#include "streaming/manager/streaming_session_impl.h"
#include "streaming/pusher_interface.h"
#include "streaming/video/video_source.h"
#include "streaming/video/video_source_factory.h"

namespace halvo::internal {

class TarvikManager;

// The object behind IStreamingManager: one pusher of the protocol in `protocol_`, an asynchronous
// start on the thread "halvo-sm-start", and listener events posted to "halvo-listener-cb" in order.
// `mutex_` guards the configuration, the pusher and every multi-step operation and is never held
// while the application's listener runs; the pusher's reports do not take it, so a pusher may
// report from inside an operation that holds it. Flags and the state are atomics read without it.
class StreamingManagerImpl : public IStreamingManager, public IAudioDeviceSink, public IPusherListener {
 public:
  // Makes the pusher of a protocol (0 RTMP, 1 WHIP); null when there is none.
  using PusherFactory = std::function<std::unique_ptr<IPusher>(int protocol)>;
  using AudioSourceMaker = std::function<std::unique_ptr<IAudioSource>(const AudioSourceConfig&)>;
  using AudioEncoderMaker = std::function<std::unique_ptr<IAudioEncoder>(const AudioEncoderConfig&)>;
  // What the manager makes its sources, encoders and players with; empty members use the library's.
  struct Makers {
    VideoSourceFactory::Makers video;
    AudioSourceMaker audioSource;
    AudioEncoderMaker audioEncoder;
    std::function<std::unique_ptr<IPreviewPlayer>()> previewPlayer;
    std::function<std::unique_ptr<IDesktopCapturer>()> desktopCapturer;
  };

  // The library's pushers and routing proxy.
  StreamingManagerImpl();
  StreamingManagerImpl(PusherFactory pusherFactory, TarvikManager& tarvik, Makers makers = {});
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
  void restoreCameraVideoSource() override;
  bool startScreenCapture(void* handle, int width, int height, int frameRate) override;
  bool stopScreenCapture() override;
  bool stopScreenCaptureSource() override;
  std::shared_ptr<IStreamingSession> createSession(const StreamingSessionConfig& config) override;
  std::shared_ptr<IStreamingSession> getSession(const std::string& sessionId) override;
  void removeSession(const std::string& sessionId) override;
  std::vector<std::shared_ptr<IStreamingSession>> getSessions() override;
  std::vector<ScreenInfo> getScreens() override;
  std::vector<WindowInfo> getWindows(bool includeMinimized) override;
  bool startScreenCaptureSource(int screenIndex, const ScreenCaptureOptions& options) override;
  bool startWindowCapture(uintptr_t window, const ScreenCaptureOptions& options) override;
  VideoSourceType getVideoSourceType() override;
  int startCamera(const VideoSourceConfig& config) override;
  void setAudioEnabled(bool enabled) override;
  bool isAudioEnabled() override { return audioEnabled_.load(); }
  void setAudioSourceType(int type) override;
  int getAudioSourceType() override { return audioSourceType_.load(); }
  int setAudioDevice(const std::string& deviceId) override;
  int setXorKey(const std::string& key) override;
  std::string getXorKey() override;
  void setAudioVolume(float volume) override;
  float getAudioVolume() override { return audioVolume_.load(); }
  std::vector<StreamingAudioDevice> getAudioDevices(bool input) override;
  void setAudioPreviewEnabled(bool enabled) override;
  bool isAudioPreviewEnabled() override { return audioPreviewEnabled_.load(); }
  void setAudioPreviewVolume(float volume) override;
  float getAudioPreviewVolume() override { return audioPreviewVolume_.load(); }
  void setAudioPreviewMuted(bool muted) override;
  bool isAudioPreviewMuted() override { return audioPreviewMuted_.load(); }
  void setBeautyEngine(IBeautyEngine* engine) override;
  void setBeautyEnabled(bool enabled) override;
  void setBeautyLevel(float level) override;
  bool isBeautyEnabled() override { return beautyEnabled_.load(); }
  void setVideoBitrateKbps(int kbps) override;
  void onPause() override;
  void onResume() override;
  void setListener(IStreamingListener* listener) override;
  StreamingStats getStats() override;

  // IAudioDeviceSink: the process-wide device choice.
  int applyPlaybackDevice(const std::string& deviceId) override;
  int applyRecordingDevice(const std::string& deviceId) override;

  // Switches to any kind of source (CAMERA gives the pusher its camera back).
  int switchVideoSource(const VideoSourceConfig& config);
  // Epoch of the live RTMP audio encoder (0 before the first).
  uint64_t encoderEpoch() const { return encoderEpoch_.load(); }
  void releaseAudioEncoder(uint64_t epoch, const char* reason);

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

  // Returns the state it left.
  StreamingState transitionTo(StreamingState state, const char* reason);
  // A stop ends the stream: STOPPED, reported to the listener unless the pusher's own STOPPED
  // report already moved the state there.
  void enterStoppedByStop(const char* reason);
  void checkInvariants(const std::string& context);
  void dispatchToListener(std::function<void(IStreamingListener&)> call);
  void dispatchError(int type, const std::string& message, int code = 0);
  // mutex_ held.
  int startPreviewInternal(uintptr_t view);
  void stopPreviewInternal();
  int startCaptureInternal();
  // mutex_ held. Every change of `pusher_` goes through here (see `sampledPusher_`).
  void replacePusher(std::shared_ptr<IPusher> next);

  // Video sources; mutex_ held unless noted.
  bool stopExternalVideoSourceInternal(bool restoreCamera);  // takes mutex_
  void applyStreamSizeToDesktopSource();
  // A screen source's audio goes with a WHIP publisher; mutex_ held.
  void enableScreenCaptureAudio();
  void attachScreenFrameForwarding();
  static void detachVideoSourceCallbacks(IVideoSource* source);
  // Detaches, stops, releases and destroys; mutex_ not held.
  static void disposeVideoSource(std::unique_ptr<IVideoSource> source);
  bool startDesktopSource(const VideoSourceConfig& config, bool screen);  // takes mutex_
  std::unique_ptr<IDesktopCapturer> makeDesktopCapturer();

  // Audio; mutex_ held.
  AudioSourceConfig audioSourceConfig() const;
  // Makes, initialises and starts `audioSource_`; false with `*initFailed` told apart from no source.
  bool openAudioSource(bool* initFailed);
  void createAudioSource();
  void destroyAudioSource();
  bool applyAudioSourceTypeToMixer();
  void onAudioSourceError(AudioSourceError error, const std::string& text);
  void startAudioPreview();
  void stopAudioPreview();
  // Returns the epoch of the encoder it made (or would have made).
  uint64_t createRtmpAudioEncoder();
  // mutex_ not held: waits for the send queue.
  void setAudioSendTarget(IPusher* target);
  void clearAudioSendTarget();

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
  // of STREAMING clears it too, so cancellation is also recorded in `startCancelled_`, which holds
  // from a stop (or release) until the next start: the pusher's reports of a push that the stop
  // ends are not passed on then.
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

  const Makers makers_;

  // Video sources (mutex_).
  std::unique_ptr<IVideoSource> videoSource_;
  VideoSourceType videoSourceType_ = VideoSourceType::CAMERA;
  std::unique_ptr<IDesktopCapturer> desktopCapturer_;  // only lists screens and windows
  IBeautyEngine* beautyEngine_ = nullptr;
  std::atomic<bool> beautyEnabled_{false};
  float beautyLevel_ = 0.5f;

  // Audio (mutex_ unless atomic).
  std::unique_ptr<IAudioSource> audioSource_;
  std::atomic<int> audioSourceType_{AUDIO_SOURCE_LOOPBACK};
  std::string audioDeviceId_;
  std::atomic<float> audioVolume_{1.0f};
  std::atomic<bool> audioPreviewEnabled_{false};
  std::atomic<float> audioPreviewVolume_{1.0f};
  std::atomic<bool> audioPreviewMuted_{false};
  std::shared_ptr<IPreviewPlayer> previewPlayer_;
  std::shared_ptr<IAudioFrameSink> previewSink_;  // feeds previewPlayer_ from the broadcaster
  std::shared_ptr<AudioFrameBroadcaster> audioBroadcaster_ = std::make_shared<AudioFrameBroadcaster>();
  std::shared_ptr<IAudioEncoder> audioEncoder_;
  std::atomic<uint64_t> encoderEpoch_{0};
  std::shared_ptr<Executor> audioSendQueue_;  // "halvo-encoded-audio-send"; guarded by queueMutex_
  IPusher* audioSendTarget_ = nullptr;        // only tasks on audioSendQueue_ touch it
  uint64_t deviceSinkToken_ = 0;

  std::mutex sessionsMutex_;  // guards sessions_
  std::map<std::string, std::shared_ptr<StreamingSessionImpl>> sessions_;
};

// The library's pusher of a protocol: RTMP; WHIP is not available in this build.
std::unique_ptr<IPusher> createPusherForProtocol(int protocol);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_MANAGER_STREAMING_MANAGER_IMPL_H_
