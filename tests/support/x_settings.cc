/*
 * Builds an XSETTINGS property with one integer setting byte by byte and publishes it for the
 * default screen. The property is written before its window takes the manager selection, so a
 * client that finds the owner finds the settings there too.
 */
#include "tests/support/x_settings.h"

#include <X11/Xlib.h>

namespace test_support {

std::string xsettingsBlob(const std::string& name, uint32_t value) {
  std::string blob(12, '\0');
  blob[0] = 0;  // LSBFirst
  blob[8] = 1;  // one setting
  blob += '\0';  // type: integer
  blob += '\0';
  // The name length is a 16-bit field, low byte first. The high byte is written as zero, so a name
  // may have at most 255 bytes.
  blob += static_cast<char>(name.size());
  blob += '\0';
  // Header and entry start take 16 bytes, a multiple of four, so padding the whole blob also pads
  // the name: 19 bytes end at 35, and one zero brings them to 36.
  blob += name;
  while (blob.size() % 4) blob += '\0';
  blob += std::string(4, '\0');  // last-change serial
  // Low byte first, as the header announces: 250 becomes FA 00 00 00.
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
  return blob;
}

unsigned long publishXSettings(Display* display, const std::string& blob) {
  const Window root = DefaultRootWindow(display);
  const Window manager = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  XChangeProperty(display, manager, settings, settings, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), manager, CurrentTime);
  XSync(display, False);
  return manager;
}

}  // namespace test_support
