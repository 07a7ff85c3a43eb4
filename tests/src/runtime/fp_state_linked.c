/* Linked against libTovrelaSDK.so: main() must find the floating-point control state every
 * process starts with, whatever the library and its dependencies ran while they were loaded.
 * Prints the control bits of MXCSR; exit code 0 when they are the initial ones. */
#include <stdio.h>
#include <xmmintrin.h>

#include "tovrela.h"

/* Exception masks all set, round to nearest, flush-to-zero and denormals-are-zero off. */
#define INITIAL_CONTROL 0x1F80u
/* The six sticky exception flags say what happened, not how to compute. */
#define CONTROL_BITS (~0x3Fu)

int main(void) {
  const unsigned control = _mm_getcsr() & CONTROL_BITS;
  /* A call into the library keeps it among the program's dependencies. */
  printf("version=%s mxcsr=0x%04X\n", tovrela_get_version(), control);
  return control == INITIAL_CONTROL ? 0 : 1;
}
