/*
 * Publishes live audio and video over RTMP, building the FLV tags here and writing them through
 * FFmpeg's avio layer. connect() opens the connection and starts a sender thread; sendAudio() and
 * sendVideo() fill a queue which that thread empties, rebasing timestamps as it writes. Nothing
 * enters that queue until the FLV header is out, and the header waits for video parameters or a
 * timeout while early audio is buffered. clientMutex_ guards the connection and stream setup,
 * queueMutex_ the queues; where both are held, clientMutex_ is taken first. Atomics let the
 * encoder's thread avoid clientMutex_ during a slow write.
 */
#include "streaming/rtmp/rtmp_client.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/ffmpeg_log.h"
#include "streaming/rtmp/flv_tag_writer.h"
#include "streaming/rtmp/rtmp_config_records.h"
#include "streaming/video/frame_crypto.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "FFmpegRtmpClient";
// Counted from the start of connect(). Until it has passed, a connection without video parameters
// writes no header at all.
constexpr int64_t kHeaderWaitMs = 5000;
// Replaces the shorter wait when expectVideo_ is set, after which an audio-only header is allowed.
constexpr int64_t kExpectVideoWaitMs = 15000;
constexpr size_t kMaxAudioFrame = 65536;
// A count of frames, not bytes. With 1024 samples a frame at 48000 Hz, 1500 frames are 32 seconds
// of audio, longer than the 15 second wait for video.
constexpr size_t kPreHeaderCap = 1500;
// How long a lone packet is held so that a slightly later one of the other stream can still be
// sorted in before it. This is also the delay the queue adds when little is queued.
constexpr int64_t kInterleaveHoldMs = 50;
// Age of the packet at the head of the queue beyond which sendVideo() starts to discard frames.
constexpr int64_t kCongestionAgeMs = 700;
constexpr int64_t kSlowWriteMs = 50;
// How long disconnect() lets the queued packets and the closing commands go out before it cuts
// every blocking write, so that a link that takes no more bytes cannot hold a teardown.
constexpr int64_t kCloseGraceMs = 1000;
// Bounds every blocking read and write of the connection (handshake included), in microseconds.
constexpr char kReadWriteTimeoutUs[] = "5000000";

