#ifndef TOVRELA_SRC_STREAMING_PULL_RTMP_PULLER_H_
#define TOVRELA_SRC_STREAMING_PULL_RTMP_PULLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/audio/time_stretcher.h"
#include "streaming/puller_interface.h"
#include "streaming/video/video_decoder.h"

extern "C" {
struct AVBufferRef;
struct AVFormatContext;
struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVIOContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;
struct SwrContext;
}

namespace halvo::internal {

// Demuxed packets of one stream, drained by its decoder thread. An empty packet marks the end of
// the stream. Any thread; every field under `mutex`.
struct PacketQueue {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<AVPacket*> packets;
  int64_t durationTotal = 0;  // in timeBase units
  int64_t byteTotal = 0;
  int timeBaseNum = 0;
  int timeBaseDen = 1;
  std::atomic<int32_t> serial{0};
  bool aborted = false;
};

// A media clock in seconds. The audio clock is shared with the preview player, whose paced audio
// output sets it as audio becomes audible. Any thread; fields under `mutex`.
struct PlaybackClock {
  std::mutex mutex;
  int64_t serial = 0;
  double pts = std::numeric_limits<double>::quiet_NaN();
  double lastSetPts = std::numeric_limits<double>::quiet_NaN();
  double lastUpdated = 0.0;
  double speed = 1.0;
  bool paused = false;
  std::atomic<bool> active{false};
};

double steadySeconds();
double clockGet(PlaybackClock& clock, double now);
double clockLastPts(PlaybackClock& clock);
bool clockSet(PlaybackClock& clock, double pts, int64_t serial, double now);
void clockSetPaused(PlaybackClock& clock, bool paused, double now);
void clockSetSpeed(PlaybackClock& clock, double speed, double now);
void clockInit(PlaybackClock& clock, double speed);
void clockReset(PlaybackClock& clock);

// Presentation timing, pure so that the decisions can be checked against chosen clocks.
// Time from picture a to the next picture b: their pts difference when both are of one serial and
// the gap is usable (positive, at most 10 s), a's own duration otherwise, 0 across serials.
double pictureGap(double aPts, double aDuration, int aSerial, double bPts, int bSerial);
// How long the shown picture stays before the next one: the gap (clamped to its nominal duration
// when above three of them) divided by the rate, then corrected by `diff`, the video clock minus the
// audio clock (NaN without a master clock): video behind by the threshold or more shortens the wait
// (down to 0); video ahead lengthens it by the difference when the wait is long, else doubles it.
double syncedPictureDelay(double lastGap, double nominalDuration, double rate, double diff);
// True when a picture whose display began at `frameTimer` is so late at `now` that it is dropped in
// favour of the next one, `gapToNext` seconds of media later.
bool pictureIsLate(double now, double frameTimer, double gapToNext, double rate);

// One look of the armed stall detector at what arrived since its mark: enough bytes, or packets
// still waiting for the decoders (the stall is not the connection's), move the mark; otherwise the
// connection counts as dead once the mark is 10 s old.
enum class StallVerdict { kWait, kMoveMark, kStalled };
StallVerdict stallVerdict(int64_t bytesSinceMark, int64_t nsSinceMark, bool packetsWaiting);

// One decision of the automatic catch-up on a live source, taken every 2 s from the backlog.
struct CatchUpStep {
  enum Kind { kNone, kStart, kRate, kEnd } kind = kNone;
  double rate = 1.0;   // the catch-up rate of kStart and kRate
  std::string reason;  // kEnd's reason
};
// Rate by backlog: below 4 s 1.2, below 7 s 1.4, else 1.6.
double catchUpRateFor(int64_t backlogMs);
// Starts above 3 s of backlog; while catching, ends at 2 s or less, gives up when the backlog has
// doubled since the start, and follows the rate by backlog otherwise.
CatchUpStep nextCatchUpStep(bool catching, int64_t startBacklogMs, double currentRate, int64_t backlogMs);

// Interleaved 16-bit PCM with its format and time.
struct TempoChunk {
  std::vector<uint8_t> bytes;
  int channels = 0;
  int sampleRate = 0;
  int64_t ptsNs = 0;
};

// Changes the tempo of PCM without changing its pitch; at rate 1.0 it passes the input through.
// Used by one thread at a time.
class AudioTempoStage {
 public:
  AudioTempoStage();
  ~AudioTempoStage();
  AudioTempoStage(const AudioTempoStage&) = delete;
  AudioTempoStage& operator=(const AudioTempoStage&) = delete;

