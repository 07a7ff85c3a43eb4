/*
 * Decodes one file or URL through FFmpeg into 16-bit sound and 0xRRGGBB pictures on a common
 * timeline in seconds. decodeMedia() opens the input, picks at most one audio and one video
 * stream, and feeds their packets to decodePacket(), which passes the decoded frames to a
 * Collector that converts them and adds them to the result. The Collector keeps its resampler and
 * its place on the timeline from frame to frame, so frames have to arrive in the order the decoder
 * gives them. Helpers return an error text, empty for success, and the first one ends up in
 * DecodedMedia::error.
 */
#include "tests/support/media_content_decoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "tests/support/media_content_clock.h"

namespace test_support {
namespace {

// av_strerror() writes a generic text even for a code it does not know, so its own result needs no
// check.
std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// unique_ptr runs these deleters with a non-null pointer. FFmpeg's free functions mostly want the
// pointer's address so that they can null it; here that is the by-value parameter.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct SwsFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// FFmpeg polls this during blocking input and abandons the call once it returns 1. The deadline is
// an absolute steady time, so one value covers opening, probing and reading together.
int interruptAfterDeadline(void* deadline) {
  return steadySeconds() > *static_cast<double*>(deadline) ? 1 : 0;
}

// One decoder of one stream.
struct StreamDecoder {
  // -1 while no stream is chosen. Packets carry indexes from 0 up, so an unused decoder matches
  // none of them.
  int index = -1;
  AVRational time_base{1, 1};
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
};

// Finding no stream of the kind is not an error here: the result is empty, `decoder->index` stays
// -1, and decodeMedia() complains when both kinds are absent.
std::string openDecoder(AVFormatContext* format, AVMediaType type, StreamDecoder* decoder,
                        std::string* name) {
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, type, -1, -1, &codec, 0);
  if (index < 0) return "";
  if (codec == nullptr) return "no decoder for stream " + std::to_string(index);
  decoder->index = index;
  decoder->time_base = format->streams[index]->time_base;
  decoder->codec.reset(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder->codec.get(), format->streams[index]->codecpar);
  // Tells the decoder the unit of the packets' timestamps, which it needs to move a frame's time
  // when it drops leading audio samples. It has to be set before the decoder is opened.
  decoder->codec->pkt_timebase = decoder->time_base;
  decoder->codec->thread_count = 2;
  const int result = avcodec_open2(decoder->codec.get(), codec, nullptr);
  if (result < 0) return "cannot open the " + std::string(codec->name) + " decoder: " + averror(result);
  *name = codec->name;
  return "";
}

// Converts decoded frames into the results.
class Collector {
 public:
  // Keeps a reference to the options and a pointer to the result, so both must outlive the
  // Collector.
  Collector(const DecodeOptions& options, DecodedMedia* media) : options_(options), media_(media) {}
  ~Collector() { av_channel_layout_uninit(&input_layout_); }

  std::string addAudio(AVFrame* frame, AVRational time_base);
  std::string addPicture(AVFrame* frame, AVRational time_base);

