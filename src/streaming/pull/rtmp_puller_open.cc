// RtmpPuller: opening a source in three stages (connect, stream information, streams and
// decoders), the RTMP host rewrite and the byte-counting IO of non-RTMP sources.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "rtc_base/logging.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/video/frame_crypto.h"

// Ends in an open stream expression, so a call site appends its own text with << and supplies the
// semicolon.
#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// 1,048,576 bytes, the "1024KB" of the log line in openSource. It is both the allocation size and
// the length handed to avio_alloc_context, so the two cannot drift apart.
constexpr int kCountingBufferSize = 1 << 20;
// FFmpeg protocols a remote source may use, directly or through a playlist it names.
constexpr const char* kNetworkProtocols = "http,https,tcp,tls,rtmp,rtmps,crypto,httpproxy";
// A local source may only read local files.
constexpr const char* kLocalProtocols = "file";

bool isNetworkUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  std::string name = url.substr(0, scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http" || name == "https" || name == "rtmp" || name == "rtmps";
}

}  // namespace

// A URL whose scheme isNetworkUrl does not know gets the local list, so FFmpeg refuses it rather
// than opening it through some other protocol. Both results are string constants and need no
// freeing.
const char* protocolWhitelistFor(const std::string& url) {
  return isNetworkUrl(url) ? kNetworkProtocols : kLocalProtocols;
}

namespace {

std::string errorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Adds a second, easily searched log line for four common causes; other codes add nothing.
// AVERROR(x) is the negated errno value, and AVERROR_EXIT is what FFmpeg returns after
// interruptCallback has answered 1.
void logOpenHint(int code) {
  if (code == AVERROR(ECONNREFUSED)) {
    PULL_LOG(LS_ERROR) << ">>> CONNECTION REFUSED";
  } else if (code == AVERROR(ETIMEDOUT)) {
    PULL_LOG(LS_ERROR) << ">>> TIMED OUT";
  } else if (code == AVERROR_EXIT) {
    PULL_LOG(LS_ERROR) << ">>> INTERRUPTED (connect timeout)";
  } else if (code == AVERROR_PROTOCOL_NOT_FOUND) {
    PULL_LOG(LS_ERROR) << ">>> PROTOCOL NOT FOUND";
  }
}

// FFmpeg polls this while it blocks in network calls, and a non-zero answer makes the blocked call
// give up. The opaque pointer is the RtmpPuller itself, so the object must outlive each context
// that holds the callback.
int interruptCallback(void* opaque) {
  return static_cast<RtmpPuller*>(opaque)->isPullAborted() ? 1 : 0;
}

// openSource passes the address of countingOpaque_, a member of a different type, and the
// callbacks cast it to this view. That member must therefore keep the same two fields in the same
// order.
struct CountingOpaqueView {
  AVIOContext* inner;
  std::atomic<int64_t>* counter;
};

// Fills the demuxer's buffer from the inner context and adds each chunk to the byte counter as it
// arrives. It returns when the buffer is full, when the source has no more to give, or after a
// chunk that arrives 250 ms or more after the start.
int countingRead(void* opaque, uint8_t* buffer, int length) {
  auto* view = static_cast<CountingOpaqueView*>(opaque);
  const auto start = std::chrono::steady_clock::now();
  int total = 0;
  while (total < length) {
    // Partial reads: a live source must not hold the demuxer until a whole buffer arrived.
    const int got = avio_read_partial(view->inner, buffer + total, length - total);
    if (got <= 0) {
      // Data already gathered goes out first; an end or an error is reported only by a call that
      // read nothing. FFmpeg expects AVERROR_EOF rather than 0 from a read callback at the end of
      // input.
      if (total == 0) return got == 0 ? AVERROR_EOF : got;
      break;
    }
    total += got;
    view->counter->fetch_add(got);
    // Checked only after a successful read, so at least one chunk is returned. With 40 KB arriving
    // every 100 ms, the call returns about 120 KB after the third chunk instead of waiting for a
    // full megabyte.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250)) break;
  }
  return total;
}

// Moves the inner context and leaves the counter alone, so bytes read again after a backward seek
// are counted again.
int64_t countingSeek(void* opaque, int64_t offset, int whence) {
  auto* view = static_cast<CountingOpaqueView*>(opaque);
  return avio_seek(view->inner, offset, whence);
}

// Tests characters only: digits and dots pass, and one letter or hyphen is enough to send the host
// to the resolver.
bool isIpv4Literal(const std::string& host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  }
  return true;
}

}  // namespace

