#ifndef TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_
#define TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_

namespace halvo::diagnostics {

// The switch of crash capture: on at start; the remote configuration may turn it off. The hooks
// that write crash reports read it when they run. Any thread.
class CrashCapture {
 public:
  static bool isEnabled();
  static void setEnabled(bool enabled);
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_CRASH_CAPTURE_H_
