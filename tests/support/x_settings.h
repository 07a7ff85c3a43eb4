// The desktop settings a settings manager publishes over XSETTINGS, for tests that need a desktop
// value (double-click time, animations) on their own display.
#ifndef TOVRELA_TESTS_SUPPORT_X_SETTINGS_H_
#define TOVRELA_TESTS_SUPPORT_X_SETTINGS_H_

#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace test_support {

// An _XSETTINGS_SETTINGS blob (least significant byte first) of one integer setting.
std::string xsettingsBlob(const std::string& name, uint32_t value);

// Becomes the settings manager of `display`'s default screen with `blob` as its settings: a new
// window owns _XSETTINGS_S<screen> and holds the blob; returned once the server has both.
unsigned long publishXSettings(Display* display, const std::string& blob);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_X_SETTINGS_H_
