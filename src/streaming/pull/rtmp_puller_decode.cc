// RtmpPuller: decoder opening and the two decoder threads.
#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/video/video_decoder_factory.h"
#include "streaming/video/video_frame_impl.h"

// Turns queued packets into 16-bit PCM and I420 or platform pictures, one loop per stream. Video
// tries a platform decoder, then FFmpeg, then a platform decoder once more where FFmpeg has no
// codec; a successful open leaves either platformDecoder_ or videoCodecContext_ set, not both.
// Each loop takes a packet, checks under seekLock_ that its serial is still the queue's, and
// decodes it. A new serial flushes the decoder, and an empty packet drains it and records the end
// of the stream. PCM ends in processAudioFrame, pictures in queuePicture, after the seek-target
// and lateness rules unless a second-chance decoder made them.
#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// av_strerror writes a generic text even for a code it does not know, so the result can be logged
// as it is.
std::string errorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Scales by 32767 and clamps before the cast, which would be undefined for a value outside
// int16_t. The cast cuts toward zero: 0.5 gives 16383.5 and so 16383, while 1.5 gives 49150.5 and
// is held at 32767.
int16_t floatToS16(float sample) {
  const double scaled = std::clamp(static_cast<double>(sample) * 32767.0, -32768.0, 32767.0);
  return static_cast<int16_t>(scaled);
}

// First occurrence and then every 300th of a per-frame conversion line.
bool shouldLogFrameLine(int64_t& counter) { return counter++ % 300 == 0; }

}  // namespace

// Needs formatContext_ and a valid audioStreamIndex_. On failure audioCodecContext_ is null again,
// which audioDecodeLoop checks before it decodes: it then still drains and frees the packets.
bool RtmpPuller::openAudioDecoder() {
  AVStream* stream = formatContext_->streams[audioStreamIndex_.load()];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    PULL_LOG(LS_ERROR) << "Audio codec not found: " << stream->codecpar->codec_id;
    return false;
  }
  audioCodecContext_ = avcodec_alloc_context3(codec);
  if (audioCodecContext_ == nullptr) return false;
  if (avcodec_parameters_to_context(audioCodecContext_, stream->codecpar) < 0) {
    avcodec_free_context(&audioCodecContext_);
    return false;
  }
  // Tells the codec the unit of the packet times; decodeAudioPacket later reads the same field to
  // turn frame times into nanoseconds.
  audioCodecContext_->pkt_timebase = stream->time_base;
  const int code = avcodec_open2(audioCodecContext_, codec, nullptr);
  if (code < 0) {
    PULL_LOG(LS_ERROR) << "Failed to open audio decoder: " << errorText(code);
    avcodec_free_context(&audioCodecContext_);
    return false;
  }
  PULL_LOG(LS_INFO) << "Audio decoder opened: " << codec->name << " " << audioCodecContext_->sample_rate << "Hz, "
                    << audioCodecContext_->ch_layout.nb_channels << "ch";
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.audioCodec = codec->name;
  return true;
}