 private:
  const DecodeOptions& options_;
  DecodedMedia* media_;
  std::unique_ptr<SwrContext, SwrFree> resampler_;
  // The input format the resampler was built for; -1 equals no sample format.
  int input_rate_ = 0;
  int input_format_ = -1;
  AVChannelLayout input_layout_{};
  bool audio_started_ = false;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
};

// Appends one frame's samples, first filling with silence any hole its timestamp shows. The order
// matters: resampler, then timestamp and hole, then conversion, because the hole is measured
// against what has been placed so far.
std::string Collector::addAudio(AVFrame* frame, AVRational time_base) {
  const bool changed = !resampler_ || frame->sample_rate != input_rate_ || frame->format != input_format_ ||
                       av_channel_layout_compare(&frame->ch_layout, &input_layout_) != 0;
  if (changed) {
    // The first frame settles the output rate and channel count for the whole result. If the input
    // format changes later, a new resampler converts to the same output, so sample indexes keep
    // one meaning.
    if (!audio_started_) {
      media_->audio.rate = options_.audio_rate > 0 ? options_.audio_rate : frame->sample_rate;
      media_->audio.channels =
          options_.audio_channels > 0 ? options_.audio_channels : frame->ch_layout.nb_channels;
    }
    AVChannelLayout output_layout{};
    av_channel_layout_default(&output_layout, media_->audio.channels);
    SwrContext* context = nullptr;
    int result = swr_alloc_set_opts2(&context, &output_layout, AV_SAMPLE_FMT_S16, media_->audio.rate,
                                     &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                     frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&output_layout);
    // swr_free() accepts a null context, so one branch serves both a failed allocation and a
    // failed init.
    if (result < 0 || (result = swr_init(context)) < 0) {
      swr_free(&context);
      return "cannot convert the audio: " + averror(result);
    }
    resampler_.reset(context);
    input_rate_ = frame->sample_rate;
    input_format_ = frame->format;
    av_channel_layout_uninit(&input_layout_);
    av_channel_layout_copy(&input_layout_, &frame->ch_layout);
  }
  PcmAudio& audio = media_->audio;
  // A frame without a timestamp simply follows the samples before it and leaves no entry in
  // `audio_timestamps`.
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    const double time = static_cast<double>(frame->best_effort_timestamp) * av_q2d(time_base);
    // The resampler may still hold samples of earlier frames; this frame's first comes after them.
    const auto held = static_cast<size_t>(swr_get_delay(resampler_.get(), audio.rate));
    if (!audio_started_) {
      audio.start_seconds = time;
    } else {
      // Positive when the frame is stamped later than its samples would land. With 48000 stereo
      // frames placed from 0 s, nothing held and a stamp of 1.5 s, it is 0.5 s: above the default
      // 0.05, so 24000 frames (48000 values) of silence go in. A negative deviation removes
      // nothing; it counts as jitter only.
      const double deviation = time - (audio.endSeconds() + static_cast<double>(held) / audio.rate);
      media_->audio_jitter_seconds = std::max(media_->audio_jitter_seconds, std::abs(deviation));
      if (deviation > options_.audio_gap_seconds) {
        ++media_->audio_gaps;
        // resize() fills with zeros, which is the silence. Rounding to whole frames before
        // multiplying by the channels keeps the interleaving aligned.
        audio.samples.resize(audio.samples.size() +
                             static_cast<size_t>(std::lround(deviation * audio.rate)) * audio.channels);
      }
    }
    // Recorded after the silence went in, so the index is where the frame's first sample really
    // lands. audioTimeOf() relies on the entries being in index order.
    media_->audio_timestamps.emplace_back(audio.frames() + held, time);
  }
  audio_started_ = true;
  // An upper bound on what the conversion can give, held samples included. The buffer grows by
  // that much and is cut back below to the count really written.
  const int room = swr_get_out_samples(resampler_.get(), frame->nb_samples);
  const size_t at = audio.samples.size();
  audio.samples.resize(at + static_cast<size_t>(room) * audio.channels);
  // Taken after the resize, which may have moved the buffer.
  auto* out = reinterpret_cast<uint8_t*>(audio.samples.data() + at);
  const int converted = swr_convert(resampler_.get(), &out, room,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (converted < 0) return "cannot convert the audio: " + averror(converted);
  audio.samples.resize(at + static_cast<size_t>(converted) * audio.channels);
  return "";
}

std::string Collector::addPicture(AVFrame* frame, AVRational time_base) {
  TimedPicture picture;
  const int64_t pts = frame->best_effort_timestamp;
  // A picture without a timestamp takes the time of the one before it, or 0 if it is the first.
  picture.time =
      pts == AV_NOPTS_VALUE ? media_->last_picture_time : static_cast<double>(pts) * av_q2d(time_base);
  picture.image.width = options_.width > 0 ? options_.width : frame->width;
  picture.image.height = options_.height > 0 ? options_.height : frame->height;
  // sws_getCachedContext() reuses the context it is given or frees it and makes another, so
  // ownership must be released to it; keeping it in scaler_ as well would free it twice. A change
  // of size or format in mid-stream is handled by the same call.
  scaler_.reset(sws_getCachedContext(
      scaler_.release(), frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
      picture.image.width, picture.image.height, AV_PIX_FMT_0RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler_) return "cannot convert pictures of format " + std::to_string(frame->format);
  picture.image.pixels.resize(static_cast<size_t>(picture.image.width) * picture.image.height);
  // The target format is packed: one plane of 4 bytes a pixel, so a 160 pixel wide picture has
  // rows of 640 bytes.
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(picture.image.pixels.data()), nullptr, nullptr, nullptr};
  int strides[4] = {picture.image.width * 4, 0, 0, 0};
  sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
  // The top byte of this format carries no colour. Clearing it lets pixels compare as plain
  // numbers: 0xff102030 becomes 0x102030.
  for (uint32_t& pixel : picture.image.pixels) pixel &= 0xffffff;
  if (media_->picture_count == 0) media_->first_picture_time = picture.time;
  media_->last_picture_time = picture.time;
  ++media_->picture_count;
  if (options_.on_picture) {
    // The picture is moved away here, so its time had to be noted above.
    options_.on_picture(std::move(picture));
  } else {
    media_->pictures.push_back(std::move(picture));
  }
  return "";
}

// Sends `packet` (nullptr: the end) to `decoder` and hands every frame that comes out to `take`.
template <typename Take>
std::string decodePacket(StreamDecoder& decoder, AVPacket* packet, AVFrame* frame, Take take) {
  // The loop below empties the decoder after each packet, so the send finds room for the next one.
  int result = avcodec_send_packet(decoder.codec.get(), packet);
  // A damaged packet (a live stream joined mid-way) is skipped as ffmpeg does.
  if (result < 0 && result != AVERROR_EOF && result != AVERROR_INVALIDDATA) {
    return "decoding failed: " + averror(result);
  }
  for (;;) {
    result = avcodec_receive_frame(decoder.codec.get(), frame);
    // Both are normal ends: EAGAIN asks for another packet, EOF comes once a drained decoder has
    // nothing left.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return "";
    if (result < 0) return "decoding failed: " + averror(result);
    std::string error = take(frame, decoder.time_base);
    av_frame_unref(frame);
    if (!error.empty()) return error;
  }
}

}  // namespace

