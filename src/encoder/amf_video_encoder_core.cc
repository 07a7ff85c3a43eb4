/*
 * Encodes frames to H.264 or H.265 on an AMD GPU through the AMF runtime. initialize() builds the
 * context, the encoder component and the surface pool in that order, and only then does state_
 * become 2 and open the frame path. Each frame goes through prepareInput(), which copies it as
 * NV12 into a pool surface, then encode(), which submits that surface and waits for its bitstream;
 * preparedSlot_ links the two. Loaded runtimes are shared by the whole process under
 * runtimeMutex(). lifecycleMutex_ covers set-up and release, while prepareInput(), encode() and
 * reconfigure() take no lock.
 */
#include "encoder/amf_video_encoder_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "engine/engine_utils.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "platform/linux/gpu/vendor_library.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "AmfVideoEncoderCore";
constexpr const char* kRuntimeFile = "libamfrt64.so.1";
// Used for the pool surfaces and for the slots of textureInput_ alike, because prepareInput()
// addresses both with one index.
constexpr int kPoolSize = 3;
// Half a second for submit and output together: encode() measures both loops from the same start,
// so 300 ms spent on a full input leaves 200 ms for the output.
constexpr int64_t kWaitLimitUs = 500000;
// One microsecond short of five seconds because the test is a strict greater-than: a window is
// reported from 5000000 us on.
constexpr int64_t kStatisticsWindowUs = 4999999;

// Undoes amfMakeFullVersion. Four parts of at most five digits and three dots make 23 characters,
// so the 32 bytes suffice.
std::string versionText(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF), static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

// Widens byte by byte, which is right for ASCII only; the property names and component ids passed
// here are ASCII.
std::wstring wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// The helpers from here on write tag and member together, so the two cannot disagree. Choose the
// helper by the type the property expects, not by the C++ type at hand.
AMFVariantStruct int64Variant(int64_t value) {
  AMFVariantStruct variant{};
  variant.type = AMF_VARIANT_INT64;
  variant.int64Value = value;
  return variant;
}
AMFVariantStruct boolVariant(bool value) {
  AMFVariantStruct variant{};
  variant.type = AMF_VARIANT_BOOL;
  variant.boolValue = value;
  return variant;
}
AMFVariantStruct sizeVariant(int width, int height) {
  AMFVariantStruct variant{};
  variant.type = AMF_VARIANT_SIZE;
  variant.sizeValue = {width, height};
  return variant;
}
AMFVariantStruct rateVariant(uint32_t num, uint32_t den) {
  AMFVariantStruct variant{};
  variant.type = AMF_VARIANT_RATE;
  variant.rateValue = {num, den};
  return variant;
}

// The runtime opened from one vendor-library folder; never unloaded.
struct AmfRuntime {
  // Must stay open as long as the factory is used, because the factory's code and function table
  // live in the library.
  std::unique_ptr<VendorLibrary> library;
  AMFFactory* factory = nullptr;
};

// Allocated once and never deleted, as are the two containers below, so no destructor runs at
// process exit while another thread or a late encoder still uses them.
std::mutex& runtimeMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
// Keyed by vendor-library folder. A null value is a remembered failure, not an empty slot.
std::map<std::string, AmfRuntime*>& runtimes() {
  static auto* map = new std::map<std::string, AmfRuntime*>();
  return *map;
}
// Runtimes a test made the process forget: still loaded and still referenced from here.
std::vector<AmfRuntime*>& forgottenRuntimes() {
  static auto* list = new std::vector<AmfRuntime*>();
  return *list;
}

// Runs with runtimeMutex() held by runtime(). The struct is built on the stack and moved to the
// heap only on success, so each early return gives up the library object again.
AmfRuntime* loadRuntime() {
  AmfRuntime runtime;
  runtime.library = VendorLibrary::open(kRuntimeFile);
  if (!runtime.library) {
    RTC_LOG(LS_INFO) << kTag << ": " << kRuntimeFile << " not found (no AMD driver)";
    return nullptr;
  }
  // Optional, unlike AMFInit: without it the version stays 0 and the header version is requested.
  auto* queryVersion = runtime.library->function<AMFQueryVersionFunction>("AMFQueryVersion");
  auto* init = runtime.library->function<AMFInitFunction>("AMFInit");
  if (!init) {
    RTC_LOG(LS_WARNING) << kTag << ": " << "AMFInit" << " missing in " << kRuntimeFile;
    return nullptr;
  }
  uint64_t runtimeVersion = 0;
  if (queryVersion)
    queryVersion(&runtimeVersion);
  const uint64_t requested =
      (runtimeVersion != 0 && runtimeVersion <= kAmfHeaderVersion) ? runtimeVersion : kAmfHeaderVersion;
  const AMF_RESULT result = init(requested, &runtime.factory);
  if (result != AMF_OK || !runtime.factory) {
    RTC_LOG(LS_WARNING) << kTag << ": AMFInit failed: " << result << " runtime=" << versionText(runtimeVersion);
    return nullptr;
  }
  RTC_LOG(LS_INFO) << kTag << ": AMF runtime " << versionText(runtimeVersion) << " (headers "
                   << versionText(kAmfHeaderVersion) << ")";
  return new AmfRuntime(std::move(runtime));
}

