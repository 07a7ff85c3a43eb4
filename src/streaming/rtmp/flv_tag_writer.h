#ifndef TOVRELA_SRC_STREAMING_RTMP_FLV_TAG_WRITER_H_
#define TOVRELA_SRC_STREAMING_RTMP_FLV_TAG_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo::internal {

// FLV codec mapping of the publisher: H.264 as video codec id 7, HEVC as id 12 (hvcC sequence
// header), AAC as sound format 10, Opus as an enhanced-FLV audio track with the FourCC "Opus" and
// its identification header as sequence header. Pure serialisation: every call returns the bytes of
// one FLV unit (a tag with its trailing previous-tag-size), ready to be written to a sink that
// takes an FLV byte stream, such as FFmpeg's rtmp protocol.
enum class FlvVideoCodec { kH264, kHevc };
enum class FlvAudioCodec { kAac, kOpus };

struct FlvMetadata {
  bool hasVideo = false;
  FlvVideoCodec videoCodec = FlvVideoCodec::kH264;
  int width = 0;
  int height = 0;
  double frameRate = 0;
  bool hasAudio = false;
  FlvAudioCodec audioCodec = FlvAudioCodec::kAac;
  int sampleRate = 0;
  int channels = 0;
};

inline constexpr uint8_t kFlvTagAudio = 8;
inline constexpr uint8_t kFlvTagVideo = 9;
inline constexpr uint8_t kFlvTagScript = 18;
inline constexpr uint8_t kFlvCodecIdH264 = 7;
inline constexpr uint8_t kFlvCodecIdHevc = 12;
inline constexpr uint8_t kFlvSoundFormatAac = 10;
inline constexpr uint8_t kFlvSoundFormatExHeader = 9;

// The 9-byte file header with the first previous-tag-size (0).
std::vector<uint8_t> flvFileHeader(bool hasVideo, bool hasAudio);
// A script tag "onMetaData" with an ECMA array of the stream's properties, at time 0.
std::vector<uint8_t> flvMetadataTag(const FlvMetadata& metadata);
// The video sequence header: `record` is the avcC or hvcC record.
std::vector<uint8_t> flvVideoSequenceHeader(FlvVideoCodec codec, const std::vector<uint8_t>& record,
                                            int64_t timeMs);
// One coded picture in 4-byte length-prefixed form.
std::vector<uint8_t> flvVideoFrame(FlvVideoCodec codec, const uint8_t* data, size_t size, bool keyFrame,
                                   int64_t ptsMs, int64_t dtsMs);
// The end of the video sequence (packet type 2, no data): what FFmpeg's FLV muxer writes as the
// trailer of a live stream.
std::vector<uint8_t> flvVideoEndOfSequence(FlvVideoCodec codec, int64_t timeMs);
// The audio sequence header: AudioSpecificConfig for AAC, the identification header for Opus.
std::vector<uint8_t> flvAudioSequenceHeader(FlvAudioCodec codec, const std::vector<uint8_t>& config,
                                            int sampleRate, int channels, int64_t timeMs);
std::vector<uint8_t> flvAudioFrame(FlvAudioCodec codec, const uint8_t* data, size_t size, int sampleRate,
                                   int channels, int64_t timeMs);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_FLV_TAG_WRITER_H_
