/*
 * Encodes video frames to H.264 or H.265 on Intel GPUs, loading the Media SDK runtime and VA-API
 * at run time. initialize() opens a session on an adapter, configures the encoder and allocates VA
 * surfaces, and a failure there releases everything and asks for software fallback. For a frame,
 * prepareInput() picks an unlocked surface and fills it, then encode() submits that surface, waits
 * for the result and copies the bytes out. The surface index links the two calls, so they come in
 * pairs and in that order. reconfigure() changes bitrates on the open encoder, and release() tears
 * down in dependency order.
 */
#include "encoder/qsv_video_encoder_core.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "api/video/i420_buffer.h"
#include "engine/engine_utils.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "QsvVideoEncoderCore";
// Upper bound on submissions of one frame. With the 1 ms sleep after a busy answer, a device that
// stays busy holds encode() for at least about 50 ms before the frame fails.
constexpr int kBusyAttempts = 50;
// In milliseconds, so 20 seconds. A wait that runs out yields a non-zero status, which encode()
// reports as a hardware error.
constexpr mfxU32 kSyncTimeoutMs = 20000;

// One microsecond short of 5 seconds. account() keeps collecting while the elapsed time is at or
// below this value, so a window of exactly 5,000,000 us is already reported.
constexpr int64_t kStatisticsWindowUs = 4999999;

int64_t nowUs() { return rtc::TimeMicros(); }

// Rounds up to a multiple of 16 for surface sizes; 1080 + 15 = 1095, and clearing the low four
// bits gives 1088, while 1920 stays 1920. The mask works for multiples that are powers of two.
int align16(int value) { return (value + 15) & ~15; }

// Coding options have three states: a field left at 0 is neither on nor off and leaves the choice
// to the driver, hence the third word.
const char* onOff(mfxU16 value) { return value == MFX_CODINGOPTION_ON ? "on" : value == MFX_CODINGOPTION_OFF ? "off" : "unset"; }

// Reads a switch from the "encoder" section of the configuration; an absent key gives the
// fallback, so the defaults live at the call sites.
bool configFlag(const char* key, bool fallback) {
  return InternalConfig::instance().getBool("encoder", key).value_or(fallback);
}

// The dispatchers, newest API last.
constexpr const char* kDispatchers[] = {"libmfx.so.1", "libvpl.so.2"};

}  // namespace

// Entry points of the Media SDK dispatcher, looked up by name so that nothing has to link against
// it. The types come from the headers through decltype, which keeps the calls type-checked. The
// pointers are usable just while mfxLibrary_ stays open, so this table is dropped before the
// library.
struct QsvVideoEncoderCore::Mfx {
  decltype(MFXInit)* init = nullptr;
  decltype(MFXClose)* close = nullptr;
  decltype(MFXQueryVersion)* queryVersion = nullptr;
  decltype(MFXSetPriority)* setPriority = nullptr;
  decltype(MFXVideoCORE_SetHandle)* setHandle = nullptr;
  decltype(MFXVideoCORE_SetFrameAllocator)* setFrameAllocator = nullptr;
  decltype(MFXVideoCORE_SyncOperation)* syncOperation = nullptr;
  decltype(MFXVideoENCODE_Query)* query = nullptr;
  decltype(MFXVideoENCODE_QueryIOSurf)* queryIOSurf = nullptr;
  decltype(MFXVideoENCODE_Init)* encodeInit = nullptr;
  decltype(MFXVideoENCODE_Reset)* reset = nullptr;
  decltype(MFXVideoENCODE_Close)* encodeClose = nullptr;
  decltype(MFXVideoENCODE_GetVideoParam)* getVideoParam = nullptr;
  decltype(MFXVideoENCODE_EncodeFrameAsync)* encodeFrameAsync = nullptr;

  // Looks up the whole set first and then tests it once, so a single missing symbol rejects the
  // runtime. After true, callers use the pointers without null checks; a new entry point has to be
  // added to the return expression as well to keep that true.
  bool load(const VendorLibrary& library) {
    init = library.function<decltype(MFXInit)>("MFXInit");
    close = library.function<decltype(MFXClose)>("MFXClose");
    queryVersion = library.function<decltype(MFXQueryVersion)>("MFXQueryVersion");
    setPriority = library.function<decltype(MFXSetPriority)>("MFXSetPriority");
    setHandle = library.function<decltype(MFXVideoCORE_SetHandle)>("MFXVideoCORE_SetHandle");
    setFrameAllocator = library.function<decltype(MFXVideoCORE_SetFrameAllocator)>("MFXVideoCORE_SetFrameAllocator");
    syncOperation = library.function<decltype(MFXVideoCORE_SyncOperation)>("MFXVideoCORE_SyncOperation");
    query = library.function<decltype(MFXVideoENCODE_Query)>("MFXVideoENCODE_Query");
    queryIOSurf = library.function<decltype(MFXVideoENCODE_QueryIOSurf)>("MFXVideoENCODE_QueryIOSurf");
    encodeInit = library.function<decltype(MFXVideoENCODE_Init)>("MFXVideoENCODE_Init");
    reset = library.function<decltype(MFXVideoENCODE_Reset)>("MFXVideoENCODE_Reset");
    encodeClose = library.function<decltype(MFXVideoENCODE_Close)>("MFXVideoENCODE_Close");
    getVideoParam = library.function<decltype(MFXVideoENCODE_GetVideoParam)>("MFXVideoENCODE_GetVideoParam");
    encodeFrameAsync = library.function<decltype(MFXVideoENCODE_EncodeFrameAsync)>("MFXVideoENCODE_EncodeFrameAsync");
    return init && close && queryVersion && setPriority && setHandle && setFrameAllocator && syncOperation && query &&
           queryIOSurf && encodeInit && reset && encodeClose && getVideoParam && encodeFrameAsync;
  }
};

// The same kind of table for VA-API. alloc(), free(), closeDisplay() and the upload methods call
// through it, so it has to outlive the surfaces and the display.
struct QsvVideoEncoderCore::Va {
  decltype(vaGetDisplayDRM)* getDisplayDrm = nullptr;
  decltype(vaInitialize)* initialize = nullptr;
  decltype(vaTerminate)* terminate = nullptr;
  decltype(vaCreateSurfaces)* createSurfaces = nullptr;
  decltype(vaDestroySurfaces)* destroySurfaces = nullptr;
  decltype(vaCreateBuffer)* createBuffer = nullptr;
  decltype(vaDestroyBuffer)* destroyBuffer = nullptr;
  decltype(vaDeriveImage)* deriveImage = nullptr;
  decltype(vaDestroyImage)* destroyImage = nullptr;
  decltype(vaMapBuffer)* mapBuffer = nullptr;
  decltype(vaUnmapBuffer)* unmapBuffer = nullptr;

