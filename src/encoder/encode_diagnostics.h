#ifndef TOVRELA_SRC_ENCODER_ENCODE_DIAGNOSTICS_H_
#define TOVRELA_SRC_ENCODER_ENCODE_DIAGNOSTICS_H_

// Hooks through which the encoders feed the diagnostics: the timestamp probe, the encode-timing
// recorder and the encoded-stream dump. Every hook does nothing until the diagnostics install
// their own; the encoders call them unconditionally.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvo::internal {

// Any thread.
class EncodeTimestampProbe {
 public:
  virtual ~EncodeTimestampProbe() = default;
  virtual void logEncodeStart(uint16_t /*frameId*/) {}
  virtual void logEncodeEnd(uint16_t /*frameId*/, size_t /*size*/, uint32_t /*rtpTimestamp*/) {}
};

// Per-thread rows of encode timings. Any thread; each thread records into its own rows.
class EncodeTimingRecorder {
 public:
  virtual ~EncodeTimingRecorder() = default;
  virtual void record(int /*stage*/, int64_t /*sourceTimeNs*/, uint32_t /*rtpTimestamp*/, int64_t /*value*/) {}
  virtual void closeForThread() {}
};

// The encoded stream of one encoder written to disk. Owned by one encoder, on its thread.
class EncodedStreamDump {
 public:
  virtual ~EncodedStreamDump() = default;
  virtual void appendFrame(const uint8_t* /*data*/, size_t /*size*/, int /*codecTag*/, bool /*key*/,
                           uint32_t /*rtpTimestamp*/, int64_t /*captureTimeNs*/, uint16_t /*frameId*/,
                           int /*width*/, int /*height*/) {}
  virtual void close() {}
};

struct EncodeDiagnostics {
  std::shared_ptr<EncodeTimestampProbe> probe;
  std::shared_ptr<EncodeTimingRecorder> timing;
  std::function<std::unique_ptr<EncodedStreamDump>()> makeDump;
};

// Installs the diagnostics' hooks; missing members stay idle. Any thread.
void installEncodeDiagnostics(EncodeDiagnostics diagnostics);
// The installed hooks with every member present. Any thread.
EncodeDiagnostics encodeDiagnostics();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_ENCODE_DIAGNOSTICS_H_
