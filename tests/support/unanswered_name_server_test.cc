// The unanswered name server: a lookup in a process that uses it reaches it and stays unanswered,
// while the machine's own resolver configuration is untouched.
#include "tests/support/unanswered_name_server.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

TEST(UnansweredNameServerTest, ALookupThroughItReachesItAndWaits) {
  TempDir folder("name-server");
  UnansweredNameServer server;
  TOVRELA_START_OR_SKIP(server.start(folder.path()));
  const std::string machine_conf = readFile("/etc/resolv.conf");

  ChildProcess lookup;
  ChildOptions options;
  options.argv = server.wrapCommand({"getent", "hosts", "Probe.Unanswered.Test"});
  std::string error;
  ASSERT_TRUE(lookup.start(options, &error)) << error;
  EXPECT_TRUE(server.waitForQuery("probe.unanswered.test", std::chrono::seconds(20)));
  EXPECT_TRUE(lookup.running()) << "the lookup ended although its only name server never answered";
  lookup.stop();

  EXPECT_EQ(readFile("/etc/resolv.conf"), machine_conf);
  EXPECT_NE(readFile(server.resolvConfPath()).find("nameserver 127.53."), std::string::npos);
}

}  // namespace
}  // namespace test_support
