/*
 * Drives the duplication of one monitor, from picking it to handing out frames. initialize
 * resolves a screen index to a monitor name, then builds device, duplication and region in that
 * order, since each step needs the one before. captureFrame gives back the frame held since the
 * previous call, waits for a new one and composes it, leaving it held on return. When the
 * duplication is lost, initialized_ turns false and captureFrame returns null until release and
 * initialize have run. mutex_ guards the shared state; methods ending in Locked, like the other
 * private steps, expect it to be held already.
 */
#include "platform/linux/capture/screen_capturer_dxgi.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/x_connection.h"
#include "platform/linux/gpu/gpu_priority.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

std::string hrText(HRESULT hr) {
  return "0x" + formatHresultHex(hr);
}

// Returns null for codes without a text of their own, such as DXGI_ERROR_NOT_FOUND, so that the
// caller logs the hexadecimal value instead. E_ACCESSDENIED here is a different value from the
// DXGI_ERROR_ACCESS_DENIED that captureFrameLocked tests for.
const char* duplicateOutputErrorText(HRESULT hr) {
  switch (hr) {
    case E_ACCESSDENIED:
      return "Access denied for desktop duplication - may need to run elevated or screen is "
             "locked/secure desktop";
    case E_INVALIDARG:
      return "Invalid argument to DuplicateOutput - device mismatch?";
    case DXGI_ERROR_UNSUPPORTED:
      return "Desktop duplication not supported (requires Windows 8+, hardware may not support it)";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
      return "Desktop duplication not available - max sessions reached or another app is using it";
    case DXGI_ERROR_SESSION_DISCONNECTED:
      return "Session disconnected - remote desktop or switched user session";
    default:
      return nullptr;
  }
}

}  // namespace

ScreenCapturerDxgi::ScreenCapturerDxgi()
    : scratch_(std::make_shared<D3D11ScratchCache>()),
      sharedOutput_(std::make_shared<SharedOutputLatest>()) {
  CaptureDiagnostics diagnostics = captureDiagnostics();
  timing_ = diagnostics.makeTimingRecorder();
  // The capture path dereferences timing_ without a null check, so a plain recorder stands in when
  // the diagnostics supply none.
  if (!timing_)
    timing_ = std::make_unique<CaptureTimingRecorder>();
  probe_ = std::move(diagnostics.probe);
  stages_ = std::move(diagnostics.stages);
  frameDump_ = std::move(diagnostics.frameDump);
}

// Taking the lock lets a captureFrame already in progress finish before the duplication and device
// go away. releaseLocked is used because release() would lock the same non-recursive mutex a
// second time.
ScreenCapturerDxgi::~ScreenCapturerDxgi() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
  cursorCallback_ = nullptr;
}

// Goes as far as creating a device, which is dropped again on return, because shared-memory
// support alone is not enough for initialize to succeed.
bool ScreenCapturerDxgi::isDxgiAvailable() {
  if (!desktopDuplicationSupported())
    return false;
  rtc::scoped_refptr<ID3D11Device> device;
  return SUCCEEDED(D3D11CreateDevice(0, nullptr, &device, nullptr)) && device;
}

std::vector<ScreenInfo> ScreenCapturerDxgi::enumerateScreens() {
  return enumerateDuplicationScreens();
}

