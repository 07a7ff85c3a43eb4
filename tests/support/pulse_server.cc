#include "tests/support/pulse_server.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/unix_socket_listener.h"

namespace test_support {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
// The block a null sink renders at most while its latency is kept low: a sound card's period.
constexpr int kKeptLatencyMs = 20;

bool validSinkName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// No rewinds: a sink that takes back what it rendered ahead, to play a stream that came back from
// running dry at once, tells its monitor's timing as if that were played already until it renders
// again, and a recording placed by that timing comes out early by what it took back (some 9 ms).
std::string nullSinkArguments(const NullSinkSpec& sink) {
  return "sink_name=" + sink.name + " rate=" + std::to_string(sink.rate) +
         " channels=" + std::to_string(sink.channels) + " norewinds=1";
}

std::vector<std::string> firstColumnNames(const ToolResult& result) {
  std::vector<std::string> names;
  if (!result.ok()) return names;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

// Index -> name, from the first two columns of a "pactl list short ..." listing.
std::map<std::string, std::string> namesByIndex(const ToolResult& result) {
  std::map<std::string, std::string> names;
  if (!result.ok()) return names;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) names[index] = name;
  }
  return names;
}

}  // namespace

PulseServer::PulseServer() : temp_("tovrela-pulse") {}

PulseServer::~PulseServer() { stop(); }

