#include "streaming/audio/time_stretcher.h"

#include <memory>
#include <mutex>

#include "platform/linux/gpu/vendor_library.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

// The part of SoundTouch's C interface that the stretcher uses. The status results (1 done, 0
// refused) are not needed: the stretcher passes only values it has checked.
struct SoundTouchApi {
  std::unique_ptr<VendorLibrary> library;
  void* (*createInstance)() = nullptr;
  void (*destroyInstance)(void* handle) = nullptr;
  int (*setSampleRate)(void* handle, unsigned sampleRate) = nullptr;
  int (*setChannels)(void* handle, unsigned channels) = nullptr;
  void (*setTempo)(void* handle, float tempo) = nullptr;
  void (*clear)(void* handle) = nullptr;
  int (*flush)(void* handle) = nullptr;
  int (*putSamples)(void* handle, const float* samples, unsigned frames) = nullptr;
  unsigned (*receiveSamples)(void* handle, float* out, unsigned maxFrames) = nullptr;
};

namespace {

constexpr char kLibrary[] = "libSoundTouchDll.so.1";

// Opened once and kept for the life of the process: stretchers may live until its end.
const SoundTouchApi* soundTouchApi() {
  static const SoundTouchApi* const api = []() -> const SoundTouchApi* {
    auto loaded = std::make_unique<SoundTouchApi>();
    loaded->library = VendorLibrary::open(kLibrary);
    if (!loaded->library) {
      RTC_LOG(LS_ERROR) << "TimeStretcher: " << kLibrary << " cannot be loaded; playback rates other than 1.0 "
                        << "keep the normal tempo";
      return nullptr;
    }
    const VendorLibrary& library = *loaded->library;
    loaded->createInstance = library.function<void*()>("soundtouch_createInstance");
    loaded->destroyInstance = library.function<void(void*)>("soundtouch_destroyInstance");
    loaded->setSampleRate = library.function<int(void*, unsigned)>("soundtouch_setSampleRate");
    loaded->setChannels = library.function<int(void*, unsigned)>("soundtouch_setChannels");
    loaded->setTempo = library.function<void(void*, float)>("soundtouch_setTempo");
    loaded->clear = library.function<void(void*)>("soundtouch_clear");
    loaded->flush = library.function<int(void*)>("soundtouch_flush");
    loaded->putSamples = library.function<int(void*, const float*, unsigned)>("soundtouch_putSamples");
    loaded->receiveSamples = library.function<unsigned(void*, float*, unsigned)>("soundtouch_receiveSamples");
    if (!loaded->createInstance || !loaded->destroyInstance || !loaded->setSampleRate || !loaded->setChannels ||
        !loaded->setTempo || !loaded->clear || !loaded->flush || !loaded->putSamples || !loaded->receiveSamples) {
      RTC_LOG(LS_ERROR) << "TimeStretcher: " << kLibrary << " lacks entry points";
      return nullptr;
    }
    return loaded.release();
  }();
  return api;
}

}  // namespace

std::unique_ptr<TimeStretcher> TimeStretcher::create() {
  const SoundTouchApi* api = soundTouchApi();
  if (api == nullptr) return nullptr;
  void* instance = api->createInstance();
  if (instance == nullptr) return nullptr;
  return std::unique_ptr<TimeStretcher>(new TimeStretcher(api, instance));
}

TimeStretcher::~TimeStretcher() { api_->destroyInstance(instance_); }

void TimeStretcher::setSampleRate(int sampleRate) {
  if (sampleRate > 0) api_->setSampleRate(instance_, static_cast<unsigned>(sampleRate));
}

void TimeStretcher::setChannels(int channels) {
  if (channels > 0) api_->setChannels(instance_, static_cast<unsigned>(channels));
}

void TimeStretcher::setTempo(double tempo) { api_->setTempo(instance_, static_cast<float>(tempo)); }

void TimeStretcher::clear() { api_->clear(instance_); }

void TimeStretcher::flush() { api_->flush(instance_); }

void TimeStretcher::putSamples(const float* samples, int frames) {
  if (samples != nullptr && frames > 0) api_->putSamples(instance_, samples, static_cast<unsigned>(frames));
}

int TimeStretcher::receiveSamples(float* out, int maxFrames) {
  if (out == nullptr || maxFrames <= 0) return 0;
  return static_cast<int>(api_->receiveSamples(instance_, out, static_cast<unsigned>(maxFrames)));
}

}  // namespace halvo::internal
