/*
 * Encodes H.264 or H.265 with NVENC on a CUDA context. initialize builds the chain of device,
 * libraries, session, configuration and a ring of slots, each pairing an input surface with a
 * bitstream buffer. prepareInput brings a picture to NV12 and copies it into the slot that
 * sendCounter_ names; encode submits that slot and reads the bitstream of the slot that
 * receiveCounter_ names. Shared GPU textures are converted directly or, across adapters, from a
 * CPU copy. The per-picture calls and reconfigure take no lock, so they must not overlap
 * initialize or release.
 */
#include "encoder/nvenc_video_encoder_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "diagnostics/frame_dump.h"
#include "encoder/gpu_texture_input.h"
#include "engine/engine_utils.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "NvencVideoEncoderCore";
// The driver reports its version in the same packing, so a plain integer comparison orders
// versions: 11.0 is 176 and fails, 12.0 is 192 and passes.
constexpr uint32_t kRequiredVersion = 177;  // interface 11.1 as major * 16 + minor
constexpr int kCudaSuccess = 0;

// Eight digits without a prefix; callers write the 0x themselves.
std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

// Shared by all cores in the process, so each of the two messages is logged once per run rather
// than once per encoder.
std::atomic<bool> zeroCopyLogged{false};
std::atomic<bool> crossAdapterLogged{false};

// Keeps the core's CUDA context current on the calling thread for a scope.
class CudaContextScope {
 public:
  CudaContextScope(tcuCtxPushCurrent_v2* push, tcuCtxPopCurrent_v2* pop, CUcontext context) : pop_(pop) {
    // A missing function or context turns the scope into a no-op, which releaseLocked needs after
    // a start that failed early. The destructor pops only what was really pushed, so a failed push
    // cannot remove another owner's context.
    pushed_ = push && context && push(context) == kCudaSuccess;
  }
  ~CudaContextScope() {
    if (pushed_ && pop_) {
      CUcontext popped = nullptr;
      pop_(&popped);
    }
  }

 private:
  tcuCtxPopCurrent_v2* pop_;
  bool pushed_ = false;
};

}  // namespace

std::unique_ptr<NvencVideoEncoderCore> NvencVideoEncoderCore::create() {
  // Only a probe: the libraries are opened in initialize. A null result tells the caller that this
  // encoder cannot be used here, before any object exists.
  if (!VendorLibrary::available(kEncodeLibrary)) {
    RTC_LOG(LS_INFO) << "NvencVideoEncoderCore: NVENC not available";
    return nullptr;
  }
  return std::make_unique<NvencVideoEncoderCore>();
}

NvencVideoEncoderCore::NvencVideoEncoderCore() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

NvencVideoEncoderCore::~NvencVideoEncoderCore() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
  uploadView_ = nullptr;
  upload_ = nullptr;
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

std::error_code NvencVideoEncoderCore::initialize(const EncoderCoreConfig& config) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // A second initialize tears the old encoder down and starts over with the new config. The
  // session is tested as well as ready_, so either sign of an earlier start leads to a release.
  if (ready_ || session_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized, releasing first";
    releaseLocked();
  }
  config_ = config;
  struct Step {
    bool (NvencVideoEncoderCore::*run)();
    const char* failure;
    EncoderError result;
  };
  // The order is a dependency chain: the session needs the CUDA context and the function table,
  // the configuration needs the session, and the slot count comes from the configuration. A
  // failing device step reports HardwareError, while each later step asks for the software
  // fallback.
  const Step steps[] = {
      {&NvencVideoEncoderCore::openDevice, "D3D11 initialization failed", EncoderError::HardwareError},
      {&NvencVideoEncoderCore::loadRuntime, "NVENC API load failed", EncoderError::FallbackToSoftware},
      {&NvencVideoEncoderCore::openSession, "NVENC session open failed", EncoderError::FallbackToSoftware},
      {&NvencVideoEncoderCore::configureEncoder, "Encoder configuration failed", EncoderError::FallbackToSoftware},
      {&NvencVideoEncoderCore::allocateBuffers, "Buffer allocation failed", EncoderError::FallbackToSoftware},
  };
  for (const Step& step : steps) {
    if (!(this->*step.run)()) {
      RTC_LOG(LS_ERROR) << kTag << ": " << step.failure;
      ready_ = true;  // lets release tear down what the earlier steps made
      releaseLocked();
      return makeEncoderError(step.result);
    }
  }
  // Staging space for one NV12 picture, used by uploadI420: width * height luma bytes and half as
  // many for chroma.
  scratch_.assign(static_cast<size_t>(config.width) * config.height * 3 / 2, 0);
  ready_ = true;
  RTC_LOG(LS_INFO) << kTag << ": NVENC encoder initialized successfully - " << config.width << "x" << config.height
                   << " codec=" << encoderCodecName(config.codec);
  return {};
}