// 75 pictures from 0 to 2.96 s have 74 intervals of 0.04 s, giving 2.96 + 0.04 = 3 s. With fewer
// than two pictures there is no interval to go by, hence 0.
double DecodedMedia::videoSeconds() const {
  if (picture_count < 2) return 0;
  const double span = last_picture_time - first_picture_time;
  return span + span / (picture_count - 1);
}

// Example at 48000 Hz from 0 s, with frames stamped (0, 0 s) and (1024, 0.0225 s): sample 1504
// lies 480 samples into the second frame, so its time is 0.0225 + 0.01 = 0.0325 s.
double DecodedMedia::audioTimeOf(double timeline_seconds) const {
  const double index = (timeline_seconds - audio.start_seconds) * audio.rate;
  // The last frame that starts at or before the sample.
  auto after = std::upper_bound(audio_timestamps.begin(), audio_timestamps.end(), index,
                                [](double value, const std::pair<size_t, double>& stamp) {
                                  return value < static_cast<double>(stamp.first);
                                });
  // No stamp at or before the sample, or none at all: the timeline's own time is the best there
  // is.
  if (after == audio_timestamps.begin()) return timeline_seconds;
  --after;
  return after->second + (index - static_cast<double>(after->first)) / audio.rate;
}

std::string DecodedMedia::describe() const {
  std::ostringstream out;
  if (!ok()) out << "error: " << error << "; ";
  out << "audio " << (audio_codec.empty() ? "none" : audio_codec) << " " << audioSeconds() << " s from "
      << audio.start_seconds << " (" << audio.rate << " Hz, " << audio.channels << " ch, " << audio_gaps
      << " gaps, jitter " << audio_jitter_seconds << " s), video "
      << (video_codec.empty() ? "none" : video_codec) << " " << picture_count << " pictures "
      << videoSeconds() << " s from " << first_picture_time;
  return out.str();
}