StartStatus PulseServer::start(const std::vector<NullSinkSpec>& sinks) {
  stop();
  if (findProgram("pulseaudio").empty() || findProgram("pactl").empty()) {
    return StartStatus::ToolMissing(
        "pulseaudio or pactl is not installed (scripts/setup installs pulseaudio and "
        "pulseaudio-utils)");
  }
  for (const NullSinkSpec& sink : sinks) {
    if (!validSinkName(sink.name)) return StartStatus::Failed("bad sink name '" + sink.name + "'");
  }
  const std::string runtime = temp_.makeSubdir("runtime");
  const std::string state = temp_.makeSubdir("state");
  const std::string home = temp_.makeSubdir("home");
  // Its realtime threads run above every thread the programs' stack runs, which takes SCHED_FIFO
  // for its ordinary threads too where it may (here, as root): a desktop's daemon outranks a
  // program that has no realtime rights. Below them, the sinks' threads waited out the programs'
  // work and asked a player's 15 ms of buffer for more only once it had run dry.
  std::string daemon_conf = "realtime-priority = " + std::to_string(kRealtimePriority) + "\n";
  // The server's default rate is its default sink's. A null sink moves its clock on by each piece
  // it renders, rounded down to the microsecond; the pieces of a resampled stream come out of odd
  // lengths, and the sink then ran up to 0.14 % fast, which a recording that counts its samples
  // reads as a delay that grows. Programs that open the default rate (the stack's sound module
  // does) so play unresampled, as on a sound card.
  if (!sinks.empty()) daemon_conf += "default-sample-rate = " + std::to_string(sinks.front().rate) + "\n";
  if (runtime.empty() || state.empty() || home.empty() ||
      !temp_.writeFile("client.conf", "autospawn = no\n") || !temp_.writeFile("daemon.conf", daemon_conf)) {
    return StartStatus::Failed("cannot prepare folders in " + temp_.path());
  }
  socket_path_ = runtime + "/native";
  address_ = "unix:" + socket_path_;

  ChildOptions options;
  options.argv = {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                  "--exit-idle-time=-1", "--disallow-exit=yes",
                  // A loaded test machine must not get the daemon killed by its CPU watchdog.
                  "--no-cpu-limit=yes",
                  // Sinks render on realtime threads, as a desktop's daemon does through rtkit:
                  // starved on a busy machine, a sink stalls, and what records its monitor gets
                  // the audio late and in a lump (a capture fills the wait with silence).
                  // Without the privilege the daemon runs as it would without rtkit.
                  "--realtime=yes", "--high-priority=yes",
                  // Debug level for the lines that tell a stream ran dry (playbackUnderruns()).
                  "--log-target=stderr", "--log-level=debug", "-L",
                  // The socket lives in our private folder, so anonymous access stays ours.
                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path_};
  for (const NullSinkSpec& sink : sinks) {
    options.argv.push_back("-L");
    options.argv.push_back("module-null-sink " + nullSinkArguments(sink));
  }
  options.env = {
      {"HOME", home},
      {"XDG_RUNTIME_DIR", runtime},
      {"PULSE_RUNTIME_PATH", runtime},
      {"PULSE_STATE_PATH", state},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"PULSE_CLIENTCONFIG", temp_.file("client.conf")},
      {"PULSE_CONFIG", temp_.file("daemon.conf")},
      {"PULSE_SERVER", std::nullopt},
      // Without these the daemon may start a session bus through X11 that nobody stops.
      {"DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
  };
  options.log_path = temp_.file("pulseaudio.log");
  options.working_dir = temp_.path();
  std::string error;
  if (!daemon_.start(options, &error)) return StartStatus::Failed("pulseaudio: " + error);

  // The socket listens once its module loads; a client that connects then is answered once every
  // module is loaded and the main loop runs, so one pactl call waits for the whole start.
  if (!waitForUnixListener(socket_path_, daemon_.exitFd(), kStartTimeout)) {
    std::string message = "pulseaudio did not come up; its log ends with:\n" + logTail();
    stop();
    return StartStatus::Failed(message);
  }
  ToolResult info = pactl({"info"});
  if (!info.ok()) {
    std::string message = "pulseaudio does not answer: " + info.output + "\nlog:\n" + logTail();
    stop();
    return StartStatus::Failed(message);
  }
  // The main thread passes the sinks' requests for more on to each player: it runs beside the
  // realtime threads, where the daemon may (refused, it stays as it is).
  sched_param main_thread{};
  main_thread.sched_priority = kRealtimePriority;
  sched_setscheduler(daemon_.pid(), SCHED_RR, &main_thread);
  std::vector<std::string> present = sinkNames();
  for (const NullSinkSpec& sink : sinks) {
    bool found = false;
    for (const std::string& name : present) found |= name == sink.name;
    if (!found) {
      std::string message = "pulseaudio lacks the sink " + sink.name + "; log:\n" + logTail();
      stop();
      return StartStatus::Failed(message);
    }
    if (!keepLatencyLow(sink)) {
      std::string message = "the latency of " + sink.name + " could not be kept low; log:\n" + logTail();
      stop();
      return StartStatus::Failed(message);
    }
  }

  const std::map<std::string, std::string> client_env = {
      {"PULSE_SERVER", address_}, {"PULSE_CLIENTCONFIG", temp_.file("client.conf")}};
  for (const auto& [name, value] : client_env) client_env_.set(name, value);
  return StartStatus::Ok();
}

void PulseServer::stop() {
  client_env_.restore();
  keepers_.clear();
  daemon_.stop();
  address_.clear();
  socket_path_.clear();
}

ToolResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv,
                 {{"PULSE_SERVER", address_},
                  {"PULSE_CLIENTCONFIG", temp_.file("client.conf")},
                  {"HOME", temp_.file("home")},
                  {"LC_ALL", "C"}},
                 kStartTimeout);
}

bool PulseServer::addNullSink(const NullSinkSpec& sink) {
  if (!validSinkName(sink.name)) return false;
  return pactl({"load-module", "module-null-sink", nullSinkArguments(sink)}).ok() && keepLatencyLow(sink);
}

bool PulseServer::keepLatencyLow(const NullSinkSpec& sink) {
  auto keeper = std::make_unique<PulseLatencyKeeper>();
  std::string error;
  // Returns once the stream is attached to the monitor, and so to the sink's latency. In the sink's
  // own format, which an idle sink would otherwise take up from the stream.
  if (!keeper->start(address_, sink.name + ".monitor", sink.rate, sink.channels, kKeptLatencyMs, &error)) {
    return false;
  }
  keepers_.push_back(std::move(keeper));
  // A null sink resumed starts its clock anew, in blocks of the latency asked of it now.
  return pactl({"suspend-sink", sink.name, "1"}).ok() && pactl({"suspend-sink", sink.name, "0"}).ok();
}