int ScreenCapturerDxgi::initialize(int screenIndex, const CaptureRegion* region) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call is a successful no-op: its screenIndex and region are ignored. To move to
  // another screen, release first.
  if (initialized_.load())
    return 0;
  screenIndex_ = screenIndex;
  const std::vector<ScreenInfo> screens = enumerateScreens();
  if (screens.empty()) {
    RTC_LOG(LS_ERROR) << "No attached screens at all";
    return -1;
  }
  int index = screenIndex;
  // An index out of range does not fail. With three screens and index 5, the bound monitor is used
  // if it is still listed, otherwise screen 0. The id of the matching screen becomes an index into
  // screens, so ids have to equal list positions. screenIndex_ is corrected to the choice as well.
  if (index < 0 || index >= static_cast<int>(screens.size())) {
    int chosen = 0;
    if (!boundMonitorName_.empty()) {
      for (const ScreenInfo& screen : screens) {
        if (screen.name == boundMonitorName_) {
          chosen = screen.id;
          break;
        }
      }
    }
    RTC_LOG(LS_WARNING) << "Screen " << screenIndex << " not found (" << screens.size()
                        << " attached); falling back to screen " << chosen << " ("
                        << screens[chosen].name << ")";
    index = chosen;
    screenIndex_ = chosen;
  }
  std::string target = screens[index].name;
  // The name wins over the index once a monitor is bound. If DP-2 was bound as screen 1 and index
  // 1 now means DP-1, target goes back to DP-2 while index and screenIndex_ stay 1. Only when the
  // bound name has disappeared from the list does the index decide.
  if (!boundMonitorName_.empty() && boundMonitorName_ != target) {
    const bool bound_present =
        std::any_of(screens.begin(), screens.end(),
                    [&](const ScreenInfo& screen) { return screen.name == boundMonitorName_; });
    if (bound_present) {
      RTC_LOG(LS_INFO) << "Screen " << index << " now indexes " << target
                       << ", but staying bound to " << boundMonitorName_;
      target = boundMonitorName_;
    } else {
      RTC_LOG(LS_WARNING) << "Bound monitor " << boundMonitorName_
                          << " is gone; falling back to index " << index << " (" << target << ")";
    }
  }

  AttachedOutput chosen_output;
  bool found = false;
  // The screen list supplied just a name; this second walk fetches the geometry that the
  // duplication needs. The monitor can vanish between the two, which ends in -1 below. The first
  // output with the name is taken, and it is copied because the connection closes with this block.
  if (std::unique_ptr<XConnection> connection = XConnection::open()) {
    walkAttachedOutputs(*connection, [&](const AttachedOutput& output) {
      if (!found && output.name == target) {
        chosen_output = output;
        found = true;
      }
    });
  }
  if (!found) {
    RTC_LOG(LS_ERROR) << "Screen " << index << " (" << target << ") not found";
    return -1;
  }
  RTC_LOG(LS_INFO) << "Screen " << index << " -> " << target;

  if (!createDevice()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize D3D11";
    return -1;
  }
  if (!createDuplication(chosen_output)) {
    RTC_LOG(LS_ERROR) << "Failed to initialize output duplication for screen " << index;
    releaseLocked();
    return -2;
  }
  // A null region keeps the one from an earlier setRegion or initialize, so a re-initialisation
  // restores the same crop.
  if (region)
    requestedRegion_ = *region;
  // Has to follow createDuplication, which sets the outputRect_ that the region is converted
  // against.
  applyRegion();
  initialized_.store(true);
  // Bound only after everything succeeded, so a failed attempt keeps the earlier binding. After a
  // fallback, this is where the new monitor replaces the one that went away.
  boundMonitorName_ = target;
  if (region_.width < 1 || region_.height < 1) {
    RTC_LOG(LS_INFO) << "DXGI screen capturer initialized: screen=" << index << ", "
                     << outputRect_.width << "x" << outputRect_.height << " @ " << refreshHz_
                     << "Hz (full screen)";
  } else {
    RTC_LOG(LS_INFO) << "DXGI screen capturer initialized: screen=" << index << ", region=("
                     << region_.x << "," << region_.y << " " << region_.width << "x"
                     << region_.height << "), screen=" << outputRect_.width << "x"
                     << outputRect_.height << " @ " << refreshHz_ << "Hz";
  }
  return 0;
}

bool ScreenCapturerDxgi::createDevice() {
  context_ = nullptr;
  device_ = nullptr;
  // Taken before the device is created and kept if one is already held, so repeated calls do not
  // stack holds.
  if (!performanceHold_) performanceHold_ = std::make_unique<NvidiaPerformanceHold>();
  const HRESULT hr = D3D11CreateDevice(0, nullptr, &device_, &context_);
  if (FAILED(hr) || !device_) {
    RTC_LOG(LS_ERROR) << "D3D11CreateDevice failed: " << hrText(hr);
    return false;
  }
  raiseGpuPriority(device_.get(), "DXGI capture");
  // Cleared first so that a failed adapter query does not leave the previous device's identity in
  // force. adapterLuid_ and adapterVendorId_ mean something only while adapterKnown_ is true.
  adapterKnown_ = false;
  rtc::scoped_refptr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc;
  if (SUCCEEDED(device_->GetAdapter(&adapter)) && adapter && SUCCEEDED(adapter->GetDesc(&desc))) {
    adapterKnown_ = true;
    adapterLuid_ = desc.AdapterLuid;
    adapterVendorId_ = desc.VendorId;
  }
  return true;
}

