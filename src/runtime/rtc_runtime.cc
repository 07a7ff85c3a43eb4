/*
 * Builds complete WebRTC stacks and shares them, with at most one findable runtime per
 * livePush/conferencePublish pair. acquire() takes the registry lock, then either re-points the
 * audio module of a live runtime or copies the installed media functions, fills in defaults and
 * runs initialize(). That step starts the threads first, then makes codecs, audio device, audio
 * processing and finally the factory, since each later part needs the earlier ones. A runtime
 * enters its slot only after it has been built completely. The destructor takes everything down in
 * the opposite direction, on the threads that own the parts.
 */
#include "runtime/rtc_runtime.h"

#include <mutex>
#include <utility>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/thread_name.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/video/halvo_video_decoder_factory.h"

namespace halvo::streaming {
namespace {

// One slot per variant: livePush x 2 + conferencePublish. Weak: holders alone keep a runtime.
struct Registry {
  // Not recursive: the media functions that acquire() calls run with it held, so they must not
  // call acquire(), setMedia() or applyMicrophoneSelection(), or they would deadlock.
  std::mutex mutex;  // guards slots and media; held for a whole initialisation
  std::weak_ptr<RtcRuntime> slots[4];
  RtcRuntimeMedia media;
};

Registry& registry() {
  // Allocated once and never deleted, so a call made during process exit still finds a usable
  // registry whatever the order of static destructors.
  static Registry* instance = new Registry();
  return *instance;
}

// conferencePublish wins when both flags are set, so slots 1 and 3 get the same scene but remain
// separate runtimes.
AudioScene sceneFor(bool livePush, bool conferencePublish) {
  if (conferencePublish) return AudioScene::ConferencePublish;
  if (livePush) return AudioScene::LivePush;
  return AudioScene::DesktopShare;
}

// Every stage off: the module passes published audio through untouched.
webrtc::AudioProcessing::Config passThroughConfig() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.pre_amplifier.enabled = false;
  // Neutral even if the stage were switched on: a factor of 1.0 leaves each sample as it is.
  config.pre_amplifier.fixed_gain_factor = 1.0f;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.pre_gain_factor = 1.0f;
  config.capture_level_adjustment.post_gain_factor = 1.0f;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  config.high_pass_filter.enabled = false;
  config.high_pass_filter.apply_in_full_band = true;
  config.echo_canceller.enabled = false;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.noise_suppression.enabled = false;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  config.noise_suppression.analyze_linear_aec_output_when_available = false;
  config.transient_suppression.enabled = false;
  auto& agc1 = config.gain_controller1;
  // The levels and steps below belong to a stage that is off; they take effect only once this flag
  // is turned on.
  agc1.enabled = false;
  agc1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
  agc1.target_level_dbfs = 3;
  agc1.compression_gain_db = 9;
  agc1.enable_limiter = true;
  agc1.analog_gain_controller.enabled = false;
  agc1.analog_gain_controller.clipped_level_min = 70;
  agc1.analog_gain_controller.enable_digital_adaptive = true;
  agc1.analog_gain_controller.clipped_level_step = 15;
  agc1.analog_gain_controller.clipped_ratio_threshold = 0.1f;
  agc1.analog_gain_controller.clipped_wait_frames = 300;
  auto& predictor = agc1.analog_gain_controller.clipping_predictor;
  predictor.enabled = false;
  predictor.window_length = 5;
  predictor.reference_window_length = 5;
  predictor.reference_window_delay = 5;
  predictor.clipping_threshold = -1.0f;
  predictor.crest_factor_margin = 3.0f;
  predictor.use_predicted_step = true;
  auto& agc2 = config.gain_controller2;
  agc2.enabled = false;
  agc2.adaptive_digital.enabled = false;
  agc2.adaptive_digital.headroom_db = 5.0f;
  agc2.adaptive_digital.max_gain_db = 50.0f;
  agc2.adaptive_digital.initial_gain_db = 15.0f;
  agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
  agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  // 0 dB is a factor of 10^(0/20) = 1, so the fixed stage adds no gain either.
  agc2.fixed_digital.gain_db = 0.0f;
  return config;
}

}  // namespace

// Each runtime keeps the copy it took when it was built, so replacing the functions here leaves
// live runtimes unchanged. The call waits while another thread is initialising a runtime.
void RtcRuntime::setMedia(RtcRuntimeMedia media) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.media = std::move(media);
}

