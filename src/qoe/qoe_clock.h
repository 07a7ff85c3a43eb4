#ifndef TOVRELA_SRC_QOE_QOE_CLOCK_H_
#define TOVRELA_SRC_QOE_QOE_CLOCK_H_

#include <cstdint>

namespace halvo::qoe {

// The time source of QoE code: wall-clock time for record and batch timestamps, monotonic time
// for ages, durations, windows and expiry. Implementations are safe on any thread.
class QoeClock {
 public:
  virtual ~QoeClock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual int64_t wallMs() = 0;
  // Milliseconds of a steady clock with an arbitrary origin.
  virtual int64_t monotonicMs() = 0;
};

// The system's real-time and steady clocks.
class SystemQoeClock : public QoeClock {
 public:
  int64_t wallMs() override;
  int64_t monotonicMs() override;
};

// The process's steady clock in whole milliseconds (what binders measure with).
int64_t qoeSteadyNowMs();

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_CLOCK_H_
