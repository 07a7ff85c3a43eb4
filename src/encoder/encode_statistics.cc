#include "encoder/encode_statistics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "engine/engine_utils.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kStageNames[12] = {
    "present->capBegin", "capWrite", "->engineIn", "->webrtcIn", "webrtcOnFrame", "->wrapperIn(wake+webrtc)",
    "adapterCheck", "->encodeIn", "->encLock", "convert", "->submitEnd", "->issued"};

int32_t clampToInt(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// 100-nanosecond units since 1601, the unit the encode-path logs of the other platforms carry.
int64_t systemFileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100) + 116444736000000000LL;
}

}  // namespace

EncodeStatistics::EncodeStatistics(std::function<int64_t()> nowUs) : nowUs_(std::move(nowUs)) {}

EncodeStatistics::Summary EncodeStatistics::summarize(std::vector<int32_t> values, double scale) {
  Summary s;
  if (values.empty())
    return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  double sum = 0;
  for (int32_t v : values)
    sum += v;
  s.mean = sum / static_cast<double>(n) * scale;
  s.p50 = values[n / 2] * scale;
  s.p95 = values[std::min(95 * n / 100, n - 1)] * scale;
  s.max = values.back() * scale;
  return s;
}

void EncodeStatistics::checkFrameGap(int64_t nowMs, int64_t encodeStartMs, int64_t queueMs, size_t size, bool key) {
  const int64_t encodeMs = nowMs - encodeStartMs;
  if (lastOutputMs_ >= 0) {
    const int64_t gap = nowMs - lastOutputMs_;
    const bool isGap = gap > 25 && previousGapMs_ < 20;
    const bool quiet = !isGap && gap >= 4 && encodeMs <= 20 && queueMs <= 20;
    if (!quiet) {
      const char* kind = isGap ? "GAP" : (gap < 4 ? "BURST" : "SLOW");
      RTC_LOG(LS_INFO) << "[FrameGap] encode " << kind << " gap=" << gap << "ms prevGap=" << previousGapMs_
                       << "ms | queue " << queueMs << " encode " << encodeMs << " bytes=" << size
                       << (key ? " KEY" : "");
    }
    previousGapMs_ = gap;
  }
  lastOutputMs_ = nowMs;
}

bool EncodeStatistics::checkSlowFrame(int64_t captureKey, int64_t entryUs, int64_t submitUs, int64_t queueMs,
                                      size_t size, bool key) {
  const int64_t now = nowUs_();
  if (captureKey > 0 && captureKey == lastCaptureKey_)
    return false;
  lastCaptureKey_ = captureKey;
  if (captureKey > 0 && now - captureKey > 6000) {
    if (now - slowWindowStartUs_ > 5000000) {
      slowWindowStartUs_ = now;
      slowCount_ = 0;
    }
    if (slowCount_++ < 10) {
      char line[201];
      std::snprintf(line, sizeof(line),
                    "[SlowEnc] cap->encEnd %.2fms | queue %.2f (wq %lldms) submit %.2f encode %.2f bytes=%zu%s",
                    (now - captureKey) / 1000.0, (entryUs - captureKey) / 1000.0, static_cast<long long>(queueMs),
                    (submitUs - entryUs) / 1000.0, (now - submitUs) / 1000.0, size, key ? " KEY" : "");
      RTC_LOG(LS_INFO) << line;
    }
  }
  return true;
}

void EncodeStatistics::addTraceSamples(int64_t captureKey) {
  if (captureKey <= 0)
    return;
  EncodeStageTrace::Entry& entry = EncodeStageTrace::instance().entryFor(captureKey);
  if (entry.key.load(std::memory_order_relaxed) != captureKey)
    return;
  int64_t s[12];
  int64_t x[8];
  for (int i = 0; i < 12; ++i)
    s[i] = entry.stageUs[i].load(std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i)
    x[i] = static_cast<int64_t>(entry.values[i].load(std::memory_order_relaxed));
  if (entry.key.load(std::memory_order_relaxed) != captureKey)
    return;
  const int64_t k = captureKey;

  bool allStages = true;
  for (int64_t v : s)
    allStages = allStages && v > 0;
  if (allStages && s[11] - k < 100000) {
    stages_[0].push_back(clampToInt(s[0] - k));
    for (int i = 1; i < 12; ++i)
      stages_[i].push_back(clampToInt(s[i] - s[i - 1]));
  }
  if (x[0] > 0 && s[4] > 0 && s[5] >= s[4] && s[5] - s[4] < 100000) {
    wrapperCall_.push_back(clampToInt(x[1]));
    if (s[4] < x[0]) {
      busyWait_.push_back(clampToInt(s[5] - s[4]));
      prevLeft_.push_back(clampToInt(x[0] - s[4]));
      afterPrev_.push_back(clampToInt(s[5] - x[0]));
    } else {
      idleWait_.push_back(clampToInt(s[5] - s[4]));
    }
  }
  if (x[2] > 0 && x[3] >= x[2] && s[5] >= x[3] && s[5] - x[2] < 100000) {
    queueWait_.push_back(clampToInt(x[3] - x[2]));
    aheadBusy_.push_back(clampToInt(x[5]));
    preEncode_.push_back(clampToInt(s[5] - x[3]));
    if (s[5] - x[2] > 1000) {
      const int64_t postFileTime = systemFileTimeNow() + (x[2] - monotonicNowUs()) * 10;
      const int64_t poster = static_cast<int64_t>(static_cast<uint64_t>(x[7]));
      char line[321];
      std::snprintf(line, sizeof(line),
                    "[EncTaskSlow] postFt=%lld post->wrapperIn %.2fms = queueWait %.2f (ahead n=%d busy %.2f, "
                    "longest %.2f %s poster=+0x%llx) + preEncode %.2f",
                    static_cast<long long>(postFileTime), (s[5] - x[2]) / 1000.0, (x[3] - x[2]) / 1000.0,
                    static_cast<int>(x[4]), x[5] / 1000.0, x[6] / 1000.0, poster < 0 ? "delayed" : "posted",
                    static_cast<unsigned long long>(poster < 0 ? -poster : poster), (s[5] - x[3]) / 1000.0);
      RTC_LOG(LS_INFO) << line;
    }
  }
}

