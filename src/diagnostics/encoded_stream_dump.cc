#include "diagnostics/encoded_stream_dump.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <utility>

#include "diagnostics/ts_probe.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxDurationUs = 15000000;
constexpr size_t kMaxBytes = 67108864;
constexpr size_t kMaxPackets = 12000;

std::atomic<unsigned> g_handoffs{0};

struct WriterJob {
  std::string directory;
  int32_t codec = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string reason;
  std::vector<EncodedDumpPacket> packets;
};

void writeFiles(const WriterJob& job) {
  internal::setCurrentThreadName("halvo-enc-dump");
  try {
    fs::create_directories(job.directory);
    std::ofstream stream(fs::path(job.directory) / (job.codec == 265 ? "stream.h265" : "stream.h264"),
                         std::ios::binary | std::ios::trunc);
    std::ofstream frames(fs::path(job.directory) / "frames.csv", std::ios::trunc);
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    frames.exceptions(std::ios::failbit | std::ios::badbit);
    frames << "sequence,qpc_us,rtp_timestamp,callback_capture_ns,frame_id,offset,length,key,width,height\n";
    uint64_t offset = 0;
    for (size_t i = 0; i < job.packets.size(); ++i) {
      const EncodedDumpPacket& p = job.packets[i];
      stream.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
      frames << i << ',' << p.time << ',' << p.rtpTimestamp << ',' << p.captureTimeNs << ',' << p.frameId << ','
             << offset << ',' << p.bytes.size() << ',' << (p.keyFrame ? 1 : 0) << ',' << job.width << ','
             << job.height << '\n';
      offset += p.bytes.size();
    }
    stream.close();
    frames.close();
    std::ofstream status(fs::path(job.directory) / "status.txt", std::ios::trunc);
    status.exceptions(std::ios::failbit | std::ios::badbit);
    status << "write_complete=1\nstop_reason=" << job.reason << "\npackets=" << job.packets.size()
           << "\nbytes=" << offset << "\ncodec=" << job.codec << "\nqpc_first_us=" << job.packets.front().time
           << "\nqpc_last_us=" << job.packets.back().time << "\n";
    status.close();
    RTC_LOG(LS_INFO) << "[EncodedDump] saved " << job.packets.size() << " frames: " << job.directory;
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "[EncodedDump] write failed (incomplete capture): " << e.what();
  }
}

bool startsWithStartCode(const uint8_t* bytes, size_t size) {
  if (size < 4) return false;
  return (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) ||
         (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
}

}  // namespace

EncodedDump::~EncodedDump() { close(); }

void EncodedDump::arm(const std::string& directory) {
  if (writer_.joinable()) writer_.join();
  directory_ = directory;
  packets_.clear();
  firstTime_ = 0;
  totalBytes_ = 0;
  armed_ = true;
}

void EncodedDump::appendFrame(const uint8_t* bytes, size_t size, int codec, bool keyFrame, uint32_t rtpTimestamp,
                              int64_t captureTimeNs, uint16_t frameId, int32_t width, int32_t height) {
  if (!armed_ || bytes == nullptr || size == 0) return;
  if (codec != 264 && codec != 265) return finish("unsupported_codec");
  const int64_t now = qpcNowMicros();
  if (firstTime_ == 0) {
    if (!keyFrame) return;
    if (!startsWithStartCode(bytes, size)) return finish("not_annex_b");
    firstTime_ = now;
    codec_ = codec;
    width_ = width;
    height_ = height;
  }
  if (now - firstTime_ >= kMaxDurationUs) return finish("duration_complete");
  if (codec != codec_ || width != width_ || height != height_) return finish("format_changed");
  if (totalBytes_ + size > kMaxBytes || packets_.size() >= kMaxPackets) return finish("memory_limit");
  try {
    EncodedDumpPacket packet;
    packet.bytes.assign(bytes, bytes + size);
    packet.time = now;
    packet.captureTimeNs = captureTimeNs;
    packet.rtpTimestamp = rtpTimestamp;
    packet.frameId = frameId;
    packet.keyFrame = keyFrame;
    packets_.push_back(std::move(packet));
  } catch (const std::bad_alloc&) {
    return finish("allocation_failed");
  }
  totalBytes_ += size;
}

void EncodedDump::close() {
  finish("encoder_closed");
  if (writer_.joinable()) writer_.join();
}

void EncodedDump::finish(const std::string& reason) {
  if (!armed_) return;
  armed_ = false;
  if (packets_.empty()) {
    RTC_LOG(LS_WARNING) << "[EncodedDump] no packets: " << reason;
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[96];
  snprintf(name, sizeof(name), "%04u%02u%02u_%02u%02u%02u_%lu_%u", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned long>(getpid()),
           g_handoffs.fetch_add(1) + 1);
  try {
    auto job = std::make_shared<WriterJob>();
    job->directory = (fs::path(directory_) / name).string();
    job->codec = codec_;
    job->width = width_;
    job->height = height_;
    job->reason = reason;
    job->packets = std::move(packets_);
    writer_ = std::thread([job] { writeFiles(*job); });
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "[EncodedDump] unable to start writer: " << e.what();
  }
  packets_.clear();
  firstTime_ = 0;
  totalBytes_ = 0;
}

}  // namespace halvo::diagnostics
