#ifndef TOVRELA_SRC_DIAGNOSTICS_TS_PROBE_H_
#define TOVRELA_SRC_DIAGNOSTICS_TS_PROBE_H_

#include <cstddef>
#include <cstdint>

namespace halvo::diagnostics {

// The performance-counter clock of the diagnostics: CLOCK_MONOTONIC in microseconds.
int64_t qpcNowMicros();

// Reads the timestamp strip from a 336 x 8 BGRA copy of the screen region that holds it: the
// content code of decodeProbeContentCode, from a copy whose rows hold at least the strip. False
// when the marks or the checksum do not hold. No lock.
bool readCaptureStrip(const uint8_t* bgra, int rowPitch, uint32_t* value);

// The timestamp probe of the sending side: follows a captured frame through capture, hand-over
// and encoding and logs the stage times ("[TS2] ..." per stage, "[TS] ..." once a frame's strip
// and encode end are both known). Off, at position (0, 0), until configure() switches it on;
// nothing in the library does, and no configuration key does either. Its flag is also what
// timestampProbeEnabled() reads. Every method takes the probe's lock and may be called from any
// thread.
class TsProbe {
 public:
  static bool isEnabled();
  static bool probePosition(int32_t* x, int32_t* y);
  // Switches the probe on at a desktop position, or off.
  static void configure(bool on, int32_t x, int32_t y);

  static void registerCapture(uint64_t key, int64_t acquireUs);
  static void logCaptureAcquire(uint64_t key, uint32_t stripValue);
  // The frame's delivery id (1..65535, then 1 again), 0 for an unknown key.
  static uint16_t logDelivered(uint64_t key);
  static void logEncodeStart(uint16_t id);
  static void logEncodeEnd(uint16_t id, size_t bytes, uint32_t rtpTimestamp);
  static void logEncoderInput(uint64_t key, int64_t inputCapture, int64_t latestCapture, int64_t timeUs);
  static void logEncoderInputRetry(uint64_t key, int64_t staleCapture, int64_t latestCapture);

  // Forgets every frame and the id counter (tests).
  static void resetForTesting();
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_TS_PROBE_H_
