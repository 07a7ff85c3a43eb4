/*
 * Checks the stored install id, the host program's identity, the device facts, the network type
 * and resource sampling, partly against the machine the tests run on. The install id tests point
 * XDG_DATA_HOME at a temporary folder, so loading and saving work on a private tree. Facts of the
 * real machine cannot be fixed in advance, so those tests read sources such as /proc/cpuinfo and
 * /sys themselves and derive the expectation from them. The choice of a network type is tested
 * with hand-made adapter lists, apart from its detection on the machine.
 */
#include "internal/device_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/linux/net/net_interfaces.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using qoe::QoeNetworkType;

// Names come in the order readdir gives them, unsorted, so exact comparisons suit folders with at
// most one entry. A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

// Index 14 is the version digit of a UUID: eight digits, a dash, four digits and a dash come
// before it. A 4 there marks a random UUID. Upper-case digits are refused.
bool isUuid(const std::string& text) {
  return text.size() == 36 && text[14] == '4' && text.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

class InstallIdTest : public ::testing::Test {
 protected:
  // Declared first because the environment variable and folder_ below are built from its path.
  // Members are destroyed in reverse order, so the variable is released before the folder it
  // points to.
  test_support::TempDir home_{"install-id"};
  // LocalAppData is the test's folder while the fixture lives.
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", home_.path()};
  const HostAppInfo app_{"player.bin", "player.bin", "unknown"};
  const std::string folder_ = home_.path() + "/tovrela/player.bin/qoe";
};

TEST_F(InstallIdTest, FileLiesUnderLocalAppDataPerPackage) {
  EXPECT_EQ(installIdPath(app_), folder_ + "/install_id");
  // A default HostAppInfo gets the folder "unknown", so the path has no empty component.
  EXPECT_EQ(installIdPath(HostAppInfo{}), home_.path() + "/tovrela/unknown/qoe/install_id");
}

TEST_F(InstallIdTest, NewIdIsStoredWholeAndSurvivesARestart) {
  const std::string id = loadOrCreateInstallId(app_);
  EXPECT_TRUE(isUuid(id)) << id;
  EXPECT_EQ(test_support::readFile(folder_ + "/install_id"), id);
  // Written through a temporary file that was renamed away.
  EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"install_id"});

  // Another process of the same program, as after a restart, reads the same id.
  int pipe_fds[2];
  // The pipe carries the id that the child process sees back to this process, where it can be
  // compared.
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string seen = loadOrCreateInstallId(app_);
    const ssize_t written = write(pipe_fds[1], seen.data(), seen.size());
    // _exit ends the child here. Returning instead would run the rest of the test program a second
    // time in the child.
    _exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 1);
  }
  // The parent gives up its write end before reading. While it stayed open, read() would block for
  // good if the child ended without writing.
  close(pipe_fds[1]);
  char buffer[128] = {};
  // An id is far shorter than a pipe buffer, so the child's single write arrives in one read. A
  // failed read gives -1, which becomes an empty string below and fails the comparison.
  const ssize_t length = read(pipe_fds[0], buffer, sizeof(buffer));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0), id);
  EXPECT_EQ(loadOrCreateInstallId(app_), id);
}

TEST_F(InstallIdTest, StoredIdLosesTrailingLineEndsAndBlanksOnly) {
  // The folders are made from the top down, so that the file can be placed before the code under
  // test has run.
  ASSERT_EQ(home_.makeSubdir("tovrela"), home_.path() + "/tovrela");
  ASSERT_FALSE(home_.makeSubdir("tovrela/player.bin").empty());
  ASSERT_FALSE(home_.makeSubdir("tovrela/player.bin/qoe").empty());
  ASSERT_TRUE(home_.writeFile("tovrela/player.bin/qoe/install_id", " my-id\r\n "));
  // The leading blank stays, while the line end and the blank after it go. The text is not a UUID,
  // yet it is kept: a stored id is not checked for its form.
  EXPECT_EQ(loadOrCreateInstallId(app_), " my-id");
}

