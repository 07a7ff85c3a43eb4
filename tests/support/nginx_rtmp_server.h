#ifndef TOVRELA_TESTS_SUPPORT_NGINX_RTMP_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_NGINX_RTMP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// nginx with its RTMP module on 127.0.0.1 and an ephemeral port, with its own configuration,
// logs and recordings in a private folder. The application "live" takes publishes and plays; with
// recording on, every published stream is written to <recordDir>/<stream>.flv as the server got
// it. Owned by one test thread.
class NginxRtmpServer {
 public:
  struct Options {
    bool record = true;
    // When set, nginx asks this URL before accepting a publish and refuses on a non-2xx answer
    // (it then closes the connection).
    std::string onPublishUrl;
    // An access rule that refuses every publish ("deny publish all"): nginx answers the publish
    // command as accepted, logs "access forbidden by rule" and closes the connection.
    bool denyPublish = false;
  };

  NginxRtmpServer();
  ~NginxRtmpServer();
  NginxRtmpServer(const NginxRtmpServer&) = delete;
  NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

  StartStatus start() { return start(Options()); }
  StartStatus start(const Options& options);
  void stop();

  uint16_t port() const { return port_; }
  // "rtmp://127.0.0.1:<port>/live/<stream>".
  std::string url(const std::string& stream) const;
  std::string recordingPath(const std::string& stream) const;
  // Waits until the server has seen `count` client connections end (a publisher's recording is
  // complete once its connection ended).
  bool waitForDisconnects(int count, std::chrono::milliseconds timeout) const;
  // Waits until a player has asked for `stream` (nginx has taken its play command): what it is
  // sent from then on, it is sent from the stream's first packet; one that joins later gets the
  // pictures from the next key picture only.
  bool waitForPlayer(const std::string& stream, std::chrono::milliseconds timeout) const;
  // How often `text` occurs in the server's log so far.
  int logCount(const std::string& text) const;
  std::string logTail() const;

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  uint16_t port_ = 0;
  int baselineDisconnects_ = 0;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_NGINX_RTMP_SERVER_H_