// The NVIDIA GPU (preferring the configured LUID), its CUDA context, and the CPU device that
// opens capture's shared textures.
bool NvencVideoEncoderCore::openDevice() {
  const std::vector<GpuAdapter> adapters = enumerateGpuAdapters();
  const GpuAdapter* chosen = nullptr;
  // A LUID of 0 means no preference. A LUID that matches no adapter, or one of another vendor, is
  // not an error either: the search below then takes the first NVIDIA adapter in the list.
  if (config_.adapterLuid != 0) {
    for (const GpuAdapter& adapter : adapters) {
      if (adapter.luid == config_.adapterLuid && adapter.vendorId == kPciVendorNvidia) {
        chosen = &adapter;
        break;
      }
    }
  }
  if (!chosen) {
    for (const GpuAdapter& adapter : adapters) {
      if (adapter.vendorId == kPciVendorNvidia) {
        chosen = &adapter;
        RTC_LOG(LS_INFO) << kTag << ": Found NVIDIA adapter: vendor=0x" << hex8(adapter.vendorId);
        break;
      }
    }
  }
  if (!chosen) {
    RTC_LOG(LS_WARNING) << kTag << ": No NVIDIA adapter found";
    return false;
  }
  adapter_ = *chosen;

  cudaLibrary_ = VendorLibrary::open(kCudaLibrary);
  if (!cudaLibrary_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to load " << kCudaLibrary;
    return false;
  }
  cuda_.init = cudaLibrary_->function<tcuInit>("cuInit");
  cuda_.deviceGetByPciBusId =
      reinterpret_cast<CUresult (*)(CUdevice*, const char*)>(cudaLibrary_->symbol("cuDeviceGetByPCIBusId"));
  cuda_.ctxCreate = cudaLibrary_->function<tcuCtxCreate_v2>("cuCtxCreate_v2");
  cuda_.ctxDestroy = cudaLibrary_->function<tcuCtxDestroy_v2>("cuCtxDestroy_v2");
  cuda_.ctxPush = cudaLibrary_->function<tcuCtxPushCurrent_v2>("cuCtxPushCurrent_v2");
  cuda_.ctxPop = cudaLibrary_->function<tcuCtxPopCurrent_v2>("cuCtxPopCurrent_v2");
  cuda_.memAllocPitch = cudaLibrary_->function<tcuMemAllocPitch_v2>("cuMemAllocPitch_v2");
  cuda_.memFree = cudaLibrary_->function<tcuMemFree_v2>("cuMemFree_v2");
  cuda_.memcpy2D = cudaLibrary_->function<tcuMemcpy2D_v2>("cuMemcpy2D_v2");
  // All entry points are required here, so the upload and allocation code can call them without
  // null checks. releaseLocked still checks, because it also runs when this step has failed.
  if (!cuda_.init || !cuda_.deviceGetByPciBusId || !cuda_.ctxCreate || !cuda_.ctxDestroy || !cuda_.ctxPush ||
      !cuda_.ctxPop || !cuda_.memAllocPitch || !cuda_.memFree || !cuda_.memcpy2D) {
    RTC_LOG(LS_ERROR) << kTag << ": " << kCudaLibrary << " lacks an entry point";
    return false;
  }
  CUresult status = cuda_.init(0);
  CUdevice device = 0;
  // Each call runs only if the one before succeeded, and a single check below handles all three.
  // The PCI bus id ties the CUDA device to the chosen adapter; CUDA's own numbering need not
  // follow the order of the adapter list.
  if (status == kCudaSuccess)
    status = cuda_.deviceGetByPciBusId(&device, adapter_.pciBusId.c_str());
  if (status == kCudaSuccess)
    status = cuda_.ctxCreate(&cudaContext_, 0, device);
  if (status != kCudaSuccess) {
    // releaseLocked destroys any context that is not null, so a failed creation must leave none
    // behind.
    cudaContext_ = nullptr;
    RTC_LOG(LS_ERROR) << kTag << ": CUDA context on " << adapter_.pciBusId << " failed: " << static_cast<int>(status);
    return false;
  }
  CUcontext popped = nullptr;
  cuda_.ctxPop(&popped);  // made current by creation; pushed again around each use

  const HRESULT hr = D3D11CreateDevice(0, nullptr, &device_, &context_);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << kTag << ": D3D11CreateDevice failed: 0x" << hex8(static_cast<uint32_t>(hr));
    return false;
  }
  raiseGpuPriority(device_.get(), "NVENC encode");
  RTC_LOG(LS_INFO) << kTag << ": D3D11 initialized";
  return true;
}

bool NvencVideoEncoderCore::loadRuntime() {
  encodeLibrary_ = VendorLibrary::open(kEncodeLibrary);
  if (!encodeLibrary_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to load nvEncodeAPI DLL";
    return false;
  }
  using MaxVersion = decltype(NvEncodeAPIGetMaxSupportedVersion);
  using CreateInstance = decltype(NvEncodeAPICreateInstance);
  auto* maxVersion = encodeLibrary_->function<MaxVersion>("NvEncodeAPIGetMaxSupportedVersion");
  if (!maxVersion) {
    RTC_LOG(LS_ERROR) << kTag << ": NvEncodeAPIGetMaxSupportedVersion not found";
    return false;
  }
  uint32_t version = 0;
  NVENCSTATUS status = maxVersion(&version);
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": NvEncodeAPIGetMaxSupportedVersion failed: " << static_cast<int>(status);
    return false;
  }
  // Checked before the function table is requested, so that an old driver is reported with both
  // version numbers instead of a bare status code.
  if (version < kRequiredVersion) {
    RTC_LOG(LS_ERROR) << kTag << ": Driver version too old. Need " << kRequiredVersion << " got " << version;
    return false;
  }
  auto* createInstance = encodeLibrary_->function<CreateInstance>("NvEncodeAPICreateInstance");
  if (!createInstance) {
    RTC_LOG(LS_ERROR) << kTag << ": NvEncodeAPICreateInstance not found";
    return false;
  }
  // Zeroing first means an entry the driver does not fill stays null, which the null checks before
  // later calls depend on. The version field must be set before the call, since NVENC uses it to
  // recognise the structure's layout.
  std::memset(&api_, 0, sizeof(api_));
  api_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  status = createInstance(&api_);
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": NvEncodeAPICreateInstance failed: " << static_cast<int>(status);
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": NVENC API loaded, version " << version;
  return true;
}

