#ifndef TOVRELA_TESTS_SUPPORT_X_ERROR_TRAP_H_
#define TOVRELA_TESTS_SUPPORT_X_ERROR_TRAP_H_

typedef struct _XDisplay Display;

namespace test_support {

// Collects the X errors of a block of requests instead of letting Xlib's default handler end
// the process. The handler is process-wide: use one trap at a time, on the test thread.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Syncs, restores the previous handler and returns the first error code (0 when none).
  int finish();

 private:
  Display* display_;
  bool active_ = true;
  int (*previous_)(Display*, void*) = nullptr;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_X_ERROR_TRAP_H_