// Replaces the host name with its first IPv4 address and keeps path and query unchanged.
// "host/app/key" after the scheme becomes "address:1935/app/key", with the port now written out.
// If the scheme is not exactly rtmp, the host is already numeric or the lookup fails, the URL
// comes back unchanged, so the caller always has something to open.
std::string resolveRtmpUrlToIPv4(const std::string& url) {
  if (url.compare(0, 7, "rtmp://") != 0) {
    PULL_LOG(LS_WARNING) << "resolveRtmpUrlToIPv4 - not an RTMP URL, returning as-is";
    return url;
  }
  const std::string rest = url.substr(7);
  size_t end = rest.find('/');
  // Without a path, a query may directly follow the authority; it must not end up in the host or
  // port.
  if (end == std::string::npos) end = rest.find('?');
  const std::string hostport = end == std::string::npos ? rest : rest.substr(0, end);
  const std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  const size_t colon = hostport.find(':');
  const std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  const std::string port = colon == std::string::npos ? "1935" : hostport.substr(colon + 1);
  PULL_LOG(LS_INFO) << "resolveRtmpUrlToIPv4 - host=" << host << ", port=" << port << ", rest=" << urlForLog(tail);
  if (isIpv4Literal(host)) {
    PULL_LOG(LS_INFO) << "Host is already IPv4, no resolution needed";
    return url;
  }
  addrinfo hints = {};
  // Restricting the lookup to AF_INET is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (code != 0 || result == nullptr) {
    PULL_LOG(LS_WARNING) << "resolveRtmpUrlToIPv4 - getaddrinfo(AF_INET) failed: " << code
                         << ", returning original URL";
    return url;
  }
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, address, sizeof(address));
  freeaddrinfo(result);
  PULL_LOG(LS_INFO) << "resolveRtmpUrlToIPv4 - resolved " << host << " -> " << address;
  return std::string("rtmp://") + address + ":" + port + tail;
}

// Builds scheme, authority and application name from the URL, dropping the stream name and query:
// "host:1936/live/cam?x=1" gives "host:1936/live" after the scheme. An empty result means that no
// authority or application name was found, and openSource then sets no automatic rtmp_tcurl.
std::string deriveTcUrl(const std::string& url) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos) return "";
  const std::string scheme = url.substr(0, separator);
  const std::string rest = url.substr(separator + 3);
  const size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string app;
  if (slash != std::string::npos && slash + 1 < rest.size()) {
    const std::string after = rest.substr(slash + 1);
    app = after.substr(0, after.find_first_of("/?"));
  }
  if (authority.empty() || app.empty()) return "";
  return scheme + "://" + authority + "/" + app;
}

// Purely diagnostic: it opens a separate TCP connection, logs the outcome and closes it. Nothing
// is returned, so openSource goes on to the real open whatever happens here, after a wait of up to
// 3 seconds for the connection.
void RtmpPuller::probeTcp(const std::string& resolvedUrl) {
  if (resolvedUrl.size() < 7) return;
  const std::string rest = resolvedUrl.substr(7);
  const std::string hostport = rest.substr(0, rest.find('/'));
  const size_t colon = hostport.find(':');
  const std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  const std::string port = colon == std::string::npos ? "1935" : hostport.substr(colon + 1);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (code != 0 || result == nullptr) {
    PULL_LOG(LS_ERROR) << "Diag: getaddrinfo failed: " << code;
    return;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    PULL_LOG(LS_ERROR) << "Diag: socket() failed: " << errno;
    freeaddrinfo(result);
    return;
  }
  // A blocking connect could hold the thread for the system's own timeout; non-blocking mode lets
  // the poll below limit the wait to 3000 ms.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  const int rc = connect(fd, result->ai_addr, result->ai_addrlen);
  // Saved at once because the logging that follows may make calls that change errno.
  const int err = rc == 0 ? 0 : errno;
  PULL_LOG(LS_INFO) << "Diag: non-blocking connect() returned " << rc << ", errno=" << err
                    << " (EINPROGRESS=" << EINPROGRESS << ")";
  if (rc == 0 || err == EINPROGRESS) {
    pollfd entry = {fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, 3000);
    if (ready > 0) {
      int soError = 0;
      socklen_t length = sizeof(soError);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
      PULL_LOG(LS_INFO) << "Diag: TCP connect succeeded, SO_ERROR=" << soError;
    } else {
      PULL_LOG(LS_WARNING) << "Diag: TCP connect timeout/error, select=" << ready;
    }
  }
  close(fd);
  freeaddrinfo(result);
}