// Null parameters mean those of the current video stream; a caller can pass others. The decoder in
// use is replaced only after a new one has initialized, so a failed attempt leaves it where it
// was.
bool RtmpPuller::openVideoDecoder(const AVCodecParameters* parameters) {
  AVStream* stream = formatContext_->streams[videoStreamIndex_.load()];
  if (parameters == nullptr) parameters = stream->codecpar;

  // The preview player's renderer shares no decoding device on this platform.
  std::string error;
  std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(parameters->codec_id, nullptr, &error);
  if (!decoder && !error.empty()) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.decoderDetail = error;
  }
  if (decoder) {
    // The callback captures this, so the decoder must not deliver pictures after the puller is
    // gone. It is set before initialize so that no picture can come without a receiver.
    decoder->setFrameCallback([this](std::shared_ptr<IVideoFrame> frame) { reorderDecodedPicture(std::move(frame)); });
    if (decoder->initialize(parameters->codec_id, parameters->width, parameters->height, parameters->extradata,
                            static_cast<unsigned>(std::max(0, parameters->extradata_size)))) {
      const bool decodeOrder = decoder->outputsInDecodeOrder();
      // A decoder that outputs in decode order needs its B-frame pictures sorted here. The depth
      // follows video_delay within 2 to 5: a delay of 0 gives 2, 3 gives 3 and 16 gives 5. Depth 0
      // turns the sorting off.
      reorderDepth_ = decodeOrder ? std::clamp(parameters->video_delay, 2, 5) : 0;
      reorderBuffer_.clear();
      PULL_LOG(LS_INFO) << "reorder depth=" << reorderDepth_ << " (video_delay=" << parameters->video_delay
                        << ", decodeOrder=" << (decodeOrder ? 1 : 0) << ")";
      PULL_LOG(LS_INFO) << "Video decoder (platform HW): " << decoder->name() << " " << parameters->width << "x"
                        << parameters->height;
      {
        std::lock_guard<std::mutex> lock(statsMutex_);
        stats_.decoderDetail = decoder->fallbackReason();
        stats_.width = parameters->width;
        stats_.height = parameters->height;
        stats_.videoCodec = avcodec_get_name(parameters->codec_id);
        stats_.encoderName = decoder->name();
      }
      // Both members must not be set together: decodeVideoPacket looks at platformDecoder_ first
      // and would leave an FFmpeg context idle.
      if (videoCodecContext_ != nullptr) avcodec_free_context(&videoCodecContext_);
      platformDecoder_ = std::move(decoder);
      return true;
    }
    PULL_LOG(LS_WARNING) << "Platform HW decoder init failed, falling back to FFmpeg SW";
    std::lock_guard<std::mutex> lock(statsMutex_);
    // The reason is read before the decoder is destroyed and stays in the stats, since a
    // successful software open does not overwrite decoderDetail.
    const std::string reason = decoder->fallbackReason();
    stats_.decoderDetail = reason.empty() ? "hardware decoder init failed" : reason;
    decoder.reset();
  }

  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return openSecondChanceDecoder(parameters);
  return openSoftwareVideoDecoder(codec, parameters);
}

// Builds the new context in a local variable, so each early return frees just that context and the
// decoder in use stays untouched. The swap comes last.
bool RtmpPuller::openSoftwareVideoDecoder(const AVCodec* codec, const AVCodecParameters* parameters) {
  AVStream* stream = formatContext_->streams[videoStreamIndex_.load()];
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return false;
  if (avcodec_parameters_to_context(context, parameters) < 0) {
    avcodec_free_context(&context);
    return false;
  }
  context->pkt_timebase = stream->time_base;
  const int code = avcodec_open2(context, codec, nullptr);
  if (code < 0) {
    PULL_LOG(LS_ERROR) << "Failed to open FFmpeg video decoder: " << errorText(code);
    avcodec_free_context(&context);
    return false;
  }
  PULL_LOG(LS_INFO) << "Video decoder (FFmpeg SW): " << codec->name << " " << parameters->width << "x"
                    << parameters->height;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.width = parameters->width;
    stats_.height = parameters->height;
    stats_.videoCodec = codec->name;
    stats_.encoderName = std::string("FFmpeg-") + codec->name;
  }
  // From here the open can no longer fail. The old context and the platform decoder both go, since
  // decodeVideoPacket would keep choosing a platform decoder that is still set.
  if (videoCodecContext_ != nullptr) avcodec_free_context(&videoCodecContext_);
  if (platformDecoder_) {
    platformDecoder_->release();
    platformDecoder_.reset();
  }
  videoCodecContext_ = context;
  return true;
}