bool ScreenCapturerDxgi::createDuplication(const AttachedOutput& output) {
  outputRect_ = {output.x, output.y, output.width, output.height};
  // Read anew for each duplication, so a changed setting takes effect at the next initialisation.
  // Without a setting, only changed rectangles are copied.
  dirtyCopy_ = InternalConfig::instance().getBool("capture", "dirty_copy").value_or(true);
  // Rectangles gathered from an earlier duplication say nothing about the first image of this one,
  // so they are dropped and a whole copy is requested.
  forceWholeFrame_ = true;
  pending_.clear();
  RTC_LOG(LS_INFO) << "Shared output copy: " << (dirtyCopy_ ? "changed rects only" : "whole frame")
                   << " (capture.dirty_copy)";
  RTC_LOG(LS_VERBOSE) << "Creating output duplication...";
  // The old duplication is destroyed before the new one is requested, so the two never exist side
  // by side. A frame it still held goes with it, hence the cleared flag.
  duplication_.reset();
  frameHeld_ = false;
  const HRESULT hr = DesktopDuplication::duplicate(output, &duplication_);
  if (FAILED(hr)) {
    if (const char* text = duplicateOutputErrorText(hr))
      RTC_LOG(LS_ERROR) << text;
    else
      RTC_LOG(LS_ERROR) << "DuplicateOutput failed: " << hrText(hr);
    return false;
  }
  // The duplication serves the geometry the monitor has now.
  const AttachedOutput& served = duplication_->output();
  outputRect_ = {served.x, served.y, served.width, served.height};
  uint64_t numerator = 0;
  uint64_t denominator = 0;
  // Integer division rounds down: 60000/1001 becomes 59. If the rate is unknown, refreshHz_ keeps
  // its earlier value, initially 60.
  if (duplication_->refreshRate(&numerator, &denominator) && denominator != 0)
    refreshHz_ = static_cast<int32_t>(numerator / denominator);
  RTC_LOG(LS_INFO) << "Output duplication created successfully";
  return true;
}

void ScreenCapturerDxgi::setRegion(const CaptureRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  requestedRegion_ = region;
  applyRegion();
}

// Derives region_ and the capture size from requestedRegion_, which stays in virtual-desktop
// coordinates so that it can be converted again when the monitor has moved or been resized. For a
// monitor at x=1920, a region at x=2000 starts at local x=80. A width or height below 1 selects
// the whole monitor and leaves region_ all zero.
void ScreenCapturerDxgi::applyRegion() {
  const CaptureRegion& region = requestedRegion_;
  if (region.width < 1 || region.height < 1) {
    region_ = LocalRegion{0, 0, 0, 0};
    captureWidth_ = outputRect_.width;
    captureHeight_ = outputRect_.height;
    RTC_LOG(LS_VERBOSE) << "Full screen capture: " << captureWidth_ << "x" << captureHeight_;
  } else {
    RTC_LOG(LS_VERBOSE) << "Region converted from global to local: (" << region.x - outputRect_.x
                        << "," << region.y - outputRect_.y << ") offset=(" << outputRect_.x << ","
                        << outputRect_.y << ")";
    region_ = clampRegionToMonitor(region.x, region.y, region.width, region.height, outputRect_.x,
                                   outputRect_.y, outputRect_.width, outputRect_.height);
    captureWidth_ = region_.width;
    captureHeight_ = region_.height;
    RTC_LOG(LS_VERBOSE) << "Region capture set: (" << region_.x << "," << region_.y << ") "
                        << region_.width << "x" << region_.height;
  }
  // The output textures were made for the previous capture area. They are dropped even when the
  // region comes out unchanged.
  releaseSharedTextures();
}

