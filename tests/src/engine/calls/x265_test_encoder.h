#ifndef TOVRELA_TESTS_SRC_ENGINE_CALLS_X265_TEST_ENCODER_H_
#define TOVRELA_TESTS_SRC_ENGINE_CALLS_X265_TEST_ENCODER_H_

#include <atomic>
#include <memory>

#include "api/video_codecs/video_encoder_factory.h"

namespace call_test {

// An encoder factory offering H.265 alone, encoding through FFmpeg's libx265 (ultrafast, zero
// latency, parameter sets before every key frame). `encodedFrames` counts the pictures its
// encoders delivered.
std::unique_ptr<webrtc::VideoEncoderFactory> createX265EncoderFactory(
    std::shared_ptr<std::atomic<int64_t>> encodedFrames);

}  // namespace call_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_CALLS_X265_TEST_ENCODER_H_
