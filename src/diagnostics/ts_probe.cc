#include "diagnostics/ts_probe.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "diagnostics/probe_content_code.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics {
namespace {

constexpr size_t kPruneAt = 256;
constexpr int64_t kPruneAgeUs = 2000000;

struct Capture {
  int64_t acquire = 0;
  int64_t content = 0;
  bool contentRead = false;
  int64_t delivered = 0;
  int64_t encodeStart = 0;
  int64_t encodeEnd = 0;
  size_t bytes = 0;
  uint32_t rtp = 0;
};

struct ProbeState {
  std::mutex mutex;  // guards everything below; held while logging
  bool on = false;
  int32_t x = 0;
  int32_t y = 0;
  std::unordered_map<uint64_t, Capture> captures;
  std::unordered_map<uint16_t, uint64_t> ids;
  uint16_t nextId = 0;
};

// Off at (0, 0) in every process until configure() switches it on: [diag] timestamp_probe is the
// frame trace's switch for reading the strip of received frames, not this one, so a process that
// traces what it receives does not also log every frame it sends.
ProbeState& state() {
  static ProbeState* const instance = new ProbeState();
  return *instance;
}

void logStage(uint64_t key, const char* stage, int64_t time) {
  RTC_LOG(LS_INFO) << "[TS2] capture=" << static_cast<int64_t>(key) << " stage=" << stage << " t_us=" << time;
}

// Prints once both the strip and the encode end are known, then forgets the frame.
void printSummary(ProbeState& s, uint64_t key) {
  const auto it = s.captures.find(key);
  if (it == s.captures.end() || !it->second.contentRead || it->second.encodeEnd == 0) return;
  const Capture& c = it->second;
  char line[256];
  snprintf(line, sizeof(line), "[TS] content=%lld acquire=+%.2f deliver=+%.2f encStart=+%.2f encEnd=+%.2f bytes=%zu rtp=%u",
           static_cast<long long>(c.content), (c.acquire - c.content) / 1000.0, (c.delivered - c.content) / 1000.0,
           (c.encodeStart - c.content) / 1000.0, (c.encodeEnd - c.content) / 1000.0, c.bytes, c.rtp);
  RTC_LOG(LS_INFO) << line;
  s.captures.erase(it);
}

}  // namespace

int64_t qpcNowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool readCaptureStrip(const uint8_t* bgra, int rowPitch, uint32_t* value) {
  if (bgra == nullptr || rowPitch < kProbeCodeWidth * 4) return false;
  return decodeProbeContentCode(bgra, rowPitch, value);
}

bool TsProbe::isEnabled() {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.on;
}

bool TsProbe::probePosition(int32_t* x, int32_t* y) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.on) return false;
  *x = s.x;
  *y = s.y;
  return true;
}

void TsProbe::configure(bool on, int32_t x, int32_t y) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.on = on;
  s.x = x;
  s.y = y;
}

void TsProbe::registerCapture(uint64_t key, int64_t acquireUs) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.on) return;
  if (s.captures.size() >= kPruneAt) {
    for (auto it = s.captures.begin(); it != s.captures.end();) {
      it = acquireUs - it->second.acquire > kPruneAgeUs ? s.captures.erase(it) : std::next(it);
    }
    for (auto it = s.ids.begin(); it != s.ids.end();) {
      it = s.captures.count(it->second) == 0 ? s.ids.erase(it) : std::next(it);
    }
  }
  s.captures[key].acquire = acquireUs;
}

void TsProbe::logCaptureAcquire(uint64_t key, uint32_t stripValue) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.captures.find(key);
  if (it == s.captures.end()) return;
  Capture& c = it->second;
  // The latest time at or before the acquire whose low 32 bits are the strip value.
  const uint32_t back = static_cast<uint32_t>(static_cast<uint64_t>(c.acquire)) - stripValue;
  c.content = c.acquire - static_cast<int64_t>(back);
  c.contentRead = true;
  RTC_LOG(LS_INFO) << "[TS2] capture=" << static_cast<int64_t>(key) << " content=" << c.content
                   << " acquire_us=" << c.acquire;
  printSummary(s, key);
}

uint16_t TsProbe::logDelivered(uint64_t key) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.captures.find(key);
  if (it == s.captures.end()) return 0;
  it->second.delivered = qpcNowMicros();
  logStage(key, "delivered", it->second.delivered);
  s.nextId = s.nextId == 65535 ? 1 : static_cast<uint16_t>(s.nextId + 1);
  s.ids[s.nextId] = key;
  return s.nextId;
}

void TsProbe::logEncodeStart(uint16_t id) {
  if (id == 0) return;
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto mapped = s.ids.find(id);
  if (mapped == s.ids.end()) return;
  const auto it = s.captures.find(mapped->second);
  if (it == s.captures.end()) return;
  it->second.encodeStart = qpcNowMicros();
  logStage(mapped->second, "encode_start", it->second.encodeStart);
}

void TsProbe::logEncodeEnd(uint16_t id, size_t bytes, uint32_t rtpTimestamp) {
  if (id == 0) return;
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto mapped = s.ids.find(id);
  if (mapped == s.ids.end()) return;
  const uint64_t key = mapped->second;
  s.ids.erase(mapped);
  const auto it = s.captures.find(key);
  if (it == s.captures.end()) return;
  it->second.encodeEnd = qpcNowMicros();
  logStage(key, "encode_end", it->second.encodeEnd);
  it->second.bytes = bytes;
  it->second.rtp = rtpTimestamp;
  printSummary(s, key);
}

void TsProbe::logEncoderInput(uint64_t key, int64_t inputCapture, int64_t latestCapture, int64_t timeUs) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.on) return;
  RTC_LOG(LS_INFO) << "[TS2] capture=" << static_cast<int64_t>(key) << " input_capture=" << inputCapture
                   << " latest_capture=" << latestCapture << " t_us=" << timeUs;
}

void TsProbe::logEncoderInputRetry(uint64_t key, int64_t staleCapture, int64_t latestCapture) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.on) return;
  RTC_LOG(LS_INFO) << "[TS2] capture=" << static_cast<int64_t>(key) << " input_retry=1"
                   << " stale_capture=" << staleCapture << " latest_capture=" << latestCapture
                   << " t_us=" << qpcNowMicros();
}

void TsProbe::resetForTesting() {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.clear();
  s.ids.clear();
  s.nextId = 0;
}

}  // namespace halvo::diagnostics