// Runs on the video decoder thread, from decodeVideoPacket. When it returns false the platform
// decoder remains in place and the current packet is dropped; a later packet that fails the same
// way leads here again.
bool RtmpPuller::switchToSoftwareVideoDecoder() {
  const AVCodecParameters* parameters = formatContext_->streams[videoStreamIndex_.load()]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  // Copied now, because openSoftwareVideoDecoder destroys the platform decoder and the reason is
  // still needed for the stats afterwards.
  const std::string reason = platformDecoder_->fallbackReason();
  PULL_LOG(LS_WARNING) << "Platform decoder " << platformDecoder_->name() << " cannot go on"
                       << (reason.empty() ? "" : " (" + reason + ")") << ", switching to FFmpeg SW";
  // Pictures it still holds for reordering come first.
  std::vector<std::shared_ptr<IVideoFrame>> held;
  // The swap also leaves reorderBuffer_ empty, so the end-of-stream drain cannot submit these
  // pictures a second time after FFmpeg has taken over.
  held.swap(reorderBuffer_);
  for (const std::shared_ptr<IVideoFrame>& frame : held) submitDecodedPicture(frame);
  if (codec == nullptr || !openSoftwareVideoDecoder(codec, parameters)) {
    PULL_LOG(LS_ERROR) << "No software decoder to take over from the platform decoder";
    return false;
  }
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.decoderDetail = reason.empty() ? "platform decoder gave up midstream" : reason;
  return true;
}

// Seconds per picture from the average frame rate: 30000/1001 gives about 0.0334. Without a usable
// rate it is 0.04, that is 25 pictures per second.
double RtmpPuller::frameDuration() const {
  const int index = videoStreamIndex_.load();
  if (formatContext_ == nullptr || index < 0) return 0.04;
  const AVRational rate = formatContext_->streams[index]->avg_frame_rate;
  if (rate.num < 1 || rate.den < 1) return 0.04;
  return static_cast<double>(rate.den) / rate.num;
}

void RtmpPuller::audioDecodeLoop() {
  setCurrentThreadName("halvo-pull-adec");
  PULL_LOG(LS_INFO) << "audioDecodeLoop started";
  bool first = true;
  while (!stopRequested_.load()) {
    // Sampled before the waits, because the seek may be over by the time they return. A seek seen
    // here means that the pacing anchor and the samples in the tempo stage belong to the old
    // position.
    const bool wasSeeking = seeking_.load();
    waitWhilePaused(2);
    waitWhileSeeking();
    if (wasSeeking) {
      resetAudioPacing();
      tempoStage_.reset();
    }
    int serial = 0;
    // Blocks while the queue is empty. Null means the queue was aborted, which ends the thread.
    AVPacket* packet = packetQueueGet(audioQueue_, &serial);
    if (packet == nullptr) break;
    {
      // A shared lock lets both decoder threads work at once, while a thread that wants seekLock_
      // exclusively waits until the packet in hand is finished.
      std::shared_lock<std::shared_mutex> lock(seekLock_);
      // Checked again under the lock, since a seek may have begun after the packet was taken. A
      // packet of serial 4 when the queue is already at 5 is freed without being decoded.
      if (!seeking_.load() && serial == audioQueue_.serial.load()) {
        if (serial != audioDecoderSerial_.load()) {
          // A new serial means the packets do not continue the previous ones, so the codec must
          // forget its state. Before the first packet of this thread there is nothing to forget.
          if (!first && audioCodecContext_ != nullptr) avcodec_flush_buffers(audioCodecContext_);
          audioDecoderSerial_.store(serial);
          resetAudioPacing();
          tempoStage_.reset();
        }
        first = false;
        if (audioCodecContext_ != nullptr) {
          if (packet->size > 0) {
            decodeAudioPacket(packet);
          } else {
            // Null puts the codec into draining and brings out its last frames. After that it
            // refuses input until avcodec_flush_buffers, which the next change of serial brings.
            decodeAudioPacket(nullptr);
            std::vector<TempoChunk> chunks;
            // The tempo stage is flushed after the codec, because the codec's last frames pass
            // through it too; the other order would leave their tail inside.
            tempoStage_.flush(chunks);
            for (const TempoChunk& chunk : chunks) {
              if (stopRequested_.load()) break;
              deliverAudioFrame(chunk, tempoStage_.rate());
            }
            // Stored after the remaining chunks were handed on, so the serial does not report the
            // end of the audio too early.
            audioEofSerial_.store(serial);
          }
        }
      }
    }
    // Reached by decoded, outdated and skipped packets alike: the loop owns what packetQueueGet
    // returned.
    av_packet_free(&packet);
  }
  PULL_LOG(LS_INFO) << "audioDecodeLoop exited";
}

