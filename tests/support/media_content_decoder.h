#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DECODER_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DECODER_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"

namespace test_support {

struct DecodeOptions {
  bool audio = true;
  bool video = true;
  // Pictures scaled to this size; 0 keeps the decoded size.
  int width = 0;
  int height = 0;
  // Audio converted to this rate and channel count; 0 keeps the decoded ones.
  int audio_rate = 0;
  int audio_channels = 0;
  // Holes in the audio timestamps longer than this (lost packets, a pause) are filled with digital
  // silence, so later samples keep their places; shorter ones (the jitter of timestamps taken from
  // a capture clock) are left alone and the samples follow each other.
  double audio_gap_seconds = 0.05;
  // Stop once the media reaches this many seconds past its first timestamp; 0 reads to the end
  // (a live URL needs a limit).
  double max_seconds = 0;
  // Give up (with an error) after this much time, opening included.
  double timeout_seconds = 60;
  // When set, each picture goes here as it is decoded instead of into DecodedMedia::pictures,
  // so long runs need not keep every picture.
  std::function<void(TimedPicture&&)> on_picture;
  // Options of the demuxer or protocol, as ffmpeg takes them before -i (e.g. live_start_index).
  std::map<std::string, std::string> input_options;
};

// What a file or URL (FLV, MP4, MPEG-TS, HLS playlist, RTMP, HTTP-FLV, WAV) decodes to, with
// FFmpeg's own demuxers and decoders, the same as ffmpeg -i would give.
struct DecodedMedia {
  std::string error;  // empty when decoding went through
  std::string audio_codec;
  std::string video_codec;
  // 16-bit interleaved; start_seconds is the first sample's presentation time. Holes in the audio
  // timestamps are filled with digital silence (see audio_gaps and DecodeOptions), so times stay
  // on the timeline.
  PcmAudio audio;
  // Each decoded audio frame's first sample (index in `audio`, per channel) and its timestamp.
  std::vector<std::pair<size_t, double>> audio_timestamps;
  // Presentation times in seconds on the same timeline as the audio.
  std::vector<TimedPicture> pictures;
  int picture_count = 0;  // pictures decoded, including those handed to on_picture
  double first_picture_time = 0;
  double last_picture_time = 0;
  int audio_gaps = 0;
  // The largest distance between an audio frame's timestamp and where its samples were placed.
  double audio_jitter_seconds = 0;

  bool ok() const { return error.empty(); }
  double audioSeconds() const { return audio.durationSeconds(); }
  // From the first picture's time to the last one's, plus one mean picture interval.
  double videoSeconds() const;
  // The presentation time, by the timestamp of the frame it came in, of the sample at
  // `timeline_seconds` of `audio` (start_seconds + index / rate): exact for clicks found in audio
  // whose timestamps jitter.
  double audioTimeOf(double timeline_seconds) const;
  std::string describe() const;
};

DecodedMedia decodeMedia(const std::string& url, const DecodeOptions& options = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_DECODER_H_
