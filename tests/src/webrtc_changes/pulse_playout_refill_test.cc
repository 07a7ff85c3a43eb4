// The stack's PulseAudio device keeps its playout fed through hold-offs on either side: the
// refill runs in two steps (the sound server's request runs a callback on libpulse's main loop
// thread, which wakes the real-time play thread), and the buffer left when a request comes
// outlasts a sound server held off for a while.
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "tests/src/webrtc_changes/silent_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/thread_helpers.h"

namespace {

int underflowsIn(const test_support::LogCapture& log) {
  int underflows = 0;
  for (const auto& e : log.entries())
    if (e.text.find("Playout underflow") != std::string::npos) ++underflows;
  return underflows;
}

// The stack's PulseAudio device playing silence, opened on a thread of its own (on `cpu` when
// given: the device's threads start from it and keep its affinity).
class PlayingDevice {
 public:
  explicit PlayingDevice(const cpu_set_t* cpu = nullptr) {
    thread_->Start();
    playing_ = thread_->BlockingCall([&] {
      if (cpu) sched_setaffinity(0, sizeof(*cpu), cpu);
      adm_ = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kLinuxPulseAudio,
                                               queues_.get());
      return adm_ && adm_->Init() == 0 && adm_->RegisterAudioCallback(&transport_) == 0 &&
             adm_->SetPlayoutDevice(0) == 0 && adm_->InitPlayout() == 0 &&
             adm_->StartPlayout() == 0;
    });
  }
  ~PlayingDevice() { stop(); }

  // True once the device has asked for sound 20 times, within 10 s.
  bool settled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (playing_ && transport_.pulls() < 20 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return playing_ && transport_.pulls() >= 20;
  }
  int pulls() const { return transport_.pulls(); }
  void stop() {
    thread_->BlockingCall([&] {
      if (adm_) {
        adm_->StopPlayout();
        adm_->Terminate();
      }
      adm_ = nullptr;
    });
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> queues_ = webrtc::CreateDefaultTaskQueueFactory();
  std::unique_ptr<rtc::Thread> thread_ = rtc::Thread::Create();
  test_support::SilentTransport transport_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  bool playing_ = false;
};

// A real-time thread's bursts on the device's CPU, each as long as the playout's whole buffer, as
// a software decoder's queue makes them. Any refill step that runs below it waits out a burst.
class RealTimeBursts {
 public:
  explicit RealTimeBursts(const cpu_set_t& cpu) {
    thread_ = std::thread([this, cpu] {
      sched_setaffinity(0, sizeof(cpu), &cpu);
      sched_param param{};
      param.sched_priority = sched_get_priority_min(SCHED_FIFO);
      sched_setscheduler(0, SCHED_FIFO, &param);
      while (!stop_.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        while (std::chrono::steady_clock::now() < until) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    });
  }
  ~RealTimeBursts() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PulsePlayoutRefillTest, PlayoutRunsOnThroughARealTimeThreadsBurstsOnItsCpu) {
  if (!test_support::mayUseRealTime()) GTEST_SKIP() << "the process may not run real-time threads";
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"burst_sink"}}));
  test_support::LogCapture log(rtc::LS_WARNING);

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(first, &cpu);

  PlayingDevice device(&cpu);
  ASSERT_TRUE(device.settled()) << "the device asked for sound " << device.pulls()
                                << " times in 10 s\n" << server.logTail();
  const int started = device.pulls();
  {
    RealTimeBursts bursts(cpu);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  const int pulls = device.pulls() - started;
  device.stop();

  EXPECT_EQ(underflowsIn(log), 0) << "the playout ran dry during the bursts";
  // 10 ms a pull: the bursts held none of them back for long.
  EXPECT_GE(pulls, 250) << "pulls in 3 s";
}

TEST(PulsePlayoutRefillTest, PlayoutRunsOnThroughASoundServerHeldOffFourteenMilliseconds) {
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"held_sink"}}));
  test_support::LogCapture log(rtc::LS_WARNING);
  PlayingDevice device;
  ASSERT_TRUE(device.settled()) << "the device asked for sound " << device.pulls()
                                << " times in 10 s\n" << server.logTail();

  // The server stopped whole, its sink's clock with it, as a busy machine holds it off: once it
  // runs again the sink takes what it missed at once. The stops fall at every phase of the
  // device's requests. A stop measured well past its length (this thread held off too) is beyond
  // what the run can judge.
  constexpr auto kStop = std::chrono::milliseconds(14);
  constexpr auto kJudgedStop = std::chrono::milliseconds(20);
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(133));
    const auto from = std::chrono::steady_clock::now();
    kill(server.pid(), SIGSTOP);
    std::this_thread::sleep_for(kStop);
    kill(server.pid(), SIGCONT);
    longest = std::max(longest, std::chrono::steady_clock::now() - from);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  device.stop();

  const int underflows = underflowsIn(log);
  const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  if (underflows > 0 && longest > kJudgedStop)
    GTEST_SKIP() << "a stop of the server lasted " << longestMs << " ms";
  EXPECT_EQ(underflows, 0) << "the playout ran dry after a stop of the server (the longest "
                           << longestMs << " ms)";
}

// The threads of this process that the kernel names `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> found;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) found.push_back(std::stoi(entry->d_name));
  }
  closedir(tasks);
  return found;
}

// The main loop's thread runs at the play thread's real-time priority, as the library's own audio
// threads do, without passing it on: a thread started from it would otherwise outrank the X server
// and every ordinary thread for as long as it ran.
TEST(PulsePlayoutRefillTest, TheMainLoopThreadPassesNoRealTimeOnToThreadsItStarts) {
  if (!test_support::mayUseRealTime()) GTEST_SKIP() << "the process may not run real-time threads";
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"main_loop_sink"}}));
  PlayingDevice device;
  ASSERT_TRUE(device.settled()) << "the device asked for sound " << device.pulls()
                                << " times in 10 s\n" << server.logTail();
  // Every request so far went through the main loop's write callback, which raised its thread.
  int realTime = 0, passedOn = 0;
  for (const pid_t tid : threadsNamed("threaded-ml")) {
    const int policy = sched_getscheduler(tid);
    if (policy < 0 || (policy & ~SCHED_RESET_ON_FORK) != SCHED_FIFO) continue;
    ++realTime;
    if ((policy & SCHED_RESET_ON_FORK) == 0) ++passedOn;
  }
  device.stop();
  ASSERT_GT(realTime, 0) << "no main loop thread of libpulse runs in real time";
  EXPECT_EQ(passedOn, 0) << "main loop threads whose real time a thread they start inherits";
}

}  // namespace