// The runtime of the current vendor-library folder, loaded on first need; null when absent.
AmfRuntime* runtime() {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  // The null entry goes in before loading and stays if loading fails, so a machine without the
  // driver pays for the search once per folder. Holding the lock across the load keeps two threads
  // from loading the same runtime twice.
  auto [it, inserted] = runtimes().try_emplace(vendorLibraryFolder(), nullptr);
  if (inserted)
    it->second = loadRuntime();
  return it->second;
}

int64_t nowUs() { return rtc::TimeMicros(); }

}  // namespace

// Erasing the entry also drops a remembered failure, so the next runtime() call for this folder
// tries again.
void AmfVideoEncoderCore::forgetRuntimeForTesting() {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  auto it = runtimes().find(vendorLibraryFolder());
  if (it == runtimes().end())
    return;
  // Kept rather than deleted, because an existing core may still hold this runtime's factory in
  // factory_.
  if (it->second)
    forgottenRuntimes().push_back(it->second);  // the library stays loaded
  runtimes().erase(it);
}

std::unique_ptr<AmfVideoEncoderCore> AmfVideoEncoderCore::create() {
  bool amd = false;
  for (const GpuAdapter& adapter : enumerateGpuAdapters()) {
    if (adapter.vendorId == kPciVendorAmd) {
      amd = true;
      break;
    }
  }
  // The vendor test comes first, so without an AMD adapter the runtime library is not even looked
  // for. No context is made here, and initialize() can still fail.
  if (!amd || !runtime()) {
    RTC_LOG(LS_INFO) << "AmfVideoEncoderCore: no AMD GPU / AMF runtime";
    return nullptr;
  }
  return std::make_unique<AmfVideoEncoderCore>();
}

AmfVideoEncoderCore::AmfVideoEncoderCore() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

AmfVideoEncoderCore::~AmfVideoEncoderCore() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

// Any failing step releases what was built so far and returns FallbackToSoftware, so the core is
// then as unused and may be initialized again. The order is fixed: the component is created from
// the context, and the pool needs the encode size that configureEncoder() computes.
std::error_code AmfVideoEncoderCore::initialize(const EncoderCoreConfig& config) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (state_ != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized, releasing first";
    releaseLocked();
  }
  config_ = config;
  const auto fail = [this](const char* text) {
    RTC_LOG(LS_ERROR) << kTag << ": " << text;
    releaseLocked();
    return makeEncoderError(EncoderError::FallbackToSoftware);
  };
  AmfRuntime* amf = runtime();
  factory_ = amf ? amf->factory : nullptr;
  if (!factory_ || !createContext())
    return fail("AMF context/device creation failed");
  if (!configureEncoder())
    return fail("Encoder configuration failed");
  if (!allocatePool())
    return fail("Surface allocation failed");
  // Set last, so that prepareInput(), encode() and reconfigure() turn callers away until every
  // part exists.
  state_ = 2;
  RTC_LOG(LS_INFO) << kTag << ": AMF encoder initialized successfully - " << config.width << "x" << config.height
                   << " codec=" << encoderCodecName(config.codec);
  return {};
}