  // vaGetDisplayDRM is exported by the DRM helper library and the rest by the core one, which is
  // why two handles come in.
  bool load(const VendorLibrary& va, const VendorLibrary& drm) {
    getDisplayDrm = drm.function<decltype(vaGetDisplayDRM)>("vaGetDisplayDRM");
    initialize = va.function<decltype(vaInitialize)>("vaInitialize");
    terminate = va.function<decltype(vaTerminate)>("vaTerminate");
    createSurfaces = va.function<decltype(vaCreateSurfaces)>("vaCreateSurfaces");
    destroySurfaces = va.function<decltype(vaDestroySurfaces)>("vaDestroySurfaces");
    createBuffer = va.function<decltype(vaCreateBuffer)>("vaCreateBuffer");
    destroyBuffer = va.function<decltype(vaDestroyBuffer)>("vaDestroyBuffer");
    deriveImage = va.function<decltype(vaDeriveImage)>("vaDeriveImage");
    destroyImage = va.function<decltype(vaDestroyImage)>("vaDestroyImage");
    mapBuffer = va.function<decltype(vaMapBuffer)>("vaMapBuffer");
    unmapBuffer = va.function<decltype(vaUnmapBuffer)>("vaUnmapBuffer");
    return getDisplayDrm && initialize && terminate && createSurfaces && destroySurfaces && createBuffer &&
           destroyBuffer && deriveImage && destroyImage && mapBuffer && unmapBuffer;
  }
};

// Cheap probe before an object exists: it needs an Intel adapter, one of the dispatchers and both
// VA libraries, and returns null otherwise. No session is opened here, so a later initialize() can
// still fail on a machine that passes.
std::unique_ptr<QsvVideoEncoderCore> QsvVideoEncoderCore::create() {
  bool intel = false;
  for (const GpuAdapter& adapter : enumerateGpuAdapters())
    intel = intel || adapter.vendorId == kPciVendorIntel;
  if (!intel) {
    RTC_LOG(LS_INFO) << "QsvVideoEncoderCore: no Intel GPU";
    return nullptr;
  }
  bool dispatcher = false;
  for (const char* name : kDispatchers)
    dispatcher = dispatcher || VendorLibrary::available(name);
  if (!dispatcher || !VendorLibrary::available("libva.so.2") || !VendorLibrary::available("libva-drm.so.2")) {
    RTC_LOG(LS_INFO) << "QsvVideoEncoderCore: Quick Sync runtime not available";
    return nullptr;
  }
  return std::make_unique<QsvVideoEncoderCore>();
}

QsvVideoEncoderCore::QsvVideoEncoderCore() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

// Takes the mutex like release() does, so destruction waits for an initialize() or release() still
// running on another thread.
QsvVideoEncoderCore::~QsvVideoEncoderCore() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

// Brings the encoder from state 0 to state 2, the state that prepareInput(), encode() and
// reconfigure() require. Calling it on an initialized object first releases the old encoder, so a
// new configuration starts from nothing.
std::error_code QsvVideoEncoderCore::initialize(const EncoderCoreConfig& config) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (state_ != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized, releasing first";
    releaseLocked();
  }
  config_ = config;
  GpuTextureInput::Options input;
  input.computeConvert = configFlag("qsv_compute_convert", true);
  // Common exit for the three failing stages. Without the state change, a failure before any
  // session exists would hit the early return of releaseLocked() and leave the loaded libraries
  // and tables in place. It calls the Locked variant because the mutex is already held and
  // std::mutex cannot be taken twice by one thread.
  const auto fail = [this](const char* text) {
    RTC_LOG(LS_ERROR) << kTag << ": " << text;
    state_ = 2;  // lets the release steps run over what exists
    releaseLocked();
    return makeEncoderError(EncoderError::FallbackToSoftware);
  };
  // The session comes first since configuration needs its API version and handle. config_ has to
  // be stored before it, because the adapter choice reads adapterLuid.
  if (!openSession())
    return fail("MFX session open failed");
  if (!configureEncoder())
    return fail("Encoder configuration failed");
  input.gpuTiming = configFlag("qsv_gpu_timing", false);
  input.directConvert = configFlag("qsv_direct_convert", true);
  // Known only after configureEncoder(), which may have fallen back from RGB4 to NV12; the
  // converter must produce the format the encoder accepted.
  input.bgraTarget = rgbInput_;
  // The converter is opened before the surfaces are allocated, because allocateSurfaces() tells it
  // how many surfaces there are.
  if (!textureInput_.open(encodeWidth_, encodeHeight_, input) || !allocateSurfaces())
    return fail("Surface allocation failed");
  if (input.gpuTiming)
    RTC_LOG(LS_INFO) << kTag << ": GPU stage timing ON (encoder.qsv_gpu_timing)";
  RTC_LOG(LS_INFO) << kTag << ": BGRA->NV12 "
                   << (input.computeConvert  ? "compute shader, changed rects only"
                       : input.directConvert ? "direct into encoder surface"
                                             : "convert + copy")
                   << " (encoder.qsv_compute_convert / qsv_direct_convert)";
  window_ = Window{};
  state_ = 2;
  RTC_LOG(LS_INFO) << kTag << ": QSV encoder initialized successfully - " << config.width << "x" << config.height
                   << " codec=" << encoderCodecName(config.codec);
  return {};
}

// Loads the libraries, resolves the tables and tries the Intel adapters in turn until one yields a
// session. Partial results stay in the members on failure; the caller's release path clears them.
bool QsvVideoEncoderCore::openSession() {
  for (const char* name : kDispatchers) {
    mfxLibrary_ = VendorLibrary::open(name);
    if (mfxLibrary_)
      break;
  }
  vaLibrary_ = VendorLibrary::open("libva.so.2");
  vaDrmLibrary_ = VendorLibrary::open("libva-drm.so.2");
  mfx_ = std::make_unique<Mfx>();
  va_ = std::make_unique<Va>();
  if (!mfxLibrary_ || !vaLibrary_ || !vaDrmLibrary_) {
    RTC_LOG(LS_ERROR) << kTag << ": Quick Sync runtime could not be loaded";
    return false;
  }
  if (!mfx_->load(*mfxLibrary_) || !va_->load(*vaLibrary_, *vaDrmLibrary_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Quick Sync runtime lacks an entry point";
    return false;
  }
  // Intel adapters with their index among all adapters; the configured one first.
  std::vector<std::pair<GpuAdapter, int>> candidates;
  const std::vector<GpuAdapter> adapters = enumerateGpuAdapters();
  // The index counts adapters of every vendor, since tryAdapter() maps it to a hardware
  // implementation number. With another vendor's card at 0 and Intel at 1, the pair carries 1 and
  // selects MFX_IMPL_HARDWARE2.
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].vendorId != kPciVendorIntel)
      continue;
    auto entry = std::make_pair(adapters[i], static_cast<int>(i));
    // A LUID of 0 means no preference. A match goes to the front rather than replacing the list,
    // so the remaining Intel adapters still serve as fallbacks if the configured one does not
    // open.
    if (config_.adapterLuid != 0 && adapters[i].luid == config_.adapterLuid)
      candidates.insert(candidates.begin(), entry);
    else
      candidates.push_back(entry);
  }
  if (candidates.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": No Intel adapter found";
    return false;
  }
  for (const auto& [adapter, index] : candidates) {
    if (tryAdapter(adapter, index))
      return true;
  }
  return false;
}

