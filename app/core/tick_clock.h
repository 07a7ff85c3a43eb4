// The application's tick count: milliseconds since boot, suspend time included, as 64 bits.
// Deadlines are absolute ticks with 0 for none.
#ifndef APP_CORE_TICK_CLOCK_H_
#define APP_CORE_TICK_CLOCK_H_

#include <stdint.h>

namespace tvl {

uint64_t tickCountMs();

}  // namespace tvl

#endif  // APP_CORE_TICK_CLOCK_H_