// Tries the AMD adapters one after the other until one gives a context. textureInput_ is opened at
// most once and then kept for the next candidate.
bool AmfVideoEncoderCore::createContext() {
  std::vector<GpuAdapter> candidates;
  for (const GpuAdapter& adapter : enumerateGpuAdapters()) {
    if (adapter.vendorId != kPciVendorAmd)
      continue;
    // A LUID of 0 means no preference. Otherwise the match goes to the front and the rest stay as
    // a fallback: A, B, C with C wanted are tried as C, A, B.
    if (config_.adapterLuid != 0 && adapter.luid == config_.adapterLuid)
      candidates.insert(candidates.begin(), adapter);
    else
      candidates.push_back(adapter);
  }
  if (candidates.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": No AMD adapter found";
    return false;
  }
  for (const GpuAdapter& adapter : candidates) {
    // The CPU device of the D3D11-shaped layer opens capture's shared surfaces.
    if (!textureInput_.device() && !textureInput_.open((config_.width + 1) & ~1, (config_.height + 1) & ~1, {})) {
      RTC_LOG(LS_WARNING) << kTag << ": D3D11CreateDevice failed: 0x80004005";
      continue;
    }
    // The runtime's Linux path: the context runs on a Vulkan device of this GPU.
    std::string why;
    std::unique_ptr<VulkanGpuDevice> vulkan = VulkanGpuDevice::create(adapter, &why);
    if (!vulkan) {
      RTC_LOG(LS_WARNING) << kTag << ": Vulkan device on " << adapter.pciBusId << " failed: " << why;
      continue;
    }
    AMFContext* context = nullptr;
    // Nothing here depends on the adapter, so a failure ends the search, while the failures tied
    // to one GPU go on to the next.
    AMF_RESULT result = factory_->pVtbl->CreateContext(factory_, &context);
    if (result != AMF_OK || !context) {
      RTC_LOG(LS_ERROR) << kTag << ": CreateContext failed: " << result;
      return false;
    }
    // On the heap so that its address stays the same when ownership moves to vulkanRecord_, which
    // keeps it for the life of the context that was given the pointer.
    auto record = std::make_unique<AMFVulkanDevice>();
    record->cbSizeof = sizeof(AMFVulkanDevice);
    record->hInstance = vulkan->instance();
    record->hPhysicalDevice = vulkan->physicalDevice();
    record->hDevice = vulkan->device();
    AMFContext1* context1 = nullptr;
    result = context->pVtbl->QueryInterface(context, &kAmfContext1Iid, reinterpret_cast<void**>(&context1));
    if (result == AMF_OK && context1) {
      result = context1->pVtbl->InitVulkan(context1, record.get());
      // Gives back only the reference QueryInterface added; context still holds the object.
      context1->pVtbl->Release(context1);
    } else if (result == AMF_OK) {
      // Success without a pointer is turned into an error, so that the test below also rejects a
      // context whose InitVulkan was not called.
      result = AMF_NO_INTERFACE;
    }
    if (result != AMF_OK) {
      RTC_LOG(LS_WARNING) << kTag << ": InitVulkan failed: " << result;
      // The context goes before the Vulkan device it was offered, which is destroyed when this
      // round of the loop ends.
      context->pVtbl->Terminate(context);
      context->pVtbl->Release(context);
      continue;
    }
    // An earlier context is ended before vulkan_ is overwritten, since it runs on that device.
    if (amfContext_) {
      amfContext_->pVtbl->Terminate(amfContext_);
      amfContext_->pVtbl->Release(amfContext_);
    }
    amfContext_ = context;
    vulkan_ = std::move(vulkan);
    vulkanRecord_ = std::move(record);
    raiseGpuPriority(textureInput_.device(), "AMF encode");
    char device[16];
    std::snprintf(device, sizeof(device), "%08X", adapter.deviceId);
    RTC_LOG(LS_INFO) << kTag << ": AMF context on " << adapter.renderNode << " (" << adapter.pciBusId
                     << ") (device=0x" << device << ")";
    return true;
  }
  return false;
}

// A refused property is logged but does not stop the set-up, as runtimes differ in what they
// accept. Only the usage and query-timeout callers act on the result.
AMF_RESULT AmfVideoEncoderCore::setProperty(const char* name, const AMFVariantStruct& value) {
  const std::wstring wideName = wide(name);
  const AMF_RESULT result = encoder_->pVtbl->SetProperty(encoder_, wideName.c_str(), value);
  if (result != AMF_OK)
    RTC_LOG(LS_WARNING) << kTag << ": SetProperty(" << name << ") failed: " << result;
  return result;
}