// Cuts the URL at the first question mark for the log lines, so "app/name?x=1" is logged as
// "app/name". A URL without one comes back whole.
std::string withoutQuery(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

std::string ffmpegError(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// What FFmpeg's rtmp protocol says during one connect: whether the publish command went out and
// the server's error status, which its return codes do not carry.
struct ConnectLog {
  bool publishSent = false;
  std::string serverError;

  // Fed one log line at a time. The offset 14 is the length of "Server error: ", so "Server error:
  // denied" leaves "denied"; a later error replaces an earlier one.
  void take(const std::string& line) {
    if (line.find("Sending publish command") != std::string::npos) publishSent = true;
    const size_t at = line.find("Server error: ");
    if (at != std::string::npos) serverError = line.substr(at + 14);
  }
};

// Lists the process's open stream sockets. The result is empty when /proc/self/fd cannot be read,
// and callers then simply know less.
std::set<int> socketDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    // Skips the standard descriptors and also the entries "." and "..", which atoi() turns into 0.
    if (fd <= 2) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// FFmpeg keeps the connection's socket to itself: take the stream socket that appeared during the
// connect and whose peer port is the one connected to.
int findNewSocket(const std::set<int>& before, int port) {
  for (const int fd : socketDescriptors()) {
    // Other threads may open sockets during the same connect, so being new is not enough and the
    // peer port has to match as well.
    if (before.count(fd)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int peerPort = -1;
    if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peerPort == port) return fd;
  }
  // Without a match the client still works: getRttMs() then answers -1, and describeWriteFailure()
  // falls back to whether the header was written.
  return -1;
}

// The connection's bytes that the server's side acknowledged; -1 when the kernel does not say.
int64_t bytesAcked(int fd) {
  if (fd < 0) return -1;
  tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel sets length to the bytes it filled in. A kernel whose tcp_info ends before this
  // field would leave it at zero, which must not be taken for a real count.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

// True when the bytes walk as 4-byte length-prefixed NAL units that end exactly with the data. Such
// a payload can begin with 00 00 01 (a NAL unit of 256 to 511 bytes), so the walk, not the first
// bytes, decides whether a conversion from Annex-B is due.
bool isLengthPrefixed(const uint8_t* data, size_t size) {
  // Example: 00 00 01 05 reads as length 261, so a buffer of 265 bytes ends exactly at 4 + 261 and
  // is accepted. In a longer buffer the next four bytes must again be a fitting length. Empty
  // input counts as a match, but sendVideo() rejects it beforehand.
  size_t at = 0;
  while (at + 4 <= size) {
    const size_t length = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) |
                          size_t(data[at + 3]);
    // The loop condition guarantees at + 4 <= size, so the subtraction cannot wrap around. One to
    // three bytes left over at the end make the final comparison fail.
    if (length == 0 || length > size - at - 4) return false;
    at += 4 + length;
  }
  return at == size;
}

const char* codecName(RtmpVideoCodec codec) { return codec == RtmpVideoCodec::HEVC ? "HEVC" : "H264"; }

}  // namespace

// The default clock is FFmpeg's relative time brought from microseconds to milliseconds, the unit
// of the wait, hold and congestion limits above. A clock passed in must use milliseconds too.
FFmpegRtmpClient::FFmpegRtmpClient()
    : FFmpegRtmpClient([] { return av_gettime_relative() / 1000; }) {}

FFmpegRtmpClient::FFmpegRtmpClient(Clock clock) : clock_(std::move(clock)) {
  installFfmpegLog();
  // The flag is static, so the network setup runs once per process however many clients are
  // created.
  static std::once_flag networkInit;
  std::call_once(networkInit, [] {
    avformat_network_init();
    RTC_LOG(LS_INFO) << kTag << ": FFmpeg network initialized";
  });
}

FFmpegRtmpClient::~FFmpegRtmpClient() {
  // Joins the sender thread and closes the connection before the members they use are destroyed.
  // stateCallback_ can still be called from here.
  disconnect();
}

// FFmpeg polls this during blocking network calls and gives up on a non-zero result. A
// closeDeadlineUs_ of 0 means no deadline; disconnect() sets one for the time of its teardown.
int FFmpegRtmpClient::interruptCallback(void* opaque) {
  const auto* client = static_cast<FFmpegRtmpClient*>(opaque);
  if (client->aborted_.load()) return 1;
  const int64_t deadline = client->closeDeadlineUs_.load();
  return deadline > 0 && av_gettime_relative() >= deadline ? 1 : 0;
}

void FFmpegRtmpClient::abort() {
  // Takes no lock, because connect() holds clientMutex_ while it blocks in avio_open2(); waiting
  // for that lock would defeat the abort. connect() does not clear the flag, so a later connect()
  // on the same client fails too.
  aborted_.store(true);
}

void FFmpegRtmpClient::setState(RtmpConnectionState state, const std::string& message) {
  // The state is stored first, so a callback that queries the client sees the new value. connect()
  // and disconnect() call this with clientMutex_ held, hence the callback must not wait for
  // another thread that needs the lock.
  state_.store(state);
  if (stateCallback_) stateCallback_(state, message);
}

void FFmpegRtmpClient::fail(const std::string& message) {
  setState(RtmpConnectionState::Failed, message);
}

bool FFmpegRtmpClient::connect(const std::string& url, const std::string& tcUrl) {
  RTC_LOG(LS_INFO) << kTag << ": connect() - start, url=" << withoutQuery(url)
                   << " tcUrl=" << (tcUrl.empty() ? std::string("(default)") : withoutQuery(tcUrl));
  std::unique_lock<std::recursive_mutex> lock(clientMutex_);
  // A failed attempt leaves the state at Failed, not Disconnected, so disconnect() has to be
  // called before the next try.
  if (state_.load() != RtmpConnectionState::Disconnected) {
    RTC_LOG(LS_WARNING) << kTag << ": Already connected or connecting";
    return false;
  }
  // Lets the first write error of this connection be reported even if the previous connection
  // ended in one.
  writeFailureLatch_.store(false);
  url_ = url;
  setState(RtmpConnectionState::Connecting, "Connecting to " + url);
  headerWritten_.store(false);
  headerAttempted_.store(false);
  // The wait for video starts before name resolution and handshake, so a connect that takes 2
  // seconds leaves 3 of the 5 for video to arrive.
  connectTime_ = clock_();
  headerDeadline_ = connectTime_ + kHeaderWaitMs;

  RTC_LOG(LS_INFO) << kTag << ": Allocating output context for URL: " << withoutQuery(url);
  char proto[16] = {}, host[256] = {}, path[1024] = {};
  int port = -1;
  av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, path, sizeof path, url.c_str());
  if (port <= 0) port = 1935;
  const std::string scheme = proto;
  if (scheme != "rtmp" && scheme != "rtmps" && scheme != "rtmpt" && scheme != "rtmpts") {
    const std::string text = "Unsupported protocol: " + (scheme.empty() ? std::string("(none)") : scheme);
    RTC_LOG(LS_ERROR) << kTag << ": Failed to allocate output context: " << text;
    fail(text);
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": Output context allocated, oformat: flv";
  // Resolve here so that a name that does not exist fails at once and is told apart from a server
  // that cannot be reached.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  const int gai = getaddrinfo(host, nullptr, &hints, &resolved);
  if (resolved) freeaddrinfo(resolved);
  if (gai != 0) {
    const std::string text = std::string("UnknownHost: cannot resolve ") + host + " (" + gai_strerror(gai) + ")";
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open RTMP connection: " << text;
    fail(text);
    return false;
  }

  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtmp_live", "live", 0);
  av_dict_set(&options, "listen", "0", 0);
  av_dict_set(&options, "rw_timeout", kReadWriteTimeoutUs, 0);
  if (!tcUrl.empty()) {
    av_dict_set(&options, "rtmp_tcurl", tcUrl.c_str(), 0);
    RTC_LOG(LS_INFO) << kTag << ": connect() - rtmp_tcurl override = " << withoutQuery(tcUrl);
  }
  const AVIOInterruptCB interrupt{&FFmpegRtmpClient::interruptCallback, this};
  // Has to be taken right before the open: the connection's socket is found as the difference
  // between this set and the one read afterwards.
  const std::set<int> socketsBefore = socketDescriptors();
  ConnectLog connectLog;
  // If abort() came before this point the open is skipped, and this value leads into the same
  // failure path as an interrupted open.
  int ret = AVERROR_EXIT;
  if (!aborted_.load()) {
    // The tap lives in this block so that it covers the open alone. Its lambda refers to
    // connectLog, which is declared outside and outlives it.
    const FfmpegLogTap tap([&connectLog](int, const std::string& line) { connectLog.take(line); });
    ret = avio_open2(&io_, url.c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
  }
  // avio_open2() leaves the entries it did not use in the dictionary, so it is freed on success
  // and on failure alike.
  av_dict_free(&options);
  RTC_LOG(LS_INFO) << kTag << ": connect() - avio_open2() done, ret=" << ret;
  if (ret < 0) {
    io_ = nullptr;
    std::string text = ffmpegError(ret);
    // FFmpeg's codes do not tell a refusal of the stream from a broken network; what the server
    // said, and whether it hung up right after the publish command, does.
    if (!connectLog.serverError.empty()) {
      text = "NetStream.Publish.BadName: " + connectLog.serverError;
    } else if (connectLog.publishSent && (ret == AVERROR(EIO) || ret == AVERROR_EOF || ret == AVERROR(ECONNRESET))) {
      text = "Publish forbidden by server: " + text;
    } else if (ret == AVERROR(ETIMEDOUT)) {
      text = "Connection timeout: " + text;
    } else if (ret == AVERROR_PROTOCOL_NOT_FOUND) {
      text = "Unsupported protocol: " + text;
    }
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open RTMP connection: " << text;
    fail(text);
    return false;
  }
  socketFd_.store(findNewSocket(socketsBefore, port));
  // The baseline for describeWriteFailure(): bytes acknowledged for the handshake and commands
  // alone. It must be read before any FLV data is written, or a refused publish could no longer be
  // told from a later hang-up.
  ackedAtPublish_ = bytesAcked(socketFd_.load());

  // Parameters set before connect(), or kept from an earlier connection, become streams here.
  // Those that arrive later create theirs in setVideoParams() and setAudioParams().
  if (videoParamsSet_) {
    if (!createVideoStream()) {
      // clientMutex_ is still held here, which disconnect() tolerates because the mutex is
      // recursive and no sender thread is running yet to be joined.
      disconnect();
      return false;
    }
  }
  if (audioParamsSet_) createAudioStream();
  setState(RtmpConnectionState::Connected, "Connected");
  startSender();
  lock.unlock();

  if (!tryWriteHeader()) RTC_LOG(LS_INFO) << kTag << ": Header not written yet (waiting for video or timeout)";
  RTC_LOG(LS_INFO) << kTag << ": connect() - completed successfully";
  return true;
}

void FFmpegRtmpClient::disconnect() {
  // Set before the sender is stopped, since the sender may be inside a blocking write at this
  // moment. interruptCallback() ends that write once the grace time is over.
  closeDeadlineUs_.store(av_gettime_relative() + kCloseGraceMs * 1000);
  // Must come before the lock: the sender needs clientMutex_ to write its last packets, so joining
  // it with the lock held would deadlock. It also means lastVideoDts_ has no other user below.
  stopSender();
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  if (io_ != nullptr) {
    // The trailer of a live FLV stream is the end of its video sequence.
    if (headerWritten_.load() && videoStream_.load()) {
      const FlvVideoCodec codec = videoCodec_ == RtmpVideoCodec::HEVC ? FlvVideoCodec::kHevc : FlvVideoCodec::kH264;
      // With no video packet sent, lastVideoDts_ is -1 and the tag is stamped 0.
      if (writeBytes(flvVideoEndOfSequence(codec, std::max<int64_t>(0, lastVideoDts_)))) {
        RTC_LOG(LS_INFO) << kTag << ": FLV trailer written";
      } else {
        RTC_LOG(LS_WARNING) << kTag << ": Failed to write trailer: "
                            << ffmpegError(io_->error < 0 ? io_->error : AVERROR(EIO));
      }
    }
    // Cleared before the close, so that getRttMs() on another thread does not pick up a descriptor
    // number the system may hand out again.
    socketFd_.store(-1);
    avio_closep(&io_);
  }
  io_ = nullptr;
  // What belongs to one connection is reset, while codec parameters, frame rate and XOR key stay,
  // so that a following connect() can rebuild its streams from them.
  videoStream_.store(false);
  audioStream_.store(false);
  headerWritten_.store(false);
  headerAttempted_.store(false);
  headerDeadline_ = 0;
  connectTime_ = 0;
  firstKeyframeSeen_.store(false);
  startDtsInitialized_.store(false);
  lastAudioDts_ = -1;
  lastVideoDts_ = -1;
  dtsAdjustments_ = 0;
  streamWidth_ = 0;
  streamHeight_ = 0;
  // Cleared last, after the close. Left in place, the expired deadline would interrupt the next
  // connect() at once.
  closeDeadlineUs_.store(0);
  setState(RtmpConnectionState::Disconnected, "Disconnected");
  RTC_LOG(LS_INFO) << kTag << ": Disconnected";
}

bool FFmpegRtmpClient::createVideoStream() {
  if (io_ == nullptr || !videoParamsSet_) return false;
  if (videoCodec_ == RtmpVideoCodec::HEVC) {
    // Fails without the parameter sets the record needs. During connect() that ends the attempt;
    // from setVideoParams() the client stays connected and a later call can try again.
    videoRecord_ = buildHvcC(vps_, sps_, pps_);
    if (videoRecord_.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": Cannot build hvcC (VPS=" << vps_.size() << " SPS=" << sps_.size()
                        << " PPS=" << pps_.size() << ")";
      return false;
    }
    videoStream_.store(true);
    streamWidth_ = videoWidth_;
    streamHeight_ = videoHeight_;
    RTC_LOG(LS_INFO) << kTag << ": Video stream created: HEVC " << videoWidth_ << "x" << videoHeight_
                     << ", hvcC=" << videoRecord_.size() << " bytes (FLV codec id 12)";
    return true;
  }
  videoRecord_ = buildAvcC(sps_, pps_);
  videoStream_.store(true);
  streamWidth_ = videoWidth_;
  streamHeight_ = videoHeight_;
  RTC_LOG(LS_INFO) << kTag << ": Video stream created: " << videoWidth_ << "x" << videoHeight_
                   << ", extradata=" << videoRecord_.size() << " bytes";
  RTC_LOG(LS_INFO) << kTag << ": SPS " << sps_.size() << " bytes, PPS " << pps_.size() << " bytes";
  std::string hex;
  char byte[4];
  for (size_t i = 0; i < videoRecord_.size() && i < 40; ++i) {
    snprintf(byte, sizeof byte, "%02x ", videoRecord_[i]);
    hex += byte;
  }
  RTC_LOG(LS_INFO) << kTag << ": Extradata hex: " << hex;
  return true;
}

void FFmpegRtmpClient::createAudioStream() {
  if (io_ == nullptr || !audioParamsSet_) return;
  if (audioCodec_ == RtmpAudioCodec::Opus && audioConfig_.empty()) {
    RTC_LOG(LS_ERROR) << kTag
                      << ": Opus stream without OpusHead — the FLV muxer would defer its sequence header forever";
  }
  audioStream_.store(true);
  // FLV audio in Opus is declared at 48000 Hz here whatever rate the parameters name; AAC keeps
  // the rate it was given.
  const int rate = audioCodec_ == RtmpAudioCodec::Opus ? 48000 : sampleRate_;
  RTC_LOG(LS_INFO) << kTag << ": Audio stream created: " << (audioCodec_ == RtmpAudioCodec::Opus ? "Opus " : "AAC ")
                   << rate << "Hz, " << channels_ << " channels";
}

bool FFmpegRtmpClient::tryWriteHeader() {
  // Takes the lock that writeHeaderIfReady() expects its callers to hold. Because it passes false,
  // an audio-only header is not written from here.
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  return writeHeaderIfReady(false);
}

bool FFmpegRtmpClient::writeBytes(const std::vector<uint8_t>& bytes) {
  // An error sticks for the rest of the connection: the failed write may have ended inside an RTMP
  // chunk, and whatever followed it would reach the server as a corrupt stream.
  if (io_ == nullptr || io_->error < 0) return false;
  avio_write(io_, bytes.data(), static_cast<int>(bytes.size()));
  // Sends the tag now. Otherwise it could stay in avio's buffer, its error would show up on a
  // later tag, and the time measured around this call would say nothing about the network.
  avio_flush(io_);
  return io_->error >= 0;
}

// Needs clientMutex_. With a video stream the header goes out at once. Without one, it goes out
// audio-only after 5 seconds, or 15 with expectVideo_, provided that force is set and an audio
// stream exists. At 6 seconds with expectVideo_ the answer is still false; at 15 seconds the next
// sendAudio() writes it.
bool FFmpegRtmpClient::writeHeaderIfReady(bool force) {
  if (headerWritten_.load()) return true;
  if (io_ == nullptr) return false;
  const int64_t now = clock_();
  if (!videoStream_.load()) {
    // A deadline of 0 means that no connect() is under way.
    if (headerDeadline_ == 0 || now <= headerDeadline_) return false;
    const int64_t waited = now - connectTime_;
    if (expectVideo_ && waited < kExpectVideoWaitMs) {
      // Each audio frame comes through here during the wait, so the message is limited to one in
      // two seconds.
      if (now - lastHeaderWaitLog_ >= 2000) {
        lastHeaderWaitLog_ = now;
        RTC_LOG(LS_WARNING) << kTag << ": Waiting for first video frame (" << waited
                            << "ms) — FLV header deferred (expectVideo)";
      }
      return false;
    }
    // Once video parameters are known, an audio-only header is refused even after the timeout,
    // because a video stream cannot be added behind a written header.
    if (!force || !audioStream_.load() || videoParamsSet_) {
      RTC_LOG(LS_WARNING) << kTag << ": Timeout waiting for video stream after " << waited
                          << "ms, videoParamsSet=" << (videoParamsSet_ ? 1 : 0);
      return false;
    }
    RTC_LOG(LS_WARNING) << kTag << ": Writing audio-only header after " << waited << "ms"
                        << (expectVideo_ ? " (video never arrived — audio-only fallback)" : " (no video params were set)");
  }
  // One attempt per connection. After a failed write the bytes sent are unknown, so the header is
  // not repeated until disconnect() clears the flag.
  if (headerAttempted_.load()) return headerWritten_.load();
  headerAttempted_.store(true);
  // The streams are fixed at this point: a stream missing now is refused later by setAudioParams()
  // or setVideoParams(). Audio parameters should therefore be set before the video parameters that
  // trigger this write.
  const bool hasVideo = videoStream_.load();
  const bool hasAudio = audioStream_.load();
  RTC_LOG(LS_INFO) << kTag << ": Writing FLV header with " << (hasVideo ? "video" : "no video") << " + "
                   << (hasAudio ? "audio" : "no audio");

  FlvMetadata metadata;
  metadata.hasVideo = hasVideo;
  metadata.videoCodec = videoCodec_ == RtmpVideoCodec::HEVC ? FlvVideoCodec::kHevc : FlvVideoCodec::kH264;
  metadata.width = streamWidth_;
  metadata.height = streamHeight_;
  metadata.frameRate = frameRate_;
  metadata.hasAudio = hasAudio;
  metadata.audioCodec = audioCodec_ == RtmpAudioCodec::Opus ? FlvAudioCodec::kOpus : FlvAudioCodec::kAac;
  metadata.sampleRate = audioCodec_ == RtmpAudioCodec::Opus ? 48000 : sampleRate_;
  metadata.channels = channels_;
  // File header, metadata and sequence headers are joined into one write, so the decoder
  // configuration, stamped 0, precedes the first frame.
  std::vector<uint8_t> bytes = flvFileHeader(hasVideo, hasAudio);
  const std::vector<uint8_t> meta = flvMetadataTag(metadata);
  bytes.insert(bytes.end(), meta.begin(), meta.end());
  if (hasVideo) {
    const std::vector<uint8_t> tag = flvVideoSequenceHeader(metadata.videoCodec, videoRecord_, 0);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
  }
  if (hasAudio && !audioConfig_.empty()) {
    const std::vector<uint8_t> tag =
        flvAudioSequenceHeader(metadata.audioCodec, audioConfig_, metadata.sampleRate, channels_, 0);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
  }
  if (!writeBytes(bytes)) {
    const int code = io_->error < 0 ? io_->error : AVERROR(EIO);
    RTC_LOG(LS_ERROR) << kTag << ": Failed to write header: " << ffmpegError(code);
    // Calls the callback directly and not through writeFailureLatch_; the single attempt already
    // keeps it to one report.
    if (errorCallback_) errorCallback_(code, describeWriteFailure(code));
    return false;
  }
  headerWritten_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": FLV header written";
  // clientMutex_ is still held, so a concurrent sendAudio() has to wait and its newer frame cannot
  // overtake the buffered ones.
  flushPreHeaderAudio();
  return true;
}

void FFmpegRtmpClient::setVideoParams(RtmpVideoCodec codec, const std::vector<uint8_t>& vps,
                                      const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                                      int32_t width, int32_t height) {
  // Every key frame repeats its parameter sets. Once the header is out, the same codec and size
  // change nothing, and the encoder's thread must not wait for the client lock that a slow network
  // write holds.
  if (headerWritten_.load() && videoStream_.load() && codec == videoCodec_.load() && width == streamWidth_.load() &&
      height == streamHeight_.load()) {
    return;
  }
  bool created = false;
  bool resolutionChanged = false;
  int32_t oldWidth = 0, oldHeight = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    // This drops the new parameters without calling errorCallback_; the caller learns of the
    // change from the log alone.
    if (headerWritten_.load() && videoStream_.load() && codec != videoCodec_) {
      RTC_LOG(LS_ERROR) << kTag << ": Video codec changed after FLV header (" << codecName(videoCodec_.load()) << " -> "
                        << codecName(codec) << "); RTMP stream needs reconnect";
      return;
    }
    // streamWidth_ and streamHeight_ keep the size declared in the header, while the new size is
    // stored below for the next connection. After 1280x720 was declared, each call with 1920x1080
    // therefore comes here and reports again.
    if (headerWritten_.load() && streamWidth_ > 0 && streamHeight_ > 0 &&
        (width != streamWidth_ || height != streamHeight_)) {
      RTC_LOG(LS_ERROR) << kTag << ": *** RESOLUTION CHANGE DETECTED ***";
      RTC_LOG(LS_ERROR) << kTag << " Stream was initialized with " << streamWidth_ << "x" << streamHeight_
                        << " but new video is " << width << "x" << height
                        << ". FLV/RTMP does NOT support mid-stream resolution changes!";
      RTC_LOG(LS_ERROR) << kTag << " Player will likely fail to display the stream correctly.";
      resolutionChanged = true;
      oldWidth = streamWidth_;
      oldHeight = streamHeight_;
    }
    videoCodec_ = codec;
    vps_ = vps;
    sps_ = sps;
    pps_ = pps;
    videoWidth_ = width;
    videoHeight_ = height;
    videoParamsSet_ = true;
    if (io_ != nullptr && !videoStream_.load()) {
      if (headerWritten_.load()) {
        RTC_LOG(LS_ERROR) << kTag << ": Cannot add video stream - header already written!";
      } else {
        created = createVideoStream();
      }
    }
  }
  if (created) {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    writeHeaderIfReady(true);
  }
  // Reported after the lock is released, from local copies, so the callback may call back into the
  // client or wait for other threads.
  if (resolutionChanged && errorCallback_) {
    errorCallback_(-2, "Resolution changed from " + std::to_string(oldWidth) + "x" + std::to_string(oldHeight) +
                           " to " + std::to_string(width) + "x" + std::to_string(height) +
                           ". RTMP stream needs reconnect.");
  }
}

void FFmpegRtmpClient::setAudioParams(RtmpAudioCodec codec, const std::vector<uint8_t>& config,
                                      int32_t sampleRate, int32_t channels) {
  bool created = false;
  {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    // With the same codec the call goes on and replaces the stored values, although the header and
    // sequence header already sent do not change.
    if (headerWritten_.load() && audioStream_.load() && codec != audioCodec_) {
      RTC_LOG(LS_ERROR) << kTag << ": Audio codec changed after FLV header; ignored";
      return;
    }
    audioCodec_ = codec;
    audioConfig_ = config;
    sampleRate_ = sampleRate;
    channels_ = channels;
    audioParamsSet_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Audio params set: " << (codec == RtmpAudioCodec::Opus ? "Opus " : "AAC ")
                     << sampleRate << "Hz, " << channels << " channels, config=" << config.size() << " bytes";
    // Before connect() there is no io_, so the parameters are just kept, and connect() creates the
    // stream from them.
    if (io_ != nullptr && !audioStream_.load()) {
      if (headerWritten_.load()) {
        RTC_LOG(LS_ERROR) << kTag << ": Cannot add audio stream - header already written! "
                          << "Audio must be configured before streaming starts.";
      } else {
        createAudioStream();
        created = true;
      }
    }
  }
  if (created) {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    writeHeaderIfReady(true);
  }
}

void FFmpegRtmpClient::setAudioParams(const std::vector<uint8_t>& config, int32_t sampleRate, int32_t channels) {
  setAudioParams(RtmpAudioCodec::AAC, config, sampleRate, channels);
}

void FFmpegRtmpClient::setVideoFps(int32_t fps) {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  // Values outside 1 to 120 are ignored and the previous rate stays. The rate goes into the
  // metadata if set before the header, and later serves as the limit for slow writes in
  // writeVideoPacket().
  if (fps < 1 || fps > 120) return;
  frameRate_ = fps;
  RTC_LOG(LS_INFO) << kTag << ": Video FPS set to " << fps;
}

void FFmpegRtmpClient::setExpectVideo(bool expect) {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  expectVideo_ = expect;
  RTC_LOG(LS_INFO) << kTag << ": expectVideo set to " << (expect ? 1 : 0);
}

bool FFmpegRtmpClient::setXorKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  // An empty key turns the XOR step off. The writers read the key under the same lock, so a change
  // applies from one whole packet to the next, including packets already queued.
  if (key.empty()) {
    xorKeyLength_ = 0;
    return true;
  }
  uint8_t scratch[32];
  // Parsed into a scratch buffer first, so that a rejected key leaves the one in use untouched.
  const int length = parseXorKeyHex(key, scratch, sizeof scratch);
  if (length == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": setXorKey rejected (must be even-length hex, <= 32 bytes)";
    return false;
  }
  std::copy(scratch, scratch + length, xorKey_);
  xorKeyLength_ = length;
  RTC_LOG(LS_WARNING) << kTag << ": RTMP XOR encrypt enabled, key_len=" << length;
  return true;
}

