// The engine's WebRTC context: built on the first call or join that needs it.
#include <utility>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "engine/boosted_task_queue_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "internal/thread_name.h"
#include "media/base/media_engine.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "platform/linux/net/win_network_monitor.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "streaming/audio/audio_device_selection.h"

namespace halvo {
namespace {

// Used twice: once for the audio device modules and once for the peer connection factory, each of
// which gets a task queue factory of its own.
std::unique_ptr<webrtc::TaskQueueFactory> makeTaskQueueFactory() {
  return std::make_unique<BoostedTaskQueueFactory>(webrtc::CreateDefaultTaskQueueFactory());
}

// Every stage off: the audio is sent as the capture delivers it.
webrtc::AudioProcessing::Config disabledProcessing() {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = false;
  config.noise_suppression.enabled = false;
  config.high_pass_filter.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller1.analog_gain_controller.enabled = false;
  config.gain_controller2.enabled = false;
  config.transient_suppression.enabled = false;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  // The two pipeline flags are no processing stages. Left off, WebRTC would mix the audio down to
  // mono, so they are on to let stereo sound pass through.
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  return config;
}

}  // namespace

// Processing is turned off in two cases. Desktop sound is not speech, and echo or noise filters
// would damage it; and a module that has already processed the microphone would have its audio
// filtered a second time. A microphone with a module that does no processing gets the full chain.
rtc::scoped_refptr<webrtc::AudioProcessing> InteractiveEngineImpl::makeAudioProcessing(
    bool moduleProcessesAudio) {
  if (audioSourceType_.load() != AUDIO_SOURCE_MICROPHONE || moduleProcessesAudio) {
    RTC_LOG(LS_INFO) << "Audio processing disabled ("
                     << (moduleProcessesAudio ? "AEC3/NS/AGC already done in the SDK ADM"
                                              : "source is not microphone")
                     << ")";
    return webrtc::AudioProcessingBuilder().SetConfig(disabledProcessing()).Create();
  }
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.high_pass_filter.enabled = true;
  config.gain_controller1.enabled = true;
  // In this mode the gain control also moves the microphone's own level through the audio device,
  // instead of only scaling samples.
  config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
  RTC_LOG(LS_INFO) << "Audio processing enabled (microphone: AEC3(call tuning) + NS + AGC)";
  return webrtc::AudioProcessingBuilder()
      .SetEchoControlFactory(internal::engineMediaFactories().createEchoControlFactory())
      .SetConfig(config)
      .Create();
}

// Releases a context built for another audio source type, but builds nothing itself; the next
// initWebRtcForCalls does that. Without a context, or with one of the right type, it does nothing.
void InteractiveEngineImpl::dropContextOfOtherSourceType() {
  if (!webrtc_ || webrtc_->audioSourceType == audioSourceType_.load()) return;
  // The module of a context captures what its type asked for: one built while the engine called
  // out with the microphone would send the microphone of an engine that now hosts with the
  // desktop's sound, and one built for hosting has no playout for a call the engine places.
  bool inUse = !peerHolders_.empty();
  for (const ConnectionRef& connection : channelSessions()) inUse = inUse || connection->inChannel.load() != 0;
  if (inUse) {
    RTC_LOG(LS_WARNING) << "Audio source " << audioSourceTypeName(audioSourceType_.load())
                        << " waits for the WebRTC context in use, built for "
                        << audioSourceTypeName(webrtc_->audioSourceType);
    return;
  }
  RTC_LOG(LS_INFO) << "Audio source type changed to " << audioSourceTypeName(audioSourceType_.load())
                   << " since the WebRTC context was built; building it again";
  releaseWebRtcContext();
}

// Builds in the order of dependence: threads, audio device, factory, tracks, configuration. A
// failure returns false and leaves the partial context in webrtc_ with initialized unset, so the
// next call releases it and starts again. Once a build has succeeded, further calls return true at
// once.
bool InteractiveEngineImpl::initWebRtcForCalls() {
  if (webrtc_ && webrtc_->initialized) {
    RTC_LOG(LS_WARNING) << "WebRTC already initialized";
    return true;
  }
  RTC_LOG(LS_INFO) << "Initializing WebRTC for interactive calls";
  // A context left by a failed build goes first.
  releaseWebRtcContext();
  // Stored in the member before it is filled, because helpers called during the build, such as
  // configureIceServers, reach the context through webrtc_.
  webrtc_ = std::make_unique<EngineWebRtcContext>();
  EngineWebRtcContext& ctx = *webrtc_;

  // Linux sockets need no start-up call.
  rtc::InitializeSSL();
  // Only the network thread gets a socket server, as it does the socket work; the factory is given
  // that same server further down.
  ctx.networkThread = rtc::Thread::CreateWithSocketServer();
  ctx.workerThread = rtc::Thread::Create();
  ctx.signalingThread = rtc::Thread::Create();
  ctx.networkThread->SetName("ie_net", nullptr);
  ctx.workerThread->SetName("ie_work", nullptr);
  ctx.signalingThread->SetName("ie_sig", nullptr);
  // All three starts are tried before the check, and each result is kept, so the context records
  // which threads really run.
  ctx.networkStarted = ctx.networkThread->Start();
  ctx.workerStarted = ctx.workerThread->Start();
  ctx.signalingStarted = ctx.signalingThread->Start();
  if (!ctx.networkStarted || !ctx.workerStarted || !ctx.signalingStarted) {
    RTC_LOG(LS_ERROR) << "Failed to start WebRTC threads";
    return false;
  }
  // This call takes no thread argument, so it is posted to the very thread that is to bear the
  // name.
  ctx.networkThread->PostTask([] { internal::setCurrentThreadName("ie_net"); });
  ctx.workerThread->PostTask([] { internal::setCurrentThreadName("ie_work"); });
  ctx.signalingThread->PostTask([] { internal::setCurrentThreadName("ie_sig"); });

  const internal::EngineMediaFactories media = internal::engineMediaFactories();
  const AudioSourceType sourceType = audioSourceType_.load();
  // Remembered so that dropContextOfOtherSourceType can later compare it with the type then
  // wanted.
  ctx.audioSourceType = sourceType;
  const std::string microphone = internal::AudioDeviceSelection::instance().recordingDevice();
  // Kept in the context because the platform modules below receive a plain pointer to it; it has
  // to outlive them.
  ctx.audioTaskQueueFactory = makeTaskQueueFactory();

  // The audio device is found in steps: the SDK module, then the platform default, then a silent
  // device. Each later step runs only while audioDeviceRef is still empty, so with a microphone
  // source whose first two modules fail to start, the call goes on with the silent one.
  internal::SdkAudioDevice sdkAudio = media.createAudioDevice(
      sourceType == AUDIO_SOURCE_MICROPHONE ? streaming::AudioScene::Call : streaming::AudioScene::DesktopShare,
      sourceType, microphone);
  bool moduleProcessesAudio = false;
  if (sdkAudio.module) {
    // Init runs on the worker thread, where WebRTC uses the module, and a module that fails is let
    // go on that same thread.
    const int32_t result = ctx.workerThread->BlockingCall([&sdkAudio] { return sdkAudio.module->Init(); });
    if (result != 0) {
      RTC_LOG(LS_ERROR) << "Loopback ADM Init failed: " << result << ", falling back to platform default";
      ctx.workerThread->BlockingCall([&sdkAudio] {
        sdkAudio.library = nullptr;
        sdkAudio.module = nullptr;
      });
    } else {
      ctx.audioDevice = sdkAudio.module;
      ctx.audioDeviceRef = sdkAudio.module;
      ctx.libraryAudioDevice = sdkAudio.library;
      // The module starts with every capture wanted; the switches decide before it records.
      applyAudioCapturePolicy();
      moduleProcessesAudio = sdkAudio.processesAudio;
      ctx.removeMicrophoneFailureListener = sdkAudio.removeMicrophoneFailureListener;
      // The listener is optional. Its callback holds a plain pointer to the engine, so it has to
      // be removed before the engine goes away; the matching remove function is kept in the
      // context for that.
      if (sdkAudio.addMicrophoneFailureListener) {
        sdkAudio.addMicrophoneFailureListener(
            this, [this](int code, const std::string& message) { onMicrophoneFailure(code, message); });
      }
      RTC_LOG(LS_INFO) << "Using loopback-capable ADM, audio source = " << audioSourceTypeName(sourceType);
    }
  }
  // Reached with an empty reference when the SDK offered no module or its Init failed. Other
  // source types skip this step and try the platform device in the next one.
  if (!ctx.audioDeviceRef && sourceType == AUDIO_SOURCE_MICROPHONE) {
    ctx.workerThread->BlockingCall([&ctx] {
      rtc::scoped_refptr<webrtc::AudioDeviceModule> platform = webrtc::AudioDeviceModule::Create(
          webrtc::AudioDeviceModule::kPlatformDefaultAudio, ctx.audioTaskQueueFactory.get());
      if (!platform) {
        RTC_LOG(LS_ERROR) << "CreateAudioDeviceModule(kPlatformDefaultAudio) returned null — falling back to "
                             "WebRTC's internal ADM";
        return;
      }
      const int32_t result = platform->Init();
      if (result == 0) {
        // Only a module that has started is kept. One that failed goes out of scope at the end of
        // this task, still on the worker thread.
        ctx.audioDeviceRef = platform;
        RTC_LOG(LS_INFO) << "Audio source is MICROPHONE — platform default ADM created (owned by the engine so "
                            "the playout device can be selected)";
      } else {
        RTC_LOG(LS_ERROR) << "Platform default ADM Init failed: " << result
                          << " — falling back to WebRTC's internal ADM (playout device selection unavailable)";
      }
    });
  }
  if (!ctx.audioDeviceRef) {
    // The stack's own module is its platform device, and the stack aborts the process when that
    // cannot start (no sound server). Open it here instead and fall back to a silent device.
    ctx.workerThread->BlockingCall([&ctx, sourceType] {
      rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
      // For a microphone the platform device was already tried above, so that case goes straight
      // to the silent device.
      if (sourceType != AUDIO_SOURCE_MICROPHONE) {
        module = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kPlatformDefaultAudio,
                                                   ctx.audioTaskQueueFactory.get());
        if (module && module->Init() != 0) module = nullptr;
      }
      if (!module) {
        RTC_LOG(LS_WARNING) << "No usable platform audio device: calls send and play silence";
        module = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                                   ctx.audioTaskQueueFactory.get());
        if (module) module->Init();
      }
      ctx.audioDeviceRef = module;
    });
  }

  std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders = media.createVideoEncoderFactory({"H265", "H264"});
  std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders = media.createVideoDecoderFactory({"H265", "H264"});
  RTC_LOG(LS_INFO) << "Video codecs: SDK encoder factory (NVENC -> MF -> software) + SDK decode chain (D3D11 -> "
                      "software)";

  webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = ctx.networkThread.get();
  dependencies.worker_thread = ctx.workerThread.get();
  dependencies.signaling_thread = ctx.signalingThread.get();
  // The event log factory and the media engine get plain pointers to this object, so it is created
  // before them. Moving the dependencies into the peer connection factory hands over ownership
  // without changing its address.
  dependencies.task_queue_factory = makeTaskQueueFactory();
  dependencies.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
  dependencies.socket_factory = ctx.networkThread->socketserver();
  dependencies.network_monitor_factory = std::make_unique<internal::WinNetworkMonitorFactory>();
  dependencies.call_factory = webrtc::CreateCallFactory();

  cricket::MediaEngineDependencies mediaDependencies;
  mediaDependencies.task_queue_factory = dependencies.task_queue_factory.get();
  // The media engine shares the module the context holds, so a device chosen through the engine
  // applies to the calls as well.
  mediaDependencies.adm = ctx.audioDeviceRef;
  mediaDependencies.audio_encoder_factory = webrtc::CreateBuiltinAudioEncoderFactory();
  mediaDependencies.audio_decoder_factory = webrtc::CreateBuiltinAudioDecoderFactory();
  mediaDependencies.audio_processing = makeAudioProcessing(moduleProcessesAudio);
  // A failed build of the tuned processing does not end the start-up; a module with default
  // settings takes its place.
  if (!mediaDependencies.audio_processing) {
    mediaDependencies.audio_processing = webrtc::AudioProcessingBuilder().Create();
  }
  mediaDependencies.video_encoder_factory = std::move(videoEncoders);
  mediaDependencies.video_decoder_factory = std::move(videoDecoders);
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(mediaDependencies));

  ctx.factory = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
  if (!ctx.factory) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerConnectionFactory";
    return false;
  }
  // A negative mask leaves WebRTC's default in force, while 0 is applied and ignores no adapter
  // type. The options affect only peer connections created afterwards, so they are set before
  // there are any.
  if (media.networkIgnoreMask >= 0) {
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = media.networkIgnoreMask;
    ctx.factory->SetOptions(options);
  }
  webrtcFactoryReady_.store(true);

  // Devices are selected after the factory exists, because WebRTC picks the default devices when
  // its voice engine starts and would override an earlier choice. An empty name leaves that
  // default.
  internal::AudioDeviceSelection& selection = internal::AudioDeviceSelection::instance();
  const std::string playback = selection.playbackDevice();
  if (!playback.empty()) applyPlaybackDevice(playback);
  if (!microphone.empty()) applyRecordingDevice(microphone);

  ctx.cameraSource = rtc::make_ref_counted<HalvoVideoTrackSource>();
  int maxWidth = 0;
  int maxHeight = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    maxWidth = videoConfig_.width;
    maxHeight = videoConfig_.height;
  }
  // The limit needs both dimensions; with either at 0 the source keeps its own setting.
  if (maxWidth > 0 && maxHeight > 0) ctx.cameraSource->setMaxEncodeResolution(maxWidth, maxHeight);
  ctx.cameraTrack = ctx.factory->CreateVideoTrack("video0", ctx.cameraSource.get());
  if (!ctx.cameraTrack) {
    RTC_LOG(LS_ERROR) << "Failed to create local video track";
    return false;
  }
  ctx.cameraTrack->set_enabled(true);

  ctx.screenSource = rtc::make_ref_counted<HalvoVideoTrackSource>();
  ctx.screenTrack = ctx.factory->CreateVideoTrack("screen0", ctx.screenSource.get());
  // Unlike the camera and audio tracks, the screen track is optional: without it the start-up goes
  // on. The detail hint asks the encoder to keep text sharp, at the cost of frame rate if need be.
  if (ctx.screenTrack) {
    ctx.screenTrack->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
  } else {
    RTC_LOG(LS_ERROR) << "Failed to create local screen track; mesh screen sharing unavailable";
  }

  cricket::AudioOptions audioOptions;
  // These are the cases in which makeAudioProcessing turns its stages off. Options left unset
  // would fall back to WebRTC's defaults and could switch the stages on again, so they are set to
  // false explicitly.
  if (sourceType != AUDIO_SOURCE_MICROPHONE || moduleProcessesAudio) {
    audioOptions.echo_cancellation = false;
    audioOptions.auto_gain_control = false;
    audioOptions.noise_suppression = false;
    audioOptions.highpass_filter = false;
  }
  ctx.audioSource = ctx.factory->CreateAudioSource(audioOptions);
  ctx.audioTrack = ctx.factory->CreateAudioTrack("audio0", ctx.audioSource.get());
  if (!ctx.audioTrack) {
    RTC_LOG(LS_ERROR) << "Failed to create local audio track";
    return false;
  }
  const ConnectionRef call = firstJoinedPeerChannel();
  // The track starts enabled only if a joined peer connection already publishes audio; a disabled
  // track sends silence.
  ctx.audioTrack->set_enabled(call && call->publishAudio.load() != 0);

  // All media share one transport, with RTCP on the same port as RTP, so one connected candidate
  // pair serves the whole call. Continual gathering keeps looking for candidates after connecting,
  // so a call can move to another network.
  ctx.configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  ctx.configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  ctx.configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  // Decoded frames go to the sink at once instead of waiting in WebRTC's queue for their render
  // time, which lowers delay but leaves uneven arrival visible.
  ctx.configuration.set_prerenderer_smoothing(false);
  ctx.configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  configureIceServers();

  // Set only after the last step that can fail, because the check at the top treats a context with
  // this flag as complete.
  ctx.initialized = true;
  {
    // These copies are for users that do not go through webrtc_, and they are filled only once the
    // build has succeeded. statsThread_ is a plain pointer, valid only as long as the context
    // keeps its signaling thread.
    std::lock_guard<std::mutex> lock(statsThreadMutex_);
    statsThread_ = ctx.signalingThread.get();
    cameraSource_ = ctx.cameraSource;
    screenSource_ = ctx.screenSource;
  }
  RTC_LOG(LS_INFO) << "WebRTC initialized successfully for interactive calls";
  reinstallCameraFrameHandler();
  return true;
}