TEST_F(InstallIdTest, EmptyFileIsReplacedByANewId) {
  ASSERT_FALSE(home_.makeSubdir("tovrela").empty());
  ASSERT_FALSE(home_.makeSubdir("tovrela/player.bin").empty());
  ASSERT_FALSE(home_.makeSubdir("tovrela/player.bin/qoe").empty());
  // Only a line end is stored, so nothing is left after trimming and the file counts as having no
  // id.
  ASSERT_TRUE(home_.writeFile("tovrela/player.bin/qoe/install_id", "\r\n"));
  const std::string id = loadOrCreateInstallId(app_);
  EXPECT_TRUE(isUuid(id)) << id;
  EXPECT_EQ(test_support::readFile(folder_ + "/install_id"), id);
}

TEST_F(InstallIdTest, UnwritableFolderStillGivesAnId) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Mode 0500 allows listing and entering the folder but not creating anything in it, so the
  // folders below it cannot be made. The id is then still returned, while saving reports false.
  ASSERT_EQ(chmod(home_.path().c_str(), 0500), 0);
  const std::string id = loadOrCreateInstallId(app_);
  EXPECT_TRUE(isUuid(id));
  EXPECT_FALSE(saveInstallId(app_, "other-id"));
  chmod(home_.path().c_str(), 0700);
}

TEST_F(InstallIdTest, ConcurrentSavesLeaveOneWholeIdAndNoTemporaryFiles) {
  std::vector<std::string> ids;
  // Each id has its own number and a long tail, so a file mixed from two writers or cut short
  // would match none of them.
  for (int i = 0; i < 8; ++i) ids.push_back("id-" + std::to_string(i) + std::string(100, 'x'));
  std::vector<std::thread> writers;
  for (const std::string& id : ids) {
    writers.emplace_back([this, id] {
      for (int round = 0; round < 20; ++round) EXPECT_TRUE(saveInstallId(app_, id));
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string stored = test_support::readFile(folder_ + "/install_id");
  EXPECT_NE(std::find(ids.begin(), ids.end(), stored), ids.end()) << stored;
  // Every temporary file must be gone once all 160 saves, 20 from each of 8 threads, have
  // finished.
  EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"install_id"});
}

TEST(HostAppInfoTest, NamesTheExecutableAndTheVersionSetThroughTheInterface) {
  HostAppInfo info = queryHostAppInfo();
  // This is the name of the running test executable, so renaming the test binary changes the
  // expected value.
  EXPECT_EQ(info.package, "internal_tests");
  EXPECT_EQ(info.appName, "internal_tests");
  EXPECT_EQ(info.appVersion, "unknown");

  setHostAppVersion("2.4.1");
  EXPECT_EQ(queryHostAppInfo().appVersion, "2.4.1");
  // The version is held for the whole process. Setting it to an empty string brings back
  // "unknown", which also leaves the starting state for other tests.
  setHostAppVersion("");
  EXPECT_EQ(queryHostAppInfo().appVersion, "unknown");
}

TEST(CollapseWhitespaceTest, TrimsAndJoinsRuns) {
  EXPECT_EQ(collapseWhitespace("  Intel(R)  Xeon(R)\tCPU  "), "Intel(R) Xeon(R) CPU");
  // The length 10 covers "model", the NUL and "tail", so the NUL really reaches the function. The
  // result ends at the NUL.
  EXPECT_EQ(collapseWhitespace(std::string("model\0tail", 10)), "model");
  EXPECT_EQ(collapseWhitespace(" \t\n"), "");
}

// The facts this machine offers are filled; a fact whose source it lacks stays empty.
TEST(DeviceInfoTest, FactsOfThisMachineAreFilled) {
  const DeviceInfo info = queryDeviceInfo();
  EXPECT_EQ(info.deviceType, "desktop");
  EXPECT_FALSE(info.osVersion.empty());
  EXPECT_NE(info.osVersion.find("kernel "), std::string::npos) << info.osVersion;

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Some processor architectures list no "model name" in /proc/cpuinfo, so the CPU name is
  // required only where that line exists.
  bool has_model_name = false;
  while (std::getline(cpuinfo, line)) has_model_name = has_model_name || line.rfind("model name", 0) == 0;
  if (has_model_name) {
    EXPECT_FALSE(info.cpu.empty());
  }
  // Collapsing again changes nothing, which shows that the value is already collapsed. This holds
  // for an empty value too.
  EXPECT_EQ(info.cpu, collapseWhitespace(info.cpu));

  const std::string product = collapseWhitespace(test_support::readFile("/sys/class/dmi/id/product_name"));
  if (!product.empty()) {
    EXPECT_EQ(info.model, product);
  }

  bool has_pci_card = false;
  for (const std::string& name : filesIn("/sys/class/drm")) {
    // card0 is a graphics card, whereas a name with a dash, such as card0-HDMI-A-1, is one of its
    // connectors. Cards without a vendor file in their device folder are not counted.
    if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos &&
        !test_support::readFile("/sys/class/drm/" + name + "/device/vendor").empty()) {
      has_pci_card = true;
    }
  }
  // Works in both directions: a GPU name must be present with such a card and absent without one.
  EXPECT_EQ(info.gpu.empty(), !has_pci_card) << info.gpu;
}

