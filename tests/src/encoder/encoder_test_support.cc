/*
 * Gives the encoder tests a core that acts from a script, a callback that records what it
 * receives, and makers of settings and pictures. Each scripted stage writes to the shared log
 * before it takes its next result from its own queue, so failed calls are counted as well. The
 * remaining helpers measure picture quality and run outside programs.
 */
#include "tests/src/encoder/encoder_test_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include "modules/video_coding/include/video_codec_interface.h"

namespace halvo::internal::testing {

// Each call uses up one entry, and an empty queue means success. A queue of Success and then an
// error therefore fails the second call only, and the third succeeds again.
std::error_code ScriptedCore::next(std::deque<EncoderError>& results) {
  if (results.empty())
    return {};
  const EncoderError error = results.front();
  results.pop_front();
  // Success becomes a default error_code, because callers test the result as a boolean.
  return error == EncoderError::Success ? std::error_code() : makeEncoderError(error);
}

std::error_code ScriptedCore::initialize(const EncoderCoreConfig& config) {
  ++log_->initializes;
  log_->configs.push_back(config);
  return next(initResults);
}

std::error_code ScriptedCore::prepareInput(EncoderCoreFrame& frame) {
  ++log_->prepares;
  log_->frameTypes.push_back(frame.frameType);
  return next(prepareResults);
}

std::error_code ScriptedCore::encode(EncoderCoreFrame& frame) {
  ++log_->encodes;
  const std::error_code result = next(encodeResults);
  if (result)
    return result;
  // The content is only filler. With outputBytes at 0 nothing is appended, yet the call still
  // succeeds.
  std::vector<uint8_t> bytes(outputBytes, 0x42);
  frame.output->append(bytes.data(), bytes.size());
  return {};
}

webrtc::EncodedImageCallback::Result CollectingCallback::OnEncodedImage(const webrtc::EncodedImage& image,
                                                                        const webrtc::CodecSpecificInfo* info) {
  Image out;
  // The bytes are copied, so the record stays valid whatever happens to the delivered buffer.
  out.data.assign(image.data(), image.data() + image.size());
  out.key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  out.rtpTimestamp = image.Timestamp();
  out.width = static_cast<int>(image._encodedWidth);
  out.height = static_cast<int>(image._encodedHeight);
  out.playoutDelayMinMs = image.playout_delay_.min_ms;
  out.playoutDelayMaxMs = image.playout_delay_.max_ms;
  // Without codec information the record keeps its defaults, the generic codec and idr false.
  if (info) {
    out.codec = info->codecType;
    if (info->codecType == webrtc::kVideoCodecH264)
      out.idr = info->codecSpecific.H264.idr_frame;
  }
  images.push_back(std::move(out));
  if (hold)
    held.push_back(image);
  return Result(Result::OK);
}

webrtc::VideoCodec h264Settings(int width, int height, int fps) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = static_cast<uint32_t>(fps);
  // Bitrates are in kilobits per second, so this starts at 2 Mbit/s with a ceiling of 12 Mbit/s.
  codec.startBitrate = 2000;
  codec.maxBitrate = 12000;
  // H264() expects codecType to be H.264 already, so the type has to be set first.
  codec.H264()->keyFrameInterval = 0;
  return codec;
}

webrtc::VideoEncoder::Settings encoderSettings() {
  // No loss notification, one core, and payloads of at most 1200 bytes.
  return webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
}

webrtc::VideoFrame i420Frame(int width, int height, uint32_t rtp, uint8_t luma) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // Sets neutral chroma. It must come before the memset, as it also blackens the luma plane.
  webrtc::I420Buffer::SetBlack(buffer.get());
  std::memset(buffer->MutableDataY(), luma, static_cast<size_t>(buffer->StrideY()) * height);
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp).build();
}

rtc::scoped_refptr<webrtc::I420Buffer> screenLikeFrame(int width, int height, int index) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < width; ++x) {
      // Later conditions overwrite earlier ones, so the moving window covers strokes and page. At
      // 640x480 the sidebar is x below 160 and the title bar y below 48.
      uint8_t v = (x < width / 4) ? 60 : (y < height / 10 ? 200 : 235);  // sidebar, title bar, page
      // Text-like strokes on the page.
      if (x >= width / 4 + 40 && y >= height / 10 + 30 && ((y / 18) % 2 == 0) && ((x / 7 + y / 18) % 5 != 0) &&
          (y % 18) < 12 && ((x * 7 + y * 3) % 11) < 6)
        v = 30;
      // A moving window.
      const int bx = (index * 8) % (width / 2) + width / 4;
      // At 640x480 the window is 106 pixels wide on rows 160 to 255. It moves 8 pixels per index
      // from x = 160 and is back at the start after 40 frames.
      if (x >= bx && x < bx + width / 6 && y >= height / 3 && y < height / 3 + height / 5)
        v = static_cast<uint8_t>(100 + ((x - bx) * 2) % 60);
      row[x] = v;
    }
  }
  // Rounded up, so an odd size still has chroma for its last column and row.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = x < cw / 4 ? 140 : 128;
      buffer->MutableDataV()[y * buffer->StrideV() + x] = y < ch / 10 ? 110 : 128;
    }
  }
  return buffer;
}

double lumaPsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = static_cast<double>(a[y * strideA + x]) - b[y * strideB + x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(width) * height);
  // Identical pictures give 99 instead of a division by zero. A mean squared error of 1 gives
  // about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int runCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return -1;
  char chunk[4096];
  size_t n;
  // Reads to the end even when no output is wanted, so the command cannot block on a full pipe.
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
    if (output)
      output->append(chunk, n);
  }
  const int status = pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// command -v is built into the shell that popen starts, and its exit status alone gives the
// answer.
bool haveProgram(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

}  // namespace halvo::internal::testing