bool AmfVideoEncoderCore::configureEncoder() {
  const bool hevc = config_.codec == EncoderCodec::H265;
  if (config_.codec != EncoderCodec::H264 && !hevc) {
    RTC_LOG(LS_ERROR) << kTag << ": Unsupported codec: " << static_cast<int>(config_.codec);
    return false;
  }
  // NV12 stores one chroma pair per 2 x 2 pixels, so both sides are rounded up to even: 1919
  // becomes 1920, and 1920 stays. createContext() opens textureInput_ with the same rounding.
  encodeWidth_ = (config_.width + 1) & ~1;
  encodeHeight_ = (config_.height + 1) & ~1;
  frameRate_ = config_.frameRate.value_or(30);
  // The frame rate is a divisor here and in encode(), so it must not be 0.
  if (frameRate_ == 0)
    frameRate_ = 1;
  const int64_t bitrate = config_.bitrate.value_or(4000000);
  // Without a configured maximum the peak is one and a half times the bitrate: 4000000 gives
  // 6000000. A maximum below the bitrate is raised to it on the next line.
  int64_t peak = config_.maxBitrate ? *config_.maxBitrate : bitrate * 3 / 2;
  peak = std::max(peak, bitrate);
  // Five frames' worth of bits: 4000000 at 30 fps gives 666666.
  const int64_t vbv = bitrate * 5 / frameRate_;

  const std::wstring id = wide(hevc ? "AMFVideoEncoderHW_HEVC" : "AMFVideoEncoderVCE_AVC");
  AMFComponent* component = nullptr;
  const AMF_RESULT created = factory_->pVtbl->CreateComponent(factory_, amfContext_, id.c_str(), &component);
  if (created != AMF_OK || !component) {
    RTC_LOG(LS_WARNING) << kTag << ": CreateComponent(" << (hevc ? "HEVC" : "AVC") << ") failed: " << created;
    return false;
  }
  // The old component is ended only once its replacement exists.
  if (encoder_) {
    encoder_->pVtbl->Terminate(encoder_);
    encoder_->pVtbl->Release(encoder_);
  }
  encoder_ = component;
  // An interval outside 1 to 99999, such as 100000, is passed on as 0, and HevcGOPSPerIDR is then
  // left untouched. encode() can force a key frame in either case.
  const int64_t gop = (config_.keyFrameInterval >= 1 && config_.keyFrameInterval <= 99999) ? config_.keyFrameInterval : 0;

  // Usage has to come first: in AMF it loads a set of defaults for other properties and would
  // overwrite values set before it. If the runtime refuses the first value, the second is tried.
  if (setProperty(hevc ? "HevcUsage" : "Usage", int64Variant(1)) != AMF_OK)
    setProperty(hevc ? "HevcUsage" : "Usage", int64Variant(2));
  if (hevc) {
    setProperty("HevcFrameSize", sizeVariant(encodeWidth_, encodeHeight_));
    setProperty("HevcQualityPreset", int64Variant(10));
    setProperty("HevcTier", int64Variant(1));
    setProperty("HevcProfileLevel", int64Variant(153));
    setProperty("HevcRateControlMethod", int64Variant(2));
    setProperty("HevcRateControlPreAnalysisEnable", boolVariant(false));
    setProperty("HevcEnforceHRD", boolVariant(true));
    setProperty("HevcFillerDataEnable", boolVariant(false));
    setProperty("LowLatencyInternal", boolVariant(true));
    setProperty("HevcGOPSize", int64Variant(gop));
    if (gop != 0)
      setProperty("HevcGOPSPerIDR", int64Variant(1));
    setProperty("HevcHeaderInsertionMode", int64Variant(2));
    setProperty("HevcSlicesPerFrame", int64Variant(1));
    setProperty("HevcMinQP_I", int64Variant(10));
    setProperty("HevcMaxQP_I", int64Variant(51));
    setProperty("HevcMinQP_P", int64Variant(10));
    setProperty("HevcMaxQP_P", int64Variant(51));
    setProperty("HevcOutColorProfile", int64Variant(0));
    setProperty("HevcNominalRange", int64Variant(0));
    // When this is accepted, QueryOutput itself waits for a result and encode() polls without
    // sleeping; otherwise encode() sleeps 1 ms between calls.
    queryTimeoutSet_ = setProperty("HevcQueryTimeout", int64Variant(50)) == AMF_OK;
  } else {
    setProperty("FrameSize", sizeVariant(encodeWidth_, encodeHeight_));
    setProperty("QualityPreset", int64Variant(1));
    // No B-pictures: one would hold its output back until a later frame arrives, while encode()
    // waits for the output of each frame before it returns.
    setProperty("BPicturesPattern", int64Variant(0));
    setProperty("RateControlMethod", int64Variant(2));
    // An integer here, while the HEVC counterpart above is a boolean.
    setProperty("RateControlPreanalysisEnable", int64Variant(0));
    setProperty("EnforceHRD", boolVariant(true));
    setProperty("FillerDataEnable", boolVariant(false));
    setProperty("LowLatencyInternal", boolVariant(true));
    setProperty("IDRPeriod", int64Variant(gop));
    setProperty("SlicesPerFrame", int64Variant(1));
    setProperty("CABACEnable", int64Variant(1));
    setProperty("DeBlockingFilter", boolVariant(true));
    setProperty("MinQP", int64Variant(10));
    setProperty("MaxQP", int64Variant(51));
    setProperty("OutColorProfile", int64Variant(0));
    setProperty("FullRangeColor", boolVariant(false));
    queryTimeoutSet_ = setProperty("QueryTimeout", int64Variant(50)) == AMF_OK;
  }
  // The same helper serves reconfigure(), so the start values and later changes go through the
  // same four properties.
  setRates(bitrate, peak, vbv, frameRate_);
  const AMF_RESULT init = encoder_->pVtbl->Init(encoder_, AMF_SURFACE_NV12, encodeWidth_, encodeHeight_);
  if (init != AMF_OK) {
    RTC_LOG(LS_WARNING) << kTag << ": encoder Init failed: " << init << " codec=" << encoderCodecName(config_.codec)
                        << " " << encodeWidth_ << "x" << encodeHeight_;
    // Cleared after the release so that releaseLocked(), which initialize() runs next, does not
    // release the component a second time.
    encoder_->pVtbl->Release(encoder_);
    encoder_ = nullptr;
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": Encoder configured - " << encodeWidth_ << "x" << encodeHeight_ << " @" << frameRate_
                   << "fps codec=" << encoderCodecName(config_.codec) << " gop=" << gop
                   << " kbps=" << bitrate / 1000 << " peak=" << peak / 1000
                   << " queryTimeout=" << (queryTimeoutSet_ ? "yes" : "no");
  return true;
}

// Bitrates are in bits per second and vbv in bits; the frame rate is sent as the fraction fps/1.
// Works before Init and on a running encoder.
void AmfVideoEncoderCore::setRates(int64_t bitrate, int64_t peak, int64_t vbv, int fps) {
  const bool hevc = config_.codec == EncoderCodec::H265;
  setProperty(hevc ? "HevcFrameRate" : "FrameRate", rateVariant(static_cast<uint32_t>(fps), 1));
  setProperty(hevc ? "HevcTargetBitrate" : "TargetBitrate", int64Variant(bitrate));
  setProperty(hevc ? "HevcPeakBitrate" : "PeakBitrate", int64Variant(peak));
  setProperty(hevc ? "HevcVBVBufferSize" : "VBVBufferSize", int64Variant(vbv));
}

// Surfaces allocated before a failure stay in inputPool_, and initialize() frees them through
// releaseLocked().
bool AmfVideoEncoderCore::allocatePool() {
  for (AMFSurface* surface : inputPool_)
    surface->pVtbl->Release(surface);
  inputPool_.clear();
  for (int i = 0; i < kPoolSize; ++i) {
    AMFSurface* surface = nullptr;
    // Host memory, because the upload functions write the planes with the CPU through GetNative.
    const AMF_RESULT result = amfContext_->pVtbl->AllocSurface(amfContext_, AMF_MEMORY_HOST, AMF_SURFACE_NV12,
                                                               encodeWidth_, encodeHeight_, &surface);
    if (result != AMF_OK || !surface) {
      RTC_LOG(LS_ERROR) << kTag << ": AllocSurface failed: " << result;
      return false;
    }
    inputPool_.push_back(surface);
  }
  textureInput_.setSurfaceCount(kPoolSize);
  return true;
}

void AmfVideoEncoderCore::release() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
}