// Opens the render node, a VA display on it and an MFX session on that display. session_ is set
// only once the steps checked here have succeeded; each earlier exit undoes what it opened,
// leaving the next candidate a clean start.
bool QsvVideoEncoderCore::tryAdapter(const GpuAdapter& adapter, int index) {
  static const mfxIMPL kImplementations[] = {MFX_IMPL_HARDWARE, MFX_IMPL_HARDWARE2, MFX_IMPL_HARDWARE3,
                                             MFX_IMPL_HARDWARE4};
  // The table holds four implementations, for indices 0 to 3, so a higher index would read past
  // its end.
  if (index >= 4) {
    RTC_LOG(LS_WARNING) << kTag << ": Intel adapter at DXGI index " << index
                        << " is beyond MFX_IMPL_HARDWARE4, skipped";
    return false;
  }
  closeDisplay();
  renderFd_ = ::open(adapter.renderNode.c_str(), O_RDWR | O_CLOEXEC);
  if (renderFd_ < 0) {
    RTC_LOG(LS_ERROR) << kTag << ": cannot open " << adapter.renderNode;
    return false;
  }
  display_ = va_->getDisplayDrm(renderFd_);
  int major = 0, minor = 0;
  if (!display_ || va_->initialize(display_, &major, &minor) != VA_STATUS_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": vaInitialize failed on " << adapter.renderNode;
    closeDisplay();
    return false;
  }
  mfxVersion version{};
  // 1.0 is the minimum asked for, which lets old runtimes open. The version really offered is read
  // below with MFXQueryVersion and decides which extension buffers configureEncoder() attaches.
  version.Major = 1;
  version.Minor = 0;
  mfxSession session = nullptr;
  mfxStatus status = mfx_->init(kImplementations[index] | MFX_IMPL_VIA_VAAPI, &version, &session);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": MFXInit failed on DXGI adapter " << index << ": " << status;
    closeDisplay();
    return false;
  }
  // The runtime has to work on the same VA display the surfaces are created on, otherwise their
  // ids would mean nothing to it. This is set before the allocator and before any encoder call.
  status = mfx_->setHandle(session, MFX_HANDLE_VA_DISPLAY, display_);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": SetHandle(VA display) failed: " << status;
    // Session before display: the session has been given the display handle, so it is closed while
    // that display is still valid.
    mfx_->close(session);
    closeDisplay();
    return false;
  }
  allocator_ = mfxFrameAllocator{};
  // The callbacks are static and find their object through this raw pointer, so the object must
  // stay at its address for as long as the session is open.
  allocator_.pthis = this;
  allocator_.Alloc = &QsvVideoEncoderCore::allocCallback;
  allocator_.Lock = &QsvVideoEncoderCore::lockCallback;
  allocator_.Unlock = &QsvVideoEncoderCore::unlockCallback;
  allocator_.GetHDL = &QsvVideoEncoderCore::getHdlCallback;
  allocator_.Free = &QsvVideoEncoderCore::freeCallback;
  status = mfx_->setFrameAllocator(session, &allocator_);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": SetFrameAllocator failed: " << status;
    mfx_->close(session);
    closeDisplay();
    return false;
  }
  mfx_->setPriority(session, MFX_PRIORITY_HIGH);
  mfx_->queryVersion(session, &apiVersion_);
  if (session_)
    mfx_->close(session_);
  session_ = session;
  char device[16];
  std::snprintf(device, sizeof(device), "%08X", adapter.deviceId);
  RTC_LOG(LS_INFO) << kTag << ": MFX session opened on DXGI adapter " << index << " (device=0x" << device << ") API "
                   << apiVersion_.Major << "." << apiVersion_.Minor;
  return true;
}

// Adds an extension buffer to the parameters. push_back may move the array, so ExtParam is
// refreshed on each call. The entries point at member structs, which therefore have to stay alive
// and in place while videoParam_ is in use.
void QsvVideoEncoderCore::attach(mfxExtBuffer* buffer) {
  extBuffers_.push_back(buffer);
  videoParam_.ExtParam = extBuffers_.data();
  videoParam_.NumExtParam = static_cast<mfxU16>(extBuffers_.size());
}

