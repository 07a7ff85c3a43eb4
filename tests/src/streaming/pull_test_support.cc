/*
 * Makes clips with the ffmpeg tool, takes reference hashes of their pictures and records what a
 * pull player reports. Callbacks other than media frames become named events in one list, while
 * pictures and audio go into lists of their own. One mutex guards all of them, and each addition
 * wakes the waiting tests, which then look through the recording again. Pictures are hashed over
 * the same bytes as in ffmpeg's framemd5 output, so delivered frames can be compared with a
 * separate decode of the clip.
 */
#include "tests/src/streaming/pull_test_support.h"

#include <algorithm>
#include <sstream>

#include "tests/support/child_process.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace pull_test {

std::string makeClip(const std::string& path, const ClipOptions& options) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  if (options.video) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25"});
  }
  if (options.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  }
  // The lavfi sources have no end of their own. Placed after the inputs, -t limits the output and
  // so ends the clip.
  argv.insert(argv.end(), {"-t", std::to_string(options.seconds)});
  // A key frame comes every 25 pictures, which is one second, and without B-frames the decoding
  // order equals the display order.
  if (options.video) argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0"});
  if (options.audio) argv.insert(argv.end(), {"-ac", "2", "-c:a", "aac"});
  // Extra options come after the defaults, so a repeated option overrides the earlier one, and
  // before the path, since ffmpeg applies options to the output that follows them.
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  argv.push_back(path);
  const test_support::ToolResult result = test_support::runTool(argv, {}, std::chrono::minutes(2));
  return result.ok() ? "" : "ffmpeg failed: " + result.output;
}

std::vector<std::string> frameMd5s(const std::string& path) {
  const test_support::ToolResult result = test_support::runTool(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:v", "-pix_fmt", "yuv420p",
       "-f", "framemd5", "-"},
      {}, std::chrono::minutes(1));
  std::vector<std::string> hashes;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of a framemd5 line. For a 160x120 picture the line reads like "0,
    // 0, 0, 1, 28800, <hash>", and the text after the last comma still has a leading space, which
    // is removed below.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    hash.erase(std::remove(hash.begin(), hash.end(), ' '), hash.end());
    hashes.push_back(hash);
  }
  return hashes;
}

std::string md5OfI420(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                      const uint8_t* v, int strideV) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  // Only `width` bytes of each row are hashed. Padding up to the stride is skipped, as its content
  // would change the hash of an equal picture.
  for (int row = 0; row < height; ++row) av_md5_update(md5, y + row * strideY, width);
  // Chroma sizes round up, so a width of 5 has 3 chroma samples per row. The planes go in the
  // order Y, U, V, as in a packed yuv420p frame.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  for (int row = 0; row < ch; ++row) av_md5_update(md5, u + row * strideU, cw);
  for (int row = 0; row < ch; ++row) av_md5_update(md5, v + row * strideV, cw);
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// The lock is released before the wake-up, so a woken test doesn't run straight into a mutex that
// is still held.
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
  // Event numbers are integers, so the rate is kept in rounded tenths: 1.5 becomes 15.
  add({"catchStart", {static_cast<int64_t>(rate * 10 + 0.5)}, ""});
}
void RecordingListener::onFrameCatchingEnd() { add({"catchEnd", {}, ""}); }
void RecordingListener::onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  add({"size", {width, height, rotation, displayWidth, displayHeight}, ""});
}

void RecordingListener::onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                     int strideU, const uint8_t* v, int strideV, int64_t ptsMs, int) {
  // Hashed before the lock is taken, so tests that read the recording aren't held up by it.
  // Without hashing an empty string is stored, which keeps hashes_ and pts_ the same length, with
  // one index for one picture.
  std::string hash = hashFrames ? md5OfI420(width, height, y, strideY, u, strideU, v, strideV) : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hashes_.push_back(std::move(hash));
    pts_.push_back(ptsMs);
  }
  changed_.notify_all();
}

void RecordingListener::onAudioFrame(const int16_t*, int samplesPerChannel, int, int, int64_t ptsMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts samples per channel: 1024 stereo samples add 1024, not 2048.
    audioSamples_ += samplesPerChannel;
    audioPts_.push_back(ptsMs);
  }
  changed_.notify_all();
}

// Counts the pictures since the last clearFrames(), including those that came before this call.
bool RecordingListener::waitForFrames(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pts_.size() >= count; });
}

// Events recorded before the call count too, so one that came early isn't missed. `match` runs
// with the mutex held and must not call this listener's locking methods, or it would deadlock.
// `found` receives a copy, since events_ may move its elements when it grows, and stays untouched
// on a time-out.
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

// The count is the index of the next event, so passing it as `from` limits a later wait to events
// that come after this call.
size_t RecordingListener::eventCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::vector<std::string> RecordingListener::frameHashes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hashes_;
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

// Leaves events_ alone, so indexes taken from eventCount() stay valid.
void RecordingListener::clearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  hashes_.clear();
  pts_.clear();
  audioPts_.clear();
  audioSamples_ = 0;
}

}  // namespace pull_test