int FFmpegRtmpClient::getRttMs() const {
  // Takes no lock, so statistics can be polled during a slow write. The result is -1 when there is
  // no known socket or the kernel does not say.
  const int fd = socketFd_.load();
  if (fd < 0) return -1;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt) {
    return -1;
  }
  // The kernel gives microseconds: 45700 becomes 45, and a round trip under one millisecond
  // becomes 0.
  return static_cast<int>(info.tcpi_rtt / 1000);
}

int64_t FFmpegRtmpClient::totalVideoDropsForTest() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return totalVideoDrops_;
}

// Returns -22 for bad arguments, -1 without a connection and 0 once the frame is queued or
// buffered, which does not mean it was sent. Unlike sendVideo(), it takes clientMutex_ each time
// and so can wait for a slow write.
int FFmpegRtmpClient::sendAudio(const uint8_t* data, size_t size, int64_t pts) {
  if (data == nullptr || size < 1 || size > kMaxAudioFrame) return -22;
  std::unique_lock<std::recursive_mutex> lock(clientMutex_);
  // Incoming audio is what drives the header timeout, as no timer does: without this call an
  // audio-only stream would not start.
  if (!headerWritten_.load()) writeHeaderIfReady(true);
  if (io_ == nullptr) return -1;
  if (headerWritten_.load() && audioStream_.load()) {
    lock.unlock();
    enqueueAudioPacket(std::vector<uint8_t>(data, data + size), pts);
    return 0;
  }
  std::lock_guard<std::mutex> queueLock(queueMutex_);
  // When full, the oldest frame goes, so the buffer holds the latest audio for the moment the
  // header is written.
  if (preHeaderAudio_.size() >= kPreHeaderCap) {
    preHeaderAudio_.pop_front();
    ++preHeaderDrops_;
  }
  // enqueueTime is left for enqueueAudioPacket() to stamp at the flush. Stamped here, audio that
  // waited seconds for the header would look like a congested queue to sendVideo().
  RtmpSendPacket packet;
  packet.payload.assign(data, data + size);
  packet.pts = pts;
  packet.dts = pts;
  preHeaderAudio_.push_back(std::move(packet));
  return 0;
}