// Expects lifecycleMutex_ to be held; initialize(), release() and the destructor take it. A second
// call finds nothing left and returns at once.
void AmfVideoEncoderCore::releaseLocked() {
  // state_ alone is not enough: an initialize() that failed half-way still has state_ 0 but may
  // own a context, a Vulkan device or an open textureInput_.
  if (state_ == 0 && !amfContext_ && !vulkan_ && !textureInput_.device())
    return;
  RTC_LOG(LS_INFO) << kTag << ": Releasing AMF encoder";
  // Teardown runs against the order of creation: component, surfaces, context, then the Vulkan
  // device and its record, so nothing outlives what it was made from.
  if (encoder_) {
    encoder_->pVtbl->Terminate(encoder_);
    encoder_->pVtbl->Release(encoder_);
    encoder_ = nullptr;
  }
  for (AMFSurface* surface : inputPool_)
    surface->pVtbl->Release(surface);
  inputPool_.clear();
  nextSlot_ = 0;
  preparedSlot_ = -1;
  if (amfContext_) {
    amfContext_->pVtbl->Terminate(amfContext_);
    amfContext_->pVtbl->Release(amfContext_);
    amfContext_ = nullptr;
  }
  vulkan_.reset();
  vulkanRecord_.reset();
  textureInput_.close();
  queryTimeoutSet_ = false;
  // Timestamps start from zero again with the next initialize().
  frameCount_ = 0;
  window_ = Window{};
  state_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": AMF encoder released";
}

// Does not scale: the source must hold at least encodeWidth_ x encodeHeight_ pixels.
bool AmfVideoEncoderCore::uploadNv12(const uint8_t* y, int yStride, const uint8_t* uv, int uvStride,
                                     AMFSurface* target) {
  AMFPlane* yPlane = target->pVtbl->GetPlaneAt(target, 0);
  AMFPlane* uvPlane = target->pVtbl->GetPlaneAt(target, 1);
  uint8_t* yData = yPlane ? static_cast<uint8_t*>(yPlane->pVtbl->GetNative(yPlane)) : nullptr;
  uint8_t* uvData = uvPlane ? static_cast<uint8_t*>(uvPlane->pVtbl->GetNative(uvPlane)) : nullptr;
  if (!yData || !uvData) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
    return false;
  }
  libyuv::CopyPlane(y, yStride, yData, yPlane->pVtbl->GetHPitch(yPlane), encodeWidth_, encodeHeight_);
  // A chroma row has half as many pairs at two bytes each, so it is as wide in bytes as a luma
  // row, with half the rows: 1920 x 540 for a 1920 x 1080 picture.
  libyuv::CopyPlane(uv, uvStride, uvData, uvPlane->pVtbl->GetHPitch(uvPlane), encodeWidth_, encodeHeight_ / 2);
  return true;
}

