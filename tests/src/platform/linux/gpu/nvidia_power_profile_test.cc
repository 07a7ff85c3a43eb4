// The PowerMizer step against a fake NV-CONTROL library on a real X display.
#include "platform/linux/gpu/nvidia_power_profile.h"

#include <dlfcn.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/linux/gpu/vendor_library.h"
#include "runtime/internal_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

namespace halvo::internal {
namespace {

TEST(NvidiaPowerProfileTest, PowerMizerModeFollowsTheSettingThroughNvControl) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(320, 240));
  test_support::ScopedEnv env("DISPLAY", display.name());
  // Held open, so the loader's own open finds the same scripted library.
  const std::string fake = std::string(TOVRELA_FAKE_XNVCTRL_DIR) + "/libXNVCtrl.so.0";
  void* held = dlopen(fake.c_str(), RTLD_NOW);
  ASSERT_NE(held, nullptr) << dlerror();
  auto* script = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(held, "fakeNvCtrlScript"));
  auto* mode = reinterpret_cast<int (*)()>(dlsym(held, "fakeNvCtrlMode"));
  auto* sets = reinterpret_cast<int (*)()>(dlsym(held, "fakeNvCtrlSets"));
  ASSERT_TRUE(script && mode && sets);
  setVendorLibraryFolder(TOVRELA_FAKE_XNVCTRL_DIR);
  test_support::TempDir folder("nvidia-profile");
  const std::string config = folder.file("internal.json");
  InternalConfig::instance().setPath(config);

  const std::string name = "platform_gpu_tests";
  struct Case {
    const char* setting;  // the internal configuration file
    bool driver;
    bool queryOk;
    bool setOk;
    int modeBefore;
    int modeAfter;
    int setCalls;
    std::string line;  // expected "NvPowerProfile" line; empty: none at all
  };
  const Case cases[] = {
      {"{}", true, true, true, 0, 1, 1, "NvPowerProfile: PREFERRED_PSTATE -> PREFER_MAX for " + name + " ("},
      {"{}", true, true, true, 1, 1, 0, "NvPowerProfile: PREFERRED_PSTATE already PREFER_MAX for " + name},
      {R"({"gpu":{"nvidia_max_performance":false}})", true, true, true, 1, 0, 1,
       "NvPowerProfile: [gpu].nvidia_max_performance=false, removed PREFERRED_PSTATE for " + name},
      {R"({"gpu":{"nvidia_max_performance":false}})", true, true, true, 2, 2, 0, ""},
      {"{}", false, true, true, 0, 0, 0, ""},  // no NVIDIA driver behind the display
      {"{}", true, false, true, 0, 0, 0, "NvPowerProfile: no driver profile for " + name},
      {"{}", true, true, false, 0, 0, 1, "NvPowerProfile: XNVCTRLSetTargetAttributeAndGetStatus failed, status=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " mode " + std::to_string(c.modeBefore) + " line " + c.line);
    ASSERT_TRUE(folder.writeFile("internal.json", c.setting));
    script(c.driver, c.queryOk, c.setOk, c.modeBefore);
    test_support::LogCapture log;
    applyNvidiaPowerProfile();
    EXPECT_EQ(mode(), c.modeAfter);
    EXPECT_EQ(sets(), c.setCalls);
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("NvPowerProfile"));
    } else {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
  InternalConfig::instance().setPath("");
  setVendorLibraryFolder("");
  dlclose(held);
}

}  // namespace
}  // namespace halvo::internal