bool NvencVideoEncoderCore::openSession() {
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = {};
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  params.device = cudaContext_;
  params.apiVersion = NVENCAPI_VERSION;
  // A missing entry point is turned into an error status so that it shares the failure path of a
  // refused session.
  const NVENCSTATUS status = api_.nvEncOpenEncodeSessionEx ? api_.nvEncOpenEncodeSessionEx(&params, &session_)
                                                           : NV_ENC_ERR_INVALID_PTR;
  if (status != NV_ENC_SUCCESS) {
    // Cleared so that releaseLocked sees no session and neither sends an end of stream nor
    // destroys an encoder.
    session_ = nullptr;
    RTC_LOG(LS_ERROR) << kTag << ": nvEncOpenEncodeSessionEx failed: " << static_cast<int>(status);
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": NVENC session opened";
  return true;
}

bool NvencVideoEncoderCore::configureEncoder() {
  // Values other than 1 and 2 select NV12. The format sets the surface layout in allocateBuffers,
  // and prepareInput accepts pictures only when it is NV12.
  bufferFormat_ = config_.inputFormat == 1   ? NV_ENC_BUFFER_FORMAT_ARGB
                  : config_.inputFormat == 2 ? NV_ENC_BUFFER_FORMAT_ABGR
                                             : NV_ENC_BUFFER_FORMAT_NV12;
  GUID codecGuid;
  if (config_.codec == EncoderCodec::H264) {
    codecGuid = NV_ENC_CODEC_H264_GUID;
  } else if (config_.codec == EncoderCodec::H265) {
    codecGuid = NV_ENC_CODEC_HEVC_GUID;
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Unsupported codec: " << static_cast<int>(config_.codec);
    return false;
  }
  const int frameRate = config_.frameRate.value_or(30);
  std::memset(&encodeConfig_, 0, sizeof(encodeConfig_));
  std::memset(&initParams_, 0, sizeof(initParams_));
  initParams_.version = NV_ENC_INITIALIZE_PARAMS_VER;
  initParams_.encodeGUID = codecGuid;
  initParams_.presetGUID = NV_ENC_PRESET_P1_GUID;
  // The maximum equals the encode size, so the surfaces allocated later fit this size exactly;
  // another resolution needs a new initialize.
  initParams_.encodeWidth = initParams_.darWidth = initParams_.maxEncodeWidth = config_.width;
  initParams_.encodeHeight = initParams_.darHeight = initParams_.maxEncodeHeight = config_.height;
  initParams_.frameRateNum = frameRate;
  initParams_.frameRateDen = 1;
  initParams_.enablePTD = 1;
  // Points at the member, whose contents are filled further down from the preset. The address must
  // stay valid, since initParams_ is kept and copied again in reconfigure.
  initParams_.encodeConfig = &encodeConfig_;

  // The asynchronous mode needs Windows events: the answer is kept, the mode is not used.
  NV_ENC_CAPS_PARAM caps = {};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
  int asyncSupported = 0;
  // The result appears in the log only. A failed query counts as no support, in case the call left
  // something else in the variable.
  if (api_.nvEncGetEncodeCaps && api_.nvEncGetEncodeCaps(session_, codecGuid, &caps, &asyncSupported) != NV_ENC_SUCCESS)
    asyncSupported = 0;
  initParams_.enableEncodeAsync = 0;
  initParams_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;

  // Both the outer structure and the configuration nested in it carry a version, and both must be
  // set before the driver fills in the preset.
  NV_ENC_PRESET_CONFIG preset = {};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  NVENCSTATUS status = api_.nvEncGetEncodePresetConfigEx
                           ? api_.nvEncGetEncodePresetConfigEx(session_, codecGuid, NV_ENC_PRESET_P1_GUID,
                                                               NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset)
                           : NV_ENC_ERR_INVALID_PTR;
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": nvEncGetEncodePresetConfigEx failed: " << static_cast<int>(status);
    return false;
  }
  // The preset provides the GOP length, rate control, frame interval and lookahead; the lines
  // below change only single fields. frameIntervalP and lookaheadDepth later decide how many slots
  // are made.
  encodeConfig_ = preset.presetCfg;
  encodeConfig_.version = NV_ENC_CONFIG_VER;
  encodeConfig_.rcParams.multiPass = NV_ENC_MULTI_PASS_DISABLED;
  if (config_.codec == EncoderCodec::H264) {
    // With the IDR period equal to the GOP length, each GOP starts at a picture that can be
    // decoded on its own. Repeating the parameter sets there lets a receiver join in midstream
    // without having seen the start.
    encodeConfig_.encodeCodecConfig.h264Config.idrPeriod = encodeConfig_.gopLength;
    encodeConfig_.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
  } else {
    encodeConfig_.encodeCodecConfig.hevcConfig.idrPeriod = encodeConfig_.gopLength;
    encodeConfig_.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
  }
  RTC_LOG(LS_INFO) << kTag << ": InitializeEncoder params:" << " version=0x" << hex8(initParams_.version)
                   << " configVersion=0x" << hex8(encodeConfig_.version) << " " << config_.width << "x"
                   << config_.height << " @" << frameRate << "fps" << " async=" << asyncSupported
                   << " tuning=" << static_cast<int>(initParams_.tuningInfo)
                   << " multiPass=" << static_cast<int>(encodeConfig_.rcParams.multiPass);
  status = api_.nvEncInitializeEncoder ? api_.nvEncInitializeEncoder(session_, &initParams_) : NV_ENC_ERR_INVALID_PTR;
  if (status != NV_ENC_SUCCESS) {
    std::string detail;
    // The text belongs to the session, so it is fetched here, before the failure makes initialize
    // release it.
    if (api_.nvEncGetLastErrorString) {
      const char* text = api_.nvEncGetLastErrorString(session_);
      detail = std::string(" - ") + (text ? text : "");
    }
    RTC_LOG(LS_ERROR) << kTag << ": nvEncInitializeEncoder failed: " << static_cast<int>(status) << detail;
    return false;
  }
  // From here on releaseLocked sends an end of stream; a session without an initialised encoder is
  // destroyed without one.
  encoderInitialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Encoder configured - " << config_.width << "x" << config_.height << " @" << frameRate
                   << "fps" << " async=0 format=" << static_cast<int>(bufferFormat_);
  return true;
}

