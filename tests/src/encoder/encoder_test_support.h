#ifndef TOVRELA_TESTS_SRC_ENCODER_ENCODER_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENCODER_ENCODER_TEST_SUPPORT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "encoder/video_encoder.h"
#include "rtc_base/time_utils.h"

namespace halvo::internal::testing {

// A core whose results are scripted per call; records what it was asked.
class ScriptedCore : public IVideoEncoderCore {
 public:
  struct Log {
    int initializes = 0;
    int releases = 0;
    int prepares = 0;
    int encodes = 0;
    int keyRequests = 0;
    std::vector<EncoderCoreConfig> configs;
    std::vector<EncoderCoreRates> rates;
    std::vector<int> frameTypes;
  };

  explicit ScriptedCore(std::string name, std::shared_ptr<Log> log = std::make_shared<Log>())
      : name_(std::move(name)), log_(std::move(log)) {}

  std::deque<EncoderError> initResults;
  std::deque<EncoderError> prepareResults;
  std::deque<EncoderError> encodeResults;
  size_t outputBytes = 100;  // 0: no picture comes out

  std::error_code initialize(const EncoderCoreConfig& config) override;
  std::error_code prepareInput(EncoderCoreFrame& frame) override;
  std::error_code encode(EncoderCoreFrame& frame) override;
  void release() override { ++log_->releases; }
  void reconfigure(const EncoderCoreRates& rates) override { log_->rates.push_back(rates); }
  std::string name() const override { return name_; }
  void requestKeyFrame() override { ++log_->keyRequests; }

  const std::shared_ptr<Log>& log() const { return log_; }

 private:
  static std::error_code next(std::deque<EncoderError>& results);

  std::string name_;
  std::shared_ptr<Log> log_;
};

// Collects delivered images.
class CollectingCallback : public webrtc::EncodedImageCallback {
 public:
  struct Image {
    std::vector<uint8_t> data;
    bool key = false;
    uint32_t rtpTimestamp = 0;
    int width = 0;
    int height = 0;
    webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
    bool idr = false;
    int playoutDelayMinMs = -1;
    int playoutDelayMaxMs = -1;
  };
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override;
  std::vector<Image> images;
  std::vector<webrtc::EncodedImage> held;  // keeps references to the delivered buffers
  bool hold = false;
};

webrtc::VideoCodec h264Settings(int width, int height, int fps = 30);
webrtc::VideoEncoder::Settings encoderSettings();
webrtc::VideoFrame i420Frame(int width, int height, uint32_t rtp, uint8_t luma = 128);

// A screen-like picture: flat panels, text-like strokes and a moving block; frame `index` moves.
rtc::scoped_refptr<webrtc::I420Buffer> screenLikeFrame(int width, int height, int index);

double lumaPsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height);

// While alive, the library's clock (rtc::TimeMicros) is one the test moves by hand, for the
// cores' five-second statistics windows.
class ManualClock : public rtc::ClockInterface {
 public:
  ManualClock() { previous_ = rtc::SetClockForTesting(this); }
  ~ManualClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override { return nowUs_ * 1000; }
  void advanceUs(int64_t us) { nowUs_ += us; }

 private:
  rtc::ClockInterface* previous_ = nullptr;
  int64_t nowUs_ = 1000000;
};

// Runs a command; the exit status, stdout in `output`.
int runCommand(const std::string& command, std::string* output = nullptr);
bool haveProgram(const std::string& name);

}  // namespace halvo::internal::testing

#endif  // TOVRELA_TESTS_SRC_ENCODER_ENCODER_TEST_SUPPORT_H_
