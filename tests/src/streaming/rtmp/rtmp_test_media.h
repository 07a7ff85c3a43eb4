#ifndef TOVRELA_TESTS_SRC_STREAMING_RTMP_RTMP_TEST_MEDIA_H_
#define TOVRELA_TESTS_SRC_STREAMING_RTMP_RTMP_TEST_MEDIA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace rtmp_test {

struct MediaPacket {
  std::vector<uint8_t> data;  // video: 4-byte length-prefixed NAL units
  int64_t ptsMs = 0;
  int64_t dtsMs = 0;
  bool key = false;
};

// Encoded test streams made by the ffmpeg tool and read back with libavformat.
struct TestMedia {
  bool hevc = false;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> vps, sps, pps;
  std::vector<MediaPacket> video;
  bool opus = false;
  int sampleRate = 0;
  int channels = 0;
  std::vector<uint8_t> audioConfig;  // AudioSpecificConfig or OpusHead
  std::vector<MediaPacket> audio;
};

// A testsrc/sine clip of `seconds`: H.264 (libx264, no B-frames) or HEVC (libx265), AAC or Opus.
// False with `error` when the tool fails.
bool makeTestMedia(const std::string& dir, bool hevc, bool opus, int width, int height, int fps,
                   double seconds, TestMedia* media, std::string* error);

// One tag of an FLV file.
struct FlvTag {
  uint8_t type = 0;
  int64_t timeMs = 0;
  std::vector<uint8_t> body;
};
// The tags of an FLV file; empty when the file has no FLV header.
std::vector<FlvTag> readFlvTags(const std::string& path);

// Decodes every packet of a stream with FFmpeg's decoder; the number of frames that came out,
// -1 when a packet was refused.
int decodeAll(bool hevcVideo, bool opusAudio, const std::vector<uint8_t>& extradata,
              const std::vector<std::vector<uint8_t>>& packets, int* width, int* height);

}  // namespace rtmp_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_RTMP_RTMP_TEST_MEDIA_H_