bool NvencVideoEncoderCore::allocateBuffers() {
  // Enough slots for the pictures the encoder may hold back plus three spare. A frame interval of
  // 1 without lookahead gives 1 + 0 + 3 = 4. The lower bound of one keeps the modulo by
  // slots_.size() defined.
  const int count = encodeConfig_.frameIntervalP + encodeConfig_.rcParams.lookaheadDepth + 3;
  slots_.assign(std::max(count, 1), Slot{});
  // Slots are filled field by field in three passes. If one fails, the fields not reached are
  // still empty and releaseLocked skips them, so nothing has to be undone here.
  for (Slot& slot : slots_) {
    NV_ENC_CREATE_BITSTREAM_BUFFER create = {};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    const NVENCSTATUS status = api_.nvEncCreateBitstreamBuffer(session_, &create);
    if (status != NV_ENC_SUCCESS) {
      RTC_LOG(LS_ERROR) << kTag << ": nvEncCreateBitstreamBuffer failed: " << static_cast<int>(status);
      return false;
    }
    slot.bitstream = create.bitstreamBuffer;
  }
  const uint32_t width = initParams_.maxEncodeWidth;
  const uint32_t height = initParams_.maxEncodeHeight;
  const bool nv12 = bufferFormat_ == NV_ENC_BUFFER_FORMAT_NV12;
  // NV12 stores the chroma rows under the luma in one surface: 1920x1080 takes 1920 bytes by 1620
  // rows. The four-byte formats take 7680 bytes by 1080 rows.
  const size_t rowBytes = nv12 ? width : static_cast<size_t>(width) * 4;
  const size_t rows = nv12 ? static_cast<size_t>(height) + height / 2 : height;
  CudaContextScope scope(cuda_.ctxPush, cuda_.ctxPop, cudaContext_);
  for (Slot& slot : slots_) {
    const CUresult result = cuda_.memAllocPitch(&slot.input, &slot.pitch, rowBytes, rows, 16);
    if (result != kCudaSuccess) {
      // Marks the surface as absent so that release does not free a bad pointer.
      slot.input = 0;
      RTC_LOG(LS_ERROR) << kTag << ": cuMemAllocPitch failed: " << static_cast<int>(result);
      return false;
    }
  }
  for (Slot& slot : slots_) {
    // Registration happens once per surface, and encode maps the registered handle for each
    // picture. The pitch is the one CUDA chose, which can be wider than the row, so the encoder
    // must be told of it.
    NV_ENC_REGISTER_RESOURCE reg = {};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = width;
    reg.height = height;
    reg.pitch = static_cast<uint32_t>(slot.pitch);
    reg.resourceToRegister = reinterpret_cast<void*>(slot.input);
    reg.bufferFormat = bufferFormat_;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    const NVENCSTATUS status = api_.nvEncRegisterResource(session_, &reg);
    if (status != NV_ENC_SUCCESS) {
      RTC_LOG(LS_ERROR) << kTag << ": nvEncRegisterResource failed: " << static_cast<int>(status);
      return false;
    }
    slot.registered = reg.registeredResource;
  }
  // Both counters start level, so the first picture is written to and read from slot 0.
  sendCounter_ = receiveCounter_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Allocated " << slots_.size() << " buffers";
  return true;
}

void NvencVideoEncoderCore::release() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
}

void NvencVideoEncoderCore::releaseLocked() {
  // Nothing to do after an earlier release. initialize sets ready_ on failure to get past this
  // test even when no session was opened.
  if (!ready_ && !session_)
    return;
  RTC_LOG(LS_INFO) << kTag << ": Releasing NVENC encoder";
  // The end of stream tells the encoder that no more input follows. It goes out before any surface
  // is taken away.
  if (session_ && encoderInitialized_ && api_.nvEncEncodePicture) {
    NV_ENC_PIC_PARAMS eos = {};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    api_.nvEncEncodePicture(session_, &eos);
  }
  {
    // The order matters: a resource is unmapped before it is unregistered, unregistered before its
    // memory is freed, and the session goes last because the earlier calls need it. The braces end
    // the scope, and so pop the context, before that context is destroyed below.
    CudaContextScope scope(cuda_.ctxPush, cuda_.ctxPop, cudaContext_);
    for (Slot& slot : slots_) {
      if (slot.mapped && api_.nvEncUnmapInputResource)
        api_.nvEncUnmapInputResource(session_, slot.mapped);
    }
    for (Slot& slot : slots_) {
      if (slot.registered && api_.nvEncUnregisterResource)
        api_.nvEncUnregisterResource(session_, slot.registered);
    }
    for (Slot& slot : slots_) {
      if (slot.input && cuda_.memFree)
        cuda_.memFree(slot.input);
    }
    for (Slot& slot : slots_) {
      if (slot.bitstream && api_.nvEncDestroyBitstreamBuffer)
        api_.nvEncDestroyBitstreamBuffer(session_, slot.bitstream);
    }
    if (session_ && api_.nvEncDestroyEncoder)
      api_.nvEncDestroyEncoder(session_);
  }
  slots_.clear();
  session_ = nullptr;
  encoderInitialized_ = false;
  // The converter and the cached textures were made with device_, so they are dropped before it.
  converter_.reset();
  current_ = CachedTexture{};
  previous_ = CachedTexture{};
  failedKey_ = SharedKey{};
  if (cudaContext_ && cuda_.ctxDestroy)
    cuda_.ctxDestroy(cudaContext_);
  cudaContext_ = nullptr;
  // The function pointers lead into the loaded libraries, so they are cleared along with them; a
  // late call then meets a null check instead of unloaded code.
  cuda_ = Cuda{};
  context_ = nullptr;
  device_ = nullptr;
  encodeLibrary_.reset();
  cudaLibrary_.reset();
  std::memset(&api_, 0, sizeof(api_));
  scratch_.clear();
  sendCounter_ = receiveCounter_ = 0;
  ready_ = false;
  RTC_LOG(LS_INFO) << kTag << ": NVENC encoder released";
}

// Host NV12 rows into the slot of the next submission.
bool NvencVideoEncoderCore::uploadNv12(const uint8_t* y, int yPitch, const uint8_t* uv, int uvPitch, int rowBytes,
                                       int rows) {
  // encode moves sendCounter_ only when a picture is accepted, so this is the slot encode will
  // submit next. Calling prepareInput again without a successful encode overwrites the same slot.
  const Slot& slot = slots_[sendCounter_ % slots_.size()];
  CudaContextScope scope(cuda_.ctxPush, cuda_.ctxPop, cudaContext_);
  CUDA_MEMCPY2D copy = {};
  copy.srcMemoryType = CU_MEMORYTYPE_HOST;
  copy.srcHost = y;
  copy.srcPitch = yPitch;
  copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.dstDevice = slot.input;
  copy.dstPitch = slot.pitch;
  copy.WidthInBytes = rowBytes;
  copy.Height = rows;
  CUresult result = cuda_.memcpy2D(&copy);
  if (result == kCudaSuccess) {
    copy.srcHost = uv;
    copy.srcPitch = uvPitch;
    // Chroma starts below the full surface height, not below the rows just copied. With a pitch of
    // 2048 and a height of 1080 the offset is 2048 * 1080 = 2211840 bytes, where the encoder
    // expects it for NV12.
    copy.dstDevice = slot.input + slot.pitch * initParams_.maxEncodeHeight;
    // NV12 has one chroma row for two luma rows, each as many bytes wide, so WidthInBytes stays
    // the same.
    copy.Height = rows / 2;
    result = cuda_.memcpy2D(&copy);
  }
  if (result != kCudaSuccess) {
    RTC_LOG(LS_ERROR) << kTag << ": cuMemcpy2D failed: " << static_cast<int>(result);
    return false;
  }
  return true;
}