// Builds the parameters, lets the runtime adjust them through queryAndInit() and reads back what
// it settled on. Attempts go from most to least demanding: RGB4 input if enabled, then NV12, then
// NV12 without the low-power request. On success encoderOpen_ is true and videoParam_ holds the
// effective values used by allocateSurfaces() and reconfigure().
bool QsvVideoEncoderCore::configureEncoder() {
  videoParam_ = mfxVideoParam{};
  extBuffers_.clear();
  mfxU32 codecId;
  if (config_.codec == EncoderCodec::H264) {
    codecId = MFX_CODEC_AVC;
  } else if (config_.codec == EncoderCodec::H265) {
    codecId = MFX_CODEC_HEVC;
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Unsupported codec: " << static_cast<int>(config_.codec);
    return false;
  }
  // 4:2:0 chroma covers 2x2 pixels, so odd sizes go up by one: 1365x767 is encoded as 1366x768.
  // Frames of the original size are then scaled in uploadI420().
  encodeWidth_ = (config_.width + 1) & ~1;
  encodeHeight_ = (config_.height + 1) & ~1;
  frameRate_ = config_.frameRate.value_or(30);
  const int64_t bitrate = config_.bitrate.value_or(4000000);

  // One operation in flight, matching encode(), which waits for each frame before it returns.
  videoParam_.AsyncDepth = 1;
  videoParam_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  mfxInfoMFX& mfx = videoParam_.mfx;
  mfx.CodecId = codecId;
  mfx.LowPower = configFlag("qsv_low_power", false) ? MFX_CODINGOPTION_ON : 0;
  mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
  // The field has 16 bits. Intervals from 1 to 65534 are taken as they are; 0, negative and larger
  // values become 65535, the longest distance that fits.
  mfx.GopPicSize = (config_.keyFrameInterval >= 1 && config_.keyFrameInterval <= 65534)
                       ? static_cast<mfxU16>(config_.keyFrameInterval)
                       : 65535;
  // A distance of 1 means no B-frames, so frames need no reordering and a submitted frame does not
  // have to wait for later ones.
  mfx.GopRefDist = 1;
  mfx.GopOptFlag = MFX_GOP_CLOSED;
  // The codecs count this differently: 0 makes every I-frame an IDR in H.264, while HEVC needs 1
  // for the same result.
  mfx.IdrInterval = codecId == MFX_CODEC_HEVC ? 1 : 0;
  mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  // The rates are 16-bit kbps fields sharing a multiplier, sized so that the larger rate fits. The
  // default 4,000,000 bps gives 4000 and 6000 kbps with multiplier 1. At 100,000,000 bps the
  // maximum is 150000, the multiplier 150000 / 65535 + 1 = 3, and the fields hold 33333 and 50000.
  // The target is at least 1 kbps and the maximum at least the target.
  int64_t targetKbps = std::max<int64_t>(bitrate / 1000, 1);
  int64_t maxKbps = std::max<int64_t>((config_.maxBitrate ? *config_.maxBitrate : bitrate * 3 / 2) / 1000, targetKbps);
  mfx.BRCParamMultiplier = static_cast<mfxU16>(maxKbps / 65535 + 1);
  mfx.TargetKbps = static_cast<mfxU16>(targetKbps / mfx.BRCParamMultiplier);
  mfx.MaxKbps = static_cast<mfxU16>(maxKbps / mfx.BRCParamMultiplier);
  mfx.NumSlice = 1;
  mfxFrameInfo& info = mfx.FrameInfo;
  info.FourCC = MFX_FOURCC_NV12;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.BitDepthLuma = info.BitDepthChroma = 8;
  // Surfaces are allocated in multiples of 16 while the crop fields keep the visible size:
  // 1920x1080 uses a 1920x1088 surface with a crop height of 1080.
  info.Width = static_cast<mfxU16>(align16(encodeWidth_));
  info.Height = static_cast<mfxU16>(align16(encodeHeight_));
  info.CropW = static_cast<mfxU16>(encodeWidth_);
  info.CropH = static_cast<mfxU16>(encodeHeight_);
  info.FrameRateExtN = frameRate_;
  info.FrameRateExtD = 1;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;

  codingOption_ = mfxExtCodingOption{};
  codingOption_.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof(codingOption_)};
  codingOption_.NalHrdConformance = MFX_CODINGOPTION_OFF;
  codingOption_.MaxDecFrameBuffering = 1;
  codingOption_.AUDelimiter = MFX_CODINGOPTION_OFF;
  codingOption_.PicTimingSEI = MFX_CODINGOPTION_OFF;
  codingOption_.VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
  attach(&codingOption_.Header);
  // Compares major first and minor only when the majors are equal, so 2.0 satisfies (1, 16) and
  // 1.7 fails (1, 8). Each extension buffer below is attached just to runtimes new enough to know
  // it, as an unknown one could make the whole configuration be refused.
  const auto atLeast = [this](int major, int minor) {
    return apiVersion_.Major > major || (apiVersion_.Major == major && apiVersion_.Minor >= minor);
  };
  if (atLeast(1, 8)) {
    codingOption2_ = mfxExtCodingOption2{};
    codingOption2_.Header = {MFX_EXTBUFF_CODING_OPTION2, sizeof(codingOption2_)};
    codingOption2_.MBBRC = configFlag("qsv_mbbrc", true) ? MFX_CODINGOPTION_ON : 0;
    codingOption2_.BitrateLimit = MFX_CODINGOPTION_OFF;
    codingOption2_.RepeatPPS = MFX_CODINGOPTION_OFF;
    // Bounds the quantiser for I, P and B frames alike. The lower limit keeps rate control from
    // spending bits on extremely fine quantisation of easy pictures; 51 is the coarsest step for
    // 8-bit video.
    codingOption2_.MinQPI = codingOption2_.MinQPP = codingOption2_.MinQPB = 5;
    codingOption2_.MaxQPI = codingOption2_.MaxQPP = codingOption2_.MaxQPB = 51;
    attach(&codingOption2_.Header);
  }
  if (atLeast(1, 16)) {
    codingOption3_ = mfxExtCodingOption3{};
    codingOption3_.Header = {MFX_EXTBUFF_CODING_OPTION3, sizeof(codingOption3_)};
    codingOption3_.ScenarioInfo = MFX_SCENARIO_REMOTE_GAMING;
    codingOption3_.LowDelayBRC = configFlag("qsv_low_delay_brc", true) ? MFX_CODINGOPTION_ON : 0;
    codingOption3_.TargetBitDepthLuma = 8;
    codingOption3_.TargetBitDepthChroma = 8;
    codingOption3_.ExtBrcAdaptiveLTR = MFX_CODINGOPTION_ON;
    attach(&codingOption3_.Header);
  }
  // States the padded picture size when the encode size is not a multiple of 16. For 1920x1080 the
  // remainder of 1080 is 8, so the buffer goes in with 1920x1088; 1280x720 divides evenly and gets
  // none.
  if (codecId == MFX_CODEC_HEVC && (encodeWidth_ % 16 != 0 || encodeHeight_ % 16 != 0)) {
    hevcParam_ = mfxExtHEVCParam{};
    hevcParam_.Header = {MFX_EXTBUFF_HEVC_PARAM, sizeof(hevcParam_)};
    hevcParam_.PicWidthInLumaSamples = info.Width;
    hevcParam_.PicHeightInLumaSamples = info.Height;
    attach(&hevcParam_.Header);
  }

  encoderOpen_ = false;
  mfxStatus status = MFX_ERR_UNKNOWN;
  bool rgbDone = false;
  if (configFlag("qsv_rgb_input", false)) {
    // Query writes its corrections into videoParam_ itself, so a refused RGB4 attempt could leave
    // changed fields behind. This copy and the buffer count bring back the NV12 setup, including
    // FourCC and chroma format, which are changed through the info reference.
    const mfxVideoParam savedParam = videoParam_;
    const size_t savedCount = extBuffers_.size();
    info.FourCC = MFX_FOURCC_RGB4;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
    signalInfo_ = mfxExtVideoSignalInfo{};
    signalInfo_.Header = {MFX_EXTBUFF_VIDEO_SIGNAL_INFO, sizeof(signalInfo_)};
    signalInfo_.VideoFormat = 5;
    signalInfo_.ColourDescriptionPresent = 1;
    signalInfo_.ColourPrimaries = 1;
    signalInfo_.TransferCharacteristics = 1;
    signalInfo_.MatrixCoefficients = 6;
    attach(&signalInfo_.Header);
    status = queryAndInit();
    if (status >= MFX_ERR_NONE) {
      rgbDone = true;
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": RGB4 input refused (" << status << "), using NV12 + shader converter";
      videoParam_ = savedParam;
      // Drops signalInfo_, attached for the RGB attempt alone. The pointer and count are then set
      // again, because the restored copy carries the array address from before that attach.
      extBuffers_.resize(savedCount);
      videoParam_.ExtParam = extBuffers_.data();
      videoParam_.NumExtParam = static_cast<mfxU16>(savedCount);
    }
  }
  if (!rgbDone) {
    status = queryAndInit();
    // The retry applies only if low-power mode was requested. Setting 0 leaves the mode to the
    // driver instead of forcing it off.
    if (status < MFX_ERR_NONE && videoParam_.mfx.LowPower == MFX_CODINGOPTION_ON) {
      RTC_LOG(LS_WARNING) << kTag << ": low-power encode refused, retrying with driver default";
      videoParam_.mfx.LowPower = 0;
      status = queryAndInit();
    }
    if (status < MFX_ERR_NONE) {
      RTC_LOG(LS_ERROR) << kTag << ": Init failed, codec=" << encoderCodecName(config_.codec);
      return false;
    }
  }
  encoderOpen_ = true;
  // Replaces the requested values with those in effect. Buffer size, frame info and multiplier are
  // read from here later on.
  status = mfx_->getVideoParam(session_, &videoParam_);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_ERROR) << kTag << ": GetVideoParam failed: " << status;
    // Closed here and marked so, which keeps releaseLocked() from closing the same encoder a
    // second time.
    mfx_->encodeClose(session_);
    encoderOpen_ = false;
    return false;
  }
  rgbInput_ = videoParam_.mfx.FrameInfo.FourCC == MFX_FOURCC_RGB4;
  const mfxInfoMFX& in = videoParam_.mfx;
  // A multiplier of 0 counts as 1, so the logged figures do not collapse to zero.
  const int multiplier = std::max<int>(in.BRCParamMultiplier, 1);
  RTC_LOG(LS_INFO) << kTag << ": Encoder configured - " << encodeWidth_ << "x" << encodeHeight_
                   << " input=" << (rgbInput_ ? "RGB4" : "NV12") << " (surface " << in.FrameInfo.Width << "x"
                   << in.FrameInfo.Height << ")" << " @" << frameRate_ << "fps codec=" << encoderCodecName(config_.codec)
                   << " gop=" << in.GopPicSize << " lowPower="
                   << (in.LowPower == MFX_CODINGOPTION_ON ? "on" : in.LowPower == MFX_CODINGOPTION_OFF ? "off" : "driver")
                   << " kbps=" << in.TargetKbps * multiplier;
  RTC_LOG(LS_INFO) << kTag << ": effective BRC - MBBRC=" << onOff(codingOption2_.MBBRC)
                   << " LowDelayBRC=" << onOff(codingOption3_.LowDelayBRC)
                   << " bufferKB=" << in.BufferSizeInKB * multiplier
                   << " initialDelayKB=" << in.InitialDelayInKB * multiplier << " api=" << apiVersion_.Major << "."
                   << apiVersion_.Minor;
  return true;
}