// Brings a picture of any size to the encode size by stretching it whole, which also covers odd
// sizes: 1919 x 1079 is scaled to 1920 x 1080.
bool AmfVideoEncoderCore::uploadI420(const webrtc::I420BufferInterface& source, AMFSurface* target) {
  // Holds a reference, so that one variable can stand for either the caller's picture or the
  // scaled copy.
  rtc::scoped_refptr<const webrtc::I420BufferInterface> picture(&source);
  if (source.width() != encodeWidth_ || source.height() != encodeHeight_) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(encodeWidth_, encodeHeight_);
    scaled->ScaleFrom(source);
    picture = scaled;
  }
  AMFPlane* yPlane = target->pVtbl->GetPlaneAt(target, 0);
  AMFPlane* uvPlane = target->pVtbl->GetPlaneAt(target, 1);
  uint8_t* yData = yPlane ? static_cast<uint8_t*>(yPlane->pVtbl->GetNative(yPlane)) : nullptr;
  uint8_t* uvData = uvPlane ? static_cast<uint8_t*>(uvPlane->pVtbl->GetNative(uvPlane)) : nullptr;
  if (!yData || !uvData) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
    return false;
  }
  libyuv::I420ToNV12(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(), picture->DataV(),
                     picture->StrideV(), yData, yPlane->pVtbl->GetHPitch(yPlane), uvData,
                     uvPlane->pVtbl->GetHPitch(uvPlane), encodeWidth_, encodeHeight_);
  return true;
}

// Fills the next pool surface and leaves its index in preparedSlot_ for encode(). GPU textures are
// tried through textureInput_ first, NV12 of the right size is copied as it is, and the rest goes
// through I420.
std::error_code AmfVideoEncoderCore::prepareInput(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  if (!frame.frameBuffer)
    return makeEncoderError(EncoderError::InvalidParameter);
  submitStartUs_ = nowUs();
  const int slot = nextSlot_;
  preparedSlot_ = slot;
  // The pool is used in rotation, 0, 1, 2, 0, and a frame that fails or is dropped uses up its
  // turn too.
  nextSlot_ = (nextSlot_ + 1) % static_cast<int>(inputPool_.size());
  AMFSurface* target = inputPool_[slot];
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.frameBuffer;
  const auto done = [this](bool ok) {
    if (!ok)
      return makeEncoderError(EncoderError::HardwareError);
    // Kept for account(), which adds it to the statistics once encode() has the output of this
    // frame.
    lastSubmitMs_ = static_cast<double>(nowUs() - submitStartUs_) / 1000.0;
    return std::error_code();
  };
  // The CPU path. textureInput_ is told to forget the slot, as on the other paths that fill the
  // surface without it. The second argument is the error to return when the conversion to I420
  // gives nothing.
  const auto viaI420 = [&](rtc::scoped_refptr<webrtc::I420BufferInterface> i420, EncoderError none) {
    textureInput_.forgetSurface(slot);
    if (!i420)
      return makeEncoderError(none);
    return done(uploadI420(*i420, target));
  };
  switch (buffer->type()) {
    case webrtc::VideoFrameBuffer::Type::kNative: {
      // The static cast relies on native buffers reaching this encoder being
      // D3D11TextureVideoFrameBuffer; only the frame inside is checked at run time.
      auto texture = std::dynamic_pointer_cast<D3D11TextureFrame>(
          static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get())->frame());
      if (texture && texture->sharedHandle()) {
        switch (textureInput_.fill(*texture, slot)) {
          case GpuTextureInput::Result::Done: {
            ID3D11Texture2D* nv12 = textureInput_.surfaceTexture(slot);
            const uint8_t* base = nv12->sliceData(0);
            const int pitch = static_cast<int>(nv12->rowPitch());
            // The chroma plane follows the luma rows at the same pitch: with a pitch of 2048 and a
            // height of 1080 it begins at byte 2211840.
            if (!uploadNv12(base, pitch, base + static_cast<size_t>(pitch) * encodeHeight_, pitch, target)) {
              textureInput_.forgetSurface(slot);
              return makeEncoderError(EncoderError::HardwareError);
            }
            return done(true);
          }
          case GpuTextureInput::Result::Dropped:
            return makeEncoderError(EncoderError::FrameDropped);
          // Leaves both the switch and the if, so the texture is tried once more through I420
          // below.
          case GpuTextureInput::Result::NotHandled:
            break;
        }
      }
      // Also taken by textures without a shared handle. A null conversion means UnsupportedFormat
      // here, but HardwareError for the I420 and NV12 buffers below.
      return viaI420(buffer->ToI420(), EncoderError::UnsupportedFormat);
    }
    case webrtc::VideoFrameBuffer::Type::kI420:
      return viaI420(buffer->ToI420(), EncoderError::HardwareError);
    case webrtc::VideoFrameBuffer::Type::kNV12: {
      const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
      // Only an exact match may be copied directly, because uploadNv12() cannot scale; other sizes
      // take the I420 path, which can.
      if (nv12->width() == encodeWidth_ && nv12->height() == encodeHeight_) {
        textureInput_.forgetSurface(slot);
        return done(uploadNv12(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), target));
      }
      return viaI420(buffer->ToI420(), EncoderError::HardwareError);
    }
    default:
      textureInput_.forgetSurface(slot);
      RTC_LOG(LS_WARNING) << kTag << ": Unsupported buffer type: " << static_cast<int>(buffer->type());
      return makeEncoderError(EncoderError::UnsupportedFormat);
  }
}

