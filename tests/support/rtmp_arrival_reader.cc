#include "tests/support/rtmp_arrival_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/media_content_clock.h"

namespace test_support {

RtmpArrivalReader::~RtmpArrivalReader() { stop(); }

bool RtmpArrivalReader::start(const std::string& url, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  // ffprobe's stdout to a pipe is block-buffered: stdbuf has it write each line as it prints it.
  // Probing holds what comes in the stream's first half second (until both kinds have come) before
  // it prints any: the settled run leaves that out.
  ChildOptions options;
  options.argv = {"bash", "-c",
                  "exec stdbuf -oL ffprobe -v error -analyzeduration 500000 -show_entries "
                  "packet=codec_type,pts_time -of csv=p=0 '" + url + "' >&" + std::to_string(fds[1])};
  options.inherit_fds = {fds[1]};
  const bool started = child_.start(options, error);
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return false;
  }
  read_fd_ = fds[0];
  thread_ = std::thread([this] { read(); });
  return true;
}

void RtmpArrivalReader::stop() {
  if (child_.started()) child_.stop();
  if (thread_.joinable()) thread_.join();
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = -1;
}

std::vector<RtmpArrivalReader::Packet> RtmpArrivalReader::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

void RtmpArrivalReader::read() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_fd_, buffer, sizeof(buffer));
    if (got <= 0) return;
    // Every line this read completed arrived by now.
    const double now = steadySeconds();
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const std::string kind = line.substr(0, comma);
      char* parsed = nullptr;
      const double pts = std::strtod(line.c_str() + comma + 1, &parsed);
      if (parsed == line.c_str() + comma + 1 || (kind != "video" && kind != "audio")) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back({kind == "video", pts, now});
    }
  }
}

}  // namespace test_support
