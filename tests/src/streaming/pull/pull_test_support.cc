/*
 * Builds test media by running ffmpeg, computes reference hashes of decoded pictures, records what
 * a pull listener is told, and serves fixed bodies over loopback HTTP. The ffmpeg hashes and those
 * of delivered pictures cover the same bytes in the same plane order, so a test can compare them
 * directly. Listener callbacks append under one mutex and then signal a condition variable, on
 * which the wait methods re-check the recorded data. The server runs an accept thread and one
 * thread per connection. These sleep in poll on their socket plus a shared wake pipe, or on the
 * condition variable while a request is held, so stop() can end them all before it closes the
 * descriptors.
 */
#include "tests/src/streaming/pull/pull_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "tests/support/child_process.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace pull_test {

// ffmpeg applies options to the next file named, so the order matters: inputs first, then output
// options, then the path. options.extra comes after the defaults, so a repeated option there
// overrides the one set here.
std::string makeClip(const std::string& path, const ClipOptions& options) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  if (options.video) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25"});
  }
  if (options.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  }
  // The generated sources have no end of their own; this output limit is what finishes the clip.
  argv.insert(argv.end(), {"-t", std::to_string(options.seconds)});
  // With no B-frames, decode order equals display order, and at 25 fps a group of 25 gives a key
  // frame at least once a second.
  if (options.video) argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0"});
  if (options.audio) argv.insert(argv.end(), {"-ac", "2", "-c:a", "aac"});
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  argv.push_back(path);
  const test_support::ToolResult result = test_support::runTool(argv, {}, std::chrono::minutes(2));
  return result.ok() ? "" : "ffmpeg failed: " + result.output;
}

// Scene-cut key frames are off and the minimum and maximum key frame distance are both 25, so at
// 25 fps each variant has key frames at the same whole seconds. The one-second segments can then
// be cut there and line up across variants. ffmpeg replaces %v with the variant index and %03d
// with the segment number.
std::string makeHlsSet(const std::string& dir) {
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=320x240:r=25", "-t", "30", "-filter_complex",
       "[0:v]split=3[a][b][c];[a]scale=320:240[o0];[b]scale=256:192[o1];[c]scale=160:120[o2]", "-map", "[o0]",
       "-map", "[o1]", "-map", "[o2]", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-keyint_min", "25",
       "-sc_threshold", "0", "-b:v:0", "600k", "-b:v:1", "400k", "-b:v:2", "200k", "-f", "hls", "-hls_time", "1",
       "-hls_playlist_type", "vod", "-var_stream_map", "v:0 v:1 v:2", "-master_pl_name", "master.m3u8",
       "-hls_segment_filename", dir + "/v%v_%03d.ts", dir + "/v%v.m3u8"},
      {}, std::chrono::minutes(3));
  return made.ok() ? "" : "ffmpeg failed: " + made.output;
}

namespace {

std::vector<std::string> framemd5Column(const std::string& path, const std::vector<std::string>& conversion) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:v"};
  argv.insert(argv.end(), conversion.begin(), conversion.end());
  argv.insert(argv.end(), {"-f", "framemd5", "-"});
  const test_support::ToolResult result = test_support::runTool(argv, {}, std::chrono::minutes(1));
  std::vector<std::string> hashes;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Header lines of the framemd5 output start with '#'; the others describe one frame each.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field, padded with spaces: "0, 0, 0, 1, 28800, 9f3a"
    // yields "9f3a".
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    hash.erase(std::remove(hash.begin(), hash.end(), ' '), hash.end());
    hashes.push_back(hash);
  }
  return hashes;
}

}  // namespace

// Converting to yuv420p fixes the byte layout to Y, U, V without padding, the order in which
// md5OfI420 feeds its planes.
std::vector<std::string> frameMd5s(const std::string& path) { return framemd5Column(path, {"-pix_fmt", "yuv420p"}); }

// The plane is copied as it is; a conversion to gray would rescale its range.
std::vector<std::string> lumaMd5s(const std::string& path) { return framemd5Column(path, {"-vf", "extractplanes=y"}); }

namespace {

// The MD5 of the visible rows of one or more planes, as hex.
struct PlaneMd5 {
  // The object owns the context from here until its destructor frees it. Planes accumulate in one
  // running hash, so the order of the add() calls is part of the result.
  PlaneMd5() : md5(av_md5_alloc()) { av_md5_init(md5); }
  ~PlaneMd5() { av_free(md5); }
  void add(const uint8_t* plane, int stride, int width, int height) {
    // Just `width` bytes of each row are hashed, so stride padding, which can differ between
    // buffers, has no influence.
    for (int row = 0; row < height; ++row) av_md5_update(md5, plane + row * stride, width);
  }
  std::string hex() {
    uint8_t digest[16];
    // This ends the running hash, so hex() is called once, after the last add().
    av_md5_final(md5, digest);
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
      // High nibble first, in lower case as ffmpeg prints it: 0xa7 becomes "a7", and 16 bytes
      // become 32 characters.
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
    return text;
  }
  AVMD5* md5;
};

}  // namespace

