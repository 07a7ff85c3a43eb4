#ifndef TOVRELA_TESTS_SUPPORT_PULSE_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_PULSE_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pulse_latency_keeper.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A null sink to load at start; its monitor source is "<name>.monitor".
struct NullSinkSpec {
  std::string name;
  int rate = 48000;
  int channels = 2;
};

// One recording stream of a server, as "pactl list source-outputs" gives it.
struct SourceOutput {
  int index = -1;
  std::string source;  // the name of the source it records
  pid_t pid = 0;       // the client's application.process.id; 0 when it gave none
  bool corked = false;
};

// A PulseAudio daemon of this test process only: its own runtime, state and home folders in a
// temp folder, no autospawn, no idle exit, only the null sinks asked for, anonymous access on a
// socket in that private folder. While it runs, PULSE_SERVER (and a client config without
// autospawn) in this process's environment point libpulse clients at it; stop() restores the
// previous values. Its sinks render on realtime threads where the process may have them (root).
// Each null sink plays like a sound card at low latency from its creation: a recording of its
// monitor kept by the server at 20 ms, pinned to it, holds the sink to blocks that short (left to itself, an idle
// null sink renders two seconds ahead in one block, and a stream that starts meanwhile waits out
// the rest of it). Its sinks never take back what they rendered, so their monitors' timing is
// what they played. Works as root too (PulseAudio only warns there). Owned by the test thread;
// start and stop it while no other thread reads the environment.
class PulseServer {
 public:
  // The SCHED_RR priority of the daemon's realtime threads where it may: above the stack's ordinary
  // (49) and high (96) threads, below its real-time ones (98), which its audio threads join.
  static constexpr int kRealtimePriority = 97;

  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The first sink becomes the default sink, its monitor the default source.
  StartStatus start(const std::vector<NullSinkSpec>& sinks = {{"tovrela_sink"}});
  void stop();
  bool running() const { return daemon_.running(); }

  // "unix:<socket path>", the value PULSE_SERVER has while it runs.
  const std::string& serverAddress() const { return address_; }
  const std::string& socketPath() const { return socket_path_; }
  pid_t pid() const { return daemon_.pid(); }
  // Runs pactl against this server (for checks and for loading more modules).
  ToolResult pactl(const std::vector<std::string>& args) const;
  // Loads one more null sink; false when pactl fails.
  bool addNullSink(const NullSinkSpec& sink);
  // Loads a source that captures a steady sine of `frequency` Hz (module-sine-source), a
  // microphone with known content; false when pactl fails.
  bool addSineSource(const std::string& name, int frequency, int rate = 48000) const;
  // Names from "pactl list short sinks" / "... sources".
  std::vector<std::string> sinkNames() const;
  std::vector<std::string> sourceNames() const;
  // The recording streams of the clients (the server's own latency keepers left out).
  std::vector<SourceOutput> sourceOutputs() const;
  // How many lines of the server's log so far hold `text`.
  int logLines(const std::string& text) const;
  // How many times the server ran the playback streams named `stream` (their media name) dry so
  // far, as its log tells: each starts a silence in the sink that lasts until the client writes.
  int playbackUnderruns(const std::string& stream) const;
  std::string logTail() const;
  // For failure messages: the default sink, the playback streams with the sinks they play on, and
  // how often the server ran playback streams dry.
  std::string describePlayback() const;

 private:
  // Holds `sink` to short blocks from now on: a recording of its monitor at 20 ms, then a restart
  // of the sink to end the long block it had rendered before that recording came.
  bool keepLatencyLow(const NullSinkSpec& sink);
  // Every recording stream, the keepers' too.
  std::vector<SourceOutput> allSourceOutputs() const;

  TempDir temp_;
  ChildProcess daemon_;
  std::vector<std::unique_ptr<PulseLatencyKeeper>> keepers_;
  std::string address_;
  std::string socket_path_;
  // The client variables set by start(), undone by stop().
  ScopedEnv client_env_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_PULSE_SERVER_H_