// Validates and then opens the encoder with videoParam_. Errors are negative and warnings positive
// in this API, and callers test for negative. An unaccepted warning is therefore turned into
// MFX_ERR_UNSUPPORTED: partial acceleration reported by Query counts as a refusal, whereas Init
// may report it and still succeed.
mfxStatus QsvVideoEncoderCore::queryAndInit() {
  const char* codec = encoderCodecName(config_.codec);
  mfxStatus status = mfx_->query(session_, &videoParam_, &videoParam_);
  if (status == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
    RTC_LOG(LS_INFO) << kTag << ": Query adjusted some parameters";
  } else if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": Query failed: " << status << " codec=" << codec
                        << " lowPower=" << videoParam_.mfx.LowPower;
    return status < MFX_ERR_NONE ? status : MFX_ERR_UNSUPPORTED;
  }
  status = mfx_->encodeInit(session_, &videoParam_);
  if (status == MFX_WRN_PARTIAL_ACCELERATION || status == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
    RTC_LOG(LS_WARNING) << kTag << ": Init warning " << status;
    return MFX_ERR_NONE;
  }
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": Init failed: " << status << " codec=" << codec
                        << " lowPower=" << videoParam_.mfx.LowPower;
    return status < MFX_ERR_NONE ? status : MFX_ERR_UNSUPPORTED;
  }
  return MFX_ERR_NONE;
}

// Asks the encoder how many input surfaces it wants, allocates them and sizes the output buffer.
// Needs an open encoder, since both answers depend on the effective parameters.
bool QsvVideoEncoderCore::allocateSurfaces() {
  mfxFrameAllocRequest request{};
  mfxStatus status = mfx_->queryIOSurf(session_, &videoParam_, &request);
  if (status != MFX_ERR_NONE && status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
    RTC_LOG(LS_ERROR) << kTag << ": QueryIOSurf failed: " << status;
    return false;
  }
  // At least two, so that one can be filled while the runtime still holds the other.
  request.NumFrameSuggested = std::max<mfxU16>(2, request.NumFrameSuggested);
  request.Type |= MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME;
  request.Info = videoParam_.mfx.FrameInfo;
  status = alloc(&request, &allocResponse_);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_ERROR) << kTag << ": surface allocation failed: " << status;
    return false;
  }
  surfacesAllocated_ = true;
  surfaces_.assign(allocResponse_.NumFrameActual, mfxFrameSurface1{});
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    // The position in surfaces_ is also the surface index used by textureInput_ and
    // preparedSurface_. MemId points to the Holder owned by the allocation, so it is valid until
    // free() runs for that response.
    surfaces_[i].Info = videoParam_.mfx.FrameInfo;
    surfaces_[i].Data.MemId = allocResponse_.mids[i];
  }
  textureInput_.setSurfaceCount(static_cast<int>(surfaces_.size()));
  const mfxInfoMFX& in = videoParam_.mfx;
  // The larger of the encoder's own buffer size and one uncompressed 4:2:0 picture; 1920x1080
  // gives a floor of 1920 * 1080 * 3 / 2 = 3,110,400 bytes. encode() enlarges the buffer if a
  // frame still does not fit.
  const size_t size = std::max<size_t>(static_cast<size_t>(in.BufferSizeInKB) * std::max<int>(in.BRCParamMultiplier, 1) * 1000,
                                       static_cast<size_t>(encodeWidth_) * encodeHeight_ * 3 / 2);
  bitstream_.assign(size, 0);
  RTC_LOG(LS_INFO) << kTag << ": Allocated " << surfaces_.size() << " surfaces, bitstream " << size / 1024 << "KB";
  return true;
}

mfxStatus MFX_CDECL QsvVideoEncoderCore::allocCallback(mfxHDL pthis, mfxFrameAllocRequest* request,
                                                       mfxFrameAllocResponse* response) {
  return pthis ? static_cast<QsvVideoEncoderCore*>(pthis)->alloc(request, response) : MFX_ERR_NULL_PTR;
}

// Frames live in video memory and the runtime gets no CPU mapping through the allocator. Host
// access goes through derived images in the upload methods instead.
mfxStatus MFX_CDECL QsvVideoEncoderCore::lockCallback(mfxHDL, mfxMemId, mfxFrameData*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFX_CDECL QsvVideoEncoderCore::unlockCallback(mfxHDL, mfxMemId, mfxFrameData*) { return MFX_ERR_UNSUPPORTED; }

// Hands out the address of the VA id, not the id itself, which is the form the runtime expects on
// VA-API. The address lies inside the Holder and is valid until its allocation is freed. A surface
// id other than VA_INVALID_SURFACE marks a surface; otherwise the holder carries a coded buffer.
mfxStatus MFX_CDECL QsvVideoEncoderCore::getHdlCallback(mfxHDL, mfxMemId mid, mfxHDL* handle) {
  if (!mid || !handle)
    return MFX_ERR_INVALID_HANDLE;
  Holder* holder = static_cast<Holder*>(mid);
  *handle = holder->surface != VA_INVALID_SURFACE ? static_cast<mfxHDL>(&holder->surface)
                                                  : static_cast<mfxHDL>(&holder->buffer);
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL QsvVideoEncoderCore::freeCallback(mfxHDL pthis, mfxFrameAllocResponse* response) {
  return pthis ? static_cast<QsvVideoEncoderCore*>(pthis)->free(response) : MFX_ERR_NULL_PTR;
}

// Serves the runtime's own requests through allocCallback and the input surfaces directly from
// allocateSurfaces(). An Allocation owns the holders and the mids array; it is kept by unique_ptr,
// so the addresses given out stay valid when allocations_ grows. Nothing is recorded unless the
// full count was created.
mfxStatus QsvVideoEncoderCore::alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response)
    return MFX_ERR_NULL_PTR;
  if (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)
    return MFX_ERR_UNSUPPORTED;
  if (!display_ || request->NumFrameSuggested == 0)
    return MFX_ERR_MEMORY_ALLOC;
  const int count = request->NumFrameSuggested;
  auto allocation = std::make_unique<Allocation>();
  if (request->Info.FourCC == MFX_FOURCC_P8) {
    // Coded-data buffers of the encoder's context.
    for (int i = 0; i < count; ++i) {
      auto holder = std::make_unique<Holder>();
      // AllocId names the encoding context the buffer belongs to, and Width times Height is its
      // size in bytes rather than a picture size.
      if (va_->createBuffer(display_, request->AllocId, VAEncCodedBufferType,
                            static_cast<unsigned>(request->Info.Width) * request->Info.Height, 1, nullptr,
                            &holder->buffer) != VA_STATUS_SUCCESS) {
        // Undoes a partial batch: if the third of three buffers fails, the two already in holders
        // are destroyed. The failed one was not added yet.
        for (auto& made : allocation->holders)
          va_->destroyBuffer(display_, made->buffer);
        return MFX_ERR_MEMORY_ALLOC;
      }
      allocation->holders.push_back(std::move(holder));
    }
  } else {
    unsigned format;
    unsigned fourcc;
    switch (request->Info.FourCC) {
      case MFX_FOURCC_NV12: format = VA_RT_FORMAT_YUV420; fourcc = VA_FOURCC_NV12; break;
      case MFX_FOURCC_P010: format = VA_RT_FORMAT_YUV420_10; fourcc = VA_FOURCC_P010; break;
      case MFX_FOURCC_RGB4: format = VA_RT_FORMAT_RGB32; fourcc = VA_FOURCC_BGRA; break;
      case MFX_FOURCC_AYUV: format = VA_RT_FORMAT_YUV444; fourcc = VA_FOURCC_AYUV; break;
      default: return MFX_ERR_UNSUPPORTED;
    }
    // The render target format selects just sampling and bit depth. This attribute pins the exact
    // memory layout, which the upload methods rely on when they copy rows.
    VASurfaceAttrib attrib{};
    attrib.type = VASurfaceAttribPixelFormat;
    attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attrib.value.type = VAGenericValueTypeInteger;
    attrib.value.value.i = static_cast<int>(fourcc);
    std::vector<VASurfaceID> ids(count, VA_INVALID_SURFACE);
    const VAStatus result = va_->createSurfaces(display_, format, request->Info.Width, request->Info.Height,
                                                ids.data(), count, &attrib, 1);
    if (result != VA_STATUS_SUCCESS) {
      RTC_LOG(LS_ERROR) << kTag << ": surface vaCreateSurfaces failed: " << result;
      return MFX_ERR_MEMORY_ALLOC;
    }
    for (VASurfaceID id : ids) {
      auto holder = std::make_unique<Holder>();
      holder->surface = id;
      allocation->holders.push_back(std::move(holder));
    }
  }
  for (auto& holder : allocation->holders)
    allocation->mids.push_back(holder.get());
  response->mids = allocation->mids.data();
  response->NumFrameActual = static_cast<mfxU16>(count);
  allocations_.push_back(std::move(allocation));
  return MFX_ERR_NONE;
}