TEST(NetworkTypeTest, FirstAdapterWithAGatewayDecidesUnlessItIsOther) {
  struct Case {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    QoeNetworkType expected;
  };
  // The three flags are, in order, up, loopback and gateway.
  const NetworkAdapter virtual_ethernet{true, false, false, QoeNetworkType::ETHERNET};
  const NetworkAdapter wifi{true, false, true, QoeNetworkType::WIFI};
  const NetworkAdapter ethernet{true, false, true, QoeNetworkType::ETHERNET};
  const NetworkAdapter tunnel{true, false, true, QoeNetworkType::OTHER};
  const NetworkAdapter cellular{true, false, true, QoeNetworkType::CELLULAR};
  const NetworkAdapter down_ethernet{false, false, true, QoeNetworkType::ETHERNET};
  const NetworkAdapter loopback{true, true, true, QoeNetworkType::OTHER};
  // List order decides among adapters that are up, have a gateway and are not loopback. OTHER is
  // kept only as a fallback: a tunnel followed by mobile broadband gives CELLULAR, a tunnel alone
  // gives OTHER.
  const Case cases[] = {
      {"nothing", {}, QoeNetworkType::UNKNOWN},
      {"virtual Ethernet without gateway, then Wi-Fi", {virtual_ethernet, wifi}, QoeNetworkType::WIFI},
      {"Ethernet before Wi-Fi", {ethernet, wifi}, QoeNetworkType::ETHERNET},
      {"tunnel, then mobile broadband", {tunnel, cellular}, QoeNetworkType::CELLULAR},
      {"only a tunnel", {tunnel}, QoeNetworkType::OTHER},
      {"down and loopback adapters count for nothing", {down_ethernet, loopback}, QoeNetworkType::UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseNetworkType(c.adapters), c.expected) << c.name;
}

TEST(NetworkTypeTest, ThisMachineWithADefaultGatewayHasAType) {
  const std::optional<std::vector<NetRoute>> routes = readRoutes();
  ASSERT_TRUE(routes);
  bool gateway_up = false;
  for (const NetInterface& interface : listInterfaces()) {
    for (const NetRoute& route : *routes) {
      // Asks for the same conditions as the adapter lists above: a gateway route on an interface
      // that is up, running and not loopback. Otherwise UNKNOWN could be the right answer and the
      // test is skipped.
      gateway_up = gateway_up || (route.interfaceName == interface.name && route.viaGateway && interface.up &&
                                  interface.running && !interface.loopback);
    }
  }
  if (!gateway_up) GTEST_SKIP() << "this machine has no gateway";
  EXPECT_NE(detectNetworkType(), QoeNetworkType::UNKNOWN);
}

TEST(ResourceUsageTest, FirstSampleHasNoCpuShareThenOneFollows) {
  ResourceSamplingState state;
  const ResourceUsageSample first = sampleResourceUsage(&state);
  // A CPU share needs two readings to measure between. The state has none before the first call,
  // so both shares are -1.
  EXPECT_EQ(first.processCpuPercent, -1);
  EXPECT_EQ(first.systemCpuPercent, -1);
  EXPECT_GT(first.workingSetMiB, 0);
  EXPECT_GE(first.threadCount, 1);
  EXPECT_EQ(first.threadCount, processThreadCount());

  // Burn some CPU so that the next sample measures a real interval.
  volatile uint64_t sink = 0;
  // The sink is volatile, so the compiler has to keep the loop's work.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  const ResourceUsageSample second = sampleResourceUsage(&state);
  // The process share must now be measured. The system share has only an upper bound, so -1 would
  // still pass there.
  EXPECT_GE(second.processCpuPercent, 0);
  EXPECT_LE(second.processCpuPercent, 100);
  EXPECT_LE(second.systemCpuPercent, 100);
}

}  // namespace
}  // namespace halvo::internal