void FFmpegRtmpClient::enqueueAudioPacket(std::vector<uint8_t> bytes, int64_t pts) {
  // The first packet of either stream sets the zero point for both, and the exchange lets one
  // thread win. If audio starts at 5000, video with dts 5040 is written at 40, which keeps the two
  // in step.
  if (!startDtsInitialized_.exchange(true)) {
    startDtsOffset_.store(pts);
    RTC_LOG(LS_INFO) << kTag << ": Start DTS offset initialized to " << pts;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    RtmpSendPacket packet;
    packet.payload = std::move(bytes);
    packet.pts = pts;
    packet.dts = pts;
    packet.enqueueTime = clock_();
    sendQueue_.push(std::move(packet));
  }
  queueCv_.notify_one();
}

void FFmpegRtmpClient::flushPreHeaderAudio() {
  std::deque<RtmpSendPacket> buffered;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Swapped out so that queueMutex_ is free again before the loop, since enqueueAudioPacket()
    // locks it for each frame and it is not recursive.
    buffered.swap(preHeaderAudio_);
    dropped = preHeaderDrops_;
  }
  const size_t count = buffered.size();
  for (RtmpSendPacket& packet : buffered) enqueueAudioPacket(std::move(packet.payload), packet.pts);
  if (count == 0 && dropped == 0) return;
  RTC_LOG(LS_INFO) << kTag << ": Flushed " << count << " buffered audio frame(s) after header write"
                   << (dropped > 0 ? " (dropped " + std::to_string(dropped) + " oldest over cap)" : std::string());
}

