#ifndef TOVRELA_TESTS_SUPPORT_HEADLESS_CHROMIUM_H_
#define TOVRELA_TESTS_SUPPORT_HEADLESS_CHROMIUM_H_

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// Debian's Chromium, headless, with a new profile and home in a temp folder, opening one URL.
// Pages from 127.0.0.1 and localhost get ICE host candidates on every interface, loopback
// included, in plain form (no mDNS names), so they reach peers on 127.0.0.1; for that the profile
// grants those origins the microphone and camera permission. The page reports back over HTTP
// (HttpTestServer::waitForRequest).
// stop() ends the browser and all its child processes. Owned by the test thread.
class HeadlessChromium {
 public:
  HeadlessChromium();
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // The flags every start passes besides the profile folder and the URL.
  static std::vector<std::string> defaultFlags();

  // Starts the browser on `url`. `extra_flags` go after the defaults; --enable-features and
  // --disable-features values are merged with ours rather than replacing them.
  StartStatus start(const std::string& url, const std::vector<std::string>& extra_flags = {});
  // Programs and arguments that the browser's command runs under from the next start on (for
  // example "ip netns exec NAME"); empty by default.
  void setLauncher(const std::vector<std::string>& launcher) { launcher_ = launcher; }
  void stop();
  // False once the browser exited (a crash shows here and in logTail()).
  bool running() const { return browser_.running(); }
  pid_t processGroup() const { return last_group_; }
  const std::string& profileDir() const { return profile_dir_; }
  // The end of the browser's stderr, for failure messages.
  std::string logTail() const;

 private:
  TempDir temp_;
  ChildProcess browser_;
  std::string profile_dir_;
  std::vector<std::string> launcher_;
  int starts_ = 0;
  pid_t last_group_ = -1;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_HEADLESS_CHROMIUM_H_
