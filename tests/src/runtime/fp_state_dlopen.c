/* Opens libTovrelaSDK.so with dlopen from a thread whose floating-point control state was set
 * first, and checks that the load left it as it was.
 * Usage: fp_state_dlopen <library path> initial|ftz
 * "ftz" starts with flush-to-zero and denormals-are-zero on, which the load must not turn off.
 * Prints both states; exit code 0 when they are equal, 2 when the library does not open. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <xmmintrin.h>

#define INITIAL_CONTROL 0x1F80u
#define FLUSH_TO_ZERO 0x8000u
#define DENORMALS_ARE_ZERO 0x0040u
#define CONTROL_BITS (~0x3Fu)

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  const unsigned start = strcmp(argv[2], "ftz") == 0 ? INITIAL_CONTROL | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO
                                                      : INITIAL_CONTROL;
  _mm_setcsr(start);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const unsigned after = _mm_getcsr() & CONTROL_BITS;
  printf("before=0x%04X after=0x%04X\n", start, after);
  return after == start ? 0 : 1;
}
