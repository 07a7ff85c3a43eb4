#include "app/host/display/privacy_layout.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorg_dummy_display.h"

namespace tvl {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::mutex log_mutex;
std::vector<std::string> log_lines;
void collectLog(const char* line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(line);
}

std::unique_ptr<platform::RegistryStore> openStore(const std::string& path) {
  std::unique_ptr<platform::RegistryStore> store;
  platform::RegistryStore::openFile(path, &store);
  return store;
}

void writeDevice(platform::RegistryStore* store, const std::string& output) {
  store->createKey(kVirtualDisplayKey);
  store->setString(kVirtualDisplayKey, "HardwareId", "ROOT\\QELVDD");
  store->setString(kVirtualDisplayKey, "Output", output);
  store->setString(kVirtualDisplayKey, "Modes", "1280x720,1920x1080");
}

// Outputs as a plain table; every mode is 60 Hz with totals derived from the size.
class FakeTopology : public platform::DisplayTopology {
 public:
  struct Output {
    bool on = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool connected = true;
    bool primary = false;
  };
  std::map<std::string, Output> outputs;
  bool failApply = false;
  bool failConnected = false;
  int connectedCalls = 0;

  static platform::DisplayModeRecord mode(int width, int height) {
    platform::DisplayModeRecord record = {};
    record.modeId = static_cast<uint32_t>(width * 10000 + height);
    record.width = static_cast<uint32_t>(width);
    record.height = static_cast<uint32_t>(height);
    record.hTotal = record.width + 160;
    record.vTotal = record.height + 30;
    record.dotClock = uint64_t{record.hTotal} * record.vTotal * 60;
    return record;
  }

  bool query(bool active_only, platform::DisplaySnapshot* snapshot) override {
    snapshot->paths.clear();
    snapshot->modes.clear();
    for (const auto& [name, output] : outputs) {
      if (active_only && !output.on) continue;
      platform::DisplayPathRecord path = {};
      strncpy(path.output, name.c_str(), sizeof(path.output) - 1);
      path.sourceModeIndex = platform::kInvalidModeIndex;
      if (output.connected) path.flags |= platform::kPathTargetAvailable;
      if (output.on) {
        path.flags |= platform::kPathActive;
        if (output.primary) path.flags |= platform::kPathPrimary;
        path.x = output.x;
        path.y = output.y;
        path.sourceModeIndex = static_cast<uint32_t>(snapshot->modes.size());
        snapshot->modes.push_back(mode(output.width, output.height));
      }
      snapshot->paths.push_back(path);
    }
    return true;
  }
  int apply(const platform::DisplaySnapshot& snapshot) override {
    if (failApply || snapshot.paths.empty()) return 1;
    for (auto& [name, output] : outputs) output.on = false;
    for (const platform::DisplayPathRecord& path : snapshot.paths) {
      if (!(path.flags & platform::kPathActive)) continue;
      Output& output = outputs[path.output];
      output.on = true;
      output.x = path.x;
      output.y = path.y;
      output.width = static_cast<int>(snapshot.modes.at(path.sourceModeIndex).width);
      output.height = static_cast<int>(snapshot.modes.at(path.sourceModeIndex).height);
      output.primary = path.flags & platform::kPathPrimary;
    }
    return 0;
  }
  int applyConnected(const std::string& except, bool) override {
    ++connectedCalls;
    if (failConnected) return 1;
    int x = 0;
    for (auto& [name, output] : outputs) {
      output.on = name != except && output.connected;
      if (!output.on) continue;
      output.x = x;
      output.y = 0;
      output.width = 1024;
      output.height = 768;
      x += 1024;
    }
    return 0;
  }
  int enableOutput(const std::string& name, int width, int height) override {
    Output& output = outputs[name];
    output.on = true;
    output.width = width;
    output.height = height;
    return 0;
  }
  int disableOutput(const std::string& name) override {
    outputs[name].on = false;
    return 0;
  }
  int setOutputSize(const std::string& name, int width, int height) override {
    outputs[name].width = width;
    outputs[name].height = height;
    return 0;
  }
};

class PrivacyLayoutFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto topology = std::make_unique<FakeTopology>();
    fake_ = topology.get();
    fake_->outputs["DUMMY0"] = {true, 0, 0, 1920, 1080, true, true};
    fake_->outputs["DUMMY1"] = {true, 1920, 0, 2560, 1440, true, false};
    fake_->outputs["DUMMY2"] = {false, 0, 0, 0, 0, true, false};
    setDisplayTopology(std::move(topology));
    std::unique_ptr<platform::RegistryStore> store = openStore(temp_.path() + "/machine.db");
    store_ = store.get();
    writeDevice(store_, "DUMMY2");
    setDisplayRegistry(std::move(store));
    setVirtualDisplayLogger(&collectLog);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.clear();
  }
  void TearDown() override {
    setVirtualDisplayLogger(nullptr);
    setDisplayTopology(nullptr);
    setDisplayRegistry(nullptr);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_lines;
  }

  test_support::TempDir temp_{"host-privacy"};
  FakeTopology* fake_ = nullptr;
  platform::RegistryStore* store_ = nullptr;
};