void ScreenCapturerDxgi::setOutputSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Negative sizes count as 0, which stands for the native size. This precedes the comparison, so
  // -1 after 0 is no change and the textures survive.
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == requestedOutputWidth_ && height == requestedOutputHeight_)
    return;
  requestedOutputWidth_ = width;
  requestedOutputHeight_ = height;
  releaseSharedTextures();
  RTC_LOG(LS_INFO) << "Output size set to " << width << "x" << height
                   << " (0 = native, no scaling)";
}

void ScreenCapturerDxgi::setCursorCallback(CursorUpdateCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorCallback_ = std::move(callback);
}

void ScreenCapturerDxgi::setDrawCursor(bool draw) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawCursor_ = draw;
}

void ScreenCapturerDxgi::setCursorSeparate(bool separate) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorSeparate_ = separate;
}

void ScreenCapturerDxgi::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

// Tears down in dependency order: the held frame goes back before its duplication is destroyed,
// and the textures and context go before the device. It also runs after a failed
// createDuplication, so it must cope with a missing duplication. Region, output size, cursor
// settings and boundMonitorName_ are left alone for the next initialize.
void ScreenCapturerDxgi::releaseLocked() {
  if (duplication_) {
    if (frameHeld_)
      duplication_->ReleaseFrame();
    frameHeld_ = false;
    duplication_.reset();
  }
  releaseSharedTextures();
  haveImage_ = false;
  // Until a desktop image has been composed again, pointer-only updates do not produce frames.
  desktopComposed_ = false;
  probeStaging_ = {};
  probePending_ = {};
  context_ = nullptr;
  device_ = nullptr;
  performanceHold_.reset();
  adapterKnown_ = false;
  initialized_.store(false);
  RTC_LOG(LS_INFO) << "DXGI screen capturer released";
}

bool ScreenCapturerDxgi::lastHadPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastHadPresent_;
}

bool ScreenCapturerDxgi::lastDupCandidate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDupCandidate_;
}

double ScreenCapturerDxgi::presentToAcquireMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentToAcquireMs_;
}

int ScreenCapturerDxgi::refreshHz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refreshHz_;
}

DxgiCaptureStats ScreenCapturerDxgi::takeStats() {
  // Copying and zeroing under one lock keeps an acquisition from being counted twice or lost
  // between the two.
  std::lock_guard<std::mutex> lock(mutex_);
  DxgiCaptureStats taken = stats_;
  stats_ = DxgiCaptureStats();
  return taken;
}

OutputRect ScreenCapturerDxgi::outputRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputRect_;
}

int ScreenCapturerDxgi::captureWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureWidth_;
}

int ScreenCapturerDxgi::captureHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureHeight_;
}

int ScreenCapturerDxgi::screenIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenIndex_;
}

std::string ScreenCapturerDxgi::boundMonitorName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boundMonitorName_;
}

HRESULT ScreenCapturerDxgi::releaseHeldFrame() {
  // acquisitionCount_ has already moved past the current acquisition, so adding 15 modulo 16 steps
  // back by one. With a count of 17 the entry is (17 + 15) % 16 = 0, the slot that acquisition
  // number 16 was written to.
  TraceEntry& entry = traceRing_[(acquisitionCount_ + 15) % 16];
  entry.releaseCall = performanceCounterNowNs();
  const HRESULT hr = duplication_->ReleaseFrame();
  entry.released = performanceCounterNowNs();
  // Cleared even when ReleaseFrame fails; the caller gets the result and decides whether the
  // duplication is still usable.
  frameHeld_ = false;
  return hr;
}

std::shared_ptr<IVideoFrame> ScreenCapturerDxgi::captureFrame(int timeoutMs) {
  // Taken before the lock, so that locked minus enter is the time spent waiting for the mutex.
  const int64_t enter = performanceCounterNowNs();
  // The lock is held through the wait for a frame, so setters and locking getters on other threads
  // can block for as long as that wait lasts. isInitialized() does not lock and stays responsive.
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t locked = performanceCounterNowNs();
  if (timing_->checkEnableMarker())
    RTC_LOG(LS_INFO) << "[CaptureTiming] recording raw QPC for 30s -> logs/capture_timing; no pixels";
  std::shared_ptr<IVideoFrame> frame = captureFrameLocked(timeoutMs, enter, locked);
  // Written after the capture, so during a call previousEnd_ still tells when the previous one
  // ended.
  previousEnd_ = performanceCounterNowNs();
  return frame;
}

