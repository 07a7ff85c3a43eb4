// A stand-in for libXNVCtrl.so.0: one GPU whose PowerMizer mode the tests script and read back.
#include <X11/Xlib.h>

extern "C" {

namespace {
bool g_present = true;
bool g_query_ok = true;
bool g_set_ok = true;
int g_mode = 0;
int g_sets = 0;
}  // namespace

__attribute__((visibility("default"))) void fakeNvCtrlScript(int present, int queryOk, int setOk, int mode) {
  g_present = present != 0;
  g_query_ok = queryOk != 0;
  g_set_ok = setOk != 0;
  g_mode = mode;
  g_sets = 0;
}
__attribute__((visibility("default"))) int fakeNvCtrlMode() { return g_mode; }
__attribute__((visibility("default"))) int fakeNvCtrlSets() { return g_sets; }

__attribute__((visibility("default"))) Bool XNVCTRLQueryExtension(Display*, int* eventBase, int* errorBase) {
  *eventBase = 0;
  *errorBase = 0;
  return g_present ? True : False;
}

__attribute__((visibility("default"))) Bool XNVCTRLQueryTargetAttribute(Display*, int targetType, int targetId,
                                                                        unsigned int, unsigned int attribute,
                                                                        int* value) {
  if (!g_query_ok || targetType != 1 || targetId != 0 || attribute != 334) return False;
  *value = g_mode;
  return True;
}

__attribute__((visibility("default"))) Bool XNVCTRLSetTargetAttributeAndGetStatus(Display*, int targetType,
                                                                                  int targetId, unsigned int,
                                                                                  unsigned int attribute, int value) {
  ++g_sets;
  if (!g_set_ok || targetType != 1 || targetId != 0 || attribute != 334) return False;
  g_mode = value;
  return True;
}

}  // extern "C"