TEST_F(PrivacyLayoutFakeTest, SwitchSavesTheLayoutAndLeavesOnlyTheVirtualDisplay) {
  EXPECT_EQ(virtualDisplayState(), VirtualDisplayState::Disabled);
  EXPECT_EQ(switchToVirtualDisplayOnly(1920, 1080), PrivacyDisplayStatus::Ok);
  EXPECT_FALSE(fake_->outputs["DUMMY0"].on);
  EXPECT_FALSE(fake_->outputs["DUMMY1"].on);
  EXPECT_TRUE(fake_->outputs["DUMMY2"].on);
  EXPECT_EQ(fake_->outputs["DUMMY2"].width, 1920);
  platform::RegistryValue paths, modes;
  ASSERT_EQ(store_->getValue(kPrivacyMarkerKey, "Paths", &paths), 0);
  ASSERT_EQ(store_->getValue(kPrivacyMarkerKey, "Modes", &modes), 0);
  EXPECT_EQ(paths.data.size(), 2u * 72);
  EXPECT_EQ(modes.data.size(), 2u * 64);
  EXPECT_THAT(lines(), Contains("[vdd] original layout saved: 2 path(s)"));

  // A second switch keeps the first layout.
  EXPECT_EQ(switchToVirtualDisplayOnly(1280, 720), PrivacyDisplayStatus::Ok);
  platform::RegistryValue again;
  ASSERT_EQ(store_->getValue(kPrivacyMarkerKey, "Paths", &again), 0);
  EXPECT_EQ(again.data, paths.data);
  EXPECT_EQ(fake_->outputs["DUMMY2"].width, 1280);

  EXPECT_TRUE(restoreDisplayLayout());
  EXPECT_TRUE(fake_->outputs["DUMMY0"].on);
  EXPECT_EQ(fake_->outputs["DUMMY1"].x, 1920);
  EXPECT_EQ(fake_->outputs["DUMMY1"].width, 2560);
  EXPECT_FALSE(fake_->outputs["DUMMY2"].on);
  EXPECT_FALSE(privacyRestoreMarkerExists());
}

TEST_F(PrivacyLayoutFakeTest, MissingDeviceOrOutputIsDriverMissing) {
  store_->setString(kVirtualDisplayKey, "Output", "DUMMY9");
  EXPECT_EQ(switchToVirtualDisplayOnly(0, 0), PrivacyDisplayStatus::DriverMissing);
  EXPECT_FALSE(privacyRestoreMarkerExists());
  store_->deleteTree(kVirtualDisplayKey);
  EXPECT_EQ(virtualDisplayState(), VirtualDisplayState::NotInstalled);
  EXPECT_FALSE(setVirtualDisplayEnabled(false));
  EXPECT_THAT(lines(), Contains("[vdd] virtual display device not found (driver not installed?)"));
  EXPECT_STREQ(privacyDisplayStatusName(PrivacyDisplayStatus::DriverMissing), "driver-missing");
  EXPECT_STREQ(privacyDisplayStatusName(static_cast<PrivacyDisplayStatus>(9)), "unknown");
}

