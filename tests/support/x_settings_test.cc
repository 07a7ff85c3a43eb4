/*
 * Checks the bytes of a blob in memory, then publishes it on an Xvfb of its own and reads it back.
 * The reading goes over a second connection, so it shows what the server holds for other clients.
 */
#include "tests/support/x_settings.h"

// gtest before Xlib, whose macros (None, Bool) clash with its templates.
#include "gtest/gtest.h"

#include <X11/Xlib.h>

#include "tests/support/start_status.h"
#include "tests/support/test_display.h"

namespace test_support {
namespace {

TEST(XSettingsTest, ThePublishedBlobIsTheScreensSettings) {
  const std::string blob = xsettingsBlob("Net/DoubleClickTime", 250);
  // Header, one entry: type, name length, the padded name, serial and the value.
  ASSERT_EQ(blob.size(), 12u + 4 + 20 + 4 + 4);
  EXPECT_EQ(static_cast<unsigned char>(blob[8]), 1);
  // The name starts after the 12 header bytes and the 4 bytes of type, padding and length.
  EXPECT_EQ(blob.substr(16, 19), "Net/DoubleClickTime");
  // The value fills the last four bytes, low byte first, and 250 fits into the first of them.
  EXPECT_EQ(static_cast<unsigned char>(blob[blob.size() - 4]), 250);

  XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(320, 240));
  Display* x = display.openConnection();
  ASSERT_NE(x, nullptr);
  const unsigned long manager = publishXSettings(x, blob);
  Display* reader = display.openConnection();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(XGetSelectionOwner(reader, XInternAtom(reader, "_XSETTINGS_S0", False)), manager);
  const Atom settings = XInternAtom(reader, "_XSETTINGS_SETTINGS", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes come back, well above the 44 of
  // this blob.
  ASSERT_EQ(XGetWindowProperty(reader, manager, settings, 0, 1024, False, settings, &type, &format, &items, &after,
                               &data),
            Success);
  ASSERT_NE(data, nullptr);
  // The property has format 8, so items is a number of bytes. The length is passed because the
  // blob contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), items), blob);
  XFree(data);
  XCloseDisplay(reader);
  // The manager window goes away with the connection that made it, so this one stays open until
  // everything is read.
  XCloseDisplay(x);
}

}  // namespace
}  // namespace test_support