// Synchronous: returns when the bitstream of the prepared surface is there or the wait limit has
// passed. On success frame.frameType is overwritten with what the encoder produced, which may
// differ from what was asked.
std::error_code AmfVideoEncoderCore::encode(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  if (preparedSlot_ < 0)
    return makeEncoderError(EncoderError::InvalidParameter);
  AMFSurface* surface = inputPool_[preparedSlot_];
  // The slot is used up, so a second encode() without a new prepareInput() gets InvalidParameter.
  preparedSlot_ = -1;
  const bool hevc = config_.codec == EncoderCodec::H265;
  // The exchange stands first so that it runs even if the frame itself asks for a key frame. In
  // the other order the pending request would survive and force a second key frame right after.
  const bool key = keyFrameRequested_.exchange(false) || frame.frameType == kFrameTypeKey;
  const auto mark = [surface](const char* name, const AMFVariantStruct& value) {
    const std::wstring wideName = wide(name);
    surface->pVtbl->SetProperty(surface, wideName.c_str(), value);
  };
  // The surfaces are reused, so the marks are written for delta frames as well; otherwise a forced
  // key frame would still be marked when its surface comes round again three frames later. Headers
  // go with a forced key frame so that a decoder can start there.
  if (hevc) {
    mark("HevcForcePictureType", int64Variant(key ? 2 : 0));
    mark("HevcInsertHeader", boolVariant(key));
  } else {
    mark("ForcePictureType", int64Variant(key ? 2 : 0));
    mark("InsertSPS", boolVariant(key));
    mark("InsertPPS", boolVariant(key));
  }
  // AMF counts time in units of 100 ns, 10000000 to the second. At 30 fps frame 3 gets 1000000 and
  // a duration of 333333. Multiplying before dividing keeps the rounding error from adding up over
  // the frames.
  surface->pVtbl->SetPts(surface, frameCount_ * 10000000 / frameRate_);
  surface->pVtbl->SetDuration(surface, 10000000 / frameRate_);
  ++frameCount_;

  const int64_t t0 = nowUs();
  int retries = 0;
  AMF_RESULT result = encoder_->pVtbl->SubmitInput(encoder_, reinterpret_cast<AMFData*>(surface));
  // A full input is waited out with the same surface, 1 ms at a time.
  while (result == AMF_INPUT_FULL) {
    ++retries;
    if (nowUs() - t0 > kWaitLimitUs)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result = encoder_->pVtbl->SubmitInput(encoder_, reinterpret_cast<AMFData*>(surface));
  }
  if (result != AMF_OK) {
    // account() is not reached on this path, so the retries are added here.
    window_.inputFullRetries += retries;
    RTC_LOG(LS_ERROR) << kTag << ": SubmitInput failed: " << result;
    // An input still full at the limit costs only this frame; any other code is reported as a
    // hardware error.
    return makeEncoderError(result == AMF_INPUT_FULL ? EncoderError::FrameDropped : EncoderError::HardwareError);
  }

  AMFData* data = nullptr;
  for (;;) {
    result = encoder_->pVtbl->QueryOutput(encoder_, &data);
    // The pointer is tested before the result code, so data that arrives with an unusual code is
    // still used.
    if (data)
      break;
    if (result != AMF_OK && result != AMF_REPEAT && result != AMF_NEED_MORE_INPUT) {
      RTC_LOG(LS_ERROR) << kTag << ": QueryOutput failed: " << result;
      return makeEncoderError(EncoderError::HardwareError);
    }
    if (nowUs() - t0 > kWaitLimitUs) {
      RTC_LOG(LS_ERROR) << kTag << ": encode timed out";
      return makeEncoderError(EncoderError::HardwareError);
    }
    if (!queryTimeoutSet_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  AMFBuffer* output = nullptr;
  const AMF_RESULT isBuffer = data->pVtbl->QueryInterface(data, &kAmfBufferIid, reinterpret_cast<void**>(&output));
  // The reference QueryInterface added keeps the object alive through output; this one is released
  // whether or not the query succeeded.
  data->pVtbl->Release(data);
  if (isBuffer != AMF_OK || !output) {
    RTC_LOG(LS_ERROR) << kTag << ": output is not a buffer";
    return makeEncoderError(EncoderError::HardwareError);
  }
  // Taken before the copy below, so the encode time covers submit to output only.
  account(t0, nowUs(), retries);

  const size_t size = output->pVtbl->GetSize(output);
  // Without an output buffer the bytes are discarded, but the frame type is still set. An existing
  // buffer is reallocated only when it is too small.
  if (frame.output) {
    if (frame.output->capacity() < size)
      frame.output->reallocate(size);
    std::memcpy(frame.output->data(), output->pVtbl->GetNative(output), size);
    frame.output->setSize(size);
  }
  // Only a readable IDR answer makes a key frame; an absent or unreadable type is a delta.
  AMFVariantStruct type{};
  const std::wstring typeName = wide(hevc ? "HevcOutputDataType" : "OutputDataType");
  bool idr = false;
  if (output->pVtbl->GetProperty(output, typeName.c_str(), &type) == AMF_OK) {
    // The value is accepted in three forms, and zero, or false, stands for IDR in each of them.
    switch (type.type) {
      case AMF_VARIANT_INT64: idr = type.int64Value == 0; break;
      case AMF_VARIANT_BOOL: idr = !type.boolValue; break;
      case AMF_VARIANT_DOUBLE: idr = type.doubleValue == 0.0; break;
      default: break;
    }
  }
  frame.frameType = idr ? kFrameTypeKey : kFrameTypeDelta;
  // Only now, because the copy and the type query above both read from the buffer.
  output->pVtbl->Release(output);
  return {};
}

// Adds one finished frame to the window and logs a line when the window is full. frames is raised
// first, so the averages never divide by zero.
void AmfVideoEncoderCore::account(int64_t t0, int64_t t1, int retries) {
  const double encodeMs = static_cast<double>(t1 - t0) / 1000.0;
  window_.frames += 1;
  window_.submitSum += lastSubmitMs_;
  window_.submitMax = std::max(window_.submitMax, lastSubmitMs_);
  window_.encodeSum += encodeMs;
  window_.encodeMax = std::max(window_.encodeMax, encodeMs);
  window_.inputFullRetries += retries;
  // 0 marks a window without a start. The first frame's end opens it: if that is at 10.0 s, the
  // line is logged by the first frame ending at 15.0 s or later.
  if (window_.startUs == 0)
    window_.startUs = t1;
  if (t1 - window_.startUs > kStatisticsWindowUs) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  ": stages 5s frames=%d | ms avg/max: submit(convert+copy) %.1f/%.1f encode(submit->output) "
                  "%.1f/%.1f inputFullRetries=%d",
                  window_.frames, window_.submitSum / window_.frames, window_.submitMax,
                  window_.encodeSum / window_.frames, window_.encodeMax, window_.inputFullRetries);
    RTC_LOG(LS_INFO) << kTag << line;
    window_ = Window{};
    // The next window starts at once, at the end of the frame just reported, with a count of zero.
    window_.startUs = t1;
  }
}