// Finds the allocation by the address of its mids array, so the response must carry the pointer
// that alloc() returned. Surfaces go in one call, coded buffers one by one. An unknown pointer
// gives MFX_ERR_INVALID_HANDLE and changes nothing.
mfxStatus QsvVideoEncoderCore::free(mfxFrameAllocResponse* response) {
  if (!response)
    return MFX_ERR_NULL_PTR;
  for (auto it = allocations_.begin(); it != allocations_.end(); ++it) {
    if ((*it)->mids.data() != response->mids)
      continue;
    std::vector<VASurfaceID> surfaces;
    for (auto& holder : (*it)->holders) {
      if (holder->surface != VA_INVALID_SURFACE)
        surfaces.push_back(holder->surface);
      else if (display_)
        va_->destroyBuffer(display_, holder->buffer);
    }
    if (!surfaces.empty() && display_)
      va_->destroySurfaces(display_, surfaces.data(), static_cast<int>(surfaces.size()));
    // Destroys the holders and the mids array and invalidates the iterator, hence the immediate
    // return below. Clearing the response keeps the caller from using the dead pointer.
    allocations_.erase(it);
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
  }
  return MFX_ERR_INVALID_HANDLE;
}

// Terminates the display before closing the descriptor it was opened on. Both members are reset,
// so repeated calls do nothing, and it copes with a display that was not opened or a table that
// was not loaded.
void QsvVideoEncoderCore::closeDisplay() {
  if (display_ && va_ && va_->terminate)
    va_->terminate(display_);
  display_ = nullptr;
  if (renderFd_ >= 0)
    ::close(renderFd_);
  renderFd_ = -1;
}

void QsvVideoEncoderCore::release() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  releaseLocked();
}

// Expects lifecycleMutex_ to be held. The order follows the dependencies: encoder, input surfaces,
// session, leftover allocations, converter, display, function tables, libraries. Freeing needs va_
// and display_, and the tables point into the libraries, so moving a step up would leave later
// ones calling through dead pointers. A second call returns at once.
void QsvVideoEncoderCore::releaseLocked() {
  if (state_ == 0 && !session_)
    return;
  RTC_LOG(LS_INFO) << kTag << ": Releasing QSV encoder";
  if (encoderOpen_ && session_)
    mfx_->encodeClose(session_);
  encoderOpen_ = false;
  if (surfacesAllocated_)
    free(&allocResponse_);
  surfacesAllocated_ = false;
  allocResponse_ = mfxFrameAllocResponse{};
  surfaces_.clear();
  // An index prepared earlier would point into the emptied surfaces_, so encode() must see none.
  preparedSurface_ = -1;
  // Closing may make the runtime call freeCallback, so allocations_, va_ and display_ are still in
  // place at this point.
  if (session_)
    mfx_->close(session_);
  session_ = nullptr;
  // Whatever the runtime allocated and did not free goes with the display.
  while (!allocations_.empty()) {
    mfxFrameAllocResponse leftover{};
    // Builds a response that matches the first entry, so free() finds and erases exactly that one
    // and the loop ends.
    leftover.mids = allocations_.front()->mids.data();
    free(&leftover);
  }
  allocator_ = mfxFrameAllocator{};
  textureInput_.close();
  closeDisplay();
  videoParam_ = mfxVideoParam{};
  rgbInput_ = false;
  extBuffers_.clear();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(bitstream_);
  mfx_.reset();
  va_.reset();
  mfxLibrary_.reset();
  vaDrmLibrary_.reset();
  vaLibrary_.reset();
  state_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": QSV encoder released";
}

// Host NV12 rows into a VA surface through its derived image.
bool QsvVideoEncoderCore::uploadNv12(const uint8_t* y, int yStride, const uint8_t* uv, int uvStride,
                                     VASurfaceID surface) {
  VAImage image{};
  // The derived image exposes the surface's own memory, so writing to the mapping fills the
  // surface with no further put call. The driver picks offsets and pitches, which is why they are
  // taken from the image and not computed from the width.
  if (va_->deriveImage(display_, surface, &image) != VA_STATUS_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
    return false;
  }
  void* mapped = nullptr;
  bool ok = va_->mapBuffer(display_, image.buf, &mapped) == VA_STATUS_SUCCESS;
  if (ok) {
    uint8_t* base = static_cast<uint8_t*>(mapped);
    if (rgbInput_) {
      ok = false;  // RGB4 surfaces take BGRA: callers convert first
    } else {
      libyuv::CopyPlane(y, yStride, base + image.offsets[0], image.pitches[0], encodeWidth_, encodeHeight_);
      // Interleaved chroma has half as many samples per row but two bytes for each, so a row is
      // encodeWidth_ bytes long, with half the rows: 1366x768 copies 384 rows of 1366 bytes.
      libyuv::CopyPlane(uv, uvStride, base + image.offsets[1], image.pitches[1], encodeWidth_, encodeHeight_ / 2);
    }
    va_->unmapBuffer(display_, image.buf);
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
  }
  va_->destroyImage(display_, image.image_id);
  return ok;
}

