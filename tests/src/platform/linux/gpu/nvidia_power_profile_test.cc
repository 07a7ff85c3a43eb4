// The PowerMizer step against a fake NV-CONTROL library on a real X display.
#include "platform/linux/gpu/nvidia_power_profile.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/gpu/vendor_library.h"
#include "runtime/internal_config.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

namespace halvo::internal {
namespace {

constexpr int kAdaptive = 0;
constexpr int kPreferMax = 1;
constexpr int kAuto = 2;
constexpr int kConsistent = 3;
constexpr char kOff[] = R"({"gpu":{"nvidia_max_performance":false}})";

// An X display, the fake library behind the vendor loader, and the internal configuration file.
class PowerMizerStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(320, 240));
    displayEnv_ = std::make_unique<test_support::ScopedEnv>("DISPLAY", display_.name());
    stateEnv_ = std::make_unique<test_support::ScopedEnv>("TOVRELA_FAKE_NVCTRL_STATE", folder_.file("gpu"));
    // The users' lock files of every process of a test, apart from any other program's.
    runtimeEnv_ = std::make_unique<test_support::ScopedEnv>("XDG_RUNTIME_DIR", folder_.makeSubdir("run"));
    // Held open, so the loader's own open finds the same scripted library.
    const std::string fake = std::string(TOVRELA_FAKE_XNVCTRL_DIR) + "/libXNVCtrl.so.0";
    held_ = dlopen(fake.c_str(), RTLD_NOW);
    ASSERT_NE(held_, nullptr) << dlerror();
    script_ = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(held_, "fakeNvCtrlScript"));
    mode_ = reinterpret_cast<int (*)()>(dlsym(held_, "fakeNvCtrlMode"));
    sets_ = reinterpret_cast<int (*)()>(dlsym(held_, "fakeNvCtrlSets"));
    ASSERT_TRUE(script_ && mode_ && sets_);
    setVendorLibraryFolder(TOVRELA_FAKE_XNVCTRL_DIR);
    InternalConfig::instance().setPath(folder_.file("internal.json"));
    configure("{}");
  }
  void TearDown() override {
    restoreNvidiaPowerProfile();
    InternalConfig::instance().setPath("");
    setVendorLibraryFolder("");
    if (held_ != nullptr) dlclose(held_);
  }
  void configure(const char* setting) { ASSERT_TRUE(folder_.writeFile("internal.json", setting)); }

  test_support::XvfbDisplay display_;
  test_support::TempDir folder_{"nvidia-profile"};
  std::unique_ptr<test_support::ScopedEnv> displayEnv_;
  std::unique_ptr<test_support::ScopedEnv> stateEnv_;
  std::unique_ptr<test_support::ScopedEnv> runtimeEnv_;
  void* held_ = nullptr;
  void (*script_)(int present, int queryOk, int setOk, int mode) = nullptr;
  int (*mode_)() = nullptr;
  int (*sets_)() = nullptr;
  const std::string name_ = "platform_gpu_tests";
};

TEST_F(PowerMizerStepTest, ChangesOnlyWhatItMayAndPutsItBack) {
  struct Case {
    const char* what;
    const char* setting;
    bool driver;
    bool queryOk;
    bool setOk;
    int modeBefore;
    int modeWhileRunning;
    int modeAfterRestore;
    int setCalls;  // in all
    std::string line;  // expected "NvPowerProfile" line of the step; empty: none at all
  };
  const Case cases[] = {
      {"adaptive raised, then put back", "{}", true, true, true, kAdaptive, kPreferMax, kAdaptive, 2,
       "NvPowerProfile: PREFERRED_PSTATE -> PREFER_MAX for " + name_ + " ("},
      {"the user's auto mode comes back", "{}", true, true, true, kAuto, kPreferMax, kAuto, 2,
       "NvPowerProfile: PREFERRED_PSTATE -> PREFER_MAX for " + name_ + " ("},
      {"already preferring the maximum: not ours", "{}", true, true, true, kPreferMax, kPreferMax, kPreferMax, 0,
       "NvPowerProfile: PREFERRED_PSTATE already PREFER_MAX for " + name_},
      // Switched off, the user's own choice stays whatever it is.
      {"off leaves prefer-max", kOff, true, true, true, kPreferMax, kPreferMax, kPreferMax, 0, ""},
      {"off leaves consistent", kOff, true, true, true, kConsistent, kConsistent, kConsistent, 0, ""},
      {"no NVIDIA driver behind the display", "{}", false, true, true, kAdaptive, kAdaptive, kAdaptive, 0, ""},
      {"attribute not readable", "{}", true, false, true, kAdaptive, kAdaptive, kAdaptive, 0,
       "NvPowerProfile: no driver profile for " + name_},
      {"set refused: nothing to put back", "{}", true, true, false, kAdaptive, kAdaptive, kAdaptive, 1,
       "NvPowerProfile: XNVCTRLSetTargetAttributeAndGetStatus failed, status=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.setting);
    script_(c.driver, c.queryOk, c.setOk, c.modeBefore);
    test_support::LogCapture log;
    applyNvidiaPowerProfile();
    EXPECT_EQ(mode_(), c.modeWhileRunning);
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("NvPowerProfile"));
    } else {
      EXPECT_TRUE(log.contains(c.line));
    }
    restoreNvidiaPowerProfile();
    EXPECT_EQ(mode_(), c.modeAfterRestore);
    EXPECT_EQ(sets_(), c.setCalls);
    restoreNvidiaPowerProfile();
    EXPECT_EQ(sets_(), c.setCalls) << "put back twice";
  }
}

