#include "engine/boosted_task_queue_factory.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "diagnostics/task_queue_probe.h"
#include "platform/linux/thread/plain_task_queue.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo {
namespace {

constexpr char kEncoderQueue[] = "EncoderQueue";
constexpr char kAudioEncoderQueue[] = "AudioEncoder";
// Nice value of a boosted thread: well ahead of normal threads, still below the system's own.
constexpr int kBoostedNice = -10;

const std::string& configuredPlainQueues() {
  static const std::string mode =
      InternalConfig::instance().getString("rtc", "plain_task_queues").value_or("all");
  return mode;
}

bool configuredEncoderQueueTrace() {
  static const bool trace = InternalConfig::instance().getBool("diag", "encoder_queue_trace").value_or(false);
  return trace;
}

std::optional<long> readNumber(const std::string& path) {
  std::ifstream in(path);
  long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// "0-3,8,10-11" as CPU numbers.
std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    const size_t dash = range.find('-');
    try {
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    } catch (const std::exception&) {
      return {};
    }
  }
  return cpus;
}

bool raisePriority() {
  // A real-time thread already runs ahead of every normal one.
  if (sched_getscheduler(0) != SCHED_OTHER) return true;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBoostedNice) == 0;
}

}  // namespace

std::vector<int> performanceCpus(const std::vector<int>& cpus, const std::string& sysfsRoot) {
  std::map<int, long> efficiencyClass;
  bool known = true;
  for (int cpu : cpus) {
    const std::optional<long> capacity = readNumber(sysfsRoot + "/devices/system/cpu/cpu" +
                                                    std::to_string(cpu) + "/cpu_capacity");
    if (!capacity) {
      known = false;
      break;
    }
    efficiencyClass[cpu] = *capacity;
  }
  if (!known) {
    efficiencyClass.clear();
    std::ifstream in(sysfsRoot + "/devices/cpu_core/cpus");
    std::string list;
    if (!std::getline(in, list)) return cpus;
    const std::vector<int> cores = parseCpuList(list);
    for (int cpu : cpus) {
      efficiencyClass[cpu] = std::find(cores.begin(), cores.end(), cpu) != cores.end() ? 1 : 0;
    }
  }
  long best = 0;
  for (const auto& [cpu, cls] : efficiencyClass) best = std::max(best, cls);
  std::vector<int> selected;
  for (int cpu : cpus) {
    if (efficiencyClass[cpu] == best) selected.push_back(cpu);
  }
  return selected.empty() ? cpus : selected;
}

ThreadBoost boostCurrentThread(const std::string& name) {
  ThreadBoost boost;
  boost.priorityRaised = raisePriority();

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(getpid(), sizeof(allowed), &allowed) == 0) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    boost.totalCpus = static_cast<int>(cpus.size());
    const std::vector<int> fast = performanceCpus(cpus);
    if (!fast.empty() && fast.size() < cpus.size()) {
      cpu_set_t chosen;
      CPU_ZERO(&chosen);
      for (int cpu : fast) CPU_SET(cpu, &chosen);
      if (sched_setaffinity(0, sizeof(chosen), &chosen) == 0) boost.selectedCpus = static_cast<int>(fast.size());
    }
  }

  // Linux has no per-thread power throttling to switch off.
  RTC_LOG(LS_INFO) << "Thread boost " << name << ": priority=" << (boost.priorityRaised ? "HIGHEST" : "failed")
                   << " powerThrottling=unchanged cpuSets="
                   << (boost.selectedCpus > 0
                           ? std::to_string(boost.selectedCpus) + "/" + std::to_string(boost.totalCpus) + " P-cores"
                           : std::string("all"));
  return boost;
}

BoostedTaskQueueFactory::BoostedTaskQueueFactory(std::unique_ptr<webrtc::TaskQueueFactory> wrapped,
                                                 std::optional<std::string> plainQueues,
                                                 std::optional<bool> encoderQueueTrace)
    : wrapped_(std::move(wrapped)),
      plainQueues_(std::move(plainQueues)),
      encoderQueueTrace_(encoderQueueTrace) {}

std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> BoostedTaskQueueFactory::CreateTaskQueue(
    absl::string_view name, Priority priority) const {
  const std::string& mode = plainQueues_ ? *plainQueues_ : configuredPlainQueues();
  const bool encoder = name == kEncoderQueue;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue;
  if (mode == "all" || (mode == "encoder" && encoder)) {
    queue = internal::createPlainTaskQueue(name, static_cast<int>(priority));
  } else {
    queue = wrapped_->CreateTaskQueue(name, priority);
  }
  if (encoder && (encoderQueueTrace_ ? *encoderQueueTrace_ : configuredEncoderQueueTrace())) {
    auto* probed = new diagnostics::task_queue_probe::ProbedTaskQueue(std::move(queue));
    probed->startProbe();
    queue.reset(probed);
  }
  if (encoder || name == kAudioEncoderQueue) {
    queue->PostTask([name = std::string(name)] { boostCurrentThread(name); });
  }
  return queue;
}

}  // namespace halvo