// Returns -22 for bad arguments and -1 while the stream is not ready. A result of 0 also covers
// frames skipped before the first key frame or dropped for congestion.
int FFmpegRtmpClient::sendVideo(const uint8_t* data, size_t size, int64_t pts, int64_t dts, bool isKeyframe) {
  if (pts < 0 || dts < 0) return -22;
  if (data == nullptr || size == 0) return -22;
  if (!headerWritten_.load()) {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    writeHeaderIfReady(true);
  }
  // Once the header is out the sender thread may hold the client lock for a slow write; the
  // encoder's thread must not wait for it, so the readiness is read from atomics.
  if (!isConnected() || !headerWritten_.load() || !videoStream_.load()) {
    RTC_LOG(LS_VERBOSE) << kTag << ": Cannot send video - not ready";
    return -1;
  }
  if (!firstKeyframeSeen_.load()) {
    // A decoder cannot start on a frame that refers to earlier ones, so video begins with a key
    // frame. Waiting for it is not an error.
    if (!isKeyframe) {
      RTC_LOG(LS_VERBOSE) << kTag << ": Skipping non-keyframe before first keyframe";
      return 0;
    }
    firstKeyframeSeen_.store(true);
    RTC_LOG(LS_INFO) << kTag << ": First video keyframe received, pts=" << pts;
  }

  std::vector<uint8_t> payload;
  // Looks for the start codes 00 00 01 and 00 00 00 01. The second is also the length prefix of a
  // one-byte NAL unit, another case that the walk settles.
  const bool annexB = size >= 4 && data[0] == 0 && data[1] == 0 &&
                      (data[2] == 1 || (data[2] == 0 && data[3] == 1)) && !isLengthPrefixed(data, size);
  if (annexB && annexBToAvcc(data, size, payload)) {
    RTC_LOG(LS_VERBOSE) << kTag << ": Converted Annex-B to AVCC: " << size << " -> " << payload.size();
  } else {
    payload.assign(data, data + size);
  }
  if (!startDtsInitialized_.exchange(true)) {
    startDtsOffset_.store(dts);
    RTC_LOG(LS_INFO) << kTag << ": Start DTS offset initialized to " << dts;
  }

  bool requestKeyframe = false;
  int64_t congestionAge = -1;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    bool drop = false;
    // Frames after a gap refer to ones that were discarded, so they are dropped as well until a
    // key frame makes the video decodable again.
    if (dropUntilKeyframe_) {
      if (!isKeyframe) {
        ++totalVideoDrops_;
        drop = true;
      } else {
        dropUntilKeyframe_ = false;
        RTC_LOG(LS_INFO) << kTag << ": Keyframe arrived, resuming video after congestion drop";
      }
    }
    if (drop) return 0;
    const int64_t now = clock_();
    // With a head queued at 1000 and a clock of 1750, the age of 750 exceeds 700 and the queue is
    // thinned out. The check runs when video arrives; audio alone does not trigger it.
    if (!sendQueue_.empty() && now - sendQueue_.top().enqueueTime > kCongestionAgeMs) {
      congestionAge = now - sendQueue_.top().enqueueTime;
      std::vector<RtmpSendPacket> kept;
      int64_t removed = 0;
      while (!sendQueue_.empty()) {
        // top() gives a const reference, so the cast is what allows the payload to be moved out
        // and not copied. The pop() must follow at once, as the element left behind is empty.
        RtmpSendPacket packet = std::move(const_cast<RtmpSendPacket&>(sendQueue_.top()));
        sendQueue_.pop();
        // Audio and key frames survive with their original enqueueTime: audio gaps are audible,
        // and a key frame needs no earlier frame.
        if (!packet.isVideo || packet.isKeyframe) {
          kept.push_back(std::move(packet));
        } else {
          ++removed;
        }
      }
      for (RtmpSendPacket& packet : kept) sendQueue_.push(std::move(packet));
      totalVideoDrops_ += removed;
      // If the current frame is not a key frame it is dropped too, and a new key frame is
      // requested. If it is one, it is queued below and video resumes without a gap to wait out.
      if (!isKeyframe) {
        dropUntilKeyframe_ = true;
        ++totalVideoDrops_;
        requestKeyframe = true;
      }
      RTC_LOG(LS_WARNING) << kTag << ": Send queue congested (>" << kCongestionAgeMs << "ms buffered), dropped "
                          << removed << " queued video packets" << (requestKeyframe ? ", requesting keyframe" : "")
                          << " (total drops: " << totalVideoDrops_ << ")";
    }
    if (!dropUntilKeyframe_) {
      RtmpSendPacket packet;
      packet.payload = std::move(payload);
      packet.pts = pts;
      packet.dts = dts;
      packet.isVideo = true;
      packet.isKeyframe = isKeyframe;
      packet.enqueueTime = now;
      sendQueue_.push(std::move(packet));
    }
  }
  queueCv_.notify_one();

  // The callbacks run on the caller's thread after queueMutex_ is released, so they may call into
  // the client without deadlock.
  if (requestKeyframe && keyframeCallback_) keyframeCallback_();
  if (congestionAge >= 0 && congestionCallback_) congestionCallback_(static_cast<int>(congestionAge), false);
  // The sender thread leaves its latency figure here for this thread to deliver, and the exchange
  // hands out each one once. The flag passed is true for write latency, false for queue age.
  const int32_t latency = pendingLatencyReport_.exchange(0);
  if (latency > 0 && congestionCallback_) congestionCallback_(latency, true);
  return 0;
}