std::shared_ptr<IVideoFrame> ScreenCapturerDxgi::captureFrameLocked(int timeoutMs, int64_t enter,
                                                                    int64_t locked) {
  if (!initialized_.load() || !duplication_)
    return nullptr;
  // The frame of the previous call is given back only now, because AcquireNextFrame refuses to run
  // while one is held. The result is checked at the top of the loop, which also covers the release
  // at the loop's end.
  HRESULT release_hr = frameHeld_ ? releaseHeldFrame() : S_OK;
  // What this composition's instrumentation compares against: the previous call's figures.
  const double previous_mutex_wait = mutexWaitMs_;
  const double previous_process = processTimeMs_;

  DuplicationFrameInfo info;
  DesktopImage image;
  uint32_t row = 0;
  int64_t call_time = 0;
  int64_t return_time = 0;
  // Repeats until an acquisition is worth a frame. timeoutMs applies to each wait, not to the
  // whole call, so a run of skipped pointer updates can make the call last longer.
  for (;;) {
    if (FAILED(release_hr)) {
      initialized_.store(false);
      RTC_LOG(LS_WARNING) << "ReleaseFrame failed before Acquire: " << hrText(release_hr);
      return nullptr;
    }
    // The ring keeps the last 16 acquisitions. The entry is reset before use so that times from 16
    // acquisitions ago do not show up in it.
    TraceEntry& entry = traceRing_[acquisitionCount_ % 16];
    ++acquisitionCount_;
    entry = TraceEntry();
    entry.enter = enter;
    entry.locked = locked;
    entry.timeoutMs = timeoutMs;
    call_time = performanceCounterNowNs();
    const HRESULT hr =
        duplication_->AcquireNextFrame(static_cast<uint32_t>(std::max(timeoutMs, 0)), &info, &image);
    return_time = performanceCounterNowNs();
    entry.call = call_time;
    entry.ret = return_time;
    entry.hr = hr;
    // An ordinary outcome on an idle desktop: the duplication stays valid, and lastHadPresent_ and
    // its companions keep describing the last composed acquisition.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      frameHeld_ = false;
      return nullptr;
    }
    // These codes mean that this duplication will not deliver again. Clearing initialized_ tells
    // the owner to release and initialize, while the objects stay in place until then.
    if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL ||
        hr == DXGI_ERROR_ACCESS_DENIED) {
      RTC_LOG(LS_WARNING) << "Desktop duplication unusable (" << hrText(hr)
                          << "), marking for reinit (lock screen / TDR / mode change)";
      initialized_.store(false);
      return nullptr;
    }
    // Other failures leave initialized_ set, so the next captureFrame tries again on the same
    // duplication.
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << "AcquireNextFrame failed: " << hrText(hr);
      return nullptr;
    }
    entry.present = info.LastPresentTime;
    frameHeld_ = true;
    row = timing_->record(call_time, return_time, info.LastPresentTime, info.LastMouseUpdateTime,
                          info.AccumulatedFrames, info.TotalMetadataBufferSize);
    noteAcquisition(info);
    // Runs before the decision to skip, so pointer changes from acquisitions that yield no frame
    // are still taken in.
    if (drawCursor_)
      updatePointer(info);
    if (info.LastPresentTime != 0)
      break;
    // A pointer change without a new image deserves a frame only when the pointer is drawn into
    // the picture and there is already a composed desktop to draw it on. Otherwise the acquisition
    // is recorded with outcome 2, released, and the wait starts over.
    if (drawCursor_ && (info.LastMouseUpdateTime != 0 || info.PointerShapeBufferSize != 0) &&
        desktopComposed_) {
      break;
    }
    timing_->finishRow(row, 0, -1, 2);
    release_hr = releaseHeldFrame();
  }

  const bool new_image = info.LastPresentTime != 0;
  lastHadPresent_ = new_image;
  lastDupCandidate_ = false;
  // Nanoseconds to microseconds; 0 marks a frame caused by the pointer alone.
  presentTimeUs_ = new_image ? info.LastPresentTime / 1000 : 0;
  if (image.data == nullptr) {
    RTC_LOG(LS_ERROR) << "Failed to get texture from resource: " << hrText(E_NOINTERFACE);
    timing_->finishRow(row, 0, -1, 3);
    releaseHeldFrame();
    return nullptr;
  }
  // The rectangles belong to the held frame, so they must be fetched before it is released.
  if (new_image)
    collectChangeRects(info);
  std::shared_ptr<IVideoFrame> frame = compose(image, new_image);

  // Zeroed so that a pointer-only frame does not report the delay of an earlier image.
  // noteTimedFrame runs just for composed new images.
  presentToAcquireMs_ = 0;
  const bool timed = frame && new_image;
  if (timed) {
    noteTimedFrame(info, call_time, return_time, locked, row, timeoutMs, previous_mutex_wait,
                   previous_process);
  }
  if (new_image) {
    if (frame && probe_->isEnabled()) {
      probe_->recordAcquire(frame->timestampNs(), return_time / 1000);
      checkProbeStrip(image, frame->timestampNs());
    }
    logAcquireTrace(return_time, info.LastPresentTime);
  }
  if (frame && frameDump_->isEnabled()) {
    char label[160];
    snprintf(label, sizeof(label), "present=%lld acquire=%lld p2a=%.2fms accumulated=%u",
             static_cast<long long>(info.LastPresentTime), static_cast<long long>(return_time),
             presentToAcquireMs_, info.AccumulatedFrames);
    frameDump_->dump(image.data, image.width, image.height, image.pitch, frame->timestampNs(), label);
  }
  // Closes the row that record opened: outcome 1 with a frame, 3 when composition gave none. The
  // changed area is passed only for a new image; -1 marks it as not applicable. The acquired frame
  // remains held until the next call or a release.
  timing_->finishRow(row, frame ? frame->timestampNs() : 0, timed ? dirtyArea_ : -1,
                     frame ? 1 : 3);
  return frame;
}