// Sends one packet, or null to drain, then receives until the codec has nothing more. Emptying it
// on each call keeps the next send from being refused for a full output. A packet the codec
// rejects is skipped and decoding goes on with the next.
void RtmpPuller::decodeAudioPacket(AVPacket* packet) {
  if (avcodec_send_packet(audioCodecContext_, packet) < 0) return;
  AVFrame* frame = av_frame_alloc();
  while (frame != nullptr) {
    const int code = avcodec_receive_frame(audioCodecContext_, frame);
    // EAGAIN means the codec wants another packet, EOF that draining is complete; both are normal
    // ends of the loop.
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
    if (code < 0) {
      PULL_LOG(LS_ERROR) << "[STAGE 5-A] avcodec_receive_frame failed: " << errorText(code);
      break;
    }
    const int samples = frame->nb_samples;
    const int channels = frame->ch_layout.nb_channels;
    const int rate = frame->sample_rate;
    if (samples <= 0 || channels <= 0 || rate <= 0) {
      av_frame_unref(frame);
      continue;
    }
    AVRational base = audioCodecContext_->pkt_timebase;
    if (base.num <= 0 || base.den <= 0) base = formatContext_->streams[audioStreamIndex_.load()]->time_base;
    // Time 1500 in a base of 1/1000 becomes 1500000000 ns. A frame without a time gets 0.
    const int64_t ptsNs = frame->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(frame->pts, base, AVRational{1, 1000000000});
    // Holds interleaved values, so 1024 stereo samples need 2048 entries. The buffer is reused:
    // audio.samples points into it and is valid only until the next frame is converted.
    pcmBuffer_.resize(static_cast<size_t>(samples) * channels);
    int16_t* out = pcmBuffer_.data();
    bool converted = true;
    switch (frame->format) {
      case AV_SAMPLE_FMT_S16:
        std::copy_n(reinterpret_cast<const int16_t*>(frame->data[0]), samples * channels, out);
        break;
      case AV_SAMPLE_FMT_FLT: {
        const float* in = reinterpret_cast<const float*>(frame->data[0]);
        for (int i = 0; i < samples * channels; ++i) out[i] = floatToS16(in[i]);
        break;
      }
      case AV_SAMPLE_FMT_FLTP:
        for (int c = 0; c < channels; ++c) {
          // extended_data rather than data, because data has room for only eight plane pointers
          // and planar audio has one plane per channel.
          const float* in = reinterpret_cast<const float*>(frame->extended_data[c]);
          // Interleaves the planes: the second channel of sample 3 in stereo goes to index 3 * 2 +
          // 1 = 7.
          for (int i = 0; i < samples; ++i) out[i * channels + c] = floatToS16(in[i]);
        }
        break;
      case AV_SAMPLE_FMT_S16P:
        for (int c = 0; c < channels; ++c) {
          const int16_t* in = reinterpret_cast<const int16_t*>(frame->extended_data[c]);
          for (int i = 0; i < samples; ++i) out[i * channels + c] = in[i];
        }
        break;
      default: {
        // Other sample formats (S32, doubles, U8, ...) are converted rather than dropped. A stream
        // may change its format or layout midway (PCM in TS or HLS): the converter is made for
        // the frame at hand.
        if (!sampleConverterFits(frame)) {
          swr_free(&swrContext_);
          swr_alloc_set_opts2(&swrContext_, &frame->ch_layout, AV_SAMPLE_FMT_S16, rate, &frame->ch_layout,
                              static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr);
          if (swrContext_ == nullptr || swr_init(swrContext_) < 0) {
            // A null context makes sampleConverterFits fail, so the next frame tries again instead
            // of using a converter that did not initialize.
            swr_free(&swrContext_);
            converted = false;
            break;
          }
          swrFormat_ = frame->format;
          swrRate_ = rate;
          swrChannels_ = channels;
          swrChannelOrder_ = frame->ch_layout.order;
          // The mask has a meaning only in native order; in other orders the union holds something
          // else, so 0 is stored and sampleConverterFits leaves it out of the comparison.
          swrChannelMask_ = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
        }
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
        // Input and output rates are equal, so the output needs no more room than the input has
        // samples.
        const int got = swr_convert(swrContext_, outPlanes, samples, const_cast<const uint8_t**>(frame->extended_data),
                                    samples);
        if (got <= 0) converted = false;
        // A short result is filled with silence, because the frame is passed on with its full
        // sample count. With 1000 of 1024 stereo samples converted, entries 2000 to 2047 become 0.
        if (got > 0 && got < samples) std::fill(out + got * channels, out + samples * channels, 0);
        break;
      }
    }
    if (converted) {
      AudioFrame audio;
      audio.samples = out;
      audio.samplesPerChannel = samples;
      audio.channels = channels;
      audio.sampleRate = rate;
      audio.timestamp = ptsNs;
      audio.rateFactor = 1.0;
      processAudioFrame(audio);
    }
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
}

bool RtmpPuller::sampleConverterFits(const AVFrame* frame) const {
  const AVChannelLayout& layout = frame->ch_layout;
  // A layout with its own channel map is not kept: its converter serves one frame.
  if (swrContext_ == nullptr || layout.order == AV_CHANNEL_ORDER_CUSTOM) return false;
  // The channel count alone is not enough: two native layouts can have equally many channels in
  // different positions, and only the mask tells them apart.
  return swrFormat_ == frame->format && swrRate_ == frame->sample_rate && swrChannels_ == layout.nb_channels &&
         swrChannelOrder_ == layout.order &&
         (layout.order != AV_CHANNEL_ORDER_NATIVE || swrChannelMask_ == layout.u.mask);
}

// Has the same serial and seek checks as the audio loop. The video thread alone also resets the
// reorder buffer and the run of early drops.
void RtmpPuller::videoDecodeLoop() {
  setCurrentThreadName("halvo-pull-vdec");
  PULL_LOG(LS_INFO) << "videoDecodeLoop started";
  bool first = true;
  while (!stopRequested_.load()) {
    waitWhilePaused(1);
    waitWhileSeeking();
    int serial = 0;
    AVPacket* packet = packetQueueGet(videoQueue_, &serial);
    if (packet == nullptr) break;
    {
      std::shared_lock<std::shared_mutex> lock(seekLock_);
      if (!seeking_.load() && serial == videoQueue_.serial.load()) {
        if (serial != videoDecoderSerial_.load()) {
          if (!first) {
            // Pictures waiting for reordering belong to the old position just as the decoder's
            // state does; left in the buffer, they would be mixed by time with the new ones.
            if (platformDecoder_) platformDecoder_->reset();
            if (videoCodecContext_ != nullptr) avcodec_flush_buffers(videoCodecContext_);
            reorderBuffer_.clear();
            earlyDropRun_ = 0;
          }
          videoDecoderSerial_.store(serial);
        }
        first = false;
        // The end marker carries no picture data and skips the variant check. The check can reopen
        // the decoder, so whether one exists is tested after it.
        const bool accepted = packet->size <= 0 || checkVideoVariantChange(packet);
        if (accepted && (platformDecoder_ || videoCodecContext_ != nullptr)) {
          if (packet->size > 0) {
            decodeVideoPacket(packet);
          } else {
            // The decoder is drained first, so that pictures it delivers can still be sorted among
            // those waiting. What the buffer then holds is in time order and is submitted whole,
            // since no later picture will push it out.
            decodeVideoPacket(nullptr);
            for (const std::shared_ptr<IVideoFrame>& frame : reorderBuffer_) submitDecodedPicture(frame);
            reorderBuffer_.clear();
            videoEofSerial_.store(serial);
          }
        }
      }
    }
    av_packet_free(&packet);
  }
  PULL_LOG(LS_INFO) << "videoDecodeLoop exited";
}

// Null drains the decoder in use. Platform pictures come back through the frame callback, FFmpeg's
// are received here and go to handleDecodedFrame.
void RtmpPuller::decodeVideoPacket(AVPacket* packet) {
  if (platformDecoder_) {
    if (packet == nullptr) {
      platformDecoder_->flush();
      return;
    }
    const AVRational base = formatContext_->streams[videoStreamIndex_.load()]->time_base;
    // INT64_MIN stands for a missing time and becomes NaN when the picture returns, which switches
    // off the time comparisons for it.
    const int64_t ptsNs = packet->pts == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(packet->pts, base, AVRational{1, 1000000000});
    // A failure that is not final costs just this packet; the platform decoder stays and gets the
    // next one.
    if (platformDecoder_->decode(packet->data, packet->size, ptsNs) || !platformDecoder_->needsSoftwareFallback()) {
      return;
    }
    // The platform decoder gave up for good on this stream (a profile or layout it cannot decode,
    // met midway): the rest goes to FFmpeg, starting with this packet.
    if (!switchToSoftwareVideoDecoder()) return;
  }
  if (avcodec_send_packet(videoCodecContext_, packet) < 0) return;
  AVFrame* frame = av_frame_alloc();
  while (frame != nullptr) {
    const int code = avcodec_receive_frame(videoCodecContext_, frame);
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
    if (code < 0) {
      PULL_LOG(LS_ERROR) << "[STAGE 5-V] avcodec_receive_frame failed: " << errorText(code);
      break;
    }
    handleDecodedFrame(frame);
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
}

// Works in three steps: drop a late picture, bring the rest to 8-bit 4:2:0, then apply the seek
// target and queue. Lateness comes first because conversion touches every pixel and would be
// wasted on a dropped picture.
void RtmpPuller::handleDecodedFrame(AVFrame* frame) {
  const int index = videoStreamIndex_.load();
  const AVRational base = formatContext_->streams[index]->time_base;
  int64_t timestamp = frame->best_effort_timestamp;
  if (timestamp == AV_NOPTS_VALUE) timestamp = frame->pts;
  if (timestamp != AV_NOPTS_VALUE && audioClock_->active.load()) {
    const double t = timestamp * av_q2d(base);
    const double a = masterClockNow();
    // Drops only while more packets wait and the clocks are less than 10 s apart; a larger gap is
    // not taken as lateness. A picture at 12.00 s against a clock at 12.08 s is dropped, but after
    // five in a row the next passes and the count restarts, so the display does not freeze while
    // decoding lags.
    if (!std::isnan(a) && std::fabs(t - a) < 10.0 && t < a && packetQueueCount(videoQueue_) > 0 && earlyDropRun_ < 5) {
      ++earlyDropRun_;
      return;
    }
    earlyDropRun_ = 0;
  }

  AVFrame* picture = frame;
  AVFrame* converted = nullptr;
  if (frame->format == AV_PIX_FMT_YUV420P10LE || frame->format == AV_PIX_FMT_YUV420P10BE) {
    converted = av_frame_alloc();
    converted->format = AV_PIX_FMT_YUV420P;
    converted->width = frame->width;
    converted->height = frame->height;
    // If the buffer cannot be allocated, picture still points to the 10-bit frame, and the format
    // check below the conversions discards it.
    if (av_frame_get_buffer(converted, 32) >= 0) {
      const bool bigEndian = frame->format == AV_PIX_FMT_YUV420P10BE;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : frame->width / 2;
        const int h = plane == 0 ? frame->height : frame->height / 2;
        for (int y = 0; y < h; ++y) {
          // Rows are found through linesize, which may be larger than the visible width because of
          // padding; source and target have different strides.
          const uint8_t* in = frame->data[plane] + y * frame->linesize[plane];
          uint8_t* out = converted->data[plane] + y * converted->linesize[plane];
          for (int x = 0; x < w; ++x) {
            // Each sample takes two bytes. Little-endian bytes 0xAC 0x03 make 0x03AC, which is
            // 940, and dropping the two low bits gives 235.
            const int value = bigEndian ? (in[2 * x] << 8) | in[2 * x + 1] : in[2 * x] | (in[2 * x + 1] << 8);
            out[x] = static_cast<uint8_t>((value >> 2) & 0xFF);
          }
        }
      }
      picture = converted;
    }
  } else if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
    // Other layouts (4:2:2, 4:4:4, NV12, RGB, ...) are converted to I420 rather than dropped.
    swsContext_ = sws_getCachedContext(swsContext_, frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    converted = av_frame_alloc();
    converted->format = AV_PIX_FMT_YUV420P;
    converted->width = frame->width;
    converted->height = frame->height;
    // sws_getCachedContext keeps the context while size and format stay the same and replaces it
    // when they change, so a null here means that this conversion is not possible.
    if (swsContext_ != nullptr && av_frame_get_buffer(converted, 32) >= 0) {
      sws_scale(swsContext_, frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize);
      picture = converted;
      if (shouldLogFrameLine(unsupportedFrameLogs_)) {
        PULL_LOG(LS_INFO) << "[STAGE 5-V] converting pixel format " << frame->format << " to YUV420P";
      }
    } else if (shouldLogFrameLine(unsupportedFrameLogs_)) {
      PULL_LOG(LS_WARNING) << "[STAGE 5-V] UNSUPPORTED pixel format: " << frame->format
                           << " - need YUV420P(0) or YUVJ420P(12)";
    }
  }
  // Catches both failed conversions; createI420 below is given three planes and would misread
  // another layout.
  if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P) {
    av_frame_free(&converted);
    return;
  }
  // Times are rounded to whole milliseconds for both uses: 90090 in a base of 1/90000 is 1001 ms,
  // giving a pts of 1.001 s and a frame time of 1001000000 ns.
  const int64_t ms = timestamp == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(timestamp, base, AVRational{1, 1000});
  const double pts = ms == INT64_MIN ? NAN : ms / 1000.0;
  std::shared_ptr<IVideoFrame> image = VideoFrameImpl::createI420(
      picture->width, picture->height, picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
      picture->data[2], picture->linesize[2], ms == INT64_MIN ? INT64_MIN : ms * 1000000, rotation_.load());
  av_frame_free(&converted);
  if (!image) return;
  const int serial = videoDecoderSerial_.load();
  // After an accurate seek, pictures before the target are decoded because later ones may refer to
  // them, but are not queued. With a target of 12.5 s, 12.48 is skipped and 12.52 is queued and
  // ends the skipping by setting the serial to -1. A picture without a time ends it too.
  if (serial == accurateSerialVideo_.load()) {
    const double target = accurateTargetSec_.load();
    if (!std::isnan(target) && !std::isnan(pts) && pts < target) return;
    accurateSerialVideo_.store(-1);
  }
  queuePicture(std::move(image), pts, frameDuration());
}