std::string md5OfLuma(int width, int height, const uint8_t* y, int strideY) {
  PlaneMd5 md5;
  md5.add(y, strideY, width, height);
  return md5.hex();
}

std::string md5OfI420(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                      const uint8_t* v, int strideV) {
  PlaneMd5 md5;
  md5.add(y, strideY, width, height);
  // Chroma sizes round up, so an odd edge keeps its last column or row: 161x121 luma has 81x61
  // chroma.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  md5.add(u, strideU, cw, ch);
  md5.add(v, strideV, cw, ch);
  return md5.hex();
}

void RecordingListener::add(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void RecordingListener::onStateChanged(halvo::PullState state, const std::string& message,
                                       const std::map<std::string, std::any>&) {
  add({"state", {static_cast<int64_t>(state)}, message});
}
void RecordingListener::onError(const halvo::StreamingError& error) { add({"error", {error.code}, error.message}); }
void RecordingListener::onFirstVideoFrame(int width, int height) { add({"firstVideo", {width, height}, ""}); }
void RecordingListener::onFirstAudioFrame(int sampleRate, int channels) {
  add({"firstAudio", {sampleRate, channels}, ""});
}
void RecordingListener::onBufferingStateChanged(bool buffering) { add({"buffering", {buffering ? 1 : 0}, ""}); }
void RecordingListener::onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs) {
  add({"loop", {loopCount, endedAtMs, durationMs}, ""});
}
void RecordingListener::onSeekComplete(int64_t positionMs, int result, const std::string& message) {
  add({"seek", {positionMs, result}, message});
}
void RecordingListener::onReconnectStateChanged(const halvo::ReconnectInfo& info, const std::string& detail) {
  add({"reconnect", {info.active ? 1 : 0, info.attempt, info.maxAttempts}, detail});
}
void RecordingListener::onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  add({"finished", {positionMs, durationMs, loopUnavailable ? 1 : 0}, ""});
}
void RecordingListener::onPlaybackStallStateChanged(bool stalled, const std::string& reason) {
  add({"stall", {stalled ? 1 : 0}, reason});
}
void RecordingListener::onFrameCatchingStart(double rate) {
  // The rate is stored in tenths, rounded to nearest, because events hold integers: 1.2 becomes
  // 12. Plain truncation could lose a tenth when the product lands just below a whole number.
  add({"catchStart", {static_cast<int64_t>(rate * 10 + 0.5)}, ""});
}
void RecordingListener::onFrameCatchingEnd() { add({"catchEnd", {}, ""}); }
void RecordingListener::onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  add({"size", {width, height, rotation, displayWidth, displayHeight}, ""});
}

void RecordingListener::onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                     int strideU, const uint8_t* v, int strideV, int64_t ptsMs, int) {
  // Hashing happens before the lock is taken, so waiting tests aren't blocked by it. hashLumaOnly
  // wins over hashFrames; with both off an empty string is still stored, which keeps hashes_ and
  // pts_ aligned by index.
  std::string hash;
  if (hashLumaOnly) {
    hash = md5OfLuma(width, height, y, strideY);
  } else if (hashFrames) {
    hash = md5OfI420(width, height, y, strideY, u, strideU, v, strideV);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hashes_.push_back(std::move(hash));
    pts_.push_back(ptsMs);
    sizes_.emplace_back(width, height);
  }
  changed_.notify_all();
}

void RecordingListener::onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                                     int64_t ptsMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted per channel, while a kept chunk holds all interleaved values: 1024 stereo samples
    // add 1024 here and store 2048 numbers.
    audioSamples_ += samplesPerChannel;
    audioPts_.push_back(ptsMs);
    if (keepAudio && samples != nullptr && samplesPerChannel > 0 && channels > 0) {
      audioChunks_.push_back(
          {channels, sampleRate, ptsMs,
           std::vector<int16_t>(samples, samples + static_cast<size_t>(samplesPerChannel) * channels)});
    }
  }
  changed_.notify_all();
}

bool RecordingListener::waitForFrames(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is the length of pts_, so clearFrames() restarts it.
  return changed_.wait_for(lock, timeout, [&] { return pts_.size() >= count; });
}

// Events already recorded count too, so one that arrived before the call is not missed. To accept
// just newer ones, take eventCount() before the action and pass it as `from`. `match` runs with
// the mutex held and must not call back into this listener. `found` is written only on success.
bool RecordingListener::waitFor(const std::string& name, std::chrono::milliseconds timeout,
                                const std::function<bool(const Event&)>& match, Event* found, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].name == name && (!match || match(events_[i]))) {
        if (found != nullptr) *found = events_[i];
        return true;
      }
    }
    return false;
  });
}

