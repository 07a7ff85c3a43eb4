// The program's entry: one executable for both roles. Plainly started it is the controller (one
// per user session); with "--host" or "--unattended" it is the host, normally started hidden by
// the host service. It keeps one instance per role, sets the process up, builds the main window
// and the owning objects, wires the home controller's hooks into the core, runs the UI loop and
// tears everything down in reverse order.
#ifndef APP_SHELL_APPLICATION_H_
#define APP_SHELL_APPLICATION_H_

#include <string>
#include <vector>

namespace tvl {

inline constexpr char kControllerInstanceLock[] = "Local\\TovrelaClient";
inline constexpr char kHostInstanceLock[] = "Local\\TovrelaClientHost";
inline constexpr char kShowWindowEvent[] = "Tovrela.ShowWindow";

struct CommandLine {
  bool clipFiles = false;
  bool host = false;
  bool minimized = false;
};

// The arguments after the program's name, compared exactly; anything else is ignored.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Runs the program; returns the process exit code.
int runApplication(int argc, char** argv);

}  // namespace tvl

#endif  // APP_SHELL_APPLICATION_H_
