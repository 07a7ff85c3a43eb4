#ifndef TOVRELA_TESTS_SUPPORT_TEST_DISPLAY_H_
#define TOVRELA_TESTS_SUPPORT_TEST_DISPLAY_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

typedef struct _XDisplay Display;

namespace test_support {

// An X server that a test starts on a free display number (-displayfd) and stops again.
// Subclasses say which server and how. Owned by the test thread; close every connection of your
// own before stop(), since Xlib ends the process when a connection's server goes away.
class TestDisplay {
 public:
  virtual ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  // Extensions that capture and input injection rely on; start() fails when one is missing.
  static const std::vector<std::string>& requiredExtensions();

  // Stops the server and its process group; the display's socket is gone afterwards.
  void stop();
  bool running() const;
  // ":N".
  const std::string& name() const { return name_; }
  int number() const { return number_; }
  // The helper's own connection, open while the server runs. Use it on the test thread only.
  Display* connection() const { return control_; }
  // A new connection that the caller closes with XCloseDisplay; nullptr on failure.
  Display* openConnection() const;
  // Environment for tools run against this display (DISPLAY=name()).
  std::map<std::string, std::optional<std::string>> clientEnv() const;
  // Whether the server offers `extension` (queried over the control connection).
  bool hasExtension(const std::string& extension) const;
  // The end of the server's log, for failure messages.
  virtual std::string logTail() const;
  // The server process group, for checking that nothing is left after stop().
  pid_t processGroup() const { return last_group_; }

 protected:
  explicit TestDisplay(const std::string& temp_prefix);

  // Runs `argv` (without -displayfd, which is added) and waits for the display number, then
  // checks the required extensions plus `extra_extensions`.
  StartStatus startServer(std::vector<std::string> argv,
                          const std::vector<std::string>& extra_extensions);
  const TempDir& tempDir() const { return temp_; }

 private:
  TempDir temp_;
  ChildProcess server_;
  std::string name_;
  int number_ = -1;
  Display* control_ = nullptr;
  pid_t last_group_ = -1;
};

// Xvfb with one screen of a given size: for tests where RandR outputs do not matter.
class XvfbDisplay : public TestDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay() override;

  StartStatus start(int width, int height, int depth = 24);
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_TEST_DISPLAY_H_
