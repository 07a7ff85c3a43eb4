#ifndef TOVRELA_SRC_STREAMING_RTMP_RTMP_CLIENT_H_
#define TOVRELA_SRC_STREAMING_RTMP_RTMP_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

struct AVIOContext;

namespace halvo::internal {

enum class RtmpConnectionState : int32_t { Disconnected = 0, Connecting = 1, Connected = 2, Failed = 3 };
enum class RtmpVideoCodec : int32_t { H264 = 0, HEVC = 1 };
enum class RtmpAudioCodec : int32_t { AAC = 0, Opus = 1 };

struct RtmpSendPacket {
  std::vector<uint8_t> payload;  // video already length-prefixed
  int64_t pts = 0;
  int64_t dts = 0;
  bool isVideo = false;
  bool isKeyframe = false;
  int64_t enqueueTime = 0;
};

// Publishes one live stream as FLV over RTMP: FFmpeg's rtmp protocol carries the connection and
// sends every FLV tag it is given as one RTMP message; the tags are written here (flv_tag_writer).
// One client per connection attempt. connect() blocks for the handshake on the caller's thread;
// abort() from any thread ends a blocking connect or write. sendAudio()/sendVideo() only queue;
// the sender thread "halvo-rtmp-send" writes. The first failed write ends writing for the rest of
// the connection. All other operations from any thread.
class FFmpegRtmpClient {
 public:
  using StateCallback = std::function<void(RtmpConnectionState, const std::string&)>;
  using ErrorCallback = std::function<void(int, const std::string&)>;
  using KeyframeRequestCallback = std::function<void()>;
  using CongestionCallback = std::function<void(int, bool)>;
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  FFmpegRtmpClient();
  explicit FFmpegRtmpClient(Clock clock);
  ~FFmpegRtmpClient();
  FFmpegRtmpClient(const FFmpegRtmpClient&) = delete;
  FFmpegRtmpClient& operator=(const FFmpegRtmpClient&) = delete;

  bool connect(const std::string& url, const std::string& tcUrl);
  // Sends what is queued and the trailer, then closes; a link that takes no more bytes holds it for about a second
  // at most. Any state.
  void disconnect();
  // Makes a blocking connect or network write of this client return at once; the client then
  // fails or reports a write error. Irreversible.
  void abort();

  void setVideoParams(RtmpVideoCodec codec, const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                      const std::vector<uint8_t>& pps, int32_t width, int32_t height);
  void setAudioParams(RtmpAudioCodec codec, const std::vector<uint8_t>& config, int32_t sampleRate,
                      int32_t channels);
  void setAudioParams(const std::vector<uint8_t>& config, int32_t sampleRate, int32_t channels);
  void setVideoFps(int32_t fps);
  bool setXorKey(const std::string& key);
  void setExpectVideo(bool expect);

  void setStateCallback(StateCallback callback) { stateCallback_ = std::move(callback); }
  void setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }
  void setKeyframeRequestCallback(KeyframeRequestCallback callback) { keyframeCallback_ = std::move(callback); }
  void setCongestionCallback(CongestionCallback callback) { congestionCallback_ = std::move(callback); }

  bool isConnected() const { return state_.load() == RtmpConnectionState::Connected; }
  RtmpConnectionState state() const { return state_.load(); }
  int getRttMs() const;

  int sendAudio(const uint8_t* data, size_t size, int64_t pts);
  int sendVideo(const uint8_t* data, size_t size, int64_t pts, int64_t dts, bool isKeyframe);

  // Runs the header rule, unforced; true when the FLV header is out.
  bool tryWriteHeader();
  bool headerWritten() const { return headerWritten_.load(); }
  int64_t totalVideoDropsForTest();

 private:
  struct PacketOrder {
    bool operator()(const RtmpSendPacket& a, const RtmpSendPacket& b) const { return a.dts > b.dts; }
  };