  void setRate(double rate);
  double rate() const { return rate_; }
  void reset();
  void process(const int16_t* data, int samples, int channels, int sampleRate, int64_t ptsNs,
               std::vector<TempoChunk>& out);
  void drain(std::vector<TempoChunk>& out);
  void flush(std::vector<TempoChunk>& out);

 private:
  std::unique_ptr<TimeStretcher> soundTouch_;
  double rate_ = 1.0;
  int channels_ = 0;
  int sampleRate_ = 0;
  double appliedTempo_ = -1.0;
  bool started_ = false;
  int64_t basePts_ = 0;
  int64_t outputFrames_ = 0;
};

// file:// URLs as local paths; anything else unchanged.
std::string fileUrlToLocalPath(const std::string& url);
// The URL with an rtmp:// host replaced by its first IPv4 address (port always written out).
std::string resolveRtmpUrlToIPv4(const std::string& url);
// "rtmp://host[:port]/app" of an RTMP-style URL; empty when it has no app.
std::string deriveTcUrl(const std::string& url);
// The URL without its query (from the first '?'), for logs.
std::string urlForLog(const std::string& url);
// FFmpeg protocols a source may reach, directly or through a playlist: network ones for a remote
// address, only "file" for a local one.
const char* protocolWhitelistFor(const std::string& url);

class HlsQualityReader;

// Plays every source FFmpeg can open: RTMP(S), HTTP-FLV, HLS, HTTP files and local files. A
// session thread opens, reads and reconnects; one decoder thread per stream; a refresh thread
// presents pictures against the audio clock.
class RtmpPuller final : public IPuller {
 public:
  RtmpPuller();
  ~RtmpPuller() override;

  bool initialize(const PullConfig& config) override;
  void release() override;
  bool startPull(const std::string& url, const std::string& tcUrl) override;
  void stopPull() override;
  bool isPlaying() const override { return state_.load() == static_cast<int>(PullState::PLAYING); }
  PullState state() const override { return static_cast<PullState>(state_.load()); }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) override;
  void setVolume(float volume) override;
  void setMuted(bool muted) override;
  void setPlaybackRate(double rate) override;
  void setStartPositionMs(int64_t positionMs) override;
  std::vector<HlsQuality> hlsQualities() const override;
  HlsQualityStatus hlsQualityStatus() const override;
  ErrorCode selectHlsQuality(int id) override;
  void debugTriggerRebuild() override;
  void setReconnectPolicy(int attempts, int64_t intervalMs) override;
  int reconnectCount() const override;
  int64_t reconnectIntervalMs() const override;
  void setLoopEnabled(bool enabled) override;
  bool isLoopEnabled() const override { return loopEnabled_.load(); }
  void setPaused(bool paused) override;
  bool isPaused() const override { return paused_.load(); }
  void seekTo(int64_t positionMs, bool accurate) override;
  int64_t positionMs() const override;
  int64_t durationMs() const override { return durationMs_.load(); }
  StreamingStats stats() const override;

  // For the FFmpeg interrupt callback.
  bool isPullAborted() const;

 private:
  struct Picture {
    std::shared_ptr<IVideoFrame> frame;
    double pts = std::numeric_limits<double>::quiet_NaN();
    double duration = 0.0;
    int serial = -1;
    int width = 0;
    int height = 0;
    int variantId = -1;
    int64_t variantGeneration = 0;
  };

  // Session (rtmp_puller.cc).
  void sessionLoop();
  void streamBreak(const std::string& reason);
  void closeBufferingState(const std::string& reason);
  void closeStallState(const std::string& reason);
  void checkStall();
  bool waitReconnectInterval();
  // Seeks, after a re-open, to just past the last picture shown (`resumeMs` or later). Called by
  // the session thread before the stream break resets the clocks.
  void requestResumeSeek(int64_t resumeMs);
  bool isLiveUrl() const { return url_.rfind("rtmp", 0) == 0; }

  // Open (rtmp_puller_open.cc).
  bool openSource(const std::string& url);
  void probeTcp(const std::string& resolvedUrl);
  void closeMedia();

  // Read loop (rtmp_puller_read.cc).
  void readLoop();
  bool waitForDecoderDrain();
  void onLoopRound();
  bool queuesFull(int64_t limitMs);
  void updatePeriodStats();
  bool inputSeekable() const;
  bool hlsInput() const;

