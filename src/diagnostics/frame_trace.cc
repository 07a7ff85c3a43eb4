/*
 * Records when received frames pass their stages and writes one CSV row per frame, and separately
 * appends the encoded stream to a dump file with an index. With tracing on, beginFrame opens a
 * record under the caller's key. The record then either ends in finishFrame or moves through
 * handToRenderer into a second table under its sequence number, where setRenderTimes fills it and
 * finishRenderedFrame writes it. Both tables, the counter and the CSV file share one lock, and the
 * dump has its own. The strip readers keep no state; they turn pixels into a frame id or
 * timestamp, with -1 for failure.
 */
#include "diagnostics/frame_trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "diagnostics/ts_probe.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "runtime/internal_config.h"
#include "streaming/manager/streaming_manager_impl.h"

namespace halvo::diagnostics {
namespace {

// Limit for each of the two record tables, so frames that are begun and never finished cannot make
// them grow without end.
constexpr size_t kTableLimit = 64;
// Counts rows in the trace and frames in the dump; between flushes the newest entries exist only
// in stdio's buffers and are lost if the process dies abruptly.
constexpr int kFlushEvery = 60;

struct Settings {
  bool frameTrace = false;
  bool dumpVideo = false;
  FrameIdStripSettings strip;
  TimestampProbeSettings probe;
};

// The static local is initialised once, even when several threads arrive together, so later
// changes to the configuration have no effect in this process. Trace and dump are off unless
// configured, while reading the timestamp strip is on.
const Settings& settings() {
  static const Settings loaded = [] {
    InternalConfig& config = InternalConfig::instance();
    Settings s;
    s.frameTrace = config.getBool("diag", "frame_trace").value_or(false);
    s.dumpVideo = config.getBool("diag", "dump_video").value_or(false);
    s.strip.x = config.getInt("diag", "frame_trace_x").value_or(100);
    s.strip.y = config.getInt("diag", "frame_trace_y").value_or(100);
    s.strip.row = config.getInt("diag", "frame_trace_row").value_or(40);
    s.strip.refWidth = config.getInt("diag", "frame_trace_ref_w").value_or(1920);
    s.strip.refHeight = config.getInt("diag", "frame_trace_ref_h").value_or(1440);
    s.probe.on = config.getBool("diag", "timestamp_probe").value_or(true);
    s.probe.x = config.getInt("diag", "timestamp_probe_x").value_or(237);
    s.probe.y = config.getInt("diag", "timestamp_probe_y").value_or(194);
    s.probe.refWidth = config.getInt("diag", "timestamp_probe_ref_w").value_or(1920);
    s.probe.refHeight = config.getInt("diag", "timestamp_probe_ref_h").value_or(1440);
    return s;
  }();
  return loaded;
}

// A time that stays -1 belongs to a stage the frame did not reach or that the caller did not know,
// and it is written to the CSV as -1.
struct Record {
  int64_t contentStamp = -1;
  uint64_t seq = 0;
  int32_t frameId = -1;
  uint32_t rtp = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t firstPacket = -1;
  int64_t lastPacket = -1;
  int64_t decoded = -1;
  int64_t submit = -1;
  int64_t renderEntry = -1;
  int64_t publish = -1;
  int64_t pickup = -1;
  int64_t presentCall = -1;
};

struct TraceState {
  std::mutex mutex;  // guards everything below
  // Frames not yet handed to the renderer, under the key the caller gave.
  std::unordered_map<uint64_t, Record> pending;
  // Frames at the renderer, under their seq. The map is ordered, so begin() is the lowest seq,
  // which eviction relies on.
  std::map<uint64_t, Record> rendering;
  // Starts at 1 because a seq of 0 tells the renderer side that the frame is not traced.
  uint64_t nextSeq = 1;
  FILE* file = nullptr;
  std::string path;
  bool cannotOpen = false;
  int rowsSinceFlush = 0;
};

// The object is allocated once and not deleted, so threads still tracing while the process exits
// find the lock and tables alive.
TraceState& trace() {
  static TraceState* const instance = new TraceState();
  return *instance;
}

// The stream and its index are opened as a pair: either both pointers are set or both are null.
struct DumpState {
  std::mutex mutex;  // guards everything below
  FILE* stream = nullptr;
  FILE* index = nullptr;
  bool cannotOpen = false;
  uint64_t frameIndex = 0;
};

DumpState& dump() {
  static DumpState* const instance = new DumpState();
  return *instance;
}

// Largest difference seen so far between the trace clock and the QPC clock; INT64_MIN lets the
// first measurement replace it.
std::atomic<int64_t> g_qpc_offset{INT64_MIN};

// Pairs one reading of the trace clock with the wall clock. A reader converts a row time t to
// epoch time as wall_epoch_us + (t - host_us).
std::string clockLine() {
  timeval wall{};
  gettimeofday(&wall, nullptr);
  char line[256];
  snprintf(line, sizeof(line), "# clock: webrtc TimeMicros us (Windows: timeGetTime); at host_us=%lld wall_epoch_us=%lld\n",
           static_cast<long long>(FrameTrace::nowMicros()),
           static_cast<long long>(wall.tv_sec) * 1000000LL + wall.tv_usec);
  return line;
}

// The caller must hold s.mutex. The file is created on the first row, so a run that traces no
// frame leaves none behind. `result` goes in unquoted, so a comma in it would shift the columns.
void writeRow(TraceState& s, const Record& r, int64_t glass, const char* result) {
  if (s.cannotOpen) return;
  if (s.file == nullptr) {
    s.path = diagnosticFilePath("frame_trace_") + ".csv";
    s.file = createDiagnosticFile(s.path, "w");
    if (s.file == nullptr) {
      // Latched, so one failed creation gives one warning and is not tried again for every later
      // frame.
      s.cannotOpen = true;
      RTC_LOG(LS_WARNING) << "[FrameTrace] cannot open " << s.path;
      return;
    }
    fputs(clockLine().c_str(), s.file);
    fputs("seq,frame_id,rtp_ts,width,height,first_pkt_us,last_pkt_us,decoded_us,submit_us,glass_us,result,"
          "content_qpc_low32_us,render_entry_us,publish_us,pickup_us,present_call_us\n",
          s.file);
    fflush(s.file);
    RTC_LOG(LS_WARNING) << "[FrameTrace] writing " << s.path;
  }
  // The argument order must follow the header line above: glass and result come straight after
  // submit, and the stages added by setRenderTimes follow the content stamp.
  fprintf(s.file, "%llu,%d,%u,%d,%d,%lld,%lld,%lld,%lld,%lld,%s,%lld,%lld,%lld,%lld,%lld\n",
          static_cast<unsigned long long>(r.seq), r.frameId, r.rtp, r.width, r.height,
          static_cast<long long>(r.firstPacket), static_cast<long long>(r.lastPacket),
          static_cast<long long>(r.decoded), static_cast<long long>(r.submit), static_cast<long long>(glass), result,
          static_cast<long long>(r.contentStamp), static_cast<long long>(r.renderEntry),
          static_cast<long long>(r.publish), static_cast<long long>(r.pickup), static_cast<long long>(r.presentCall));
  if (++s.rowsSinceFlush >= kFlushEvery) {
    fflush(s.file);
    s.rowsSinceFlush = 0;
  }
}

// Mean of the pixels around (X, Y) that lie inside the plane; -1 outside.
int samplePlane(const uint8_t* plane, int stride, int width, int height, double fx, double fy) {
  // fx and fy are rounded to the nearest pixel, which must itself lie in the plane; only its
  // neighbours are clipped. At (0, 0) the 5 by 3 block shrinks to 3 by 2, so the sum is divided by
  // 6.
  const long x = std::lround(fx);
  const long y = std::lround(fy);
  if (x < 0 || y < 0 || x >= width || y >= height) return -1;
  int sum = 0;
  int count = 0;
  for (long row = y - 1; row <= y + 1; ++row) {
    if (row < 0 || row >= height) continue;
    for (long col = x - 2; col <= x + 2; ++col) {
      if (col < 0 || col >= width) continue;
      sum += plane[row * stride + col];
      ++count;
    }
  }
  return count > 0 ? sum / count : -1;
}

}  // namespace

// The mode must suit a write-only descriptor, such as "w" or "wb", or fdopen fails. Whoever gets
// the file must close it.
FILE* createDiagnosticFile(const std::string& path, const char* mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  // fdopen takes over the descriptor only when it succeeds; on failure it is still open and has to
  // be closed here.
  if (file == nullptr) close(fd);
  return file;
}

// The result has no extension; callers append one, which lets the dump give its stream and index
// the same base name.
std::string diagnosticFilePath(const std::string& prefix) {
  std::string dir = LogManager::instance().logDirectory();
  if (dir.empty()) dir = "/tmp";
  timeval now{};
  gettimeofday(&now, nullptr);
  const std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
  // Files are created exclusively; the milliseconds and the process id keep a second process
  // that switches on in the same second from finding the name taken.
  char rest[48];
  std::snprintf(rest, sizeof(rest), "_%03d_%lu", static_cast<int>(now.tv_usec / 1000),
                static_cast<unsigned long>(getpid()));
  return dir + "/" + prefix + stamp + rest;
}

int64_t decodeTimestampStrip(const uint8_t* data, int width, int height, int stride, int pixelSize, int channel,
                             double x0, double y0, double cw, double ch) {
  // The finite checks are needed because comparisons with NaN are false and would let it through
  // the range tests. Cells under 3 pixels are refused since each is read as a 3 by 3 block, which
  // would take in neighbouring cells.
  if (data == nullptr || width <= 0 || height <= 0 || pixelSize < 1 || channel < 0 || channel >= pixelSize ||
      stride < width * pixelSize || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(cw) ||
      !std::isfinite(ch) || cw < 3 || ch < 3 || x0 < 0 || y0 < 0 || x0 + 42 * cw > width || y0 + ch > height) {
    return -1;
  }
  auto cell = [&](int i) -> int {
    const long px = static_cast<long>(std::floor((i + 0.5) * cw + x0));
    const long py = static_cast<long>(std::floor(0.5 * ch + y0));
    if (px < 1 || py < 1 || px + 1 >= width || py + 1 >= height) return -1;
    int sum = 0;
    for (long y = py - 1; y <= py + 1; ++y) {
      for (long x = px - 1; x <= px + 1; ++x) sum += data[y * stride + x * pixelSize + channel];
    }
    return sum / 9;
  };
  // The first two cells calibrate the rest. White 235 and black 16 give threshold 125 and margin
  // 36, so a sample from 90 to 160 is too ambiguous and fails the whole strip.
  const int white = cell(0);
  const int black = cell(1);
  if (white < 0 || black < 0 || white - black < 80) return -1;
  const int threshold = (white + black) / 2;
  const int margin = (white - black) / 6;
  uint64_t bits = 0;
  for (int i = 2; i < 42; ++i) {
    const int sample = cell(i);
    if (sample < 0 || std::abs(sample - threshold) < margin) return -1;
    bits = (bits << 1) | (sample > threshold ? 1u : 0u);
  }
  // The 40 bits arrive highest first: 32 of value, then 8 of checksum, which is the sum of the
  // four value bytes modulo 256. For 0x01020304 the checksum must be 0x0a. The value is returned
  // as a 64-bit number, so even 0xffffffff differs from -1.
  const uint32_t v = static_cast<uint32_t>(bits >> 8);
  const uint32_t checksum = static_cast<uint32_t>(bits & 0xff);
  if (checksum != ((v + (v >> 8) + (v >> 16) + (v >> 24)) & 0xff)) return -1;
  return v;
}

bool FrameTrace::enabled() { return settings().frameTrace; }

bool FrameTrace::videoDumpEnabled() { return settings().dumpVideo; }

int64_t FrameTrace::nowMicros() { return rtc::TimeMicros(); }

// A trace clock that advances in coarse steps lags behind between them, which makes the measured
// difference too small, so the largest one is the closest. Differences of 500, 498 and 503 give
// offsets of 500, 500 and 503. A failed exchange reloads `current`, and the loop tests again
// against the other thread's value.
int64_t FrameTrace::qpcMicrosToTraceMicros(int64_t qpcMicros) {
  const int64_t candidate = nowMicros() - qpcNowMicros();
  int64_t current = g_qpc_offset.load();
  while (candidate > current && !g_qpc_offset.compare_exchange_weak(current, candidate)) {
  }
  return qpcMicros + g_qpc_offset.load();
}

// Gives the present time on the trace clock's scale but with the finer steps of QPC, comparable
// with values converted by qpcMicrosToTraceMicros.
int64_t FrameTrace::traceNowFromQpc() { return qpcMicrosToTraceMicros(qpcNowMicros()); }

int FrameTrace::readFrameId(const uint8_t* plane, int stride, int width, int height) {
  return readFrameId(plane, stride, width, height, settings().strip);
}

int FrameTrace::readFrameId(const uint8_t* plane, int stride, int width, int height, const FrameIdStripSettings& s) {
  if (plane == nullptr || width <= 0 || height <= 0 || stride < width) return -1;
  // Positions are in reference pixels and scaled to the plane, so one setting serves every decoded
  // size. A reference size of zero or less falls back to 1920 by 1440.
  const double sx = static_cast<double>(width) / (s.refWidth > 0 ? s.refWidth : 1920);
  const double sy = static_cast<double>(height) / (s.refHeight > 0 ? s.refHeight : 1440);
  const double y = (s.y + s.row) * sy;
  auto sample = [&](double x) { return samplePlane(plane, stride, width, height, x, y); };
  int d[65];
  int m = 0;
  for (int i = 0; i <= 64; ++i) {
    // Slides a white-black pair of 32-pixel cells over 65 start positions and notes the contrast
    // between their centres at each. A position that falls outside the plane counts as no
    // contrast.
    const int a = sample((s.x + i + 16) * sx);
    const int b = sample((s.x + i + 48) * sx);
    d[i] = a < 0 || b < 0 ? 0 : a - b;
    if (d[i] > m) m = d[i];
  }
  if (m < 80) return -1;
  // The contrast stays high over a run of positions, so the middle of that run is taken as the
  // strip's start. The first loop ends because the maximum itself passes the 90% test. If the run
  // goes from 14 to 46, the start is 30 + s.x, or 130 with the default x.
  int a = 0;
  while (a <= 64 && 10 * d[a] < 9 * m) ++a;
  int b = a;
  while (b < 64 && 10 * d[b + 1] >= 9 * m) ++b;
  const double c = (a + b) / 2.0 + s.x;
  const int white = sample((c + 16) * sx);
  const int black = sample((c + 48) * sx);
  const int threshold = (white + black) / 2;
  int value = 0;
  for (int k = 0; k < 16; ++k) {
    // The 16 bits follow the two marker cells, highest first, and are read at their centres: 80
    // reference pixels after the start for the first, 560 for the last.
    const int v = sample(((k + 2.5) * 32 + c) * sx);
    if (v < 0) return -1;
    value = (value << 1) | (v > threshold ? 1 : 0);
  }
  return value;
}

// Other buffer types, such as native textures, give -1 and are not converted. `buffer` keeps a
// reference, so the luma pointer stays valid while the strip is read.
int64_t FrameTrace::readProbeTimestamp(const webrtc::VideoFrame& frame) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return -1;
  const uint8_t* luma = nullptr;
  int stride = 0;
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
    const webrtc::I420BufferInterface* i420 = buffer->GetI420();
    luma = i420->DataY();
    stride = i420->StrideY();
  } else if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
    const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
    luma = nv12->DataY();
    stride = nv12->StrideY();
  } else {
    return -1;
  }
  return readProbeTimestampFromLuma(luma, stride, buffer->width(), buffer->height(), settings().probe);
}