void FFmpegRtmpClient::startSender() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // The exchange makes a second call harmless; assigning to a std::thread that is still joinable
  // would end the process.
  if (senderRunning_.exchange(true)) return;
  sender_ = std::thread([this] { senderMain(); });
}

void FFmpegRtmpClient::stopSender() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Changed under queueMutex_, because the sender tests it under that lock before it sleeps.
    // Otherwise the notification could fall between test and wait and be lost.
    senderRunning_.store(false);
  }
  queueCv_.notify_all();
  // The sender empties the queue before it exits, so this can take as long as those writes do. The
  // caller must not hold clientMutex_ while a sender runs, nor be the sender thread itself.
  if (sender_.joinable()) sender_.join();
  // Discards what was queued after the sender's last batch, so that old packets do not reach the
  // next connection.
  std::lock_guard<std::mutex> lock(queueMutex_);
  while (!sendQueue_.empty()) sendQueue_.pop();
  preHeaderAudio_.clear();
  preHeaderDrops_ = 0;
  dropUntilKeyframe_ = false;
}

void FFmpegRtmpClient::senderMain() {
  setCurrentThreadName("halvo-rtmp-send");
  RTC_LOG(LS_INFO) << kTag << ": Sender thread started";
  RTC_LOG(LS_INFO) << kTag << ": Sender loop started (interleaving enabled)";
  for (;;) {
    std::vector<RtmpSendPacket> batch;
    bool running;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      // Sleep until a packet may go: three queued, or the head held back for its full time. An
      // empty queue waits for the next packet, whose hold then starts when it arrives.
      for (;;) {
        // Read together with the batch under one lock: when it is false, the batch below takes the
        // whole queue and the loop ends after writing it.
        running = senderRunning_.load();
        if (!running || sendQueue_.size() >= 3) break;
        if (sendQueue_.empty()) {
          queueCv_.wait(lock);
          continue;
        }
        // A head queued at 1000 may go at 1050; at 1020 this waits 30 ms. A new packet wakes the
        // wait early and everything is evaluated again.
        const int64_t waitMs = sendQueue_.top().enqueueTime + kInterleaveHoldMs - clock_();
        if (waitMs <= 0) break;
        queueCv_.wait_for(lock, std::chrono::milliseconds(waitMs));
      }
      const int64_t now = clock_();
      // Leaves up to two young packets behind for sorting. Of five fresh packets three are taken,
      // and the other two wait for company or for their 50 ms.
      while (!sendQueue_.empty() &&
             (!running || sendQueue_.size() >= 3 || now - sendQueue_.top().enqueueTime >= kInterleaveHoldMs)) {
        batch.push_back(std::move(const_cast<RtmpSendPacket&>(sendQueue_.top())));
        sendQueue_.pop();
      }
    }
    // Written without queueMutex_, so that a slow network does not stop the producers from
    // queueing.
    for (RtmpSendPacket& packet : batch) {
      const int64_t offset = startDtsOffset_.load();
      // A packet older than the zero point is clamped to 0: with an offset of 5000, a dts of 4990
      // would otherwise be -10.
      int64_t relPts = std::max<int64_t>(0, packet.pts - offset);
      int64_t relDts = std::max<int64_t>(0, packet.dts - offset);
      int64_t& last = packet.isVideo ? lastVideoDts_ : lastAudioDts_;
      // Keeps timestamps strictly increasing within each stream. After 40, another 40 becomes 41;
      // a packet clamped to 0 after one already at 0 becomes 1.
      if (last >= 0 && relDts <= last) {
        ++dtsAdjustments_;
        const int64_t old = relDts;
        relDts = last + 1;
        // Packets without reordering keep pts equal to dts. This covers audio, whose two times are
        // equal, so the pts passed to writeAudioPacket() is the adjusted one.
        if (packet.pts == packet.dts) relPts = relDts;
        if (packet.isVideo) {
          if (dtsAdjustments_ <= 10 || dtsAdjustments_ % 100 == 0)
            RTC_LOG(LS_WARNING) << kTag << ": Adjusted non-monotonic video DTS #" << dtsAdjustments_ << ": " << old
                                << " -> " << relDts;
        } else {
          RTC_LOG(LS_VERBOSE) << kTag << ": Adjusted non-monotonic audio DTS #" << dtsAdjustments_ << ": " << old
                              << " -> " << relDts;
        }
      }
      last = relDts;
      if (packet.isVideo) {
        writeVideoPacket(packet, relPts, relDts);
      } else {
        writeAudioPacket(packet, relPts);
      }
    }
    if (!running) break;
  }
  RTC_LOG(LS_INFO) << kTag << ": Sender loop exited";
  RTC_LOG(LS_INFO) << kTag << ": Sender thread stopped";
}

