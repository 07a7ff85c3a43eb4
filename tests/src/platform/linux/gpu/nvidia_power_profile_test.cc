// The PowerMizer step against a fake NV-CONTROL library on a real X display.
#include "platform/linux/gpu/nvidia_power_profile.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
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