// Called by openVideoDecoder when FFmpeg has no decoder for the codec, so nothing is left to fall
// back on and failure means no video decoder.
bool RtmpPuller::openSecondChanceDecoder(const AVCodecParameters* parameters) {
  std::string error;
  std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(parameters->codec_id, nullptr, &error);
  if (!error.empty()) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.decoderDetail = error;
  }
  if (!decoder) {
    PULL_LOG(LS_ERROR) << "No decoder available for codec_id=" << parameters->codec_id;
    return false;
  }
  decoder->setFrameCallback([this](std::shared_ptr<IVideoFrame> frame) { queueDecodedPicture(std::move(frame)); });
  if (!decoder->initialize(parameters->codec_id, parameters->width, parameters->height, parameters->extradata,
                           static_cast<unsigned>(std::max(0, parameters->extradata_size)))) {
    PULL_LOG(LS_ERROR) << "Platform video decoder init failed";
    return false;
  }
  PULL_LOG(LS_INFO) << "Video decoder (platform): " << decoder->name() << " " << parameters->width << "x"
                    << parameters->height;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.decoderDetail = decoder->fallbackReason();
    stats_.width = parameters->width;
    stats_.height = parameters->height;
    stats_.videoCodec = avcodec_get_name(parameters->codec_id);
    stats_.encoderName = decoder->name();
  }
  // Its callback bypasses the reorder buffer, so pictures left there by an earlier decoder would
  // otherwise surface at the end of the stream.
  reorderDepth_ = 0;
  reorderBuffer_.clear();
  if (videoCodecContext_ != nullptr) avcodec_free_context(&videoCodecContext_);
  platformDecoder_ = std::move(decoder);
  return true;
}

