// libva-drm.so.2: the display of a render node.

#include <va/va_drm.h>

#include "fake_vendor_journal.h"

namespace {
int displayTag = 0;
}

extern "C" VADisplay vaGetDisplayDRM(int fd) {
  fakeVendorRecord("vaGetDisplayDRM");
  return fd >= 0 ? &displayTag : nullptr;
}