bool NvencVideoEncoderCore::uploadI420(const webrtc::I420BufferInterface& source) {
  // Holds a reference to the source or, after scaling, to the new buffer, so that the copy loops
  // below read from one variable that stays alive throughout.
  rtc::scoped_refptr<const webrtc::I420BufferInterface> picture(&source);
  const int width = static_cast<int>(initParams_.encodeWidth);
  const int height = static_cast<int>(initParams_.encodeHeight);
  if (source.width() != width || source.height() != height) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width, height);
    scaled->ScaleFrom(source);
    picture = scaled;
  }
  // Packs the picture into scratch_ without padding, which is why width is passed as the pitch of
  // both planes. The second loop weaves the separate U and V planes into the pairs that NV12
  // needs.
  uint8_t* out = scratch_.data();
  for (int row = 0; row < height; ++row)
    std::memcpy(out + static_cast<size_t>(row) * width, picture->DataY() + row * picture->StrideY(), width);
  uint8_t* chroma = out + static_cast<size_t>(width) * height;
  for (int row = 0; row < height / 2; ++row) {
    const uint8_t* u = picture->DataU() + row * picture->StrideU();
    const uint8_t* v = picture->DataV() + row * picture->StrideV();
    uint8_t* line = chroma + static_cast<size_t>(row) * width;
    for (int k = 0; k < width / 2; ++k) {
      line[2 * k] = u[k];
      line[2 * k + 1] = v[k];
    }
  }
  return uploadNv12(out, width, chroma, width, width, height);
}

// An NV12 texture of the CPU device (the converter's output) into the slot.
bool NvencVideoEncoderCore::uploadTexture(ID3D11Texture2D* nv12) {
  D3D11_TEXTURE2D_DESC desc;
  nv12->GetDesc(&desc);
  const uint8_t* base = nv12->sliceData(0);
  if (!base || desc.Format != DXGI_FORMAT_NV12)
    return false;
  const int pitch = static_cast<int>(nv12->rowPitch());
  // The smaller of both sizes limits the copy, so neither the texture nor the slot is overrun when
  // they differ.
  const int rows = static_cast<int>(std::min<uint32_t>(desc.Height, initParams_.encodeHeight));
  const int rowBytes = static_cast<int>(std::min<uint32_t>(desc.Width, initParams_.encodeWidth));
  // The chroma offset uses the texture's own height rather than the clipped row count, because
  // that is where its chroma plane begins.
  return uploadNv12(base, pitch, base + static_cast<size_t>(pitch) * desc.Height, pitch, rowBytes, rows);
}

bool NvencVideoEncoderCore::ensureConverter(const char* failure, bool logSuccess) {
  // Created on first use and shared by the zero-copy and the cross-adapter path. A failed one is
  // dropped, so the next picture tries again.
  if (converter_)
    return true;
  converter_ = std::make_unique<D3D11ColorConverter>();
  if (converter_->initialize(device_.get(), static_cast<int>(initParams_.encodeWidth),
                             static_cast<int>(initParams_.encodeHeight)) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": " << failure;
    converter_.reset();
    return false;
  }
  if (logSuccess) {
    RTC_LOG(LS_INFO) << kTag << ": D3D11ColorConverter initialized for NVENC (" << initParams_.encodeWidth << "x"
                     << initParams_.encodeHeight << ")";
  }
  return true;
}

bool NvencVideoEncoderCore::convertShared(const D3D11TextureFrame& frame) {
  // Encodes from a texture shared by capture. Each pass picks the newest texture, opens it unless
  // it is cached, locks it and checks how recent its content is; stale content leads to another
  // pass. A false result with failedKey_ set tells prepareInput that the texture cannot be opened
  // on this device.
  SharedOutputLatest* output = frame.sharedOutput().get();
  int retries = 2;
  for (;;) {
    // The newest capture of the same size is encoded, not necessarily this frame's own.
    SharedKey key{frame.sharedHandle(), frame.d3d11Texture()};
    if (output) {
      // Handle and texture are read together under the output's lock, so the key cannot mix two
      // captures. The lock ends with this block and is not held while waiting for the texture.
      std::lock_guard<std::mutex> lock(output->mutex);
      if (output->latestSharedHandle && output->latestWidth == frame.width() &&
          output->latestHeight == frame.height()) {
        key = SharedKey{output->latestSharedHandle, output->latestTexture};
      }
    }
    if (!key.handle)
      return false;
    // A texture that could not be opened is not tried again, which spares a failing call and a
    // warning per picture.
    if (key == failedKey_)
      return false;
    // A cache of two, suited to a capturer that alternates between two textures. With A current
    // and B previous, a request for B swaps them and hits. A request for C also swaps, then
    // replaces B, and A remains as previous.
    if (!(key == current_.key))
      std::swap(current_, previous_);
    if (!(key == current_.key)) {
      // Emptied before the attempt, so a failure below leaves no old texture under the current
      // entry. It is filled again only when texture, mutex and view all exist.
      current_ = CachedTexture{};
      rtc::scoped_refptr<ID3D11Texture2D> texture;
      HRESULT hr = device_->OpenSharedResource(key.handle, &texture);
      if (FAILED(hr) || !texture) {
        RTC_LOG(LS_WARNING) << kTag << ": OpenSharedResource1 failed (cross-adapter), "
                            << "switching to cross-adapter copy. hr=0x" << hex8(static_cast<uint32_t>(hr));
        failedKey_ = key;
        // Asks for CPU copies with coming frames, which convertCpuCopy will need once prepareInput
        // has switched paths.
        setCpuFrameCopyRequired(true);
        return false;
      }
      rtc::scoped_refptr<IDXGIKeyedMutex> mutex = texture->keyedMutex();
      if (!mutex) {
        RTC_LOG(LS_ERROR) << kTag << ": Failed to get keyed mutex: 0x" << hex8(static_cast<uint32_t>(E_NOINTERFACE));
        return false;
      }
      D3D11_TEXTURE2D_DESC desc;
      texture->GetDesc(&desc);
      D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
      viewDesc.Format = desc.Format;
      viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
      rtc::scoped_refptr<ID3D11ShaderResourceView> view;
      hr = device_->CreateShaderResourceView(texture.get(), &viewDesc, &view);
      if (FAILED(hr)) {
        RTC_LOG(LS_ERROR) << kTag << ": Failed to create SRV: 0x" << hex8(static_cast<uint32_t>(hr));
        return false;
      }
      current_ = CachedTexture{key, texture, mutex, view};
      RTC_LOG(LS_INFO) << kTag << ": Opened shared texture for GPU encoding (" << desc.Width << "x" << desc.Height
                       << ")";
    }
    if (!ensureConverter("Failed to initialize D3D11ColorConverter", true))
      return false;
    HRESULT hr = current_.mutex->AcquireSync(0, 100);
    // Compared with S_OK rather than tested with FAILED: a timeout after 100 ms is returned as a
    // positive code, which FAILED would let through without the lock being held.
    if (hr != S_OK) {
      RTC_LOG(LS_WARNING) << kTag << ": AcquireSync failed: 0x" << hex8(static_cast<uint32_t>(hr));
      return false;
    }
    const DeliveryLookup delivery = lookupDelivery(output, key.handle, key.source);
    // Content older than the latest known capture is given up for a fresh look, at most twice, so
    // the third pass takes what it finds. A delivery time of 0 means unknown and is accepted. The
    // mutex must be released first, because the next pass may lock the same texture.
    if (retries > 0 && delivery.deliveredNs > 0 && delivery.deliveredNs < delivery.latestNs) {
      current_.mutex->ReleaseSync(0);
      --retries;
      continue;
    }
    // Done while the mutex is held, since the dump reads the pixels directly. Only BGRA textures
    // are dumped, the layout that dumpInput passes on.
    if (diagnostics::FrameDump::isEnabled()) {
      D3D11_TEXTURE2D_DESC desc;
      current_.texture->GetDesc(&desc);
      if (desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
        dumpInput(current_.texture->sliceData(0), static_cast<int>(desc.Width), static_cast<int>(desc.Height),
                  static_cast<int>(current_.texture->rowPitch()), frame.timestampNs(), delivery.deliveredNs,
                  delivery.latestNs);
      }
    }
    // The capture time in microseconds. It is kept in a member so that encode can stamp its own
    // stage under the same key.
    traceKey_ = frame.timestampNs() / 1000;
    stampEncodeStage(traceKey_, 8);
    ID3D11Texture2D* converted = converter_->convert(current_.view.get());
    // The upload is skipped when conversion failed. The release that follows runs in both cases
    // and comes before the returns, so no path leaves the texture locked against the capturer.
    bool uploaded = converted && uploadTexture(converted);
    current_.mutex->ReleaseSync(0);
    stampEncodeStage(traceKey_, 9);
    if (!converted) {
      RTC_LOG(LS_ERROR) << kTag << ": GPU BGRA\xE2\x86\x92NV12 conversion failed";
      return false;
    }
    return uploaded;
  }
}