int64_t FrameTrace::readProbeTimestamp(const uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr) return -1;
  return readProbeTimestampFromLuma(luma, stride, width, height, settings().probe);
}

// Strip cells are 8 reference pixels wide. With a reference width of 1920, a frame 1280 wide has
// cells of 5.33 pixels; below a width of 720 they drop under 3 and decodeTimestampStrip returns
// -1.
int64_t FrameTrace::readProbeTimestampFromLuma(const uint8_t* plane, int stride, int width, int height,
                                               const TimestampProbeSettings& s) {
  if (!s.on || s.refWidth <= 0 || s.refHeight <= 0) return -1;
  const double sx = static_cast<double>(width) / s.refWidth;
  const double sy = static_cast<double>(height) / s.refHeight;
  return decodeTimestampStrip(plane, width, height, stride, 1, 0, s.x * sx, s.y * sy, 8 * sx, 8 * sy);
}

// Key 0 means no key and is ignored. If the key is still pending, its older frame never finished,
// so that one is written as "lost" before the new record takes its place.
void FrameTrace::beginFrame(uint64_t key, int frameId, uint32_t rtpTimestamp, int width, int height,
                            int64_t firstPacket, int64_t lastPacket, int64_t decoded, int64_t contentStamp) {
  if (key == 0 || !enabled()) return;
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (auto it = s.pending.find(key); it != s.pending.end()) {
    writeRow(s, it->second, -1, "lost");
    s.pending.erase(it);
  }
  // The hash map has no order, so the oldest record is found by scanning for the lowest seq; with
  // at most 64 entries this stays cheap.
  if (s.pending.size() >= kTableLimit) {
    auto oldest = s.pending.begin();
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    writeRow(s, oldest->second, -1, "lost");
    s.pending.erase(oldest);
  }
  Record r;
  r.contentStamp = contentStamp;
  r.seq = s.nextSeq++;
  r.frameId = frameId;
  r.rtp = rtpTimestamp;
  r.width = width;
  r.height = height;
  r.firstPacket = firstPacket;
  r.lastPacket = lastPacket;
  r.decoded = decoded;
  s.pending[key] = r;
}

