// Linked into every program of an AddressSanitizer build. Mesa loads its software GL driver when a
// GL renderer starts and unloads it when the renderer's display connection closes; the blocks the
// driver still holds then are reachable only from its own globals, which are unmapped by the time
// LeakSanitizer looks at exit, so they show as leaks of an unknown module. Loaded once here and never
// unloaded, the driver keeps its globals, and its blocks stay reachable.

#include <dlfcn.h>

namespace {

__attribute__((constructor)) void keepGlDriverLoaded() {
  // A machine without the driver has no GL renderer either; nothing to keep then.
  dlopen(TOVRELA_GL_DRIVER_PATH, RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace
