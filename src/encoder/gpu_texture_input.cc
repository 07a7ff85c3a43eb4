#include "encoder/gpu_texture_input.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "diagnostics/ts_probe.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr int kMaxRegions = 32;

std::string hex8(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<uint32_t>(hr));
  return text;
}

// First successes in the process, per encoder and path.
std::atomic<bool>& firstLogged(const std::string& api, bool cross) {
  static std::mutex mutex;
  static std::map<std::string, std::atomic<bool>>* flags = new std::map<std::string, std::atomic<bool>>();
  std::lock_guard<std::mutex> lock(mutex);
  return (*flags)[api + (cross ? "/cross" : "/zero")];
}

// RGB4 frames of the wrong size or format are reported for the first few only.
std::atomic<int> rgbSizeWarnings{0};
constexpr int kRgbSizeWarningLimit = 5;

}  // namespace

bool changedRectsSince(SharedOutputLatest& output, uint64_t fromSeq, uint64_t toSeq, int width, int height,
                       std::vector<ConvertRegion>* out) {
  out->clear();
  if (fromSeq == 0 || toSeq < fromSeq)
    return false;
  std::lock_guard<std::mutex> lock(output.mutex);
  if (fromSeq < output.oldestValidSequence || toSeq > output.latestSequence ||
      toSeq - fromSeq >= static_cast<uint64_t>(SharedOutputLatest::kChangeRingSize)) {
    return false;
  }
  int64_t area = 0;
  for (uint64_t s = fromSeq + 1; s <= toSeq; ++s) {
    const SharedOutputLatest::Change& change = output.changes[s % SharedOutputLatest::kChangeRingSize];
    if (change.sequence != s || change.wholeFrame)
      return false;
    for (const CaptureRect& rect : change.rects) {
      ConvertRegion region{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width),
                           std::min(rect.bottom, height)};
      if (region.right <= region.left || region.bottom <= region.top)
        continue;
      out->push_back(region);
      area += static_cast<int64_t>(region.right - region.left) * (region.bottom - region.top);
    }
    if (out->size() > static_cast<size_t>(kMaxRegions) || 2 * area > static_cast<int64_t>(width) * height)
      return false;
  }
  return true;
}

DeliveryLookup lookupDelivery(SharedOutputLatest* output, HANDLE handle, ID3D11Texture2D* texture) {
  DeliveryLookup result;
  if (!output)
    return result;
  std::lock_guard<std::mutex> lock(output->mutex);
  auto it = output->deliveries.find(handle);
  if (it != output->deliveries.end() && it->second.texture == texture) {
    result.deliveredNs = it->second.timestampNs;
    result.sequence = it->second.sequence;
  }
  result.latestNs = output->latestTimestampNs;
  return result;
}

GpuTextureInput::GpuTextureInput(const char* tag, const char* gpu, const char* api) : tag_(tag), gpu_(gpu), api_(api) {}

GpuTextureInput::~GpuTextureInput() { close(); }

bool GpuTextureInput::open(int width, int height, const Options& options) {
  close();
  width_ = width;
  height_ = height;
  options_ = options;
  return SUCCEEDED(D3D11CreateDevice(0, nullptr, &device_, &context_));
}

void GpuTextureInput::close() {
  converter_.reset();
  current_ = Entry{};
  previous_ = Entry{};
  failedKey_ = Key{};
  openFailures_ = 0;
  adapterDecided_ = false;
  crossAdapter_ = false;
  uploadView_ = nullptr;
  upload_ = nullptr;
  uploadWidth_ = uploadHeight_ = 0;
  surfaces_.clear();
  surfaceSeq_.clear();
  dirtySource_ = nullptr;
  for (TimingSlot& slot : timing_)
    slot = TimingSlot{};
  timingSlot_ = 0;
  timingOpen_ = false;
  context_ = nullptr;
  device_ = nullptr;
}

void GpuTextureInput::setSurfaceCount(int count) {
  surfaces_.assign(std::max(count, 0), nullptr);
  surfaceSeq_.assign(std::max(count, 0), 0);
}

void GpuTextureInput::forgetSurface(int surface) {
  if (surface >= 0 && static_cast<size_t>(surface) < surfaceSeq_.size())
    surfaceSeq_[surface] = 0;
}

ID3D11Texture2D* GpuTextureInput::surfaceTexture(int surface) {
  if (!device_ || surface < 0 || static_cast<size_t>(surface) >= surfaces_.size())
    return nullptr;
  if (!surfaces_[surface]) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width_;
    desc.Height = height_;
    desc.Format = options_.bgraTarget ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_NV12;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET |
                     (options_.computeConvert && !options_.bgraTarget ? D3D11_BIND_UNORDERED_ACCESS : 0);
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, &surfaces_[surface])))
      return nullptr;
  }
  return surfaces_[surface].get();
}