  void setState(RtmpConnectionState state, const std::string& message);
  void fail(const std::string& message);
  bool writeHeaderIfReady(bool force);
  bool writeBytes(const std::vector<uint8_t>& bytes);
  void flushPreHeaderAudio();
  void enqueueAudioPacket(std::vector<uint8_t> bytes, int64_t pts);
  void startSender();
  void stopSender();
  void senderMain();
  int writeAudioPacket(RtmpSendPacket& packet, int64_t pts);
  int writeVideoPacket(RtmpSendPacket& packet, int64_t pts, int64_t dts);
  void reportWriteFailure(int code, const char* what);
  // The error text for a failed write; a server that hangs up before it took a byte of the stream
  // refused the publish, and the text says "forbidden".
  std::string describeWriteFailure(int code);
  static int interruptCallback(void* opaque);
  bool createVideoStream();
  void createAudioStream();

  const Clock clock_;

  mutable std::recursive_mutex clientMutex_;  // guards the members down to url_
  AVIOContext* io_ = nullptr;
  std::atomic<bool> videoStream_{false};
  std::atomic<bool> audioStream_{false};
  std::atomic<RtmpVideoCodec> videoCodec_{RtmpVideoCodec::H264};
  std::vector<uint8_t> vps_, sps_, pps_;
  int32_t videoWidth_ = 0, videoHeight_ = 0;
  bool videoParamsSet_ = false;
  std::atomic<int32_t> streamWidth_{0}, streamHeight_{0};
  std::vector<uint8_t> videoRecord_;  // avcC or hvcC of the video stream
  RtmpAudioCodec audioCodec_ = RtmpAudioCodec::AAC;
  std::vector<uint8_t> audioConfig_;
  int32_t sampleRate_ = 0, channels_ = 0;
  bool audioParamsSet_ = false;
  int32_t frameRate_ = 30;
  std::atomic<RtmpConnectionState> state_{RtmpConnectionState::Disconnected};
  std::atomic<bool> headerWritten_{false};
  std::atomic<bool> headerAttempted_{false};
  int64_t connectTime_ = 0;
  int64_t headerDeadline_ = 0;
  bool expectVideo_ = false;
  int64_t lastHeaderWaitLog_ = 0;
  std::atomic<bool> firstKeyframeSeen_{false};
  std::atomic<int> socketFd_{-1};
  int64_t ackedAtPublish_ = -1;  // the server's acknowledged bytes when the publish was accepted
  std::atomic<bool> writeFailureLatch_{false};
  uint8_t xorKey_[32] = {};
  int32_t xorKeyLength_ = 0;
  std::string url_;

  StateCallback stateCallback_;
  ErrorCallback errorCallback_;
  KeyframeRequestCallback keyframeCallback_;
  CongestionCallback congestionCallback_;

  std::atomic<bool> aborted_{false};
  // Microseconds of av_gettime_relative() after which blocking calls give up; 0 while the client is
  // not being torn down.
  std::atomic<int64_t> closeDeadlineUs_{0};

  // Send path.
  std::atomic<bool> startDtsInitialized_{false};
  std::atomic<int64_t> startDtsOffset_{0};
  int64_t lastAudioDts_ = -1;  // sender thread, reset by disconnect
  int64_t lastVideoDts_ = -1;
  int64_t dtsAdjustments_ = 0;

  std::mutex queueMutex_;  // guards the queues, the drop fields and senderRunning_ changes
  std::condition_variable queueCv_;
  std::priority_queue<RtmpSendPacket, std::vector<RtmpSendPacket>, PacketOrder> sendQueue_;
  std::deque<RtmpSendPacket> preHeaderAudio_;
  int64_t preHeaderDrops_ = 0;
  bool dropUntilKeyframe_ = false;
  int64_t totalVideoDrops_ = 0;
  std::thread sender_;
  std::atomic<bool> senderRunning_{false};

  double writeLatencyAvgMs_ = 0;  // sender thread
  int64_t lastLatencyReport_ = 0;
  std::atomic<int32_t> pendingLatencyReport_{0};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_RTMP_CLIENT_H_
