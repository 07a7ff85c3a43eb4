#include "diagnostics/encoded_stream_dump.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// A short H.264 stream from the ffmpeg tool, cut into access units at its delimiters.
std::vector<AccessUnit> encodedStream(const TempDir& dir, int frames, const char* size) {
  const std::string path = dir.file(std::string("source_") + size + ".h264");
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=10", "-frames:v",
       std::to_string(frames), "-c:v", "libx264", "-x264-params", "aud=1:keyint=5", "-f", "h264", "-y", path},
      {}, std::chrono::seconds(120));
  EXPECT_TRUE(made.ok()) << made.output;
  const std::string data = test_support::readFile(path);
  std::vector<AccessUnit> units;
  const std::string delimiter("\0\0\0\x01\x09", 5);
  size_t at = data.find(delimiter);
  while (at != std::string::npos) {
    const size_t next = data.find(delimiter, at + 5);
    const std::string unit = data.substr(at, next == std::string::npos ? std::string::npos : next - at);
    AccessUnit au;
    au.bytes.assign(unit.begin(), unit.end());
    // An IDR slice (type 5) makes a key frame.
    for (size_t i = 0; i + 4 < unit.size(); ++i) {
      if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) au.key = true;
    }
    units.push_back(std::move(au));
    at = next;
  }
  return units;
}

std::string onlySubfolder(const std::string& dir) {
  std::string found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) found = entry.path().string();
  }
  return found;
}

TEST(EncodedStreamDumpTest, WritesAStreamThatFfprobeReads) {
  TempDir dir("encoded-dump");
  std::vector<AccessUnit> units = encodedStream(dir, 12, "160x120");
  ASSERT_GE(units.size(), 12u);
  // Start on a delta frame: it is skipped until the first key frame.
  const AccessUnit delta = units[1];
  const std::string out = dir.makeSubdir("out");
  {
    EncodedDump dump;
    dump.arm(out);
    EXPECT_FALSE(dump.wantsKeyFrame());
    dump.appendFrame(delta.bytes.data(), delta.bytes.size(), 264, false, 1, 2, 3, 160, 120);
    uint32_t rtp = 1000;
    for (const AccessUnit& au : units) {
      dump.appendFrame(au.bytes.data(), au.bytes.size(), 264, au.key, rtp += 9000, 77, 5, 160, 120);
    }
    dump.close();
  }
  const std::string folder = onlySubfolder(out);
  ASSERT_FALSE(folder.empty());
  const std::string status = test_support::readFile(folder + "/status.txt");
  EXPECT_NE(status.find("write_complete=1\nstop_reason=encoder_closed\npackets=12\n"), std::string::npos) << status;
  EXPECT_NE(status.find("codec=264\n"), std::string::npos) << status;
  const std::string csv = test_support::readFile(folder + "/frames.csv");
  EXPECT_EQ(csv.rfind("sequence,qpc_us,rtp_timestamp,callback_capture_ns,frame_id,offset,length,key,width,height\n", 0),
            0u);
  const test_support::ToolResult probe = test_support::runTool(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", folder + "/stream.h264"});
  ASSERT_TRUE(probe.ok()) << probe.output;
  EXPECT_EQ(probe.output, "h264,160,120,12\n");
}

TEST(EncodedStreamDumpTest, StopReasons) {
  TempDir dir("encoded-dump");
  const std::vector<AccessUnit> small = encodedStream(dir, 6, "160x120");
  const std::vector<AccessUnit> big = encodedStream(dir, 6, "320x240");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(big.empty());
  {
    // A resolution change keeps only the frames before it.
    const std::string out = dir.makeSubdir("format");
    EncodedDump dump;
    dump.arm(out);
    for (int i = 0; i < 3; ++i) dump.appendFrame(small[i].bytes.data(), small[i].bytes.size(), 264, small[i].key, 0, 0, 0, 160, 120);
    dump.appendFrame(big[0].bytes.data(), big[0].bytes.size(), 264, true, 0, 0, 0, 320, 240);
    dump.close();
    const std::string status = test_support::readFile(onlySubfolder(out) + "/status.txt");
    EXPECT_NE(status.find("stop_reason=format_changed\npackets=3\n"), std::string::npos) << status;
  }
  {
    test_support::LogCapture log;
    const std::string out = dir.makeSubdir("annexb");
    EncodedDump dump;
    dump.arm(out);
    const uint8_t avcc[] = {0, 0, 0, 9, 0x65, 1, 2, 3, 4};
    dump.appendFrame(avcc, sizeof(avcc), 264, true, 0, 0, 0, 160, 120);
    dump.appendFrame(small[0].bytes.data(), small[0].bytes.size(), 264, true, 0, 0, 0, 160, 120);
    dump.close();
    EXPECT_TRUE(log.contains("[EncodedDump] no packets: not_annex_b"));
    EXPECT_TRUE(onlySubfolder(out).empty());
  }
  {
    // After 12000 packets the next output stops the dump.
    const std::string out = dir.makeSubdir("limit");
    EncodedDump dump;
    dump.arm(out);
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    for (int i = 0; i < 12001; ++i) dump.appendFrame(unit, sizeof(unit), 264, true, i, 0, 0, 8, 8);
    dump.close();
    const std::string status = test_support::readFile(onlySubfolder(out) + "/status.txt");
    EXPECT_NE(status.find("stop_reason=memory_limit\npackets=12000\nbytes=72000\n"), std::string::npos) << status;
  }
  {
    test_support::LogCapture log;
    EncodedDump dump;
    dump.arm(dir.file("never"));
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    dump.appendFrame(unit, sizeof(unit), 0, true, 0, 0, 0, 8, 8);
    EXPECT_TRUE(log.contains("[EncodedDump] no packets: unsupported_codec"));
    EncodedDump idle;
    idle.arm(dir.file("never"));
    idle.close();
    EXPECT_TRUE(log.contains("[EncodedDump] no packets: encoder_closed"));
  }
}

}  // namespace
}  // namespace halvo::diagnostics