// Reports the first failure and stays silent until a write succeeds, since the sender goes on with
// the rest of its queue. The callback runs on the sender thread with clientMutex_ held, so it must
// not call disconnect(), which would have the thread join itself.
void FFmpegRtmpClient::reportWriteFailure(int code, const char* what) {
  if (writeFailureLatch_.exchange(true)) return;
  RTC_LOG(LS_ERROR) << kTag << ": Failed to write " << what << ": " << ffmpegError(code);
  if (errorCallback_) errorCallback_(code, describeWriteFailure(code));
}

std::string FFmpegRtmpClient::describeWriteFailure(int code) {
  std::string text = ffmpegError(code);
  // Other codes, such as a timeout, do not show that the server closed the connection and keep
  // their plain text.
  if (code != AVERROR_EOF && code != AVERROR(EPIPE) && code != AVERROR(ECONNRESET)) return text;
  // The server ended the connection. Before it took a byte of the stream, that is a refused
  // publish: nginx-rtmp's access rules, for one, answer the publish command as accepted and then
  // close.
  const int64_t acked = bytesAcked(socketFd_.load());
  // Example: 3500 bytes acknowledged at publish and still 3500 now means none of the stream was
  // taken; 3900 means the server broke off later. If either count is unknown, an unwritten header
  // stands for the same.
  const bool nothingTaken = ackedAtPublish_ >= 0 && acked >= 0 ? acked == ackedAtPublish_ : !headerWritten_.load();
  if (nothingTaken) {
    RTC_LOG(LS_WARNING) << kTag << ": the server hung up before it took any of the stream: publish refused";
    text = "Publish forbidden by server: " + text;
  }
  return text;
}

