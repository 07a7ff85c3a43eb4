/*
 * Stands between a video decoder and its acceleration backend, keeping a copy of what the decoder
 * sends. The provider creates a Backend per decoder, and all of them append to one mutex-guarded
 * DecodeRecording, in the order beginFrame, submitBuffers, endFrame. With an inner provider the
 * calls are also forwarded; without one they succeed and nothing is decoded. Settings on the
 * provider change the answers of existing backends too, since these read them at call time.
 */
#include "platform/linux/h264hw/recording_decode_backend.h"

namespace halvo::internal {

// Returns a deep copy made under the lock, so the caller can walk it while decoding goes on.
std::vector<RecordedFrame> DecodeRecording::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void DecodeRecording::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

void DecodeRecording::beginFrame(uint32_t array_slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(RecordedFrame{array_slice, {}, false});
}

// The bytes are copied because the descriptors merely point at them. Copying happens before the
// lock is taken, which keeps it short. Buffers join the newest frame; after clear(), with no frame
// open, they are dropped.
void DecodeRecording::submit(const std::vector<DecodeBufferData>& buffers) {
  std::vector<RecordedBuffer> copies;
  for (const DecodeBufferData& buffer : buffers)
    copies.push_back({buffer.type, std::vector<uint8_t>(buffer.data, buffer.data + buffer.size)});
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frames_.empty())
    frames_.back().submissions.push_back(std::move(copies));
}

void DecodeRecording::endFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frames_.empty())
    frames_.back().ended = true;
}

class RecordingDecodeBackendProvider::Backend final : public VideoDecodeBackend {
 public:
  Backend(RecordingDecodeBackendProvider* provider, std::unique_ptr<VideoDecodeBackend> inner)
      : provider_(provider), inner_(std::move(inner)) {}

  HRESULT beginFrame(ID3D11Texture2D* surface, uint32_t array_slice) override {
    // A busy answer returns before the inner backend or the recording is touched, so a decoder
    // that retries leaves one frame, not one per attempt.
    if (provider_->busy_answers_.load() > 0) {
      provider_->busy_answers_.fetch_sub(1);
      return E_PENDING;
    }
    const HRESULT hr = inner_ ? inner_->beginFrame(surface, array_slice) : S_OK;
    // A frame the inner backend refused is not recorded, so later buffers cannot land in it.
    if (SUCCEEDED(hr))
      provider_->recording_->beginFrame(array_slice);
    return hr;
  }

  HRESULT submitBuffers(const std::vector<DecodeBufferData>& buffers) override {
    // Recorded before forwarding, so a submission shows up even if the inner backend rejects it.
    provider_->recording_->submit(buffers);
    return inner_ ? inner_->submitBuffers(buffers) : S_OK;
  }

  HRESULT endFrame() override {
    // The inner backend still finishes its frame when a failure is forced, so it is not left with
    // an open one. Only a failing code replaces the real result; the default S_OK lets it through.
    const HRESULT forced = provider_->end_frame_result_.load();
    const HRESULT hr = inner_ ? inner_->endFrame() : S_OK;
    provider_->recording_->endFrame();
    return FAILED(forced) ? forced : hr;
  }

 private:
  RecordingDecodeBackendProvider* provider_;  // outlives its backends (the test holds it)
  std::unique_ptr<VideoDecodeBackend> inner_;
};

RecordingDecodeBackendProvider::RecordingDecodeBackendProvider(
    std::shared_ptr<VideoDecodeBackendProvider> inner)
    : inner_(std::move(inner)) {}

void RecordingDecodeBackendProvider::setBufferSize(D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t size) {
  std::lock_guard<std::mutex> lock(sizes_mutex_);
  // Removing the entry, not storing 0, makes bufferSize fall through to the inner or default size.
  if (size == 0)
    buffer_sizes_.erase(type);
  else
    buffer_sizes_[type] = size;
}

std::vector<GUID> RecordingDecodeBackendProvider::profiles() const {
  return inner_ ? inner_->profiles() : std::vector<GUID>{D3D11_DECODER_PROFILE_H264_VLD_NOFGT};
}

bool RecordingDecodeBackendProvider::supportsFormat(const GUID& profile, DXGI_FORMAT format) const {
  if (inner_)
    return inner_->supportsFormat(profile, format);
  return profile == D3D11_DECODER_PROFILE_H264_VLD_NOFGT && format == DXGI_FORMAT_NV12;
}

std::vector<D3D11_VIDEO_DECODER_CONFIG> RecordingDecodeBackendProvider::configs(
    const D3D11_VIDEO_DECODER_DESC& desc) const {
  std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;
  if (inner_) {
    configs = inner_->configs(desc);
  } else if (supportsFormat(desc.Guid, desc.OutputFormat)) {
    D3D11_VIDEO_DECODER_CONFIG config;
    config.guidConfigBitstreamEncryption = DXVA_NoEncrypt;
    config.ConfigBitstreamRaw = 2;
    configs.push_back(config);
  }
  // Applies to the inner provider's configurations as well. Bits are added by OR, so a bit the
  // inner provider set cannot be cleared this way.
  for (D3D11_VIDEO_DECODER_CONFIG& config : configs)
    config.ConfigDecoderSpecific |= decoder_specific_.load();
  return configs;
}

uint32_t RecordingDecodeBackendProvider::maxDecodeSide() const {
  const uint32_t side = max_side_.load();
  if (side)
    return side;
  return inner_ ? inner_->maxDecodeSide() : VideoDecodeBackendProvider::maxDecodeSide();
}

uint32_t RecordingDecodeBackendProvider::bufferSize(const D3D11_VIDEO_DECODER_DESC& desc,
                                                    D3D11_VIDEO_DECODER_BUFFER_TYPE type) const {
  {
    // The inner block releases the lock before the inner provider is called.
    std::lock_guard<std::mutex> lock(sizes_mutex_);
    auto it = buffer_sizes_.find(type);
    if (it != buffer_sizes_.end())
      return it->second;
  }
  return inner_ ? inner_->bufferSize(desc, type) : VideoDecodeBackendProvider::bufferSize(desc, type);
}

HRESULT RecordingDecodeBackendProvider::createBackend(const D3D11_VIDEO_DECODER_DESC& desc,
                                                      const D3D11_VIDEO_DECODER_CONFIG& config,
                                                      std::unique_ptr<VideoDecodeBackend>* backend) {
  if (!backend)
    return E_INVALIDARG;
  std::unique_ptr<VideoDecodeBackend> inner;
  if (inner_) {
    // On failure the caller's pointer is left untouched and the creation is not counted.
    const HRESULT hr = inner_->createBackend(desc, config, &inner);
    if (FAILED(hr))
      return hr;
  }
  backends_created_.fetch_add(1);
  *backend = std::make_unique<Backend>(this, std::move(inner));
  return S_OK;
}

}  // namespace halvo::internal
