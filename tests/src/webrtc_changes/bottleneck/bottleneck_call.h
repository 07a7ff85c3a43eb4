#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_BOTTLENECK_CALL_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_BOTTLENECK_CALL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/webrtc_changes/bottleneck/timestamp_strip.h"
#include "tests/support/child_process.h"
#include "tests/support/network_impairment.h"
#include "tests/support/pulse_server.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tools/peer_server/peer_server.h"

typedef struct _XDisplay Display;

namespace bottleneck {

// Draws on an X display until destroyed: every 33 ms a block moves and the timestamp strip takes
// the drawing time (low 32 bits of the monotonic clock in us; 42 square cells of `stripCell`
// pixels: white, black, the value most significant bit first, then the sum of its bytes); at the
// start and every `bigChangeEvery` the whole screen gets new random blocks of `blockSize` pixels, a
// change that encodes into a very large frame (the smaller the blocks, the larger). Its connection
// is opened by the constructor: the drawing thread never reads the environment, which the call
// changes while it draws.
class ScreenScene {
 public:
  ScreenScene(const std::string& display, std::chrono::milliseconds bigChangeEvery, int blockSize = 4,
              int stripCell = 8);
  ~ScreenScene();
  ScreenScene(const ScreenScene&) = delete;
  ScreenScene& operator=(const ScreenScene&) = delete;
  int bigChanges() const { return bigChanges_.load(); }

 private:
  void run();

  Display* const display_;
  const std::chrono::milliseconds bigChangeEvery_;
  const int blockSize_;
  const int stripCell_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> bigChanges_{0};
  std::thread thread_;
};

struct CallOptions {
  std::string trials = "on";  // "on" or "off", as bottleneck_peer takes it
  bool verboseController = false;
  bool view = false;          // the controller renders into a window
  // Further flags of bottleneck_peer, for each side (--pictures, --counters).
  std::vector<std::string> hostFlags;
  std::vector<std::string> controllerFlags;
  std::string settingsJson = "{\"bwe\":{\"diagnostics\":\"on\"}}";
  test_support::NetworkImpairment::Settings link;
};

// One timed line of a peer's output file: "<us> <kind> <text>".
struct PeerLine {
  int64_t us = 0;
  std::string kind;
  std::string text;
};

// A screen-share call across an impaired link: the host in the link's sender namespace shares
// $DISPLAY, the controller in the receiver namespace calls it; the peer server listens on the
// sender's address, and both play and record through a sound server of the call's own. A wait for
// a peer ends at once when the peer reports an error or ends. Owned by the test thread.
class BottleneckCall {
 public:
  BottleneckCall();
  ~BottleneckCall();
  BottleneckCall(const BottleneckCall&) = delete;
  BottleneckCall& operator=(const BottleneckCall&) = delete;

  // Up once the host is signed in and shares its screen and both sides report the call
  // connected; otherwise the message says which of these was awaited and what the peers said.
  test_support::StartStatus start(const CallOptions& options);
  // Ends the controller, then the host, then the peer server, the link and the sound server.
  void stop();

  std::vector<PeerLine> hostLines() const { return linesOf(hostOutput_); }
  std::vector<PeerLine> controllerLines() const { return linesOf(controllerOutput_); }
  // Waits until `done` holds for the side's lines; the last lines are handed to it each time. False
  // at once when the side reports an error or ends first.
  bool waitForHost(const std::function<bool(const std::vector<PeerLine>&)>& done, std::chrono::seconds limit);
  bool waitForController(const std::function<bool(const std::vector<PeerLine>&)>& done,
                         std::chrono::seconds limit);
  test_support::NetworkImpairment& link() { return link_; }
  // What each peer said (its events, whether it runs) and the end of its output and stderr, for
  // failure messages.
  std::string logTails() const;
  // The folder of the peers' output files (host.txt, controller.txt and their .stderr).
  std::string outputFolder() const { return folder_.path(); }

  static std::vector<PeerLine> linesOf(const std::string& path);

 private:
  bool waitFor(const std::string& path, const test_support::ChildProcess& child,
               const std::function<bool(const std::vector<PeerLine>&)>& done, std::chrono::seconds limit);

  test_support::TempDir folder_{"bottleneck"};
  test_support::PulseServer sound_;
  test_support::NetworkImpairment link_;
  std::unique_ptr<peer_server::PeerServer> server_;
  test_support::ChildProcess host_;
  test_support::ChildProcess controller_;
  std::string hostOutput_;
  std::string controllerOutput_;
};

// Any line of `lines` of kind "log" holding `text`.
bool hasLog(const std::vector<PeerLine>& lines, const std::string& text);
// Whether an event line of `lines` starts with `text`.
bool hasEvent(const std::vector<PeerLine>& lines, const std::string& text);
// The text of the first event line of `lines` that starts with `text`; empty when none does.
std::string eventText(const std::vector<PeerLine>& lines, const std::string& text);

// A frame of the controller's frame trace that reached its window with a readable strip.
struct PresentedFrame {
  int64_t lastPacketUs = -1;
  int64_t decodedUs = -1;
  int64_t submitUs = -1;
  int64_t drawnUs = -1;  // the drawing time, widened from the strip's low 32 bits
};

// The presented rows of a frame-trace file (CSV: seq, ..., rtp at 2, last packet at 6, decoded at
// 7, submit at 8, result at 10, content stamp at 11).
std::vector<PresentedFrame> presentedFrames(const std::string& tracePath);

// The value at percentile `p` (nearest rank); 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace bottleneck

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_BOTTLENECK_CALL_H_
