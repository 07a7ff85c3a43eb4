// Cost of one log call on the calling thread: with the library's file sink registered beside
// no sink at all, in the same run. The sink formats and queues on the caller; the disk work is
// the writer thread's.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "rtc_base/logging.h"
#include "runtime/file_log_sink.h"

namespace {

std::string makeTempDir() {
  char pattern[] = "/tmp/log-sink-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

void logLines(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    RTC_LOG(LS_INFO) << "bench line " << i++ << " with some text to format";
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogCallWithoutSink(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  logLines(state);
}
BENCHMARK(BM_LogCallWithoutSink);

void BM_LogCallWithFileSink(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  const std::string dir = makeTempDir();
  auto sink = std::make_unique<halvo::FileLogSinkImpl>(dir, 64ull << 20, "");
  rtc::LogMessage::AddLogToStream(sink.get(), rtc::LS_INFO);
  logLines(state);
  rtc::LogMessage::RemoveLogToStream(sink.get());
  sink.reset();
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_LogCallWithFileSink);

}  // namespace

BENCHMARK_MAIN();