bool GpuTextureInput::ensureConverter() {
  if (converter_)
    return true;
  converter_ = std::make_unique<D3D11ColorConverter>();
  if (converter_->initialize(device_.get(), width_, height_) != 0) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to initialize D3D11ColorConverter";
    converter_.reset();
    return false;
  }
  RTC_LOG(LS_INFO) << tag_ << ": D3D11ColorConverter initialized for " << api_ << " (" << width_ << "x" << height_
                   << ")";
  return true;
}

GpuTextureInput::Result GpuTextureInput::fill(const D3D11TextureFrame& frame, int surface) {
  if (!device_ || !surfaceTexture(surface))
    return Result::NotHandled;
  if (!adapterDecided_) {
    adapterDecided_ = true;
    rtc::scoped_refptr<IDXGIAdapter> theirs, ours;
    DXGI_ADAPTER_DESC theirDesc, ourDesc;
    const bool known = frame.d3d11Device() && SUCCEEDED(frame.d3d11Device()->GetAdapter(&theirs)) &&
                       SUCCEEDED(device_->GetAdapter(&ours)) && SUCCEEDED(theirs->GetDesc(&theirDesc)) &&
                       SUCCEEDED(ours->GetDesc(&ourDesc));
    crossAdapter_ = known && (theirDesc.AdapterLuid.LowPart != ourDesc.AdapterLuid.LowPart ||
                              theirDesc.AdapterLuid.HighPart != ourDesc.AdapterLuid.HighPart);
    if (crossAdapter_) {
      RTC_LOG(LS_WARNING) << tag_ << ": capture GPU != " << gpu_ << " GPU -> "
                          << "cross-adapter copy pipeline (capturer reads back on its thread)";
    } else {
      RTC_LOG(LS_INFO) << tag_ << ": capture GPU == " << gpu_ << " GPU -> zero-copy pipeline";
    }
    setCpuFrameCopyRequired(crossAdapter_);
  }
  if (!crossAdapter_) {
    convertedByRegions_ = false;
    if (zeroCopy(frame, surface, 2)) {
      if (!convertedByRegions_)
        forgetSurface(surface);
      if (!firstLogged(api_, false).exchange(true))
        RTC_LOG(LS_INFO) << tag_ << ": " << api_ << " GPU zero-copy texture encoding active";
      if (openFailures_ > 0)
        RTC_LOG(LS_INFO) << tag_ << ": same-adapter GPU input recovered";
      openFailures_ = 0;
      failedKey_ = Key{};
      setCpuFrameCopyRequired(false);
      return Result::Done;
    }
    forgetSurface(surface);
    if (!failedKey_.handle)
      return Result::NotHandled;
    if (++openFailures_ < kOpenFailureLimit)
      return Result::Dropped;
    RTC_LOG(LS_WARNING) << tag_ << ": shared texture open keeps failing on the same "
                        << "adapter -> cross-adapter copy";
    crossAdapter_ = true;
    setCpuFrameCopyRequired(true);
  }
  forgetSurface(surface);
  if (!(options_.bgraTarget ? crossCopyBgra(frame, surface) : crossCopy(frame, surface)))
    return Result::Dropped;
  if (!firstLogged(api_, true).exchange(true))
    RTC_LOG(LS_INFO) << tag_ << ": " << api_ << " cross-adapter texture encoding active";
  return Result::Done;
}

bool GpuTextureInput::zeroCopy(const D3D11TextureFrame& frame, int surface, int retries) {
  SharedOutputLatest* output = frame.sharedOutput().get();
  for (;;) {
    Key key{frame.sharedHandle(), frame.d3d11Texture()};
    if (output) {
      std::lock_guard<std::mutex> lock(output->mutex);
      if (output->latestSharedHandle && output->latestWidth == frame.width() &&
          output->latestHeight == frame.height()) {
        key = Key{output->latestSharedHandle, output->latestTexture};
      }
    }
    if (!key.handle)
      return false;
    failedKey_ = Key{};
    if (!(key == current_.key))
      std::swap(current_, previous_);
    if (!(key == current_.key)) {
      current_ = Entry{};
      rtc::scoped_refptr<ID3D11Texture2D> texture;
      HRESULT hr = device_->OpenSharedResource(key.handle, &texture);
      if (FAILED(hr) || !texture) {
        RTC_LOG(LS_WARNING) << tag_ << ": OpenSharedResource1 failed; retrying shared texture. hr=0x" << hex8(hr);
        failedKey_ = key;
        return false;
      }
      rtc::scoped_refptr<IDXGIKeyedMutex> mutex = texture->keyedMutex();
      if (!mutex) {
        RTC_LOG(LS_ERROR) << tag_ << ": Failed to get keyed mutex: 0x" << hex8(E_NOINTERFACE);
        return false;
      }
      D3D11_TEXTURE2D_DESC desc;
      texture->GetDesc(&desc);
      D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
      viewDesc.Format = desc.Format;
      rtc::scoped_refptr<ID3D11ShaderResourceView> view;
      hr = device_->CreateShaderResourceView(texture.get(), &viewDesc, &view);
      if (FAILED(hr)) {
        RTC_LOG(LS_ERROR) << tag_ << ": Failed to create SRV: 0x" << hex8(hr);
        return false;
      }
      current_ = Entry{key, texture, mutex, view};
      ++opened_;
      RTC_LOG(LS_INFO) << tag_ << ": Opened shared texture for GPU encoding (" << desc.Width << "x" << desc.Height
                       << ")";
    }
    if (options_.bgraTarget) {
      // An RGB4 encoder takes the capture texture as it is: it must be BGRA of the encode size.
      D3D11_TEXTURE2D_DESC desc;
      current_.texture->GetDesc(&desc);
      if (static_cast<int>(desc.Width) != width_ || static_cast<int>(desc.Height) != height_ ||
          desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
        if (rgbSizeWarnings.fetch_add(1) < kRgbSizeWarningLimit) {
          RTC_LOG(LS_WARNING) << tag_ << ": RGB4 input needs encode-size BGRA, got " << desc.Width << "x"
                              << desc.Height << " fmt=" << static_cast<int>(desc.Format) << " -> CPU path";
        }
        return false;
      }
    } else if (!ensureConverter()) {
      return false;
    }
    HRESULT hr = current_.mutex->AcquireSync(0, 100);
    if (hr != S_OK) {
      RTC_LOG(LS_WARNING) << tag_ << ": AcquireSync failed: 0x" << hex8(hr);
      return false;
    }
    const DeliveryLookup delivery = lookupDelivery(output, key.handle, key.source);
    if (retries > 0 && delivery.deliveredNs > 0 && delivery.deliveredNs < delivery.latestNs) {
      // A newer capture exists: let go of this one and take the newest.
      current_.mutex->ReleaseSync(0);
      diagnostics::TsProbe::logEncoderInputRetry(static_cast<uint64_t>(frame.timestampNs()), delivery.deliveredNs,
                                    delivery.latestNs);
      --retries;
      continue;
    }
    const int64_t t = diagnostics::qpcNowMicros();
    timingBegin();
    bool converted;
    if (options_.bgraTarget) {
      const D3D11_BOX box{0, 0, 0, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 1};
      context_->CopySubresourceRegion(surfaceTexture(surface), 0, 0, 0, 0, current_.texture.get(), 0, &box);
      converted = true;
    } else {
      converted = options_.computeConvert && convertRegions(output, delivery.sequence, surface);
      if (!converted)
        converted = directOrCopy(current_.view.get(), surface);
    }
    current_.mutex->ReleaseSync(0);
    timingEnd();
    if (!converted) {
      RTC_LOG(LS_ERROR) << tag_ << ": GPU BGRA->NV12 conversion failed";
      return false;
    }
    diagnostics::TsProbe::logEncoderInput(static_cast<uint64_t>(frame.timestampNs()), delivery.deliveredNs,
                                          delivery.latestNs, t);
    return true;
  }
}

bool GpuTextureInput::directOrCopy(ID3D11ShaderResourceView* source, int surface) {
  ID3D11Texture2D* target = surfaceTexture(surface);
  if (!target)
    return false;
  if (options_.directConvert) {
    if (converter_->convertInto(source, target))
      return true;
    RTC_LOG(LS_WARNING) << tag_ << ": direct convert into QSV surface failed -> convert + copy";
    options_.directConvert = false;
  }
  ID3D11Texture2D* converted = converter_->convert(source);
  if (!converted)
    return false;
  const D3D11_BOX box{0, 0, 0, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 1};
  context_->CopySubresourceRegion(target, 0, 0, 0, 0, converted, 0, &box);
  return true;
}

bool GpuTextureInput::convertRegions(SharedOutputLatest* output, uint64_t sequence, int surface) {
  D3D11_TEXTURE2D_DESC desc;
  current_.texture->GetDesc(&desc);
  if (surface < 0 || static_cast<size_t>(surface) >= surfaceSeq_.size() || static_cast<int>(desc.Width) != width_ ||
      static_cast<int>(desc.Height) != height_) {
    return false;
  }
  if (output != dirtySource_) {
    std::fill(surfaceSeq_.begin(), surfaceSeq_.end(), 0);
    dirtySource_ = output;
  }
  const bool partial = output && sequence != 0 && surfaceSeq_[surface] != 0 &&
                       changedRectsSince(*output, surfaceSeq_[surface], sequence, width_, height_, &regions_);
  int64_t area = static_cast<int64_t>(width_) * height_;
  if (partial) {
    area = 0;
    for (const ConvertRegion& region : regions_)
      area += static_cast<int64_t>(region.right - region.left) * (region.bottom - region.top);
  } else {
    regions_.assign(1, ConvertRegion{0, 0, width_, height_});
  }
  if (!converter_->convertRegions(current_.view.get(), surfaceTexture(surface), regions_.data(),
                                  static_cast<int>(regions_.size()))) {
    RTC_LOG(LS_WARNING) << tag_ << ": compute convert unavailable -> pixel shader, whole frame";
    options_.computeConvert = false;
    return false;
  }
  surfaceSeq_[surface] = sequence;
  convertedByRegions_ = true;
  if (!partial) {
    ++whole_;
    ++windowWhole_;
  } else if (regions_.empty()) {
    ++none_;
    ++windowNone_;
  } else {
    ++partial_;
    ++windowPartial_;
  }
  areaPercentSum_ += static_cast<double>(area) * 100.0 / (static_cast<double>(width_) * height_);
  return true;
}

bool GpuTextureInput::crossCopy(const D3D11TextureFrame& frame, int surface) {
  const int width = frame.cpuBgraWidth();
  const int height = frame.cpuBgraHeight();
  if (!device_ || !context_ || !frame.hasCpuBgraCopy() || width <= 0 || height <= 0)
    return false;
  if (!upload_ || uploadWidth_ != width || uploadHeight_ != height) {
    upload_ = nullptr;
    uploadView_ = nullptr;
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.Usage = D3D11_USAGE_DYNAMIC;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &upload_);
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << tag_ << ": cross-adapter upload texture create failed: 0x" << hex8(hr);
      return false;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
    viewDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    hr = device_->CreateShaderResourceView(upload_.get(), &viewDesc, &uploadView_);
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << tag_ << ": cross-adapter SRV create failed: 0x" << hex8(hr);
      upload_ = nullptr;
      return false;
    }
    uploadWidth_ = width;
    uploadHeight_ = height;
    RTC_LOG(LS_INFO) << tag_ << ": cross-adapter copy active (" << width << "x" << height << "), capture GPU != "
                     << gpu_ << " GPU";
  }
  D3D11_MAPPED_SUBRESOURCE mapped;
  const HRESULT hr = context_->Map(upload_.get(), 0, D3D11_MAP_WRITE, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_WARNING) << tag_ << ": cross-adapter upload map failed: 0x" << hex8(hr);
    return false;
  }
  const std::vector<uint8_t>& bytes = frame.cpuBgraBytes();
  const size_t rowBytes = std::min<size_t>(static_cast<size_t>(width) * 4, mapped.RowPitch);
  for (int row = 0; row < height; ++row) {
    const size_t from = static_cast<size_t>(row) * frame.cpuBgraStride();
    if (from + rowBytes > bytes.size())
      break;
    std::memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(row) * mapped.RowPitch,
                bytes.data() + from, rowBytes);
  }
  context_->Unmap(upload_.get(), 0);
  if (!ensureConverter())
    return false;
  if (!directOrCopy(uploadView_.get(), surface)) {
    RTC_LOG(LS_ERROR) << tag_ << ": cross-adapter BGRA->NV12 conversion failed";
    return false;
  }
  return true;
}

// An RGB4 encoder takes the CPU copy itself: rows of the encode size as they are, any other size
// scaled bilinearly.
bool GpuTextureInput::crossCopyBgra(const D3D11TextureFrame& frame, int surface) {
  const int width = frame.cpuBgraWidth();
  const int height = frame.cpuBgraHeight();
  const std::vector<uint8_t>& bytes = frame.cpuBgraBytes();
  ID3D11Texture2D* target = surfaceTexture(surface);
  if (!device_ || !context_ || !target || !frame.hasCpuBgraCopy() || width <= 0 || height <= 0 ||
      bytes.size() < static_cast<size_t>(frame.cpuBgraStride()) * (height - 1) + static_cast<size_t>(width) * 4) {
    return false;
  }
  const int pitch = width_ * 4;
  std::vector<uint8_t> picture(static_cast<size_t>(pitch) * height_);
  if (width == width_ && height == height_) {
    libyuv::CopyPlane(bytes.data(), frame.cpuBgraStride(), picture.data(), pitch, pitch, height_);
  } else {
    libyuv::ARGBScale(bytes.data(), frame.cpuBgraStride(), width, height, picture.data(), pitch, width_, height_,
                      libyuv::kFilterBilinear);
  }
  context_->UpdateSubresource(target, 0, picture.data(), pitch);
  return true;
}

