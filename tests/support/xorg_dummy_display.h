#ifndef TOVRELA_TESTS_SUPPORT_XORG_DUMMY_DISPLAY_H_
#define TOVRELA_TESTS_SUPPORT_XORG_DUMMY_DISPLAY_H_

#include <string>
#include <vector>

#include "tests/support/test_display.h"

namespace test_support {

struct OutputSize {
  int width = 0;
  int height = 0;
};

// One RandR monitor as clients see it (XRRGetMonitors, active ones).
struct MonitorInfo {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// One RandR output of the server and the CRTC geometry it has when enabled.
struct OutputState {
  std::string name;
  bool enabled = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Xorg with the dummy video driver: real RandR outputs DUMMY0..DUMMY15 that take modes, move and
// switch on and off, so multi-monitor code sees real monitors. The server runs as the current
// user from a generated xorg.conf in a temp folder and leaves the machine's consoles, input
// devices and configuration alone. Owned by the test thread.
class XorgDummyDisplay : public TestDisplay {
 public:
  static constexpr int kOutputCount = 16;

  XorgDummyDisplay();
  ~XorgDummyDisplay() override;

  // Starts with outputs DUMMY0..DUMMY<n-1> enabled at the given sizes, left to right from the
  // origin in that order, DUMMY0 primary; every other output off.
  StartStatus start(const std::vector<OutputSize>& sizes);

  // Names of the keyboard and the pointer that stand for the machine's own devices.
  static constexpr const char* kKeyboardName = "tovrela-test-keyboard";
  static constexpr const char* kPointerName = "tovrela-test-pointer";
  // Before start(): the server also gets a keyboard and a pointer of its own (the inputtest
  // driver), as a machine with a person at it has; otherwise it has the XTEST devices only.
  void addInputDevices() { input_devices_ = true; }

  // "DUMMY<index>".
  static std::string outputName(int index);
  // Gives `output` a mode of width x height (made on demand) at (x, y) and enables it; the
  // screen grows or shrinks to the bounding box of the enabled outputs.
  bool setOutputMode(const std::string& output, int width, int height, int x, int y);
  // Switches `output` off and shrinks the screen to the outputs still on.
  bool disableOutput(const std::string& output);
  bool setPrimary(const std::string& output);
  // Active monitors as clients see them.
  std::vector<MonitorInfo> monitors() const;
  std::vector<OutputState> outputs() const;
  // The root window size.
  OutputSize screenSize() const;
  // The server's stderr and the end of its own log file.
  std::string logTail() const override;
  // Why the last setOutputMode/disableOutput/setPrimary failed.
  const std::string& lastError() const { return last_error_; }

 private:
  bool fail(const std::string& message);

  std::string last_error_;
  bool input_devices_ = false;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_XORG_DUMMY_DISPLAY_H_