void EncodeStatistics::addFrame(const std::string& coreName, size_t size, int64_t encodeUs, int64_t toWebRtcUs,
                                int64_t captureKey, int64_t entryUs, int64_t encodeEndUs, bool key) {
  const int64_t now = nowUs_();
  if (windowStartUs_ == 0)
    windowStartUs_ = now;
  sizes_.push_back(clampToInt(static_cast<int64_t>(size)));
  encode_.push_back(clampToInt(encodeUs));
  toWebRtc_.push_back(clampToInt(toWebRtcUs));
  if (captureKey > 0) {
    capToEncStart_.push_back(clampToInt(entryUs - captureKey));
    capToEncEnd_.push_back(clampToInt(encodeEndUs - captureKey));
  }
  if (key)
    ++keyCount_;
  if (now - windowStartUs_ < 5000000)
    return;

  const Summary kb = summarize(sizes_, 1.0 / 1024);
  const Summary enc = summarize(encode_, 1.0 / 1000);
  const Summary web = summarize(toWebRtc_, 1.0 / 1000);
  const Summary cs = summarize(capToEncStart_, 1.0 / 1000);
  const Summary ce = summarize(capToEncEnd_, 1.0 / 1000);
  char line[513];
  std::snprintf(line, sizeof(line),
                "[EncStats] 5s %s frames=%zu key=%d | KB avg/p50/p95/max %.1f/%.1f/%.1f/%.1f | encode ms "
                "%.2f/%.2f/%.2f/%.2f | toWebRTC ms %.2f/%.2f/%.2f/%.2f | cap->encStart ms %.2f/%.2f/%.2f/%.2f | "
                "cap->encEnd ms %.2f/%.2f/%.2f/%.2f",
                coreName.c_str(), sizes_.size(), keyCount_, kb.mean, kb.p50, kb.p95, kb.max, enc.mean, enc.p50,
                enc.p95, enc.max, web.mean, web.p50, web.p95, web.max, cs.mean, cs.p50, cs.p95, cs.max, ce.mean,
                ce.p50, ce.p95, ce.max);
  RTC_LOG(LS_INFO) << line;

  if (!stages_[0].empty()) {
    std::string text = "[EncStages] 5s n=" + std::to_string(stages_[0].size()) + " p50/p95 ms |";
    for (int i = 0; i < 12; ++i) {
      const Summary st = summarize(stages_[i], 1.0 / 1000);
      char part[96];
      std::snprintf(part, sizeof(part), " %s %.2f/%.2f |", kStageNames[i], st.p50, st.p95);
      text += part;
    }
    RTC_LOG(LS_INFO) << text;
  }
  if (!wrapperCall_.empty()) {
    const Summary bw = summarize(busyWait_, 1.0 / 1000), pl = summarize(prevLeft_, 1.0 / 1000),
                  ap = summarize(afterPrev_, 1.0 / 1000), iw = summarize(idleWait_, 1.0 / 1000),
                  wc = summarize(wrapperCall_, 1.0 / 1000);
    std::snprintf(line, sizeof(line),
                  "[EncQueue] 5s ->wrapperIn split, ms p50/p95/max | busy n=%zu wait %.2f/%.2f/%.2f (prevLeft "
                  "%.2f/%.2f/%.2f, afterPrev %.2f/%.2f/%.2f) | idle n=%zu wait %.2f/%.2f/%.2f | wrapperCall n=%zu "
                  "%.2f/%.2f/%.2f",
                  busyWait_.size(), bw.p50, bw.p95, bw.max, pl.p50, pl.p95, pl.max, ap.p50, ap.p95, ap.max,
                  idleWait_.size(), iw.p50, iw.p95, iw.max, wrapperCall_.size(), wc.p50, wc.p95, wc.max);
    RTC_LOG(LS_INFO) << line;
  }
  if (!queueWait_.empty()) {
    const Summary qw = summarize(queueWait_, 1.0 / 1000), ab = summarize(aheadBusy_, 1.0 / 1000),
                  pe = summarize(preEncode_, 1.0 / 1000);
    char task[257];
    std::snprintf(task, sizeof(task),
                  "[EncTask] 5s n=%zu ms p50/p95/max | queueWait %.2f/%.2f/%.2f | aheadBusy %.2f/%.2f/%.2f | "
                  "preEncode %.2f/%.2f/%.2f",
                  queueWait_.size(), qw.p50, qw.p95, qw.max, ab.p50, ab.p95, ab.max, pe.p50, pe.p95, pe.max);
    RTC_LOG(LS_INFO) << task;
  }
  clearWindow();
}

void EncodeStatistics::clearWindow() {
  windowStartUs_ = 0;
  keyCount_ = 0;
  for (std::vector<int32_t>* list : {&sizes_, &encode_, &toWebRtc_, &capToEncStart_, &capToEncEnd_, &busyWait_,
                                     &prevLeft_, &afterPrev_, &idleWait_, &wrapperCall_, &queueWait_, &aheadBusy_,
                                     &preEncode_})
    list->clear();
  for (std::vector<int32_t>& list : stages_)
    list.clear();
}

}  // namespace halvo::internal