TEST_F(PrivacyLayoutFakeTest, DamagedMarkerAppliesTheDatabaseLayoutAndIsDeleted) {
  store_->createKey(kPrivacyMarkerKey);
  store_->setValue(kPrivacyMarkerKey, "Paths", platform::RegistryType::kBinary, std::string(100, '\0'));
  store_->setValue(kPrivacyMarkerKey, "Modes", platform::RegistryType::kBinary, "");
  store_->setDword(kPrivacyMarkerKey, "VddWasEnabled", 0);
  EXPECT_TRUE(restoreDisplayLayout());
  EXPECT_EQ(fake_->connectedCalls, 1);
  EXPECT_FALSE(privacyRestoreMarkerExists());
  EXPECT_THAT(lines(), Contains("[vdd] restore marker is damaged, applying the database layout"));
}

TEST_F(PrivacyLayoutFakeTest, EmptyPathsSkipTheReapply) {
  writeRestoreMarker(platform::DisplaySnapshot(), false);
  EXPECT_TRUE(restoreDisplayLayout());
  for (const std::string& line : lines()) EXPECT_THAT(line, Not(HasSubstr("re-apply saved layout")));
  EXPECT_THAT(lines(), Contains("[vdd] apply database layout rc=0"));
  EXPECT_FALSE(privacyRestoreMarkerExists());
}

TEST_F(PrivacyLayoutFakeTest, VirtualDisplayStateBeforeTheSwitchIsWhatTheRestoreLeaves) {
  struct Case {
    bool wasEnabled;
    bool failApply;
    bool onAfter;
  };
  for (const Case c : {Case{true, false, true}, Case{false, true, false}, Case{false, false, false}}) {
    fake_->outputs["DUMMY2"].on = true;
    fake_->outputs["DUMMY2"].width = 1920;
    fake_->outputs["DUMMY2"].height = 1080;
    platform::DisplaySnapshot saved;
    fake_->query(true, &saved);
    if (!c.wasEnabled) {
      // The saved layout without the virtual output.
      saved.paths.erase(saved.paths.begin() + 2);
    }
    ASSERT_TRUE(writeRestoreMarker(saved, c.wasEnabled));
    fake_->failApply = c.failApply;
    EXPECT_TRUE(restoreDisplayLayout());
    EXPECT_EQ(fake_->outputs["DUMMY2"].on, c.onAfter) << c.wasEnabled << c.failApply;
    fake_->failApply = false;
  }
}

TEST_F(PrivacyLayoutFakeTest, RestoreThatCannotApplyAnythingKeepsTheMarker) {
  platform::DisplaySnapshot saved;
  fake_->query(true, &saved);
  ASSERT_TRUE(writeRestoreMarker(saved, false));
  fake_->failApply = true;
  fake_->failConnected = true;
  EXPECT_FALSE(restoreDisplayLayout());
  EXPECT_TRUE(privacyRestoreMarkerExists());
  EXPECT_THAT(lines(), Contains("[vdd] restore failed, marker kept for the next attempt"));
  EXPECT_THAT(lines(), Contains("[vdd] apply extend layout rc=1"));
}

TEST_F(PrivacyLayoutFakeTest, LeftoverVirtualDisplayIsUnpluggedOnlyWithoutAMarker) {
  fake_->outputs["DUMMY2"].on = true;
  ASSERT_TRUE(writeRestoreMarker(platform::DisplaySnapshot(), false));
  EXPECT_FALSE(unplugLeftoverVirtualDisplay());
  EXPECT_TRUE(fake_->outputs["DUMMY2"].on);
  store_->deleteTree(kPrivacyMarkerKey);
  EXPECT_TRUE(unplugLeftoverVirtualDisplay());
  EXPECT_FALSE(fake_->outputs["DUMMY2"].on);
  EXPECT_FALSE(unplugLeftoverVirtualDisplay());
}