// Runs the three stages on the calling thread and returns true once at least one decoder is open.
// RTMP sources are opened by FFmpeg itself, others through the counting IO. Most failure paths
// leave contexts allocated for closeMedia to release, and formatContext_ is overwritten here
// without being freed, so an earlier source must be closed first.
bool RtmpPuller::openSource(const std::string& url) {
  // Stays off until the decoders are ready, so nobody takes time from an audio clock that has no
  // stream behind it yet.
  audioClock_->active.store(false);
  PULL_LOG(LS_INFO) << "Connecting to " << urlForLog(url);
  // The prefix matches rtmp and rtmps alike. This flag selects the RTMP options and the short
  // analysis time; every other source gets the counting IO.
  const bool live = url.rfind("rtmp", 0) == 0;
  const std::string resolved = live ? resolveRtmpUrlToIPv4(url) : url;
  PULL_LOG(LS_INFO) << "Resolved URL: " << urlForLog(resolved);
  // Taken from the original URL, not the resolved one: servers may select a virtual host by the
  // name in tcUrl, which the IP rewrite removes.
  const std::string derivedTcUrl = deriveTcUrl(url);
  if (live) probeTcp(resolved);

  formatContext_ = avformat_alloc_context();
  if (formatContext_ == nullptr) {
    PULL_LOG(LS_ERROR) << "Failed to allocate format context";
    return false;
  }
  // Must be installed before avformat_open_input, which is itself one of the calls that may block.
  formatContext_->interrupt_callback.callback = interruptCallback;
  formatContext_->interrupt_callback.opaque = this;

  AVDictionary* options = nullptr;
  if (!live) {
    formatContext_->probesize = 8388608;
    formatContext_->max_analyze_duration = 10000000;
  } else {
    av_dict_set(&options, "rtmp_live", "live", 0);
    av_dict_set(&options, "rtmp_buffer", "3000", 0);
  }
  // FFmpeg takes this in microseconds: a networkTimeoutMs of 5000 becomes 5000000. The cast comes
  // first so that the product is computed in 64 bits.
  av_dict_set_int(&options, "rw_timeout", static_cast<int64_t>(config_.networkTimeoutMs) * 1000, 0);
  // Left out for RTMP, where FFmpeg reads "timeout" as the time to wait for an incoming connection
  // and would switch to listening instead of connecting.
  if (!live) av_dict_set_int(&options, "timeout", static_cast<int64_t>(config_.networkTimeoutMs) * 1000, 0);
  const char* whitelist = protocolWhitelistFor(url);
  av_dict_set(&options, "protocol_whitelist", whitelist, 0);
  if (live) {
    std::string tcUrl;
    {
      // Copies the override under the lock and releases it before any network work begins.
      std::lock_guard<std::mutex> lock(controlMutex_);
      tcUrl = tcUrl_;
    }
    if (!tcUrl.empty()) {
      av_dict_set(&options, "rtmp_tcurl", tcUrl.c_str(), 0);
      PULL_LOG(LS_INFO) << "rtmp_tcurl override = " << tcUrl;
    } else if (!derivedTcUrl.empty() && derivedTcUrl != url) {
      av_dict_set(&options, "rtmp_tcurl", derivedTcUrl.c_str(), 0);
      PULL_LOG(LS_INFO) << "rtmp_tcurl auto = " << derivedTcUrl << " (preserves original hostname after IP rewrite)";
    }
  }
  PULL_LOG(LS_WARNING) << "[STAGE 1] avformat_open_input -> " << urlForLog(resolved);
  const AVInputFormat* inputFormat = nullptr;
  // Any non-RTMP URL containing ".flv", also in its query, skips format detection and uses the
  // live FLV demuxer.
  if (resolved.rfind("rtmp://", 0) != 0 && resolved.rfind("rtmps://", 0) != 0 &&
      resolved.find(".flv") != std::string::npos) {
    inputFormat = av_find_input_format("live_flv");
  }

  if (!live) {
    // An earlier open that failed can leave these behind. The counting context goes first because
    // its callbacks read through innerIo_.
    if (countingIo_ != nullptr) {
      av_freep(&countingIo_->buffer);
      avio_context_free(&countingIo_);
    }
    if (innerIo_ != nullptr) avio_closep(&innerIo_);
    AVIOInterruptCB interrupt = {interruptCallback, this};
    AVDictionary* ioOptions = nullptr;
    // avio_open2 removes the entries it recognises, so it works on a copy. The full set is still
    // needed by avformat_open_input, above all when it has to open the URL itself in the fallback
    // below.
    av_dict_copy(&ioOptions, options, 0);
    const int code = avio_open2(&innerIo_, resolved.c_str(), AVIO_FLAG_READ, &interrupt, &ioOptions);
    av_dict_free(&ioOptions);
    if (code < 0) {
      innerIo_ = nullptr;
      lastOpenError_.store(code);
      PULL_LOG(LS_ERROR) << "[STAGE 1] FAILED ret=" << code << " " << errorText(code);
      logOpenHint(code);
      av_dict_free(&options);
      return false;
    }
    countingOpaque_.inner = innerIo_;
    countingOpaque_.counter = &bytesReceived_;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kCountingBufferSize));
    AVIOContext* io = buffer == nullptr
                          ? nullptr
                          : avio_alloc_context(buffer, kCountingBufferSize, 0, &countingOpaque_, countingRead,
                                               nullptr, countingSeek);
    if (io != nullptr) {
      // HTTP-FLV is a live stream: probing its end would open a second connection to the source.
      io->seekable = inputFormat != nullptr && isNetworkUrl(url) ? 0 : innerIo_->seekable;
      countingIo_ = io;
      // With pb already set, avformat_open_input reads from it instead of opening the URL. The
      // custom IO flag keeps avformat_close_input from closing it, which leaves that to
      // closeMedia.
      formatContext_->pb = io;
      formatContext_->flags |= AVFMT_FLAG_CUSTOM_IO;
      PULL_LOG(LS_INFO) << "wide avio read buffer 1024KB";
    } else {
      // On this path pb stays null, so FFmpeg opens the URL with its own buffer, and the inner
      // connection is closed first to avoid holding two. av_free accepts the null of a failed
      // av_malloc.
      av_free(buffer);
      avio_closep(&innerIo_);
      PULL_LOG(LS_WARNING) << "wide avio buffer unavailable, falling back to the default 32KB";
    }
  }

  const auto openStart = std::chrono::steady_clock::now();
  int code = avformat_open_input(&formatContext_, resolved.c_str(), inputFormat, &options);
  if (code >= 0 && live) {
    const size_t start = resolved.find("://");
    const std::string authority = resolved.substr(start + 3, resolved.find('/', start + 3) - start - 3);
    const size_t colon = authority.find(':');
    // Host and port come from the resolved URL, so after a successful rewrite the statistics show
    // the numeric address. The lock covers the rest of this block so that the fields change
    // together.
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.serverHost = colon == std::string::npos ? authority : authority.substr(0, colon);
    stats_.serverPort = colon == std::string::npos ? 1935 : std::atoi(authority.c_str() + colon + 1);
    stats_.transport = "tcp";
  }
  // FFmpeg leaves the entries it did not use in the dictionary, so it has to be freed after
  // success and failure alike.
  av_dict_free(&options);
  PULL_LOG(LS_WARNING) << "[STAGE 1] avformat_open_input took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - openStart)
                              .count()
                       << "ms ret=" << code;
  if (code < 0) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(code));
    lastOpenError_.store(code);
    PULL_LOG(LS_ERROR) << "[STAGE 1] FAILED ret=" << code << " (" << hex << ") " << errorText(code);
    logOpenHint(code);
    // avformat_open_input has already freed the context on failure; the member must not keep
    // pointing to it, or closeMedia would free it again.
    formatContext_ = nullptr;
    return false;
  }
  // Zero means that the source itself opened. A stage 2 failure stores a new code, while stage 3
  // failures show only in the return value.
  lastOpenError_.store(0);
  PULL_LOG(LS_WARNING) << "[STAGE 1] OK - TCP connected, RTMP handshake done";
  // An HLS playlist is all that passes the counting IO; its segments arrive as packets.
  countingInput_.store(countingIo_ != nullptr);
  countPacketBytes_.store(countingIo_ != nullptr && hlsInput());

  // In microseconds: RTMP analyses at most 1 second of media to start quickly, other sources up to
  // 10 seconds.
  formatContext_->max_analyze_duration = live ? 1000000 : 10000000;
  PULL_LOG(LS_WARNING) << "[STAGE 2] avformat_find_stream_info ...";
  code = avformat_find_stream_info(formatContext_, nullptr);
  if (code < 0) {
    PULL_LOG(LS_ERROR) << "[STAGE 2] FAILED: " << errorText(code);
    lastOpenError_.store(code);
    return false;
  }
  if (formatContext_->duration > 0) durationMs_.store(formatContext_->duration / 1000);
  const int64_t startTime = formatContext_->start_time;
  // Microseconds to milliseconds: a start_time of 1400000 gives an offset of 1400. Unknown, zero
  // and negative start times give 0.
  startOffsetMs_.store(startTime != AV_NOPTS_VALUE && startTime >= 1 ? startTime / 1000 : 0);
  if (startOffsetMs_.load() > 0) {
    PULL_LOG(LS_WARNING) << "stream start_time=" << startOffsetMs_.load()
                         << "ms — positions reported to the app are 0-based, seek targets get it added back";
  }
  PULL_LOG(LS_WARNING) << "[STAGE 2] OK - nb_streams=" << formatContext_->nb_streams
                       << " duration=" << (formatContext_->duration > 0 ? formatContext_->duration / 1000000 : 0)
                       << "s bitrate=" << (formatContext_->bit_rate / 1000) << "kbps";

  int video = av_find_best_stream(formatContext_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int audio = av_find_best_stream(formatContext_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // FFmpeg reports a missing stream as one of several negative error codes; the rest of the code
  // uses -1 for "none".
  if (video < 0) video = -1;
  if (audio < 0) audio = -1;
  videoStreamIndex_.store(video);
  audioStreamIndex_.store(audio);
  if (audio < 0) {
    clockReset(*audioClock_);
    PULL_LOG(LS_WARNING) << "no audio stream — video is the master clock";
  }

  // Zero means decryption is off. Resetting it first keeps the key length of an earlier source
  // from staying in force when this one has no usable key.
  xorKeyLength_ = 0;
  if (config_.xorKey.empty()) {
    PULL_LOG(LS_WARNING) << "session decryption = OFF (no xorKey)";
  } else {
    const int length = parseXorKeyHex(config_.xorKey, xorKey_, 32);
    if (length > 0) {
      xorKeyLength_ = length;
      xorVideoIsH264_ = video >= 0 && formatContext_->streams[video]->codecpar->codec_id == AV_CODEC_ID_H264;
      PULL_LOG(LS_WARNING) << "RTMP XOR decrypt enabled, key_len=" << length
                           << " video=" << (xorVideoIsH264_ ? "H264" : "H265/other");
    } else {
      PULL_LOG(LS_ERROR) << "invalid xorKey, pulling WITHOUT decryption";
    }
  }

  if (video >= 0) {
    const AVRational base = formatContext_->streams[video]->time_base;
    // Packet timestamps count in units of this fraction. Both halves are written under the queue's
    // mutex so that a reader holding it never sees a mixed pair.
    std::lock_guard<std::mutex> lock(videoQueue_.mutex);
    videoQueue_.timeBaseNum = base.num;
    videoQueue_.timeBaseDen = base.den;
  }
  if (audio >= 0) {
    const AVRational base = formatContext_->streams[audio]->time_base;
    std::lock_guard<std::mutex> lock(audioQueue_.mutex);
    audioQueue_.timeBaseNum = base.num;
    audioQueue_.timeBaseDen = base.den;
  }

  // Reset first, so that a source without a display matrix does not inherit the rotation of the
  // previous one.
  rotation_.store(0);
  if (video >= 0) {
    size_t size = 0;
    const uint8_t* matrix =
        av_stream_get_side_data(formatContext_->streams[video], AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit integers, 36 bytes; shorter data would be read past its end.
    if (matrix != nullptr && size > 35) {
      // FFmpeg gives the angle counterclockwise, hence the sign change to clockwise. It returns
      // NaN for a matrix that has no defined rotation, which is filtered out before rounding.
      const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
      if (!std::isnan(angle)) {
        // Rounds to the nearest quarter turn and brings it into 0 to 270. An angle of -88 rounds
        // to -90 and becomes 270; 359 rounds to 360 and becomes 0.
        int degrees = static_cast<int>(std::lrint(angle / 90.0) * 90) % 360;
        if (degrees < 0) degrees += 360;
        rotation_.store(degrees);
        if (degrees != 0) PULL_LOG(LS_WARNING) << "[STAGE 3] display matrix rotation = " << degrees << " degrees";
      }
    }
    if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->setRotation(rotation_.load());
  }

  int discarded = 0;
  for (unsigned i = 0; i < formatContext_->nb_streams; ++i) {
    const bool used = static_cast<int>(i) == video || static_cast<int>(i) == audio;
    // AVDISCARD_ALL lets the demuxer drop packets of streams nobody decodes, such as additional
    // audio tracks, before they reach the caller.
    formatContext_->streams[i]->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    if (!used) ++discarded;
  }
  if (discarded > 0) {
    PULL_LOG(LS_WARNING) << "discarding " << discarded << " unused stream(s) of " << formatContext_->nb_streams;
  }
  PULL_LOG(LS_WARNING) << "[STAGE 3] Streams: video=" << video << " audio=" << audio;

  if (video < 0 && audio < 0) {
    PULL_LOG(LS_ERROR) << "[STAGE 3] No video or audio stream found";
    return false;
  }
  if (video >= 0 && !openVideoDecoder(nullptr)) {
    PULL_LOG(LS_ERROR) << "[STAGE 3] Failed to open video decoder";
    // One failed decoder is not fatal: its stream is marked as absent and the other one plays
    // alone. Only when both indices end up negative does the open fail.
    videoStreamIndex_.store(-1);
  }
  if (audio >= 0 && !openAudioDecoder()) {
    PULL_LOG(LS_ERROR) << "[STAGE 3] Failed to open audio decoder";
    audioStreamIndex_.store(-1);
    clockReset(*audioClock_);
  }
  if (videoStreamIndex_.load() >= 0 || audioStreamIndex_.load() >= 0) {
    // Reads the index again because a failed audio decoder has set it to -1 since the stream was
    // chosen.
    audioClock_->active.store(audioStreamIndex_.load() >= 0);
    buildHlsQualities();
    PULL_LOG(LS_WARNING) << "[STAGE 3] OK - decoders ready, starting demux loop";
    return true;
  }
  PULL_LOG(LS_ERROR) << "[STAGE 3] Failed to open any decoder";
  return false;
}

// Releases whatever openSource managed to set up, so it also suits a partly failed open and can be
// called twice. It takes no lock around the contexts it frees, so no other thread may still be
// reading or decoding with them.
void RtmpPuller::closeMedia() {
  audioClock_->active.store(false);
  if (platformDecoder_) {
    platformDecoder_->release();
    platformDecoder_.reset();
  }
  reorderBuffer_.clear();
  if (swsContext_ != nullptr) {
    sws_freeContext(swsContext_);
    swsContext_ = nullptr;
  }
  swr_free(&swrContext_);
  if (videoCodecContext_ != nullptr) avcodec_free_context(&videoCodecContext_);
  if (audioCodecContext_ != nullptr) avcodec_free_context(&audioCodecContext_);
  // Comes before the IO contexts are freed, because the demuxer still holds the counting context
  // as its pb.
  if (formatContext_ != nullptr) avformat_close_input(&formatContext_);
  if (countingIo_ != nullptr) {
    // avio_context_free does not release the buffer. It is freed through the context, not through
    // the pointer first allocated, because FFmpeg may have replaced the buffer while probing.
    av_freep(&countingIo_->buffer);
    avio_context_free(&countingIo_);
  }
  // Last of the three, since the counting context reads and seeks through it.
  if (innerIo_ != nullptr) avio_closep(&innerIo_);
  countingInput_.store(false);
  countPacketBytes_.store(false);
  resetHlsState();
  videoStreamIndex_.store(-1);
  audioStreamIndex_.store(-1);
}

}  // namespace halvo::internal