void GpuTextureInput::timingBegin() {
  timingOpen_ = false;
  if (!options_.gpuTiming || !device_ || !context_)
    return;
  for (TimingSlot& slot : timing_) {
    if (!slot.inFlight)
      continue;
    D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint;
    uint64_t start = 0;
    uint64_t end = 0;
    const uint32_t flags = D3D11_ASYNC_GETDATA_DONOTFLUSH;
    if (D3D11QueryGetData(context_.get(), slot.disjoint.get(), &disjoint, sizeof(disjoint), flags) != S_OK ||
        D3D11QueryGetData(context_.get(), slot.start.get(), &start, sizeof(start), flags) != S_OK ||
        D3D11QueryGetData(context_.get(), slot.end.get(), &end, sizeof(end), flags) != S_OK) {
      continue;
    }
    slot.inFlight = false;
    if (disjoint.Disjoint || disjoint.Frequency == 0 || end < start)
      continue;
    const double ms = static_cast<double>(end - start) * 1000.0 / static_cast<double>(disjoint.Frequency);
    ++gpuSamples_;
    ++windowGpuSamples_;
    gpuSumMs_ += ms;
    gpuMaxMs_ = std::max(gpuMaxMs_, ms);
  }
  TimingSlot& slot = timing_[timingSlot_];
  if (slot.inFlight)
    return;  // this frame goes untimed
  if (!slot.disjoint) {
    D3D11_QUERY_DESC desc;
    desc.Query = D3D11_QUERY_TIMESTAMP_DISJOINT;
    HRESULT hr = D3D11CreateQuery(device_.get(), &desc, &slot.disjoint);
    desc.Query = D3D11_QUERY_TIMESTAMP;
    if (SUCCEEDED(hr))
      hr = D3D11CreateQuery(device_.get(), &desc, &slot.start);
    if (SUCCEEDED(hr))
      hr = D3D11CreateQuery(device_.get(), &desc, &slot.end);
    if (FAILED(hr)) {
      char line[96];
      std::snprintf(line, sizeof(line), ": GPU stage timing OFF, timestamp query failed hr=0x%08lX",
                    static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      RTC_LOG(LS_WARNING) << tag_ << line;
      slot = TimingSlot{};
      options_.gpuTiming = false;
      return;
    }
  }
  D3D11QueryBegin(context_.get(), slot.disjoint.get());
  D3D11QueryEnd(context_.get(), slot.start.get());
  timingOpen_ = true;
}

void GpuTextureInput::timingEnd() {
  if (!timingOpen_)
    return;
  timingOpen_ = false;
  TimingSlot& slot = timing_[timingSlot_];
  D3D11QueryEnd(context_.get(), slot.end.get());
  D3D11QueryEnd(context_.get(), slot.disjoint.get());
  slot.inFlight = true;
  timingSlot_ = (timingSlot_ + 1) % kTimingSlots;
}

void GpuTextureInput::logWindowAndReset() {
  char line[160];
  if (options_.gpuTiming) {
    std::snprintf(line, sizeof(line), ": gpu 5s samples=%d | ms avg/max: exec(convert+copy on GPU) %.1f/%.1f",
                  windowGpuSamples_, windowGpuSamples_ > 0 ? gpuSumMs_ / windowGpuSamples_ : 0.0, gpuMaxMs_);
    RTC_LOG(LS_INFO) << tag_ << line;
  }
  const int total = windowWhole_ + windowPartial_ + windowNone_;
  if (total > 0) {
    std::snprintf(line, sizeof(line), ": compute convert 5s whole=%d partial=%d none=%d | avg area %.1f%%",
                  windowWhole_, windowPartial_, windowNone_, areaPercentSum_ / total);
    RTC_LOG(LS_INFO) << tag_ << line;
  }
  windowGpuSamples_ = 0;
  gpuSumMs_ = 0;
  gpuMaxMs_ = 0;
  windowWhole_ = windowPartial_ = windowNone_ = 0;
  areaPercentSum_ = 0;
}

}  // namespace halvo::internal
