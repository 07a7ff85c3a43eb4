/*
 * Makes short encoded clips for the RTMP tests and takes media apart again for checking. A clip is
 * encoded by running ffmpeg into a Matroska file, which libavformat then reads into parameter
 * sets, audio configuration and packets with millisecond times. The two record parsers fill the
 * parameter sets from the video stream's extradata and leave them empty when the record is too
 * short, which clip making then reports as an error. The FLV reader and the decoder work on their
 * own and keep no state between calls.
 */
#include "rtmp_test_media.h"

#include <cstdio>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tests/support/child_process.h"

namespace rtmp_test {
namespace {

std::vector<uint8_t> take(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// avcC: SPS and PPS of the first entries.
void parseAvcC(const std::vector<uint8_t>& r, TestMedia* m) {
  if (r.size() < 8) return;
  // The lists start after five fixed bytes. The low five bits of the next byte count the SPS
  // entries, so 0xE1 gives 1.
  size_t at = 5;
  const int spsCount = r[at++] & 0x1F;
  for (int i = 0; i < spsCount && at + 2 <= r.size(); ++i) {
    const size_t n = (r[at] << 8) | r[at + 1];
    at += 2;
    if (i == 0) m->sps = take(&r[at], n);
    at += n;
  }
  const int ppsCount = r[at++];
  for (int i = 0; i < ppsCount && at + 2 <= r.size(); ++i) {
    const size_t n = (r[at] << 8) | r[at + 1];
    at += 2;
    if (i == 0) m->pps = take(&r[at], n);
    at += n;
  }
}

// Byte 22 counts the arrays. Each array has a type byte, a two-byte count and then NAL units with
// two-byte lengths. Types 32, 33 and 34 are VPS, SPS and PPS, and the first non-empty one of each
// is kept.
void parseHvcC(const std::vector<uint8_t>& r, TestMedia* m) {
  if (r.size() < 23) return;
  size_t at = 22;
  const int arrays = r[at++];
  for (int a = 0; a < arrays && at + 3 <= r.size(); ++a) {
    const int type = r[at] & 0x3F;
    const int count = (r[at + 1] << 8) | r[at + 2];
    at += 3;
    for (int i = 0; i < count && at + 2 <= r.size(); ++i) {
      const size_t n = (r[at] << 8) | r[at + 1];
      at += 2;
      std::vector<uint8_t> nal = take(&r[at], n);
      if (type == 32 && m->vps.empty()) m->vps = nal;
      if (type == 33 && m->sps.empty()) m->sps = nal;
      if (type == 34 && m->pps.empty()) m->pps = nal;
      at += n;
    }
  }
}

}  // namespace

bool makeTestMedia(const std::string& dir, bool hevc, bool opus, int width, int height, int fps, double seconds,
                   TestMedia* media, std::string* error) {
  const std::string path = dir + "/media_" + (hevc ? "hevc" : "h264") + (opus ? "_opus" : "_aac") + ".mkv";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-f", "lavfi", "-i",
                                   std::string("sine=frequency=440:sample_rate=") + (opus ? "48000" : "44100"),
                                   "-t", std::to_string(seconds), "-pix_fmt", "yuv420p"};
  if (hevc) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params", "bframes=0:log-level=none:keyint=" +
                                                                   std::to_string(fps)});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-bf", "0", "-g", std::to_string(fps), "-profile:v", "baseline"});
  }
  if (opus) {
    argv.insert(argv.end(), {"-c:a", "libopus", "-ac", "2", "-b:a", "64k"});
  } else {
    argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "96k"});
  }
  argv.push_back(path);
  const test_support::ToolResult tool = test_support::runTool(argv, {}, std::chrono::seconds(120));
  if (!tool.ok()) {
    *error = "ffmpeg: " + tool.output;
    return false;
  }

  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(input, nullptr) < 0) {
    *error = "cannot read " + path;
    return false;
  }
  *media = TestMedia();
  media->hevc = hevc;
  media->opus = opus;
  int videoIndex = -1, audioIndex = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVCodecParameters* par = input->streams[i]->codecpar;
    std::vector<uint8_t> extra(par->extradata, par->extradata + par->extradata_size);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      videoIndex = static_cast<int>(i);
      media->width = par->width;
      media->height = par->height;
      if (hevc) parseHvcC(extra, media); else parseAvcC(extra, media);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      audioIndex = static_cast<int>(i);
      media->sampleRate = par->sample_rate;
      media->channels = par->ch_layout.nb_channels;
      media->audioConfig = extra;
    }
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    AVStream* stream = input->streams[packet->stream_index];
    MediaPacket out;
    out.data.assign(packet->data, packet->data + packet->size);
    const AVRational ms{1, 1000};
    out.ptsMs = av_rescale_q(packet->pts, stream->time_base, ms);
    // A packet without a dts takes its pts, since rescaling the no-value marker would not give a
    // time.
    out.dtsMs = av_rescale_q(packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts, stream->time_base, ms);
    out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (packet->stream_index == videoIndex) media->video.push_back(std::move(out));
    if (packet->stream_index == audioIndex) media->audio.push_back(std::move(out));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (media->sps.empty() || media->pps.empty() || media->video.empty() || media->audio.empty()) {
    *error = "test media lacks parameter sets or packets";
    return false;
  }
  return true;
}

