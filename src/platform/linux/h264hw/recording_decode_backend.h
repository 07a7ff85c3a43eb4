#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_RECORDING_DECODE_BACKEND_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_RECORDING_DECODE_BACKEND_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/gpu/d3d11_video_device.h"

namespace halvo::internal {

// What a decoder sent to the accelerator, frame by frame: the output surface slice and each
// SubmitDecoderBuffers call with copies of its buffers.
struct RecordedBuffer {
  D3D11_VIDEO_DECODER_BUFFER_TYPE type;
  std::vector<uint8_t> bytes;
};

struct RecordedFrame {
  uint32_t array_slice = 0;
  std::vector<std::vector<RecordedBuffer>> submissions;
  bool ended = false;
};

// Shared between the backends of one provider and the test that reads it; any thread.
class DecodeRecording {
 public:
  std::vector<RecordedFrame> frames() const;
  void clear();

  void beginFrame(uint32_t array_slice);
  void submit(const std::vector<DecodeBufferData>& buffers);
  void endFrame();

 private:
  mutable std::mutex mutex_;  // guards frames_
  std::vector<RecordedFrame> frames_;
};

// A backend provider that records the DXVA traffic of its decoders and passes it on to an inner
// provider (which then decodes the pictures), or decodes nothing when it has none. It can lend
// smaller buffers and answer "busy" or fail, to show how a decoder copes with a driver that does.
class RecordingDecodeBackendProvider : public VideoDecodeBackendProvider {
 public:
  explicit RecordingDecodeBackendProvider(std::shared_ptr<VideoDecodeBackendProvider> inner = nullptr);

  std::shared_ptr<DecodeRecording> recording() const { return recording_; }
  // 0 restores the inner provider's (or the default) size.
  void setBufferSize(D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t size);
  // The next `count` DecoderBeginFrame calls answer E_PENDING.
  void setBusyAnswers(int count) { busy_answers_ = count; }
  void setEndFrameResult(HRESULT result) { end_frame_result_ = result; }
  void setMaxDecodeSide(uint32_t side) { max_side_ = side; }
  // Bits of ConfigDecoderSpecific on the offered configuration.
  void setDecoderSpecific(uint16_t bits) { decoder_specific_ = bits; }
  int backendsCreated() const { return backends_created_; }

  std::vector<GUID> profiles() const override;
  bool supportsFormat(const GUID& profile, DXGI_FORMAT format) const override;
  std::vector<D3D11_VIDEO_DECODER_CONFIG> configs(const D3D11_VIDEO_DECODER_DESC& desc) const override;
  uint32_t maxDecodeSide() const override;
  uint32_t bufferSize(const D3D11_VIDEO_DECODER_DESC& desc,
                      D3D11_VIDEO_DECODER_BUFFER_TYPE type) const override;
  HRESULT createBackend(const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config,
                        std::unique_ptr<VideoDecodeBackend>* backend) override;

 private:
  class Backend;

  std::shared_ptr<VideoDecodeBackendProvider> inner_;
  std::shared_ptr<DecodeRecording> recording_ = std::make_shared<DecodeRecording>();
  mutable std::mutex sizes_mutex_;  // guards buffer_sizes_
  std::map<uint32_t, uint32_t> buffer_sizes_;
  std::atomic<int> busy_answers_{0};
  std::atomic<HRESULT> end_frame_result_{S_OK};
  std::atomic<uint32_t> max_side_{0};
  std::atomic<uint16_t> decoder_specific_{0};
  std::atomic<int> backends_created_{0};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_RECORDING_DECODE_BACKEND_H_