int FFmpegRtmpClient::writeAudioPacket(RtmpSendPacket& packet, int64_t pts) {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  if (io_ == nullptr || !headerWritten_.load() || !audioStream_.load()) return -1;
  // Applied in place just before the tag is built, so a packet must pass through here once; a
  // second pass with the same key would undo it. The sequence header is sent without it.
  if (xorKeyLength_ > 0)
    xorPayload(packet.payload.data(), static_cast<int32_t>(packet.payload.size()), xorKey_, xorKeyLength_);
  const FlvAudioCodec codec = audioCodec_ == RtmpAudioCodec::Opus ? FlvAudioCodec::kOpus : FlvAudioCodec::kAac;
  const std::vector<uint8_t> tag =
      flvAudioFrame(codec, packet.payload.data(), packet.payload.size(), sampleRate_, channels_, pts);
  // Measured in real time and not with clock_, so the figure is right even with a clock passed in.
  const int64_t start = av_gettime_relative();
  const bool ok = writeBytes(tag);
  const int64_t tookMs = (av_gettime_relative() - start) / 1000;
  if (tookMs > kSlowWriteMs) {
    RTC_LOG(LS_WARNING) << kTag << ": Slow network write: av_write_frame(audio) took " << tookMs
                        << "ms (size=" << packet.payload.size() << ") — send buffer full / network can't keep up";
  }
  if (!ok) {
    const int code = io_->error < 0 ? io_->error : AVERROR(EIO);
    reportWriteFailure(code, "audio");
    return code;
  }
  writeFailureLatch_.store(false);
  return 0;
}

int FFmpegRtmpClient::writeVideoPacket(RtmpSendPacket& packet, int64_t pts, int64_t dts) {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  if (io_ == nullptr || !headerWritten_.load() || !videoStream_.load()) return -1;
  if (xorKeyLength_ > 0)
    xorNalPayloads(packet.payload.data(), static_cast<int32_t>(packet.payload.size()), xorKey_, xorKeyLength_);
  const FlvVideoCodec codec = videoCodec_ == RtmpVideoCodec::HEVC ? FlvVideoCodec::kHevc : FlvVideoCodec::kH264;
  const std::vector<uint8_t> tag =
      flvVideoFrame(codec, packet.payload.data(), packet.payload.size(), packet.isKeyframe, pts, dts);
  const int64_t start = av_gettime_relative();
  const bool ok = writeBytes(tag);
  const int64_t tookMs = (av_gettime_relative() - start) / 1000;
  if (tookMs > kSlowWriteMs) {
    RTC_LOG(LS_WARNING) << kTag << ": Slow network write: av_write_frame(video) took " << tookMs
                        << "ms (size=" << packet.payload.size() << ") — send buffer full / network can't keep up";
  }
  // Time available per frame: 33 ms at 30 fps, and 33 is also assumed when no rate is set.
  const int frameIntervalMs = frameRate_ > 0 ? 1000 / frameRate_ : 33;
  // A moving average, so that one slow write does not raise an alarm. From 0, writes of 100 ms
  // give 15, then 27.75, then about 38.6, which passes the 33 ms limit on the third.
  writeLatencyAvgMs_ = 0.15 * static_cast<double>(tookMs) + 0.85 * writeLatencyAvgMs_;
  const int64_t now = clock_();
  // At most one report per second. It is stored for sendVideo() to deliver, which keeps
  // congestionCallback_ off this thread and away from clientMutex_.
  if (writeLatencyAvgMs_ > frameIntervalMs && now - lastLatencyReport_ > 1000) {
    lastLatencyReport_ = now;
    pendingLatencyReport_.store(static_cast<int32_t>(writeLatencyAvgMs_));
  }
  if (!ok) {
    const int code = io_->error < 0 ? io_->error : AVERROR(EIO);
    reportWriteFailure(code, "video");
    return code;
  }
  writeFailureLatch_.store(false);
  return 0;
}

}  // namespace halvo::internal