  // Decoders (rtmp_puller_decode.cc).
  bool openVideoDecoder(const AVCodecParameters* parameters);
  // FFmpeg's decoder for the video stream; replaces the decoder in use.
  bool openSoftwareVideoDecoder(const AVCodec* codec, const AVCodecParameters* parameters);
  // The platform decoder has given up on the stream: FFmpeg takes over. False when it cannot.
  bool switchToSoftwareVideoDecoder();
  bool openAudioDecoder();
  void videoDecodeLoop();
  void audioDecodeLoop();
  void decodeVideoPacket(AVPacket* packet);
  void decodeAudioPacket(AVPacket* packet);
  void handleDecodedFrame(AVFrame* frame);
  // Whether swrContext_ was made for the frame's sample format, rate and channel layout.
  bool sampleConverterFits(const AVFrame* frame) const;
  // A codec that FFmpeg cannot decode: the platform decoders are asked once more, and their
  // pictures are queued as they come, without reordering or drop rules.
  bool openSecondChanceDecoder(const AVCodecParameters* parameters);
  void queueDecodedPicture(std::shared_ptr<IVideoFrame> frame);
  void reorderDecodedPicture(std::shared_ptr<IVideoFrame> frame);
  void submitDecodedPicture(const std::shared_ptr<IVideoFrame>& frame);
  double frameDuration() const;

  // Playback (rtmp_puller_playback.cc).
  void setPublicState(PullState state, const std::string& message);
  void applyPlaybackRate(double rate);
  void waitWhilePaused(int gate);
  void waitWhileSeeking();
  void endSeek();
  bool performSeek();
  void resetClocks();
  void updateCatchUp();
  void endCatchUp(const std::string& reason);
  void requestCatchUpStop(const std::string& message);
  std::function<void(double)> makeAudioClockCallback();
  std::shared_ptr<IPreviewPlayer> previewPlayer() const;

  // Presentation (rtmp_puller_present.cc).
  void videoRefreshLoop();
  void displayStep(double* remaining);
  void display(Picture& picture);
  void queuePicture(std::shared_ptr<IVideoFrame> frame, double pts, double duration);
  void pictureQueueNext();
  void pictureQueueWake();
  void clearPictureQueue();
  void processAudioFrame(const AudioFrame& frame);
  void deliverAudioFrame(const TempoChunk& chunk, double rate);
  bool paceAudioOutput(double pts);
  void resetAudioPacing();
  double masterClockNow();
  void decodedVideoWatchdog();

  // HLS (rtmp_hls_quality.cc).
  void buildHlsQualities();
  void resetHlsState();
  void applyHlsSelection();
  // Read loop: true when the packet goes to the video queue (retagged and rescaled); may hold it.
  bool routeHlsPacket(AVPacket* packet);
  void pumpHlsReaders();
  void hlsEndOfInput();
  // In reader mode: whether the queues count as full (-1 when the usual rule applies).
  int hlsReaderQueuesFull(int64_t limitMs);
  void noteHlsSeekPosition(double seconds);
  // Video decoder thread: reopens the decoder when a packet of another variant arrives; false drops it.
  bool checkVideoVariantChange(AVPacket* packet);
  // Under hlsMutex_.
  void releaseHeldHlsPacketsLocked(std::vector<AVPacket*>* routed);
  void retireHlsReaderLocked(std::shared_ptr<HlsQualityReader>& reader);
  bool routeHlsPacketLocked(AVPacket* packet, std::vector<AVPacket*>* released);
  void failHlsSwitchLocked();

  // Packet queues.
  bool packetQueuePut(PacketQueue& queue, AVPacket* packet);
  void packetQueueFlush(PacketQueue& queue);
  int64_t packetQueueDurationMs(PacketQueue& queue);
  size_t packetQueueCount(PacketQueue& queue);
  void packetQueueAbort(PacketQueue& queue);
  void packetQueueReset(PacketQueue& queue);
  // The head packet, waiting while the queue is empty; null once aborted.
  AVPacket* packetQueueGet(PacketQueue& queue, int* serial);

  // --- HLS state, under hlsMutex_ unless atomic.
  mutable std::mutex hlsMutex_;
  std::vector<HlsQuality> hlsList_;
  std::vector<int> hlsVariantStreams_;
  HlsQualityStatus hlsStatus_;
  int hlsReadingStream_ = -1;  // -1: switching inactive
  int hlsReadingId_ = -1;
  int64_t hlsReadingGeneration_ = 0;
  int hlsSwitchStream_ = -1;
  int hlsSwitchId_ = -1;
  int64_t hlsAppliedGeneration_ = 0;
  double hlsSwitchPoint_ = -1.0;     // end time of the last routed video packet, s
  double hlsHighestReadTime_ = -1.0; // the main demuxer's furthest read of the reading variant, s
  double hlsSeekPosition_ = 0.0;
  std::string hlsUrl_;
  bool hlsReaderMode_ = false;       // video comes from a reader; the main demuxer's video is ignored
  int hlsLastQueueSerial_ = -1;
  int64_t hlsSwitchStartNs_ = 0;
  int64_t hlsPauseGenerationSeen_ = 0;
  AVBufferRef* hlsTag_ = nullptr;
  std::deque<AVPacket*> hlsHeld_;
  std::shared_ptr<HlsQualityReader> hlsPrimaryReader_;
  std::shared_ptr<HlsQualityReader> hlsTargetReader_;
  std::vector<std::shared_ptr<HlsQualityReader>> hlsRetiredReaders_;
  // Video decoder side.
  int hlsDecoderVariantStream_ = -1;
  int64_t hlsDecoderGeneration_ = 0;
  std::atomic<int> hlsCurrentVariantId_{-1};
  std::atomic<int64_t> hlsCurrentGeneration_{0};
  std::atomic<int64_t> hlsPendingFailureGeneration_{-1};
  std::atomic<double> hlsLastDisplayedPts_{-1.0};