// Ends a frame that did not go to the renderer, so its glass time is -1. An unknown key, such as
// one already evicted, is ignored.
void FrameTrace::finishFrame(uint64_t key, const char* result) {
  if (!enabled()) return;
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.pending.find(key);
  if (it == s.pending.end()) return;
  writeRow(s, it->second, -1, result);
  s.pending.erase(it);
}

// Moves the record from the caller's key to its seq, after which the key is free for another frame
// and finishFrame no longer finds this one. The renderer side must pass on the returned seq; 0
// means there is nothing to trace.
uint64_t FrameTrace::handToRenderer(uint64_t key, int64_t submit) {
  if (!enabled()) return 0;
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.pending.find(key);
  if (it == s.pending.end()) return 0;
  Record r = it->second;
  s.pending.erase(it);
  r.submit = submit;
  s.rendering[r.seq] = r;
  while (s.rendering.size() > kTableLimit) {
    writeRow(s, s.rendering.begin()->second, -1, "lost");
    s.rendering.erase(s.rendering.begin());
  }
  return r.seq;
}

// Only stores the times. It must run before finishRenderedFrame, which writes the row and removes
// the record.
void FrameTrace::setRenderTimes(uint64_t seq, int64_t renderEntry, int64_t publish, int64_t pickup,
                                int64_t presentCall) {
  if (seq == 0 || !enabled()) return;
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.rendering.find(seq);
  if (it == s.rendering.end()) return;
  it->second.renderEntry = renderEntry;
  it->second.publish = publish;
  it->second.pickup = pickup;
  it->second.presentCall = presentCall;
}