// A read error or timeout keeps what was decoded so far and still drains the decoders; a decoding
// or conversion error returns at once. Callers therefore have to look at ok() even when samples or
// pictures are present.
DecodedMedia decodeMedia(const std::string& url, const DecodeOptions& options) {
  DecodedMedia media;
  // Failures come back in `error`; FFmpeg's own notes would only clutter the test output.
  av_log_set_level(AV_LOG_ERROR);
  // The format context holds this variable's address, so it is declared before `format` and
  // outlives it.
  double deadline = steadySeconds() + options.timeout_seconds;
  // Allocated by hand so that the interrupt callback already covers the opening.
  AVFormatContext* raw = avformat_alloc_context();
  raw->interrupt_callback.callback = interruptAfterDeadline;
  raw->interrupt_callback.opaque = &deadline;
  AVDictionary* input_options = nullptr;
  for (const auto& [key, value] : options.input_options)
    av_dict_set(&input_options, key.c_str(), value.c_str(), 0);
  int result = avformat_open_input(&raw, url.c_str(), nullptr, &input_options);
  av_dict_free(&input_options);
  // avformat_open_input() frees the context when it fails, which is why `raw` gets its owner only
  // after this check.
  if (result < 0) {
    media.error = "cannot open " + url + ": " + averror(result);
    return media;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if ((result = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    media.error = "cannot read the streams of " + url + ": " + averror(result);
    return media;
  }
  StreamDecoder audio, video;
  if (options.audio) media.error = openDecoder(format.get(), AVMEDIA_TYPE_AUDIO, &audio, &media.audio_codec);
  if (media.error.empty() && options.video) {
    media.error = openDecoder(format.get(), AVMEDIA_TYPE_VIDEO, &video, &media.video_codec);
  }
  if (!media.error.empty()) return media;
  // One missing kind is accepted, for instance sound without pictures.
  if (audio.index < 0 && video.index < 0) {
    media.error = url + " has no stream of the kinds asked for";
    return media;
  }

  Collector collector(options, &media);
  bool have_first = false;
  double limit = 0;
  // Frames decoded from packets before the limit may still be presented after it.
  auto past_limit = [&](AVFrame* frame, AVRational base) {
    // Nothing is past the limit until a first timestamp is known, and a frame without a timestamp
    // is kept.
    return have_first && frame->best_effort_timestamp != AV_NOPTS_VALUE &&
           static_cast<double>(frame->best_effort_timestamp) * av_q2d(base) > limit;
  };
  auto take_audio = [&](AVFrame* frame, AVRational base) {
    return past_limit(frame, base) ? std::string() : collector.addAudio(frame, base);
  };
  auto take_picture = [&](AVFrame* frame, AVRational base) {
    return past_limit(frame, base) ? std::string() : collector.addPicture(frame, base);
  };
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  for (;;) {
    result = av_read_frame(format.get(), packet.get());
    if (result == AVERROR_EOF) break;
    if (result < 0) {
      // The clock is asked first, since an interrupted read returns just another error code.
      // EAGAIN means no data yet and is retried until the deadline.
      if (steadySeconds() > deadline) {
        media.error = "timed out after " + std::to_string(options.timeout_seconds) + " s";
      } else if (result != AVERROR(EAGAIN)) {
        media.error = "reading " + url + " failed: " + averror(result);
      } else {
        continue;
      }
      break;
    }
    // Packets of other streams, such as subtitles or a second audio track, get no decoder and are
    // dropped.
    StreamDecoder* decoder = packet->stream_index == audio.index   ? &audio
                             : packet->stream_index == video.index ? &video
                                                                   : nullptr;
    if (decoder != nullptr && options.max_seconds > 0) {
      // Limits go by decoding order (dts), so every frame presented before the limit is read.
      if (!have_first && packet->pts != AV_NOPTS_VALUE) {
        have_first = true;
        // In seconds, because the two streams may count in different units. A first pts of 126000
        // in 1/90000 s is 1.4 s; with max_seconds 2 the limit is 3.4 s for both streams.
        limit = static_cast<double>(packet->pts) * av_q2d(decoder->time_base) + options.max_seconds;
      }
      const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      // The first packet of either stream beyond the limit ends the reading. With a limit of 3.4
      // s, a packet with dts 3.3 and pts 3.5 is still decoded, as one after it may be shown at
      // 3.38; its own frame is then dropped by past_limit().
      if (have_first && order != AV_NOPTS_VALUE &&
          static_cast<double>(order) * av_q2d(decoder->time_base) > limit) {
        av_packet_unref(packet.get());
        break;
      }
    }
    if (decoder != nullptr) {
      media.error = decoder == &audio ? decodePacket(audio, packet.get(), frame.get(), take_audio)
                                      : decodePacket(video, packet.get(), frame.get(), take_picture);
    }
    av_packet_unref(packet.get());
    if (!media.error.empty()) return media;
  }
  // The decoders' delayed frames; the error above (if any) stays the one reported.
  std::string flushed;
  // Drained frames pass through the same limit check as the others.
  if (audio.index >= 0) flushed = decodePacket(audio, nullptr, frame.get(), take_audio);
  if (flushed.empty() && video.index >= 0) flushed = decodePacket(video, nullptr, frame.get(), take_picture);
  if (media.error.empty()) media.error = flushed;
  return media;
}

}  // namespace test_support