TEST_F(PowerMizerStepTest, AModeChangedByTheUserMeanwhileIsNotPutBack) {
  script_(true, true, true, kAdaptive);
  applyNvidiaPowerProfile();
  ASSERT_EQ(mode_(), kPreferMax);
  // The user picks another mode while the program runs.
  script_(true, true, true, kConsistent);
  restoreNvidiaPowerProfile();
  EXPECT_EQ(mode_(), kConsistent);
  EXPECT_EQ(sets_(), 0);
}

// A library that is loaded and has sessions but neither captures nor encodes raises nothing; a
// hold (capture or encoding) raises the mode for as long as any hold of the process lives.
TEST_F(PowerMizerStepTest, OnlyHoldsRaiseTheModeAndTheLastOnePutsItBack) {
  script_(true, true, true, kAuto);
  ensureNvidiaPowerProfile();
  EXPECT_EQ(mode_(), kAuto);
  {
    NvidiaPerformanceHold capture;
    EXPECT_EQ(mode_(), kPreferMax);
    {
      NvidiaPerformanceHold encoder;
      EXPECT_EQ(mode_(), kPreferMax);
    }
    EXPECT_EQ(mode_(), kPreferMax);
  }
  EXPECT_EQ(mode_(), kAuto);
  EXPECT_EQ(sets_(), 2);
}

// Two processes of the program use the raised mode: the first to end leaves it raised for the
// other, which puts it back when it ends.
TEST_F(PowerMizerStepTest, TheLastOfTwoProcessesPutsTheModeBack) {
  script_(true, true, true, kAdaptive);
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = test_support::forkChild([&] {
    char step = 0;
    applyNvidiaPowerProfile();
    if (write(fromChild[1], "r", 1) != 1 || read(toChild[0], &step, 1) != 1) return 10;
    restoreNvidiaPowerProfile();
    return 0;
  });
  char step = 0;
  ASSERT_EQ(read(fromChild[0], &step, 1), 1);
  ASSERT_EQ(mode_(), kPreferMax);
  applyNvidiaPowerProfile();
  ASSERT_EQ(write(toChild[1], "e", 1), 1);
  EXPECT_EQ(test_support::waitChild(child), 0);
  EXPECT_EQ(mode_(), kPreferMax) << "put back while the other process still uses it";
  restoreNvidiaPowerProfile();
  EXPECT_EQ(mode_(), kAdaptive);
  EXPECT_EQ(sets_(), 2);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

// A user process that ends on a terminating signal or through exit() (Xlib's end on a lost X
// server) puts the mode back first; one killed outright leaves it to the next process that
// starts, or to the last user still alive.
TEST_F(PowerMizerStepTest, EveryWayOutLeavesTheModeAsItWas) {
  struct Case {
    const char* what;
    int signal;  // 0: the child calls exit(1)
    int exitStatus;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 128 + SIGTERM},
                        {"SIGHUP", SIGHUP, 128 + SIGHUP},
                        {"exit()", 0, 1},
                        {"SIGKILL", SIGKILL, 128 + SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_(true, true, true, kAuto);
    int ready[2];
    int go[2];  // the child calls exit() once the raised mode was seen
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = test_support::forkChild([&] {
      applyNvidiaPowerProfile();
      if (write(ready[1], "r", 1) != 1) return 10;
      char goByte = 0;
      if (c.signal == 0 && read(go[0], &goByte, 1) == 1) std::exit(1);
      for (;;) pause();
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(mode_(), kPreferMax);
    if (c.signal != 0) {
      kill(child, c.signal);
    } else {
      ASSERT_EQ(write(go[1], "g", 1), 1);
    }
    EXPECT_EQ(test_support::waitChild(child), c.exitStatus);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    if (c.signal == SIGKILL) {
      EXPECT_EQ(mode_(), kPreferMax);
      // A process that starts later finds the raise without a user.
      restoreAbandonedNvidiaPowerProfile();
    }
    EXPECT_EQ(mode_(), kAuto);
    EXPECT_EQ(sets_(), 2);
  }
  // Killed while another user lives: the survivor is the last one and puts the mode back.
  script_(true, true, true, kConsistent);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t killed = test_support::forkChild([&] {
    applyNvidiaPowerProfile();
    if (write(ready[1], "r", 1) != 1) return 10;
    for (;;) pause();
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(mode_(), kPreferMax);
  applyNvidiaPowerProfile();
  kill(killed, SIGKILL);
  EXPECT_EQ(test_support::waitChild(killed), 128 + SIGKILL);
  restoreNvidiaPowerProfile();
  EXPECT_EQ(mode_(), kConsistent);
}

// Screen capture holds the raised mode from its initialisation to its release.
TEST_F(PowerMizerStepTest, ScreenCaptureHoldsTheRaisedModeWhileItRuns) {
  script_(true, true, true, kAdaptive);
  ScreenCapturerDxgi capturer;
  ASSERT_EQ(capturer.initialize(0, nullptr), 0);
  EXPECT_EQ(mode_(), kPreferMax);
  capturer.release();
  EXPECT_EQ(mode_(), kAdaptive);
}

TEST_F(PowerMizerStepTest, TheLibraryStopPutsTheModeBack) {
  script_(true, true, true, kAuto);
  // A process of its own: the SDK runtime stops once per process.
  const pid_t child = test_support::forkChild([this] {
    applyNvidiaPowerProfile();
    const bool raised = mode_() == kPreferMax;
    SdkRuntime::instance().stop();
    return raised ? 0 : 10;
  });
  EXPECT_EQ(test_support::waitChild(child), 0);
  EXPECT_EQ(mode_(), kAuto);
  EXPECT_EQ(sets_(), 2);
}

}  // namespace
}  // namespace halvo::internal