// Host BGRA rows of the encode size into an RGB4 VA surface.
bool QsvVideoEncoderCore::uploadBgra(const uint8_t* bgra, int stride, VASurfaceID surface) {
  VAImage image{};
  if (va_->deriveImage(display_, surface, &image) != VA_STATUS_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
    return false;
  }
  void* mapped = nullptr;
  const bool ok = va_->mapBuffer(display_, image.buf, &mapped) == VA_STATUS_SUCCESS;
  if (ok) {
    // CopyPlane counts bytes, and a BGRA pixel has four, so a 1920-pixel row is 7680 bytes.
    libyuv::CopyPlane(bgra, stride, static_cast<uint8_t*>(mapped) + image.offsets[0], image.pitches[0],
                      encodeWidth_ * 4, encodeHeight_);
    va_->unmapBuffer(display_, image.buf);
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
  }
  va_->destroyImage(display_, image.image_id);
  return ok;
}

// Converts planar input straight into the mapped surface, in the format the encoder accepted.
// Pictures of another size are scaled first, which also covers the rounding of odd dimensions.
// picture holds a reference to either the source or the scaled copy until the conversion is done.
bool QsvVideoEncoderCore::uploadI420(const webrtc::I420BufferInterface& source, VASurfaceID surface) {
  rtc::scoped_refptr<const webrtc::I420BufferInterface> picture(&source);
  if (source.width() != encodeWidth_ || source.height() != encodeHeight_) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(encodeWidth_, encodeHeight_);
    scaled->ScaleFrom(source);
    picture = scaled;
  }
  VAImage image{};
  if (va_->deriveImage(display_, surface, &image) != VA_STATUS_SUCCESS) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
    return false;
  }
  void* mapped = nullptr;
  const bool ok = va_->mapBuffer(display_, image.buf, &mapped) == VA_STATUS_SUCCESS;
  if (ok) {
    uint8_t* base = static_cast<uint8_t*>(mapped);
    if (rgbInput_) {
      // libyuv's ARGB is stored as B, G, R, A in memory, the layout of the RGB4 surfaces.
      libyuv::I420ToARGB(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(),
                         picture->DataV(), picture->StrideV(), base + image.offsets[0], image.pitches[0],
                         encodeWidth_, encodeHeight_);
    } else {
      libyuv::I420ToNV12(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(),
                         picture->DataV(), picture->StrideV(), base + image.offsets[0], image.pitches[0],
                         base + image.offsets[1], image.pitches[1], encodeWidth_, encodeHeight_);
    }
    va_->unmapBuffer(display_, image.buf);
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture";
  }
  va_->destroyImage(display_, image.image_id);
  return ok;
}

// First half of a frame: reserves a free surface and fills it. The result is passed on in
// preparedSurface_, which the next encode() consumes.
std::error_code QsvVideoEncoderCore::prepareInput(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  if (!frame.frameBuffer)
    return makeEncoderError(EncoderError::InvalidParameter);
  int index = -1;
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    // The runtime keeps this counter above zero while it still uses the surface, so writing is
    // allowed just at 0. If none is free the frame is dropped instead of waiting.
    if (surfaces_[i].Data.Locked == 0) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) {
    RTC_LOG(LS_WARNING) << kTag << ": No free surface, dropping frame";
    return makeEncoderError(EncoderError::FrameDropped);
  }
  preparedSurface_ = index;
  submitStartUs_ = nowUs();
  const std::error_code result = fillSurface(frame, index);
  // The time covers conversion and upload, and account() adds it to the window. Frames that fail
  // leave the previous value alone.
  if (!result)
    lastSubmitMs_ = static_cast<double>(nowUs() - submitStartUs_) / 1000.0;
  return result;
}

// Chooses the cheapest route for the buffer type: converter plus upload for shared textures,
// direct copy for NV12 of matching size, and I420 conversion for the rest.
std::error_code QsvVideoEncoderCore::fillSurface(EncoderCoreFrame& frame, int index) {
  const VASurfaceID surface = static_cast<Holder*>(surfaces_[index].Data.MemId)->surface;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.frameBuffer;
  const auto viaI420 = [&](rtc::scoped_refptr<webrtc::I420BufferInterface> i420, EncoderError none) {
    // The converter may refresh just the changed rectangles of a surface. Once another path has
    // written to it, that record no longer fits, and without this call a later partial update
    // would leave parts of this picture on screen.
    textureInput_.forgetSurface(index);
    if (!i420)
      return makeEncoderError(none);
    return uploadI420(*i420, surface) ? std::error_code() : makeEncoderError(EncoderError::HardwareError);
  };
  switch (buffer->type()) {
    case webrtc::VideoFrameBuffer::Type::kNative: {
      auto texture = std::dynamic_pointer_cast<D3D11TextureFrame>(
          static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get())->frame());
      // A texture without a shared handle skips the converter, and so does a NotHandled result,
      // whose break leaves just the inner switch. Both end in the I420 path below.
      if (texture && texture->sharedHandle()) {
        switch (textureInput_.fill(*texture, index)) {
          case GpuTextureInput::Result::Done: {
            ID3D11Texture2D* filled = textureInput_.surfaceTexture(index);
            const uint8_t* base = filled->sliceData(0);
            const int pitch = static_cast<int>(filled->rowPitch());
            const bool uploaded =
                rgbInput_ ? uploadBgra(base, pitch, surface)
                          : uploadNv12(base, pitch, base + static_cast<size_t>(pitch) * encodeHeight_, pitch, surface);
            if (!uploaded) {
              // The converter counts this surface as up to date, but the picture did not reach the
              // VA side, so the next fill has to start over.
              textureInput_.forgetSurface(index);
              return makeEncoderError(EncoderError::HardwareError);
            }
            return {};
          }
          case GpuTextureInput::Result::Dropped:
            return makeEncoderError(EncoderError::FrameDropped);
          case GpuTextureInput::Result::NotHandled:
            break;
        }
      }
      return viaI420(buffer->ToI420(), EncoderError::UnsupportedFormat);
    }
    case webrtc::VideoFrameBuffer::Type::kI420:
      return viaI420(buffer->ToI420(), EncoderError::HardwareError);
    case webrtc::VideoFrameBuffer::Type::kNV12: {
      const webrtc::NV12BufferInterface* nv12 = buffer->GetNV12();
      // A direct copy can neither scale nor change format, so a different size or RGB4 input takes
      // the I420 route.
      if (nv12->width() == encodeWidth_ && nv12->height() == encodeHeight_ && !rgbInput_) {
        textureInput_.forgetSurface(index);
        return uploadNv12(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), surface)
                   ? std::error_code()
                   : makeEncoderError(EncoderError::HardwareError);
      }
      return viaI420(buffer->ToI420(), EncoderError::HardwareError);
    }
    default:
      textureInput_.forgetSurface(index);
      RTC_LOG(LS_WARNING) << kTag << ": Unsupported buffer type: " << static_cast<int>(buffer->type());
      return makeEncoderError(EncoderError::UnsupportedFormat);
  }
}