std::vector<FlvTag> readFlvTags(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  // The shortest file has a 9-byte header and the 4-byte size field that precedes the first tag.
  if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') return tags;
  // The header gives its own length in bytes 5 to 8. With the usual 9 the first tag starts at 13.
  size_t at = (bytes[5] << 24 | bytes[6] << 16 | bytes[7] << 8 | bytes[8]) + 4;
  while (at + 11 <= bytes.size()) {
    FlvTag tag;
    tag.type = bytes[at] & 0x1F;
    const size_t size = bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    // The fourth time byte holds the top eight bits. Bytes 00 00 28 01 give 40 + 16777216 =
    // 16777256 ms.
    tag.timeMs = (bytes[at + 4] << 16 | bytes[at + 5] << 8 | bytes[at + 6]) | (int64_t(bytes[at + 7]) << 24);
    // A tag cut off at the end of the file is left out, and the tags before it are still returned.
    if (at + 11 + size > bytes.size()) break;
    tag.body.assign(bytes.begin() + at + 11, bytes.begin() + at + 11 + size);
    tags.push_back(std::move(tag));
    // Steps over the 11-byte tag header, the body and the 4-byte size that follows, so a 5-byte
    // body moves on by 20.
    at += 11 + size + 4;
  }
  return tags;
}

int decodeAll(bool hevcVideo, bool opusAudio, const std::vector<uint8_t>& extradata,
              const std::vector<std::vector<uint8_t>>& packets, int* width, int* height) {
  const AVCodecID id = opusAudio ? AV_CODEC_ID_OPUS : (hevcVideo ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return -1;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // FFmpeg may read past the end of the data, so zeroed padding follows it. The context owns this
  // buffer and frees it with itself.
  context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(extradata.begin(), extradata.end(), context->extradata);
  context->extradata_size = static_cast<int>(extradata.size());
  if (opusAudio) {
    context->sample_rate = 48000;
    // Byte 9 of an OpusHead is the channel count; a shorter record counts as stereo.
    av_channel_layout_default(&context->ch_layout, extradata.size() > 9 ? extradata[9] : 2);
  }
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return -1;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  bool refused = false;
  // Takes out the frames that are ready, as one packet can yield none or several. The size
  // reported is that of the last frame.
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      ++frames;
      if (width) *width = frame->width;
      if (height) *height = frame->height;
      av_frame_unref(frame);
    }
  };
  for (const auto& data : packets) {
    av_new_packet(packet, static_cast<int>(data.size()));
    std::copy(data.begin(), data.end(), packet->data);
    // A refusal is only noted, so the remaining packets still run and the cleanup below is
    // reached.
    if (avcodec_send_packet(context, packet) < 0) refused = true;
    av_packet_unref(packet);
    drain();
  }
  // The null packet tells the decoder that the stream ends, which releases frames it still holds
  // back; without it the count could come out short.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return refused ? -1 : frames;
}

}  // namespace rtmp_test