// Changes the rates on the running component, without a new Init and without touching the pool.
// Ignored before initialize() has succeeded and after release().
void AmfVideoEncoderCore::reconfigure(const EncoderCoreRates& rates) {
  if (state_ != 2 || !encoder_)
    return;
  // A rate of 0 means unchanged and takes the previous one; if that is 0 too, 1 keeps the division
  // below valid.
  int fps = static_cast<int>(rates.frameRate ? rates.frameRate : rates.previousFrameRate);
  if (fps == 0)
    fps = 1;
  // encode() derives timestamps and durations from this.
  frameRate_ = fps;
  const int64_t target = rates.targetBitrate;
  // A bottleneck, or a target above 120 Mbit/s, shrinks the buffer from five frames' worth of bits
  // to one, which limits how far a single frame can exceed its share.
  const int64_t vbvFrames = (rates.bottleneck || target > 120000000) ? 1 : 5;
  // For 20000000 at 60 fps the peak is 30000000 and the buffer 1666666 bits; with a bottleneck
  // they are 22000000 and 333333.
  const int64_t peak = static_cast<int64_t>(static_cast<double>(target) * (rates.bottleneck ? 1.1 : 1.5));
  const int64_t vbv = target * vbvFrames / fps;
  setRates(target, peak, vbv, fps);
  RTC_LOG(LS_INFO) << kTag << ": Reconfigured - " << target / 1000 << "kbps fps=" << fps << " vbv=" << vbv
                   << " peak=" << peak / 1000 << "kbps" << (rates.bottleneck ? " bottleneck" : "");
}

}  // namespace halvo::internal