// The encoder's channel of the frame dump: the BGRA picture about to be encoded, named by the
// frame's capture time like the capturer's pictures, with the capture time of the content it holds
// and the latest one known (0 when not known).
void NvencVideoEncoderCore::dumpInput(const uint8_t* bgra, int width, int height, int pitch, int64_t frameNs,
                                      int64_t contentNs, int64_t latestNs) {
  char label[128];
  snprintf(label, sizeof(label), "frame=%lld content=%lld latest=%lld", static_cast<long long>(frameNs),
           static_cast<long long>(contentNs), static_cast<long long>(latestNs));
  diagnostics::FrameDump::dumpPixels(1, bgra, width, height, pitch, frameNs, label);
}

// Capture on another GPU: the CPU copy of its BGRA pixels that capture attaches, converted here.
bool NvencVideoEncoderCore::convertCpuCopy(const D3D11TextureFrame& frame) {
  const std::vector<uint8_t>& bytes = frame.cpuBgraBytes();
  const int stride = frame.cpuBgraStride(), width = frame.cpuBgraWidth(), height = frame.cpuBgraHeight();
  // Frames captured before CPU copies were requested can arrive without bytes. They end here, and
  // prepareInput reports them as dropped.
  if (!device_ || !context_ || bytes.empty() || width <= 0 || height <= 0)
    return false;
  // The dump reads stride * height bytes, so a shorter buffer is not dumped. The content is the
  // frame's own, hence the same time twice, and 0 because no later capture is known.
  if (diagnostics::FrameDump::isEnabled() && static_cast<size_t>(stride) * height <= bytes.size())
    dumpInput(bytes.data(), width, height, stride, frame.timestampNs(), frame.timestampNs(), 0);
  // The upload texture and its view are kept from picture to picture and rebuilt when the size
  // changes. The size is recorded only after both exist.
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
      RTC_LOG(LS_ERROR) << kTag << ": cross-adapter upload texture create failed: 0x" << hex8(static_cast<uint32_t>(hr));
      return false;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
    viewDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    hr = device_->CreateShaderResourceView(upload_.get(), &viewDesc, &uploadView_);
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << kTag << ": cross-adapter SRV create failed: 0x" << hex8(static_cast<uint32_t>(hr));
      // Without this the next call would find a texture of some earlier size record and could go
      // on without a view.
      upload_ = nullptr;
      return false;
    }
    uploadWidth_ = width;
    uploadHeight_ = height;
    RTC_LOG(LS_INFO) << kTag << ": cross-adapter copy active (" << width << "x" << height
                     << "), capture GPU != NVENC GPU";
  }
  D3D11_MAPPED_SUBRESOURCE mapped;
  HRESULT hr = context_->Map(upload_.get(), 0, D3D11_MAP_WRITE, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_WARNING) << kTag << ": cross-adapter upload map failed: 0x" << hex8(static_cast<uint32_t>(hr));
    return false;
  }
  const size_t rowBytes = std::min<size_t>(static_cast<size_t>(width) * 4, mapped.RowPitch);
  for (int row = 0; row < height; ++row) {
    // Source and destination have separate row lengths: stride for the CPU copy, RowPitch for the
    // mapped texture. The copy stops at the first row that would run past the end of the bytes.
    const size_t from = static_cast<size_t>(row) * stride;
    if (from + rowBytes > bytes.size())
      break;
    std::memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(row) * mapped.RowPitch,
                bytes.data() + from, rowBytes);
  }
  // The texture must be unmapped before the converter reads it through the view.
  context_->Unmap(upload_.get(), 0);
  if (!ensureConverter("cross-adapter color converter init failed", false))
    return false;
  ID3D11Texture2D* converted = converter_->convert(uploadView_.get());
  if (!converted) {
    RTC_LOG(LS_ERROR) << kTag << ": cross-adapter BGRA->NV12 conversion failed";
    return false;
  }
  return uploadTexture(converted);
}