// Second half of a frame: submits the prepared surface, waits for completion and hands the bytes
// to frame.output. Without a prepared surface it returns InvalidParameter.
std::error_code QsvVideoEncoderCore::encode(EncoderCoreFrame& frame) {
  if (state_ != 2)
    return makeEncoderError(EncoderError::NotInitialized);
  if (preparedSurface_ < 0)
    return makeEncoderError(EncoderError::InvalidParameter);
  mfxFrameSurface1* surface = &surfaces_[preparedSurface_];
  // Cleared before submission, so one prepared picture is submitted by one encode() call, whatever
  // the outcome.
  preparedSurface_ = -1;
  mfxEncodeCtrl control{};
  control.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  // The exchange stands first so that it runs even if the frame is already marked as key. The
  // other way round, short-circuiting would leave the request pending and force a second key frame
  // right after.
  const bool key = keyFrameRequested_.exchange(false) || frame.frameType == kFrameTypeKey;
  mfxBitstream bitstream{};
  bitstream.Data = bitstream_.data();
  bitstream.MaxLength = static_cast<mfxU32>(bitstream_.size());
  mfxSyncPoint sync = nullptr;
  mfxStatus status = MFX_ERR_NONE;
  const int64_t t0 = nowUs();
  int busyRetries = 0;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    status = mfx_->encodeFrameAsync(session_, key ? &control : nullptr, surface, &bitstream, &sync);
    // Busy without a sync point means the frame was not accepted and can be sent again. If the
    // attempts run out, sync is still null and the check after the loop returns an error.
    if (status == MFX_WRN_DEVICE_BUSY && !sync) {
      ++busyRetries;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (status == MFX_ERR_NOT_ENOUGH_BUFFER) {
      bitstream_.resize(bitstream_.size() * 2);
      // Resizing can move the storage, so the pointer is set again along with the length. The
      // larger buffer is kept for later frames.
      bitstream.Data = bitstream_.data();
      bitstream.MaxLength = static_cast<mfxU32>(bitstream_.size());
      RTC_LOG(LS_INFO) << kTag << ": bitstream buffer grown to " << bitstream_.size() / 1024 << "KB";
      continue;
    }
    break;
  }
  // The encoder took the input but has no packet yet. That counts as success with an output size
  // of 0, so callers have to check the size before sending anything.
  if (status == MFX_ERR_MORE_DATA) {
    if (frame.output)
      frame.output->setSize(0);
    return {};
  }
  if (status < MFX_ERR_NONE || !sync) {
    RTC_LOG(LS_ERROR) << kTag << ": EncodeFrameAsync failed: " << status;
    return makeEncoderError(EncoderError::HardwareError);
  }
  const int64_t t1 = nowUs();
  // The bitstream is complete only after this wait; reading DataLength or the data earlier would
  // give unfinished output.
  status = mfx_->syncOperation(session_, sync, kSyncTimeoutMs);
  if (status != MFX_ERR_NONE) {
    RTC_LOG(LS_ERROR) << kTag << ": SyncOperation failed: " << status;
    return makeEncoderError(EncoderError::HardwareError);
  }
  account(t0, t1, nowUs(), busyRetries);
  if (frame.output) {
    if (frame.output->capacity() < bitstream.DataLength)
      frame.output->reallocate(bitstream.DataLength);
    std::memcpy(frame.output->data(), bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
    frame.output->setSize(bitstream.DataLength);
  }
  // Reports what the encoder produced rather than what was asked for, since it also starts a new
  // GOP by itself when GopPicSize is reached.
  frame.frameType = (bitstream.FrameType & MFX_FRAMETYPE_IDR) ? kFrameTypeKey : kFrameTypeDelta;
  return {};
}

// Splits a frame's time at t1: t0 to t1 is submission including busy sleeps, t1 to t2 the wait for
// the result. Frames without a packet or with an error do not get here.
void QsvVideoEncoderCore::account(int64_t t0, int64_t t1, int64_t t2, int busyRetries) {
  const double asyncMs = static_cast<double>(t1 - t0) / 1000.0;
  const double syncMs = static_cast<double>(t2 - t1) / 1000.0;
  window_.frames += 1;
  window_.submitSum += lastSubmitMs_;
  window_.submitMax = std::max(window_.submitMax, lastSubmitMs_);
  window_.asyncSum += asyncMs;
  window_.asyncMax = std::max(window_.asyncMax, asyncMs);
  window_.syncSum += syncMs;
  window_.syncMax = std::max(window_.syncMax, syncMs);
  window_.busyRetries += busyRetries;
  // Zero marks a fresh window, which starts at its first finished frame. A window reported below
  // thus holds at least one frame, so the averages do not divide by zero.
  if (window_.startUs == 0)
    window_.startUs = t2;
  if (t2 - window_.startUs <= kStatisticsWindowUs)
    return;
  char line[256];
  std::snprintf(line, sizeof(line),
                ": stages 5s frames=%d | ms avg/max: submit(convert+copy) %.1f/%.1f async %.1f/%.1f "
                "sync(input+encode) %.1f/%.1f busyRetries=%d",
                window_.frames, window_.submitSum / window_.frames, window_.submitMax,
                window_.asyncSum / window_.frames, window_.asyncMax, window_.syncSum / window_.frames,
                window_.syncMax, window_.busyRetries);
  RTC_LOG(LS_INFO) << kTag << line;
  textureInput_.logWindowAndReset();
  window_ = Window{};
  // The next window starts where this one ended, leaving no gap. At a steady 60 fps the first
  // window counts 301 frames, as it includes the frame that opened it, and later ones 300.
  window_.startUs = t2;
}

// Applies new bitrates to the running encoder without reopening the session. The frame rate given
// in rates appears just in the log; the encoder keeps the one from initialize().
void QsvVideoEncoderCore::reconfigure(const EncoderCoreRates& rates) {
  if (state_ != 2 || !encoderOpen_)
    return;
  const int64_t targetKbps = std::max<int64_t>(rates.targetBitrate / 1000, 1);
  // The peak is at least one and a half times the target, even if maxBitrate is lower: 2,000,000
  // with a maximum of 2,500,000 gives 3000 kbps, where configureEncoder() would use 2500. Widening
  // to 64 bits before the multiplication keeps high rates from overflowing.
  const int64_t maxKbps = std::max<int64_t>(
      std::max<int64_t>(rates.maxBitrate, static_cast<int64_t>(rates.targetBitrate) * 3 / 2) / 1000, targetKbps);
  mfxInfoMFX& mfx = videoParam_.mfx;
  mfx.BRCParamMultiplier = static_cast<mfxU16>(maxKbps / 65535 + 1);
  mfx.TargetKbps = static_cast<mfxU16>(targetKbps / mfx.BRCParamMultiplier);
  mfx.MaxKbps = static_cast<mfxU16>(maxKbps / mfx.BRCParamMultiplier);
  mfxStatus status = mfx_->reset(session_, &videoParam_);
  if (status != MFX_ERR_NONE && status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
    RTC_LOG(LS_ERROR) << kTag << ": Reset (rate control) failed: " << status;
    return;
  }
  mfxVideoParam current = videoParam_;
  status = mfx_->getVideoParam(session_, &current);
  if (status == MFX_ERR_NONE) {
    // Only the mfx part is taken over, so the extension buffer pointers in videoParam_ stay as
    // they are. The mfx reference sees the new values, which makes the log line below show the
    // effective rates.
    videoParam_.mfx = current.mfx;
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": GetVideoParam after rate reset failed: " << status
                        << ", keeping requested values";
  }
  RTC_LOG(LS_INFO) << kTag << ": Reconfigured - " << rates.targetBitrate / 1000 << "kbps (effective "
                   << mfx.TargetKbps * mfx.BRCParamMultiplier << "/" << mfx.MaxKbps * mfx.BRCParamMultiplier
                   << "kbps) encoder fps=" << mfx.FrameInfo.FrameRateExtN << " (input " << rates.frameRate << ")";
}

}  // namespace halvo::internal
