#ifndef TOVRELA_SRC_DIAGNOSTICS_ENCODED_STREAM_DUMP_H_
#define TOVRELA_SRC_DIAGNOSTICS_ENCODED_STREAM_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace halvo::diagnostics {

struct EncodedDumpPacket {
  std::vector<uint8_t> bytes;
  int64_t time = 0;         // qpcNowMicros at arrival
  int64_t captureTimeNs = 0;
  uint32_t rtpTimestamp = 0;
  uint16_t frameId = 0;
  bool keyFrame = false;
};

// The encoded output of one video encoder, kept in memory while armed (from its next key frame,
// up to 15 s, 64 MiB or 12000 outputs) and then written by a writer thread ("halvo-enc-dump") as
// <dir>/<local time>_<pid>_<n>/stream.h264|h265, frames.csv and status.txt. Created disarmed;
// nothing in the library arms it. Owned by the encoder, used on its thread.
class EncodedDump {
 public:
  EncodedDump() = default;
  ~EncodedDump();  // close()
  EncodedDump(const EncodedDump&) = delete;
  EncodedDump& operator=(const EncodedDump&) = delete;

  // Starts collecting into `directory` (a writer left from an earlier hand-off is joined first).
  void arm(const std::string& directory);
  // codec: 264, 265, or 0 for any other.
  void appendFrame(const uint8_t* bytes, size_t size, int codec, bool keyFrame, uint32_t rtpTimestamp,
                   int64_t captureTimeNs, uint16_t frameId, int32_t width, int32_t height);
  bool wantsKeyFrame() const { return false; }
  // Finishes a collecting dump with "encoder_closed" and joins the writer.
  void close();

 private:
  void finish(const std::string& reason);

  std::string directory_;
  std::vector<EncodedDumpPacket> packets_;
  std::thread writer_;
  int64_t firstTime_ = 0;
  size_t totalBytes_ = 0;
  bool armed_ = false;
  int32_t codec_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_ENCODED_STREAM_DUMP_H_