bool PulseServer::addSineSource(const std::string& name, int frequency, int rate) const {
  if (!validSinkName(name)) return false;
  return pactl({"load-module", "module-sine-source", "source_name=" + name + " rate=" + std::to_string(rate) +
                                                         " frequency=" + std::to_string(frequency)})
      .ok();
}

std::vector<std::string> PulseServer::sinkNames() const {
  return firstColumnNames(pactl({"list", "short", "sinks"}));
}

std::vector<std::string> PulseServer::sourceNames() const {
  return firstColumnNames(pactl({"list", "short", "sources"}));
}

std::vector<SourceOutput> PulseServer::sourceOutputs() const {
  std::vector<SourceOutput> outputs = allSourceOutputs();
  std::erase_if(outputs, [&](const SourceOutput& output) {
    return std::any_of(keepers_.begin(), keepers_.end(),
                       [&](const std::unique_ptr<PulseLatencyKeeper>& keeper) { return keeper->index() == output.index; });
  });
  return outputs;
}

std::vector<SourceOutput> PulseServer::allSourceOutputs() const {
  const std::map<std::string, std::string> sources = namesByIndex(pactl({"list", "short", "sources"}));
  std::vector<SourceOutput> outputs;
  std::istringstream rows(pactl({"list", "source-outputs"}).output);
  for (std::string line; std::getline(rows, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    if (text.rfind("Source Output #", 0) == 0) {
      outputs.emplace_back();
      outputs.back().index = atoi(text.c_str() + 15);
      continue;
    }
    if (outputs.empty()) continue;
    SourceOutput& output = outputs.back();
    if (text.rfind("Source: ", 0) == 0) {
      const auto named = sources.find(text.substr(8));
      output.source = named == sources.end() ? text.substr(8) : named->second;
    } else if (text.rfind("Corked: ", 0) == 0) {
      output.corked = text.substr(8) == "yes";
    } else if (text.rfind("application.process.id = \"", 0) == 0) {
      output.pid = static_cast<pid_t>(atoi(text.c_str() + 26));
    }
  }
  return outputs;
}

int PulseServer::logLines(const std::string& text) const {
  std::ifstream log(temp_.file("pulseaudio.log"));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

int PulseServer::playbackUnderruns(const std::string& stream) const {
  // The native protocol logs a stream's going dry once until it plays again, as "Actual underrun of
  // '<name>'" or "Implicit underrun of '<name>'".
  return logLines(" underrun of '" + stream + "'");
}

std::string PulseServer::logTail() const { return fileTail(temp_.file("pulseaudio.log")); }

std::string PulseServer::describePlayback() const {
  const std::map<std::string, std::string> sinks = namesByIndex(pactl({"list", "short", "sinks"}));
  std::ostringstream out;
  const ToolResult default_sink = pactl({"get-default-sink"});
  out << "default sink '" << default_sink.output.substr(0, default_sink.output.find('\n')) << "'; playing:";
  // "Sink: <index>" and "media.name = \"<name>\"" of each sink input.
  std::istringstream input_lines(pactl({"list", "sink-inputs"}).output);
  std::string sink;
  bool any = false;
  for (std::string line; std::getline(input_lines, line);) {
    const std::string text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (text.rfind("Sink: ", 0) == 0) {
      const auto named = sinks.find(text.substr(6));
      sink = named == sinks.end() ? text.substr(6) : named->second;
    } else if (text.rfind("media.name = ", 0) == 0) {
      out << " " << text.substr(13) << " on '" << sink << "'";
      any = true;
    }
  }
  if (!any) out << " nothing";
  out << "; playback streams ran dry " << logLines(" underrun of '") << " times";
  return out.str();
}

}  // namespace test_support