// Because the lock covers both the lookup and the build, two callers asking for the same variant
// cannot both build one: the second waits, then finds the first one's runtime.
std::shared_ptr<RtcRuntime> RtcRuntime::acquire(int audioSourceType, const std::string& microphoneId,
                                                bool livePush, bool conferencePublish) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // livePush counts 2 and conferencePublish 1: neither gives 0, livePush alone 2, both 3, so the
  // four slots cover every combination.
  std::weak_ptr<RtcRuntime>& slot = r.slots[(livePush ? 2 : 0) + (conferencePublish ? 1 : 0)];
  // lock() gives null as soon as the last holder has let go, even if that runtime's destructor is
  // still running, so an old and a new runtime of one variant can overlap briefly.
  if (std::shared_ptr<RtcRuntime> alive = slot.lock()) {
    // The module is shared, so the newest caller's source and microphone apply to every holder. It
    // is null when initialisation fell back to the stack's own device; then there is nothing to
    // re-point.
    if (alive->audioDevice_) {
      // Installed media may leave a setter empty, and calling an empty std::function throws.
      if (alive->media_.setAudioSourceType) {
        alive->media_.setAudioSourceType(*alive->audioDevice_, audioSourceType);
      }
      if (alive->media_.setRecordingDevice) {
        alive->media_.setRecordingDevice(*alive->audioDevice_, microphoneId);
      }
    }
    return alive;
  }
  // std::make_shared cannot reach the private constructor. From here the pointer owns the object,
  // so the early return below runs the destructor on whatever was built.
  std::shared_ptr<RtcRuntime> runtime(new RtcRuntime());
  runtime->media_ = r.media;
  // All three functions are replaced together, even setters that were installed, because the
  // setters below fit only modules made by this creator.
  if (!runtime->media_.createAudioDevice) {
    // The library's own capture module, re-pointed through its own operations.
    runtime->media_.createAudioDevice = [](AudioScene scene, int audioSourceType,
                                           const std::string& microphoneId)
        -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
      return internal::createSdkAudioDeviceModule(
          scene, {static_cast<AudioSourceType>(audioSourceType), microphoneId});
    };
    runtime->media_.setAudioSourceType = [](webrtc::AudioDeviceModule& module, int type) {
      // The cast is unchecked and relies on createSdkAudioDeviceModule() returning a
      // LoopbackAudioDeviceModule.
      static_cast<internal::LoopbackAudioDeviceModule&>(module).setAudioSourceType(
          static_cast<AudioSourceType>(type));
    };
    runtime->media_.setRecordingDevice = [](webrtc::AudioDeviceModule& module,
                                            const std::string& microphoneId) {
      static_cast<internal::LoopbackAudioDeviceModule&>(module).setRecordingDevice(microphoneId);
    };
  }
  // On failure the slot stays as it was and the next acquire() tries again. The half-built runtime
  // is destroyed with the registry lock held, which works because the destructor never takes that
  // lock.
  if (!runtime->initialize(audioSourceType, microphoneId, livePush, conferencePublish)) return nullptr;
  slot = runtime;
  return runtime;
}

// Strong references are collected under the lock and used after it is released, so a slow device
// switch does not block acquire(), and no runtime can vanish in the middle of its call.
void RtcRuntime::applyMicrophoneSelection(const std::string& microphoneId) {
  std::vector<std::shared_ptr<RtcRuntime>> alive;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (std::weak_ptr<RtcRuntime>& slot : r.slots) {
      if (std::shared_ptr<RtcRuntime> runtime = slot.lock()) alive.push_back(std::move(runtime));
    }
  }
  for (const std::shared_ptr<RtcRuntime>& runtime : alive) {
    if (runtime->audioDevice_ && runtime->media_.setRecordingDevice) {
      runtime->media_.setRecordingDevice(*runtime->audioDevice_, microphoneId);
    }
  }
  // The last reference of a runtime that went meanwhile may drop here: outside the lock.
}