std::error_code NvencVideoEncoderCore::prepareInput(EncoderCoreFrame& frame) {
  if (!ready_)
    return makeEncoderError(EncoderError::NotInitialized);
  if (!frame.frameBuffer)
    return makeEncoderError(EncoderError::InvalidParameter);
  // Only NV12 input slots are written; the other formats would encode stale memory.
  if (bufferFormat_ != NV_ENC_BUFFER_FORMAT_NV12)
    return makeEncoderError(EncoderError::UnsupportedFormat);
  // Only the shared-texture path sets a key again, so pictures on the other paths are stamped
  // under 0 instead of the key of an earlier picture.
  traceKey_ = 0;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.frameBuffer;
  // The common end of the CPU routes. A null picture means the buffer could not be turned into
  // I420 and is reported as an unsupported format, while a failed upload is a hardware error.
  const auto cpuPath = [&](rtc::scoped_refptr<webrtc::I420BufferInterface> i420) {
    if (!i420)
      return makeEncoderError(EncoderError::UnsupportedFormat);
    return uploadI420(*i420) ? std::error_code() : makeEncoderError(EncoderError::HardwareError);
  };
  switch (buffer->type()) {
    case webrtc::VideoFrameBuffer::Type::kNative: {
      // The cast is unchecked: native buffers passed to this encoder have to be of this class. The
      // frame inside is checked, and one without a shared handle goes through I420.
      auto* native = static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get());
      auto texture = std::dynamic_pointer_cast<D3D11TextureFrame>(native->frame());
      if (texture && texture->sharedHandle()) {
        // The adapters are compared once, on the first shared texture, and the answer holds for
        // later frames. If either adapter cannot be identified they are taken as the same; a
        // texture that then fails to open still switches the path below.
        if (!gpuChecked_) {
          gpuChecked_ = true;
          LUID frameLuid, ownLuid;
          bool known = false;
          rtc::scoped_refptr<IDXGIAdapter> frameAdapter, ownAdapter;
          DXGI_ADAPTER_DESC frameDesc, ownDesc;
          if (texture->d3d11Device() && SUCCEEDED(texture->d3d11Device()->GetAdapter(&frameAdapter)) &&
              SUCCEEDED(device_->GetAdapter(&ownAdapter)) && SUCCEEDED(frameAdapter->GetDesc(&frameDesc)) &&
              SUCCEEDED(ownAdapter->GetDesc(&ownDesc))) {
            frameLuid = frameDesc.AdapterLuid;
            ownLuid = ownDesc.AdapterLuid;
            known = true;
          }
          // A LUID is one 64-bit value in two halves, so a difference in either half means another
          // GPU.
          crossAdapter_ =
              known && (frameLuid.LowPart != ownLuid.LowPart || frameLuid.HighPart != ownLuid.HighPart);
          if (crossAdapter_) {
            RTC_LOG(LS_WARNING) << kTag << ": capture GPU != NVENC GPU -> "
                                << "cross-adapter copy pipeline (capturer reads back on its thread)";
          } else {
            RTC_LOG(LS_INFO) << kTag << ": capture GPU == NVENC GPU -> zero-copy pipeline";
          }
          setCpuFrameCopyRequired(crossAdapter_);
        }
        if (!crossAdapter_) {
          if (convertShared(*texture)) {
            if (!zeroCopyLogged.exchange(true))
              RTC_LOG(LS_INFO) << kTag << ": NVENC GPU zero-copy texture encoding active";
            return {};
          }
          // Tells a lasting failure from a passing one. A texture that cannot be opened switches
          // this encoder to CPU copies for good, and this frame already tries that path. Something
          // like a lock timeout sends only this frame through I420.
          if (failedKey_.handle) {
            crossAdapter_ = true;
            setCpuFrameCopyRequired(true);
          } else {
            return cpuPath(buffer->ToI420());
          }
        }
        if (!convertCpuCopy(*texture))
          return makeEncoderError(EncoderError::FrameDropped);
        if (!crossAdapterLogged.exchange(true))
          RTC_LOG(LS_INFO) << kTag << ": NVENC cross-adapter texture encoding active";
        return {};
      }
      return cpuPath(buffer->ToI420());
    }
    case webrtc::VideoFrameBuffer::Type::kI420:
      return cpuPath(buffer->ToI420());
    case webrtc::VideoFrameBuffer::Type::kNV12: {
      const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
      // A picture of the encode size is copied straight from its planes. Another size goes through
      // I420, because uploadI420 is where scaling happens.
      if (nv12 && nv12->width() == static_cast<int>(initParams_.encodeWidth) &&
          nv12->height() == static_cast<int>(initParams_.encodeHeight)) {
        return uploadNv12(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), nv12->width(),
                          nv12->height())
                   ? std::error_code()
                   : makeEncoderError(EncoderError::HardwareError);
      }
      rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
      if (!i420)
        return makeEncoderError(EncoderError::HardwareError);
      return cpuPath(i420);
    }
    default:
      RTC_LOG(LS_WARNING) << kTag << ": Unsupported buffer type: " << static_cast<int>(buffer->type());
      return makeEncoderError(EncoderError::UnsupportedFormat);
  }
}

