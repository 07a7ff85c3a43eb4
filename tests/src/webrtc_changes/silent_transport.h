// An audio transport for tests of the stack's audio devices: plays silence and counts the
// device's requests for it.
#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_SILENT_TRANSPORT_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_SILENT_TRANSPORT_H_

#include <atomic>
#include <cstring>

#include "modules/audio_device/include/audio_device_defines.h"

namespace test_support {

// Playout requests through NeedMorePlayData are met in full and counted. Recorded audio is dropped
// with a success result, and PullRenderData neither fills its buffer nor counts.
class SilentTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples, size_t bytes_per_sample, size_t, uint32_t,
                           void* audio, size_t& samples_out, int64_t* elapsed_ms,
                           int64_t* ntp_ms) override {
    // No channel factor is applied, so bytes_per_sample has to cover one sample of every channel:
    // 480 stereo samples of 4 bytes clear 1920 bytes.
    memset(audio, 0, samples * bytes_per_sample);
    samples_out = samples;
    *elapsed_ms = -1;
    *ntp_ms = -1;
    pulls_.fetch_add(1);
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  int pulls() const { return pulls_.load(); }

 private:
  // Atomic, so a test can poll pulls() while a device thread is still asking for audio.
  std::atomic<int> pulls_{0};
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_SILENT_TRANSPORT_H_