// Only a thread that does not start or a missing factory makes this fail; audio trouble leads to a
// fallback device instead. It runs once per object, on the thread that called acquire().
bool RtcRuntime::initialize(int audioSourceType, const std::string& microphoneId, bool livePush,
                            bool conferencePublish) {
  // Linux sockets need no start-up call.
  rtc::LogMessage::LogToDebug(LogManager::instance().currentWebRtcSeverity());

  // Only this thread waits on sockets, so it alone gets a socket server.
  networkThread_ = rtc::Thread::CreateWithSocketServer();
  workerThread_ = rtc::Thread::Create();
  signalingThread_ = rtc::Thread::Create();
  networkThread_->SetName("halvo_network", nullptr);
  workerThread_->SetName("halvo_worker", nullptr);
  signalingThread_->SetName("halvo_signaling", nullptr);
  // Each result is kept separately because the destructor must know which threads can take a
  // blocking call.
  started_[0] = networkThread_->Start();
  started_[1] = workerThread_->Start();
  started_[2] = signalingThread_->Start();
  if (!started_[0] || !started_[1] || !started_[2]) {
    RTC_LOG(LS_ERROR) << "RtcRuntime" << ": Failed to start WebRTC threads";
    return false;
  }
  // Posted so that it runs on the thread to be named, since the function names its caller.
  networkThread_->PostTask([] { internal::setCurrentThreadName("halvo_network"); });
  workerThread_->PostTask([] { internal::setCurrentThreadName("halvo_worker"); });
  signalingThread_->PostTask([] { internal::setCurrentThreadName("halvo_signaling"); });

  std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders =
      media_.createVideoEncoderFactory ? media_.createVideoEncoderFactory({"H264"})
                                       : internal::createWebRTCVideoEncoderFactory({"H264"});
  // Decoding accepts H265 as well as H264, while only H264 is asked of the encoders. media_ can
  // replace the encoder factory but not this one.
  std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders =
      internal::createHalvoVideoDecoderFactory({"H265", "H264"});

  if (media_.createAudioDevice) {
    audioDevice_ = media_.createAudioDevice(sceneFor(livePush, conferencePublish),
                                            audioSourceType, microphoneId);
  }
  if (audioDevice_) {
    // Init() runs on the worker thread, as Terminate() does in the destructor. The call blocks, so
    // the result is ready on the next line.
    const int32_t result = workerThread_->BlockingCall([this] { return audioDevice_->Init(); });
    if (result != 0) {
      RTC_LOG(LS_ERROR) << "RtcRuntime" << ": Loopback ADM Init failed: " << result;
      // Clearing the member makes audioDevice() return null and sends the code below into the
      // stack device branch.
      workerThread_->BlockingCall([this] { audioDevice_ = nullptr; });
    }
  }

  // The stack would open its platform default device itself and abort the process when that
  // fails (no sound server); open it here instead and fall back to a silent device.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> factoryAudio = audioDevice_;
  // The task queue factory is a member because the device gets only a raw pointer to it; it has to
  // outlive stackAudioDevice_.
  if (!factoryAudio) {
    taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
    workerThread_->BlockingCall([this] {
      stackAudioDevice_ = webrtc::AudioDeviceModule::Create(
          webrtc::AudioDeviceModule::kPlatformDefaultAudio, taskQueueFactory_.get());
      // Leaves only the lambda, keeping the platform device. Otherwise the assignment below
      // releases it and puts the silent one in its place.
      if (stackAudioDevice_ && stackAudioDevice_->Init() == 0) return;
      RTC_LOG(LS_WARNING) << "RtcRuntime" << ": platform audio device unavailable, audio is silent";
      stackAudioDevice_ = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                                            taskQueueFactory_.get());
      if (stackAudioDevice_) stackAudioDevice_->Init();
    });
    factoryAudio = stackAudioDevice_;
  }

  rtc::scoped_refptr<webrtc::AudioProcessing> audioProcessing =
      webrtc::AudioProcessingBuilder().Create();
  if (audioProcessing) audioProcessing->ApplyConfig(passThroughConfig());

  factory_ = webrtc::CreatePeerConnectionFactory(
      networkThread_.get(), workerThread_.get(), signalingThread_.get(), factoryAudio,
      // The library's lists: Opus, AAC, G722, G711 and L16, as the stack's changes make them.
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      std::move(videoEncoders), std::move(videoDecoders), /*audio_mixer=*/nullptr,
      audioProcessing, /*audio_frame_processor=*/nullptr, /*field_trials=*/nullptr);
  if (!factory_) {
    RTC_LOG(LS_ERROR) << "RtcRuntime" << ": Failed to create PeerConnectionFactory";
    return false;
  }
  // Reports the library's module only: "null" is also logged when the stack's own device is in
  // use.
  const char* adm = audioDevice_ ? "set" : "null";
  RTC_LOG(LS_INFO) << "RtcRuntime" << ": shared WebRTC runtime ready, adm=" << adm
                   << " loopbackAdm=" << adm;
  return true;
}

// The last holder must not let go on one of the three stack threads, because the resets at the end
// join them and a thread cannot join itself.
RtcRuntime::~RtcRuntime() {
  // A thread that never started (a failed initialisation) cannot run a blocking call.
  if (started_[2]) {
    // The factory goes first since it uses the audio device and holds raw pointers to the threads.
    // This drops only the runtime's reference, so a holder that copied factory() must release its
    // copy before the runtime.
    signalingThread_->BlockingCall([this] { factory_ = nullptr; });
  } else {
    // Already null here: initialize() returns before making the factory if any thread fails to
    // start.
    factory_ = nullptr;
  }
  if (started_[1]) {
    workerThread_->BlockingCall([this] {
      if (audioDevice_) audioDevice_->Terminate();
      audioDevice_ = nullptr;
      if (stackAudioDevice_) stackAudioDevice_->Terminate();
      stackAudioDevice_ = nullptr;
    });
  }
  // Every earlier network task has finished once this returns.
  if (started_[0]) networkThread_->BlockingCall([] {});
  signalingThread_.reset();
  workerThread_.reset();
  networkThread_.reset();
  RTC_LOG(LS_INFO) << "RtcRuntime" << ": shared WebRTC runtime torn down";
}

}  // namespace halvo::streaming