// Replaces the submit time stored by handToRenderer with the one given here, then writes the row.
void FrameTrace::finishRenderedFrame(uint64_t seq, int64_t submit, int64_t glass, const char* result) {
  if (seq == 0 || !enabled()) return;
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.rendering.find(seq);
  if (it == s.rendering.end()) return;
  it->second.submit = submit;
  writeRow(s, it->second, glass, result);
  s.rendering.erase(it);
}

// The extension comes from the codec of the first dumped frame, and every later frame goes into
// the same stream file, whatever its codec.
void FrameTrace::dumpEncodedFrame(bool isH265, const uint8_t* bytes, size_t size, uint32_t rtpTimestamp,
                                  bool keyFrame, int width, int height, int64_t firstPacket, int64_t lastPacket,
                                  int64_t decodeTime) {
  if (bytes == nullptr || size == 0 || !videoDumpEnabled()) return;
  DumpState& s = dump();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.cannotOpen) return;
  if (s.stream == nullptr) {
    const std::string base = diagnosticFilePath("video_dump_");
    const std::string streamPath = base + (isH265 ? ".h265" : ".h264");
    s.stream = createDiagnosticFile(streamPath, "wb");
    s.index = createDiagnosticFile(base + ".csv", "w");
    // A stream without its index, or the reverse, is not kept open: one failure closes the other
    // file and turns the dump off for this process.
    if (s.stream == nullptr || s.index == nullptr) {
      if (s.stream != nullptr) fclose(s.stream);
      if (s.index != nullptr) fclose(s.index);
      s.stream = s.index = nullptr;
      s.cannotOpen = true;
      RTC_LOG(LS_WARNING) << "[VideoDump] cannot open " << base << ".*";
      return;
    }
    fputs(clockLine().c_str(), s.index);
    fputs("idx,offset,size,key,rtp_ts,width,height,first_pkt_us,last_pkt_us,decode_us\n", s.index);
    RTC_LOG(LS_WARNING) << "[VideoDump] writing " << streamPath;
  }
  // Taken before the write, so it marks the frame's first byte. Frames of 5000 and then 1200 bytes
  // get offsets 0 and 5000.
  const long offset = ftell(s.stream);
  fwrite(bytes, 1, size, s.stream);
  fprintf(s.index, "%llu,%ld,%zu,%d,%u,%d,%d,%lld,%lld,%lld\n", static_cast<unsigned long long>(s.frameIndex),
          static_cast<long>(static_cast<int32_t>(offset)), size, keyFrame ? 1 : 0, rtpTimestamp, width, height,
          static_cast<long long>(firstPacket), static_cast<long long>(lastPacket), static_cast<long long>(decodeTime));
  if (++s.frameIndex % kFlushEvery == 0) {
    fflush(s.stream);
    fflush(s.index);
  }
}

// The two locks are taken one after the other, not nested, so this adds no lock order between dump
// and trace.
std::string FrameTrace::flushForTesting() {
  {
    DumpState& d = dump();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.stream != nullptr) fflush(d.stream);
    if (d.index != nullptr) fflush(d.index);
  }
  TraceState& s = trace();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) fflush(s.file);
  return s.file != nullptr ? s.path : std::string();
}

}  // namespace halvo::diagnostics