// Rebuilds the list from empty, so repeated calls add no duplicates. The application's servers
// come first, then the TURN server received through signaling. Without a context it does nothing,
// and initWebRtcForCalls runs it during the next build.
void InteractiveEngineImpl::configureIceServers() {
  if (!webrtc_) return;
  webrtc::PeerConnectionInterface::IceServers& servers = webrtc_->configuration.servers;
  servers.clear();
  std::vector<std::string> turnUris;
  std::string turnUsername;
  std::string turnCredential;
  std::vector<IceServer> applicationServers;
  {
    // Everything is copied under one lock, so the TURN addresses and their credentials belong
    // together.
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    applicationServers = config_.iceServers;
    turnUris = turnUris_;
    turnUsername = turnUsername_;
    turnCredential = turnCredential_;
  }
  for (const IceServer& entry : applicationServers) {
    // An entry without a URL is skipped, because WebRTC rejects a whole configuration that
    // contains an empty one.
    if (entry.url.empty()) continue;
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(entry.url);
    if (!entry.username.empty()) server.username = entry.username;
    if (!entry.credential.empty()) server.password = entry.credential;
    servers.push_back(std::move(server));
  }
  const bool signalingTurn = !turnUris.empty();
  // All signaling addresses form a single entry with one user name and credential. Two application
  // servers, one of them without a URL, plus three TURN addresses give 2 entries, while the log
  // shows client=2 because it counts before skipping.
  if (signalingTurn) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = turnUris;
    server.username = turnUsername;
    server.password = turnCredential;
    servers.push_back(std::move(server));
  }
  RTC_LOG(LS_INFO) << "ICE servers configured: " << servers.size() << " (client=" << applicationServers.size()
                   << ", signaling_turn=" << (signalingTurn ? 1 : 0) << ")";
  // An empty list is no error: peers that can reach each other directly, such as on one local
  // network, still connect.
  if (servers.empty()) {
    RTC_LOG(LS_WARNING) << "No ICE servers configured; cross-NAT ICE may fail without STUN/TURN";
  }
}

}  // namespace halvo