TEST_F(PrivacyLayoutFakeTest, HeadlessHostGetsTheVirtualDisplay) {
  EXPECT_FALSE(plugVirtualDisplayIfHeadless());
  fake_->outputs["DUMMY0"].on = false;
  fake_->outputs["DUMMY1"].on = false;
  EXPECT_FALSE(hasActiveRealDisplay());
  EXPECT_TRUE(plugVirtualDisplayIfHeadless());
  EXPECT_TRUE(fake_->outputs["DUMMY2"].on);
  DisplayRect rect;
  ASSERT_TRUE(findVirtualDisplayRect(&rect));
  EXPECT_EQ(rect.right - rect.left, 1280);  // the first offered mode
}

TEST_F(PrivacyLayoutFakeTest, ModeFallsBackTo1920x1080OrIsKept) {
  fake_->outputs["DUMMY2"] = {true, 0, 0, 800, 600, true, false};
  setVirtualDisplayMode("DUMMY2", 0, 0);
  EXPECT_EQ(fake_->outputs["DUMMY2"].width, 1920);
  store_->setString(kVirtualDisplayKey, "Modes", "1280x720");
  setVirtualDisplayMode("DUMMY2", 0, 0);
  EXPECT_EQ(fake_->outputs["DUMMY2"].width, 1920);
  EXPECT_THAT(lines(), Contains("[vdd] virtual display has neither 0x0 nor 1920x1080, keeping driver default"));
}

// The real thing on the dummy driver: DUMMY2 as the virtual display.
TEST(PrivacyLayoutDummyTest, OnlyTheVirtualOutputIsOnAndAFreshProcessRestoresTheLayout) {
  test_support::XorgDummyDisplay display;
  TOVRELA_START_OR_SKIP(display.start({{1920, 1080}, {2560, 1440}}));
  test_support::TempDir temp("host-privacy-dummy");
  const std::string registry_path = temp.path() + "/machine.db";
  writeDevice(openStore(registry_path).get(), "DUMMY2");
  const std::vector<test_support::OutputState> before = display.outputs();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string name = display.name();
  const pid_t child = test_support::forkChild([&] {
    close(ready[0]);
    setVirtualDisplayLogger([](const char* line) { fprintf(stderr, "%s\n", line); });
    setDisplayTopology(platform::DisplayTopology::open(name));
    setDisplayRegistry(openStore(registry_path));
    const char result = switchToVirtualDisplayOnly(1920, 1080) == PrivacyDisplayStatus::Ok ? '1' : '0';
    if (write(ready[1], &result, 1) != 1) return 2;
    pause();
    return 0;
  });
  close(ready[1]);
  char result = 0;
  const bool answered = read(ready[0], &result, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  test_support::waitChild(child);
  ASSERT_TRUE(answered);
  ASSERT_EQ(result, '1');

  for (const test_support::OutputState& output : display.outputs()) {
    if (output.name == "DUMMY2") {
      EXPECT_TRUE(output.enabled);
      EXPECT_EQ(output.x, 0);
      EXPECT_EQ(output.width, 1920);
      EXPECT_EQ(output.height, 1080);
    } else {
      EXPECT_FALSE(output.enabled) << output.name;
    }
  }

  setDisplayTopology(platform::DisplayTopology::open(name));
  setDisplayRegistry(openStore(registry_path));
  EXPECT_TRUE(privacyRestoreMarkerExists());
  EXPECT_TRUE(restoreDisplayLayout());
  EXPECT_FALSE(privacyRestoreMarkerExists());
  const std::vector<test_support::OutputState> after = display.outputs();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].enabled, before[i].enabled) << after[i].name;
    EXPECT_EQ(after[i].x, before[i].x) << after[i].name;
    EXPECT_EQ(after[i].y, before[i].y) << after[i].name;
    EXPECT_EQ(after[i].width, before[i].width) << after[i].name;
    EXPECT_EQ(after[i].height, before[i].height) << after[i].name;
  }
  const std::vector<test_support::MonitorInfo> monitors = display.monitors();
  for (const test_support::MonitorInfo& monitor : monitors) {
    if (monitor.name == "DUMMY0") {
      EXPECT_TRUE(monitor.primary);
    }
  }
  setDisplayTopology(nullptr);
  setDisplayRegistry(nullptr);
}

}  // namespace
}  // namespace tvl
