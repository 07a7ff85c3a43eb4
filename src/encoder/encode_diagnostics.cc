#include "encoder/encode_diagnostics.h"

#include <mutex>
#include <utility>

namespace halvo::internal {
namespace {

struct Installed {
  std::mutex mutex;  // guards diagnostics
  EncodeDiagnostics diagnostics;
};

Installed& installed() {
  static Installed* instance = new Installed();
  return *instance;
}

}  // namespace

void installEncodeDiagnostics(EncodeDiagnostics diagnostics) {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.diagnostics = std::move(diagnostics);
}

EncodeDiagnostics encodeDiagnostics() {
  EncodeDiagnostics result;
  {
    Installed& state = installed();
    std::lock_guard<std::mutex> lock(state.mutex);
    result = state.diagnostics;
  }
  if (!result.probe)
    result.probe = std::make_shared<EncodeTimestampProbe>();
  if (!result.timing)
    result.timing = std::make_shared<EncodeTimingRecorder>();
  if (!result.makeDump)
    result.makeDump = [] { return std::make_unique<EncodedStreamDump>(); };
  return result;
}

}  // namespace halvo::internal