bool RecordingListener::waitForState(halvo::PullState state, std::chrono::milliseconds timeout, size_t from) {
  // numbers[0] exists here because waitFor checks the name first, and onStateChanged stores one
  // number in each "state" event.
  return waitFor("state", timeout, [state](const Event& e) { return e.numbers[0] == static_cast<int64_t>(state); },
                 nullptr, from);
}

std::vector<RecordingListener::Event> RecordingListener::events(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

size_t RecordingListener::eventCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::vector<std::string> RecordingListener::frameHashes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hashes_;
}

std::vector<std::pair<int, int>> RecordingListener::frameSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_;
}

std::vector<int64_t> RecordingListener::framePts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pts_;
}

int64_t RecordingListener::audioSamples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioSamples_;
}

std::vector<int64_t> RecordingListener::audioPts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioPts_;
}

std::vector<RecordingListener::AudioChunk> RecordingListener::audioChunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioChunks_;
}

// Recorded events stay, so indexes taken from eventCount() remain valid as `from`.
void RecordingListener::clearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  hashes_.clear();
  pts_.clear();
  audioPts_.clear();
  audioChunks_.clear();
  audioSamples_ = 0;
}

HoldingHttpServer::~HoldingHttpServer() { stop(); }

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. url() is meaningful only after this has succeeded.
bool HoldingHttpServer::start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
    // stop() closes whatever was opened before the failing step; descriptors still at -1 are
    // skipped.
    stop();
    return false;
  }
  port_ = ntohs(address.sin_port);
  // Started last, since acceptLoop reads the listening socket and the pipe without the mutex.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The order matters. The flag and the notification free held requests, and the pipe byte wakes the
// polls. The accept thread is joined first so that no connection can be added afterwards. The
// descriptors close last, because the threads poll them until they end. A second call, such as the
// destructor's, finds nothing left to join or close.
void HoldingHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The pipe stays readable from now on: every poll of the server returns.
  if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is moved out so the joins run without the mutex, which the connection threads may
    // still need in order to finish.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void HoldingHttpServer::serve(const std::string& path, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier body of the same path. Paths are matched without their query, so register
  // them that way.
  files_[path] = {std::move(body), std::move(contentType)};
}

void HoldingHttpServer::holdNext(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set, so naming a path twice before a request arrives still holds one request.
  holdNext_.insert(path);
}

bool HoldingHttpServer::waitForHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

void HoldingHttpServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter rather than a flag: a held request waits for a change from the value it saw, so a
    // release with nothing held does not let a later hold through.
    ++releases_;
  }
  changed_.notify_all();
}

int HoldingHttpServer::requestCount(const std::string& path) const {
  // A request is counted once its headers are read, before any hold, and also when the answer is a
  // 404.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

std::string HoldingHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HoldingHttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex that stop() sets the flag with, so no thread joins the list once
    // stopping has begun.
    if (stopping_) {
      close(fd);
      return;
    }
    // Finished threads stay in the list until stop() joins them.
    connections_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void HoldingHttpServer::serveConnection(int fd) {
  std::string request;
  char buffer[4096];
  // Headers may arrive in several pieces; the blank line marks their end.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // A wake-up from stop() is treated like a failed read, and zero bytes mean that the client
    // closed; both end the connection unanswered.
    const ssize_t got = fds[1].revents != 0 ? -1 : recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      close(fd);
      return;
    }
    request.append(buffer, static_cast<size_t>(got));
  }
  // "GET /path?query HTTP/1.1"
  const size_t start = request.find(' ') + 1;
  // For "GET /a.ts?x=1 HTTP/1.1" start is 4 and the next space is at 13, giving "/a.ts?x=1", which
  // the next line cuts to "/a.ts".
  std::string path = request.substr(start, request.find(' ', start) - start);
  path = path.substr(0, path.find('?'));
  std::string response;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++requests_[path];
    if (holdNext_.erase(path) > 0) {
      ++held_;
      // Read under the same lock that raises held_, so a release() issued after waitForHeld()
      // returns is seen as a change.
      const int64_t seen = releases_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || releases_ != seen; });
      --held_;
      if (stopping_) {
        close(fd);
        return;
      }
    }
    // Looked up after the hold, so a body set by serve() in the meantime is the one sent. The
    // response is a copy, and sending it needs no lock.
    const auto found = files_.find(path);
    if (found == files_.end()) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      response = "HTTP/1.1 200 OK\r\nContent-Type: " + found->second.second +
                 "\r\nContent-Length: " + std::to_string(found->second.first.size()) +
                 "\r\nConnection: close\r\n\r\n" + found->second.first;
    }
  }
  // The client reads at its own pace; a stop ends the wait for it.
  size_t sent = 0;
  while (sent < response.size()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    // MSG_DONTWAIT keeps a large remainder from blocking in send, where the wake pipe would go
    // unnoticed; partial writes advance `sent`. MSG_NOSIGNAL turns a client's disconnect into an
    // error return instead of a SIGPIPE that would end the test process.
    const ssize_t wrote = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wrote <= 0) break;
    sent += static_cast<size_t>(wrote);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace pull_test