std::error_code NvencVideoEncoderCore::encode(EncoderCoreFrame& frame) {
  if (!ready_)
    return makeEncoderError(EncoderError::NotInitialized);
  // The slot that prepareInput has just filled, so each call must follow a successful
  // prepareInput. The surface is mapped for the encoder, submitted, and normally its bitstream is
  // read back in the same call.
  Slot& slot = slots_[sendCounter_ % slots_.size()];
  NV_ENC_MAP_INPUT_RESOURCE map = {};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = slot.registered;
  NVENCSTATUS status = api_.nvEncMapInputResource(session_, &map);
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": nvEncMapInputResource failed: " << static_cast<int>(status);
    return makeEncoderError(EncoderError::HardwareError);
  }
  slot.mapped = map.mappedResource;

  NV_ENC_PIC_PARAMS pic = {};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = initParams_.encodeWidth;
  pic.inputHeight = initParams_.encodeHeight;
  // The exchange clears the request, so one request forces one key picture. It stands first so
  // that it runs even when the frame itself asks for a key.
  const bool key = keyFrameRequested_.exchange(0) != 0 || frame.frameType == kFrameTypeKey;
  // A forced IDR also carries its parameter sets, so a decoder can start from it alone.
  pic.encodePicFlags = key ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
  pic.frameIdx = frame.frameId.value_or(0);
  pic.inputTimeStamp = static_cast<uint64_t>(frame.captureTimeMs);
  pic.inputBuffer = slot.mapped;
  pic.outputBitstream = slot.bitstream;
  pic.bufferFmt = bufferFormat_;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  status = api_.nvEncEncodePicture(session_, &pic);
  // NEED_MORE_INPUT is not a failure: the encoder has taken the picture and will deliver it later,
  // so the slot stays mapped and the send counter moves on.
  if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) {
    // The surface is unmapped at once because sendCounter_ does not advance: the next picture uses
    // this slot and maps it again.
    api_.nvEncUnmapInputResource(session_, slot.mapped);
    slot.mapped = nullptr;
    RTC_LOG(LS_ERROR) << kTag << ": nvEncEncodePicture failed: " << static_cast<int>(status);
    return makeEncoderError(EncoderError::HardwareError);
  }
  ++sendCounter_;
  stampEncodeStage(traceKey_, 11);
  if (status == NV_ENC_ERR_NEED_MORE_INPUT) {
    // The picture is held for reordering: no bitstream yet, and locking one would wait for it.
    if (frame.output)
      frame.output->setSize(0);
    return {};
  }

  // Reading follows its own counter. If the first picture was held back and the second produces
  // output, sendCounter_ is 2 while this still reads slot 0; without held pictures it is the slot
  // just submitted.
  Slot& readSlot = slots_[receiveCounter_ % slots_.size()];
  NV_ENC_LOCK_BITSTREAM lock = {};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = readSlot.bitstream;
  status = api_.nvEncLockBitstream(session_, &lock);
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": nvEncLockBitstream failed: " << static_cast<int>(status);
    return makeEncoderError(EncoderError::HardwareError);
  }
  if (frame.output) {
    // The bytes belong to the encoder and are valid only until the unlock, so they are copied now.
    // A buffer that is too small grows first; the frame's type and average QP are taken from the
    // same lock.
    if (frame.output->capacity() < lock.bitstreamSizeInBytes)
      frame.output->reallocate(lock.bitstreamSizeInBytes);
    std::memcpy(frame.output->data(), lock.bitstreamBufferPtr, lock.bitstreamSizeInBytes);
    frame.output->setSize(lock.bitstreamSizeInBytes);
  }
  frame.frameType = lock.pictureType == NV_ENC_PIC_TYPE_IDR ? kFrameTypeKey : kFrameTypeDelta;
  frame.qp = static_cast<int>(lock.frameAvgQP);
  api_.nvEncUnlockBitstream(session_, readSlot.bitstream);
  ++receiveCounter_;
  // Pictures held back earlier are out with this one: their inputs are free again.
  for (Slot& each : slots_) {
    if (each.mapped) {
      api_.nvEncUnmapInputResource(session_, each.mapped);
      each.mapped = nullptr;
    }
  }
  return {};
}

void NvencVideoEncoderCore::reconfigure(const EncoderCoreRates& rates) {
  if (!ready_ || !session_)
    return;
  NV_ENC_RECONFIGURE_PARAMS params = {};
  params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  // The changes are made on copies of both structures, so the members keep describing the running
  // encoder if the driver refuses them. The copied pointer still leads to encodeConfig_, hence the
  // redirection to the local config.
  params.reInitEncodeParams = initParams_;
  NV_ENC_CONFIG config = encodeConfig_;
  params.reInitEncodeParams.encodeConfig = &config;
  NV_ENC_RC_PARAMS& rc = config.rcParams;
  const uint32_t target = rates.targetBitrate;
  // A rate of 0 falls back to the previous one and then to 1, because the buffer size below is
  // divided by it.
  uint32_t frameRate = rates.frameRate ? rates.frameRate : rates.previousFrameRate;
  if (frameRate == 0)
    frameRate = 1;
  const uint64_t multiplier = (rates.bottleneck || target > 120000000u) ? 1 : 5;
  rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  rc.averageBitRate = target;
  // At 10000000 bit/s and 60 fps the peak is 15000000 and the buffer 10000000 * 5 / 60 = 833333
  // bits, five average pictures. Under a bottleneck the peak is 11000000 and the buffer 166666, a
  // single picture, so bursts stay small. Targets above 120000000 use the single-picture buffer
  // too.
  rc.maxBitRate = static_cast<uint32_t>(static_cast<double>(target) * (rates.bottleneck ? 1.1 : 1.5));
  rc.vbvBufferSize = static_cast<uint32_t>(static_cast<uint64_t>(target) * multiplier / frameRate);
  // Asks for output without reordering delay, which suits encode reading a bitstream right after
  // each submission.
  rc.zeroReorderDelay = 1;
  rc.minQP = {10, 10, 10};
  rc.maxQP = {51, 51, 51};
  rc.multiPass = NV_ENC_MULTI_PASS_DISABLED;
  params.reInitEncodeParams.frameRateNum = frameRate;
  params.reInitEncodeParams.frameRateDen = 1;
  params.reInitEncodeParams.presetGUID = NV_ENC_PRESET_P1_GUID;
  params.reInitEncodeParams.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  const NVENCSTATUS status = api_.nvEncReconfigureEncoder(session_, &params);
  if (status != NV_ENC_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": nvEncReconfigureEncoder failed: " << static_cast<int>(status);
    return;
  }
  // Stored only after the driver has accepted, so the next change builds on what is really in use.
  // The pointer copied here leads to the local config, which ends with this method, so it is set
  // back to the member.
  initParams_ = params.reInitEncodeParams;
  encodeConfig_ = config;
  initParams_.encodeConfig = &encodeConfig_;
  RTC_LOG(LS_INFO) << kTag << ": Reconfigured - " << target / 1000 << "kbps fps=" << frameRate
                   << " vbv=" << rc.vbvBufferSize << " peak=" << rc.maxBitRate / 1000 << "kbps"
                   << (rates.bottleneck ? " bottleneck" : "");
}

}  // namespace halvo::internal