void RtmpPuller::queueDecodedPicture(std::shared_ptr<IVideoFrame> frame) {
  if (!frame) return;
  const int64_t ns = frame->timestampNs();
  // From nanoseconds to the seconds used by the picture queue: 1500000000 becomes 1.5.
  const double pts = ns == INT64_MIN ? NAN : ns / 1e9;
  queuePicture(std::move(frame), pts, frameDuration());
}

// Holds back up to reorderDepth_ pictures sorted by time and releases the earliest once there are
// more. With depth 2 and arrivals at 0, 120, 40 and 80 ms, the third arrival releases 0 and the
// fourth releases 40, while 80 and 120 wait.
void RtmpPuller::reorderDecodedPicture(std::shared_ptr<IVideoFrame> frame) {
  if (!frame) return;
  if (reorderDepth_ == 0) {
    submitDecodedPicture(frame);
    return;
  }
  // upper_bound puts a picture after those of equal time, so such pictures keep their order of
  // arrival.
  auto position = std::upper_bound(reorderBuffer_.begin(), reorderBuffer_.end(), frame,
                                   [](const std::shared_ptr<IVideoFrame>& a, const std::shared_ptr<IVideoFrame>& b) {
                                     return a->timestampNs() < b->timestampNs();
                                   });
  reorderBuffer_.insert(position, std::move(frame));
  while (static_cast<int>(reorderBuffer_.size()) > reorderDepth_) {
    std::shared_ptr<IVideoFrame> oldest = reorderBuffer_.front();
    reorderBuffer_.erase(reorderBuffer_.begin());
    submitDecodedPicture(oldest);
  }
}

// Applies to platform pictures the rules that handleDecodedFrame applies to FFmpeg's. The seek
// target is tested before lateness, so pictures ahead of the target do not count towards the run
// of early drops.
void RtmpPuller::submitDecodedPicture(const std::shared_ptr<IVideoFrame>& frame) {
  const int64_t ns = frame->timestampNs();
  const double pts = ns == INT64_MIN ? NAN : ns / 1e9;
  if (videoDecoderSerial_.load() == accurateSerialVideo_.load()) {
    const double target = accurateTargetSec_.load();
    if (!std::isnan(target) && !std::isnan(pts) && pts < target) return;
    accurateSerialVideo_.store(-1);
  }
  const double clock = masterClockNow();
  // A NaN clock or pts fails the test, so a picture that cannot be compared is queued. The limit
  // of five drops in a row uses the same counter as the FFmpeg path.
  if (!std::isnan(clock) && !std::isnan(pts) && std::fabs(pts - clock) < 10.0 && pts < clock &&
      packetQueueCount(videoQueue_) > 0 && earlyDropRun_ < 5) {
    ++earlyDropRun_;
    return;
  }
  earlyDropRun_ = 0;
  queuePicture(frame, pts, frameDuration());
}

}  // namespace halvo::internal
