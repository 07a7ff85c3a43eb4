// The held mount: a look into it waits, unlisted in this process's mount table, until stop() or
// the hold's end lets it fail.
#include "tests/support/held_mount.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

TEST(HeldMountTest, ALookWaitsUntilTheMountLetsItGo) {
  TempDir temp("held-mount");
  const std::string folder = temp.makeSubdir("held");
  // Lies beneath the mount: if the look reached this folder instead of the FUSE server, stat()
  // would succeed and the test would fail.
  ASSERT_TRUE(temp.writeFile("held/covered.txt", "x"));
  const struct {
    const char* name;
    std::chrono::milliseconds holdFor;
    bool stopped;  // let go by stop(), else by the hold's end
  } cases[] = {
      {"let go by stop()", std::chrono::seconds(60), true},
      {"let go at the hold's end", std::chrono::milliseconds(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldMount held;
    TOVRELA_START_OR_SKIP(held.start(folder, c.holdFor));
    std::ifstream table("/proc/self/mountinfo");
    std::stringstream text;
    text << table.rdbuf();
    EXPECT_EQ(text.str().find(folder), std::string::npos) << text.str();

    const std::string file = held.path() + "/covered.txt";
    std::packaged_task<int()> look([file] {
      struct stat st;
      return stat(file.c_str(), &st) == 0 ? 0 : errno;
    });
    std::future<int> error = look.get_future();
    std::thread looker(std::move(look));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the request itself, so that the checks below concern a look already held; the
    // deadline keeps a broken mount from hanging the test.
    while (held.requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(held.requests().empty()) << "the look never reached the server";
    // Checked for the long hold only: with 300 ms the hold may be over by now. requests() keeps
    // its entries after the end, so the check above suits both cases.
    if (c.stopped) {
      EXPECT_TRUE(held.holding());
      // A wait of zero just asks whether the look has finished.
      EXPECT_EQ(error.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the look was answered";
      held.stop();
    }
    ASSERT_EQ(error.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(error.get(), ECONNABORTED);
    // Holds without a further wait, since the server clears the flag before it closes the device.
    EXPECT_FALSE(held.holding());
    looker.join();
  }
}

}  // namespace
}  // namespace test_support