  // --- Seek and pause.
  std::atomic<bool> seeking_{false};
  std::atomic<bool> seekRequested_{false};
  std::atomic<int64_t> seekTargetMs_{-1};
  std::atomic<bool> seekAccurate_{false};
  std::atomic<double> accurateTargetSec_{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<int> accurateSerialVideo_{-1};
  std::atomic<int> accurateSerialAudio_{-1};
  std::atomic<int> seekCompleteSerial_{-1};
  std::atomic<int> videoDecoderSerial_{-1};
  std::atomic<int> audioDecoderSerial_{-1};
  std::atomic<bool> stepRequested_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> videoGate_{false};
  std::atomic<bool> audioGate_{false};
  std::mutex stateMutex_;  // guards phase_, resumeState_ and writes of paused_
  int phase_ = 0;          // 0 no session, 1 running, 2 ended
  PullState resumeState_ = PullState::IDLE;
  std::shared_ptr<PlaybackClock> audioClock_;
  double pausedAt_ = 0.0;
  std::atomic<double> totalPausedTime_{0.0};
  std::atomic<double> pendingFrameTimerShift_{0.0};
  std::atomic<double> lastVideoClockUpdate_{0.0};
  std::atomic<int64_t> pauseGeneration_{0};
  mutable std::shared_mutex seekLock_;
  std::atomic<int> videoEofSerial_{-1};
  std::atomic<int> audioEofSerial_{-1};
  std::mutex pauseMutex_;
  std::condition_variable pauseCondition_;

  // --- Catch-up.
  int64_t catchUpLastTickNs_ = 0;
  std::atomic<bool> catching_{false};
  double catchUpRate_ = 1.0;
  int64_t catchUpStartBacklogMs_ = 0;
  std::atomic<double> appRate_{1.0};
  std::atomic<bool> catchUpStopRequested_{false};
  bool appControlsRate_ = false;

  // --- Stall watchdog.
  int64_t watchdogLastCount_ = -1;
  int64_t watchdogLastTickNs_ = 0;
  int watchdogSilentSeconds_ = 0;
  int watchdogMovingSeconds_ = 0;
  std::atomic<bool> stallReported_{false};

  // --- Session.
  std::atomic<bool> sessionRunning_{false};
  std::atomic<bool> loopEnabled_{false};
  std::atomic<int64_t> loopRounds_{0};
  std::atomic<bool> reopenRequested_{false};
  std::atomic<bool> reopenMode_{false};
  std::atomic<bool> seekReopenRequested_{false};
  int64_t lastSeekMs_ = -1;
  bool lastSeekAccurate_ = false;
  std::atomic<int64_t> packetsSinceSeek_{-1};
  int64_t seekReopenAttempts_ = 0;
  std::atomic<int64_t> durationMs_{-1};
  std::atomic<int64_t> endedAtMs_{-1};
  std::atomic<int64_t> startOffsetMs_{0};

  mutable std::mutex controlMutex_;  // initialize, startPull, release, player and rate changes
  PullConfig config_;
  std::string url_;
  std::string tcUrl_;
  std::atomic<int> state_{static_cast<int>(PullState::IDLE)};
  AudioTempoStage tempoStage_;
  std::atomic<bool> stopRequested_{false};
  // Set while the session thread ends one open's decoder threads: their waits give up.
  std::atomic<bool> decodeAbort_{false};
  bool initialized_ = false;
  std::mutex refreshMutex_;
  std::condition_variable refreshCondition_;
  std::atomic<int64_t> pendingStartMs_{-1};
  std::atomic<int64_t> bytesReceived_{0};
  // The open reads through the counting IO, so the stall detector can watch it.
  std::atomic<bool> countingInput_{false};
  // The demuxer fetches its media through inputs of its own (HLS segments): the bytes of the
  // packets it delivers are counted as they arrive, as are those of the HLS quality readers.
  std::atomic<bool> countPacketBytes_{false};
  int64_t stallMarkTimeNs_ = 0;
  int64_t stallMarkBytes_ = 0;
  std::atomic<bool> stallArmed_{false};
  std::atomic<bool> endOfInput_{false};
  std::atomic<int64_t> bufferedMs_{-1};
  std::atomic<bool> stallAbort_{false};
  std::atomic<bool> rebuildRequested_{false};
  std::atomic<bool> loopUnavailable_{false};
  std::atomic<int32_t> vodReconnectAttempts_{0};
  std::atomic<bool> reconnectWanted_{false};
  std::atomic<int64_t> resumeMs_{-1};
  std::atomic<bool> inReconnect_{false};
  std::atomic<int32_t> lastOpenError_{0};
  std::atomic<int32_t> policyAttempts_{-1};
  std::atomic<int64_t> policyIntervalMs_{-1};
  std::atomic<int> rotation_{0};

  AVFormatContext* formatContext_ = nullptr;
  AVIOContext* innerIo_ = nullptr;
  AVIOContext* countingIo_ = nullptr;
  struct CountingOpaque {
    AVIOContext* inner = nullptr;
    std::atomic<int64_t>* counter = nullptr;
  } countingOpaque_;
  AVCodecContext* videoCodecContext_ = nullptr;
  AVCodecContext* audioCodecContext_ = nullptr;
  std::atomic<int> videoStreamIndex_{-1};
  std::atomic<int> audioStreamIndex_{-1};
  uint8_t xorKey_[32] = {};
  int xorKeyLength_ = 0;
  bool xorVideoIsH264_ = false;

  mutable std::shared_mutex previewMutex_;
  std::shared_ptr<IPreviewPlayer> previewPlayer_;
  std::atomic<float> volume_{1.0f};
  std::atomic<double> effectiveRate_{1.0};

  std::thread sessionThread_;
  mutable std::mutex statsMutex_;
  StreamingStats stats_;
  std::atomic<bool> firstVideoDelivered_{false};
  std::atomic<bool> firstAudioDelivered_{false};
  std::atomic<bool> overflowNotified_{false};
  std::atomic<bool> buffering_{false};
  int64_t bufferingStartNs_ = 0;
  int64_t periodStartNs_ = 0;
  int64_t periodVideoBytes_ = 0;
  int64_t periodAudioBytes_ = 0;
  std::atomic<int64_t> picturesQueued_{0};
  std::atomic<int64_t> picturesDisplayed_{0};
  int64_t periodQueuedStart_ = 0;
  int64_t periodDisplayedStart_ = 0;
  int64_t periodRenderedStart_ = -1;
  std::atomic<int64_t> stallTotalMs_{0};
  std::atomic<int32_t> stallCount_{0};

  // Picture queue: a ring of 3; the last shown picture is kept.
  std::mutex pictureMutex_;
  std::condition_variable pictureCondition_;
  Picture pictures_[3];
  int pictureRead_ = 0;
  int pictureWrite_ = 0;
  std::atomic<int> pictureShown_{0};
  std::atomic<int> pictureSize_{0};
  std::thread refreshThread_;
  double frameTimer_ = 0.0;
  int earlyDropRun_ = 0;

  PlaybackClock videoClock_;
  PacketQueue videoQueue_;
  PacketQueue audioQueue_;
  std::thread videoDecodeThread_;
  std::thread audioDecodeThread_;
  std::atomic<int32_t> liveReconnectAttempts_{0};
  std::vector<int16_t> pcmBuffer_;
  std::unique_ptr<IVideoDecoder> platformDecoder_;
  std::vector<std::shared_ptr<IVideoFrame>> reorderBuffer_;
  int reorderDepth_ = 0;
  SwsContext* swsContext_ = nullptr;
  SwrContext* swrContext_ = nullptr;
  // What swrContext_ was made for: input sample format, rate and channel layout.
  int swrFormat_ = -1;
  int swrRate_ = 0;
  int swrChannels_ = 0;
  int swrChannelOrder_ = -1;
  uint64_t swrChannelMask_ = 0;
  int64_t unsupportedFrameLogs_ = 0;

  // Audio pacing.
  bool paceAnchored_ = false;
  double paceAnchorPts_ = 0.0;
  double paceAnchorWall_ = 0.0;
  double paceRate_ = 1.0;
  double pacePausedBase_ = 0.0;
  double lastTempoRate_ = 1.0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PULL_RTMP_PULLER_H_