std::shared_ptr<IVideoFrame> withTimestamp(const std::shared_ptr<D3D11TextureFrame>& owner,
                                           int64_t newTimestampNs,
                                           const std::shared_ptr<SharedOutputLatest>& sharedOutput) {
  if (!owner)
    return nullptr;
  // A replay must match what is being produced now. If the source is 1920x1080 and the latest
  // output has become 1280x720, the result is null. Without a shared output the check is skipped.
  // The lock covers the comparison only, not the building of the frame.
  if (sharedOutput) {
    std::lock_guard<std::mutex> lock(sharedOutput->mutex);
    if (!sharedOutput->latestTexture || sharedOutput->latestWidth != owner->width() ||
        sharedOutput->latestHeight != owner->height()) {
      return nullptr;
    }
  }
  // Both frames share one texture and handle; no pixels are copied. The release callback does
  // nothing when called: its purpose is the captured owner, which keeps the source frame alive for
  // as long as the callback exists.
  std::shared_ptr<D3D11TextureFrame> frame = makeD3D11TextureFrame(
      owner->d3d11Device(), owner->d3d11Texture(), owner->width(), owner->height(), newTimestampNs,
      owner->rotation(), owner->sharedHandle(), owner->dxgiFormat(), [owner] {},
      owner->scratchCache());
  if (sharedOutput)
    frame->setOwner(sharedOutput);
  // The pixels are the same, so the sequence number stays the same too and only the timestamp
  // differs.
  frame->setContentSequence(owner->contentSequence());
  if (owner->sourceAdapterKnown())
    frame->setSourceAdapter(owner->sourceAdapterLuid(), owner->sourceAdapterVendorId());
  // A CPU copy already attached to the source is passed along with its own stride and size.
  if (owner->hasCpuBgraCopy()) {
    frame->setCpuBgraCopy(owner->cpuBgraCopy(), owner->cpuBgraStride(), owner->cpuBgraWidth(),
                          owner->cpuBgraHeight());
  }
  return frame;
}

}  // namespace halvo::internal
