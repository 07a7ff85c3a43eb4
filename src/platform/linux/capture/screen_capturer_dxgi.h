#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_DXGI_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_DXGI_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/capture/capture_geometry.h"
#include "platform/linux/capture/cursor_shape.h"
#include "platform/linux/gpu/cpu_copy_pool.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/nvidia_power_profile.h"
#include "platform/linux/capture/desktop_capturer.h"
#include "platform/linux/capture/desktop_duplication.h"
#include "platform/linux/capture/shared_output_latest.h"

namespace halvo::internal {

// Counters over the frames acquired since the owner last took them (every 5 seconds).
struct DxgiCaptureStats {
  int32_t timedFrames = 0;
  double presentToAcquireSumMs = 0;
  double presentToAcquireMaxMs = 0;
  double processSumMs = 0;
  double processMaxMs = 0;
  int32_t dwmPresents = 0;
  int32_t merged = 0;
  int32_t presentGapBelow8 = 0;
  int32_t presentGap8To14 = 0;
  int32_t presentGap14To20 = 0;
  int32_t presentGap20Plus = 0;
  int32_t acquire = 0;
  int32_t presentOnly = 0;
  int32_t presentMouse = 0;
  int32_t mouseOnly = 0;
  int32_t neither = 0;
  int32_t shape = 0;
  int32_t accum0 = 0;
  int32_t accum1 = 0;
  int32_t accum2Plus = 0;
  int32_t meta0 = 0;
  int32_t duplicateCandidates = 0;
};

// A monitor's rectangle on the virtual desktop.
struct OutputRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Captures one monitor through shared-memory duplication (DesktopDuplication) and turns each new
// desktop image into a shared texture frame: two output textures written in turn under their keyed
// mutex, only the changed rectangles copied when that is provably enough, scaled down to the
// requested size with letterboxing, the pointer drawn in or handed out separately. The monitor is
// bound by name, so a re-initialisation stays on it when the monitors are renumbered.
//
// Owned by DesktopCapturerWindows. Every operation takes the object's mutex; captureFrame runs on
// the owner's capture thread, the setters on its control thread. isInitialized reads an atomic.
class ScreenCapturerDxgi {
 public:
  ScreenCapturerDxgi();
  ~ScreenCapturerDxgi();
  ScreenCapturerDxgi(const ScreenCapturerDxgi&) = delete;
  ScreenCapturerDxgi& operator=(const ScreenCapturerDxgi&) = delete;

  // 0; -1 no screen, screen not found or no device; -2 duplication failed. Does nothing while
  // initialised. `region` in virtual-desktop coordinates, may be null.
  int initialize(int screenIndex, const CaptureRegion* region);
  // A new frame, or none on time-out, failure, or when not initialised. After a lost duplication
  // isInitialized() turns false: release() and initialize() again.
  std::shared_ptr<IVideoFrame> captureFrame(int timeoutMs);
  // Keeps the settings, the region, the bound monitor and the statistics.
  void release();
  bool isInitialized() const { return initialized_.load(); }

  void setOutputSize(int width, int height);
  void setRegion(const CaptureRegion& region);
  void setCursorCallback(CursorUpdateCallback callback);
  void setDrawCursor(bool draw);
  void setCursorSeparate(bool separate);

  // Whether shared-memory duplication can run on this display.
  static bool isDxgiAvailable();
  static std::vector<ScreenInfo> enumerateScreens();

  // Read by the owner on the capture thread after captureFrame.
  bool lastHadPresent() const;
  bool lastDupCandidate() const;
  double presentToAcquireMs() const;
  int refreshHz() const;
  // Reads and zeroes the statistics.
  DxgiCaptureStats takeStats();
  CaptureTimingRecorder& captureTiming() { return *timing_; }

  OutputRect outputRect() const;
  int captureWidth() const;
  int captureHeight() const;
  int screenIndex() const;
  std::string boundMonitorName() const;
  std::shared_ptr<SharedOutputLatest> sharedOutput() const { return sharedOutput_; }

 private:
  struct OutputSlot {
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    HANDLE handle = nullptr;
    rtc::scoped_refptr<IDXGIKeyedMutex> keyedMutex;
    bool renderTarget = false;
    uint64_t contentSequence = 0;
  };

  struct TraceEntry {
    int64_t enter = 0;
    int64_t locked = 0;
    int64_t call = 0;
    int64_t ret = 0;
    int64_t releaseCall = 0;
    int64_t released = 0;
    int64_t present = 0;
    int32_t hr = 0;
    int32_t timeoutMs = 0;
  };

  // All private members below run with mutex_ held.
  std::shared_ptr<IVideoFrame> captureFrameLocked(int timeoutMs, int64_t enter, int64_t locked);
  void releaseLocked();
  bool createDevice();
  bool createDuplication(const AttachedOutput& output);
  void applyRegion();
  HRESULT releaseHeldFrame();

  // Composition.
  void collectChangeRects(const DuplicationFrameInfo& info);
  void addPendingRect(CaptureRect rect);
  std::shared_ptr<IVideoFrame> compose(const DesktopImage& image, bool newImage);
  bool createSlot(OutputSlot* slot, int width, int height, bool scaling, int capturedWidth,
                  int capturedHeight);
  void copyIntoSlot(const DesktopImage& image, const OutputSlot& slot, bool whole);
  bool scaleIntoSlot(const DesktopImage& image, const OutputSlot& slot, int outputWidth,
                     int outputHeight);
  void drawPointer(const OutputSlot& slot, int outputWidth, int outputHeight);
  void releaseSharedTextures();
  int32_t regionX() const;
  int32_t regionY() const;

  // Pointer.
  void updatePointer(const DuplicationFrameInfo& info);

  // Instrumentation.
  void noteAcquisition(const DuplicationFrameInfo& info);
  void noteTimedFrame(const DuplicationFrameInfo& info, int64_t callTime, int64_t returnTime,
                      int64_t callStart, uint32_t row, int timeoutMs, double prevMutexWait,
                      double prevProcess);
  void checkProbeStrip(const DesktopImage& image, int64_t timestampNs);
  void logAcquireTrace(int64_t returnTime, int64_t lastPresentTime);

  mutable std::mutex mutex_;

  // Settings.
  bool drawCursor_ = true;
  bool cursorSeparate_ = false;
  CursorUpdateCallback cursorCallback_;
  int32_t requestedOutputWidth_ = 0;
  int32_t requestedOutputHeight_ = 0;

  // Selection and geometry.
  int32_t screenIndex_ = 0;
  std::string boundMonitorName_;
  OutputRect outputRect_;
  CaptureRegion requestedRegion_;
  LocalRegion region_;  // width or height below 1: the whole monitor
  int32_t captureWidth_ = 0;
  int32_t captureHeight_ = 0;
  int32_t refreshHz_ = 60;

  // Device and duplication.
  rtc::scoped_refptr<ID3D11Device> device_;
  // The NVIDIA maximum-performance mode, held from the device's creation until release.
  std::unique_ptr<NvidiaPerformanceHold> performanceHold_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  bool adapterKnown_ = false;
  LUID adapterLuid_;
  uint32_t adapterVendorId_ = 0;
  std::shared_ptr<D3D11ScratchCache> scratch_;
  // The CPU copies attached to the frames while an encoder needs them.
  CpuCopyPool cpuCopies_;
  std::unique_ptr<DesktopDuplication> duplication_;
  bool frameHeld_ = false;
  std::atomic<bool> initialized_{false};
  bool dirtyCopy_ = true;

  // Results of the last composed acquisition.
  bool lastHadPresent_ = false;
  bool lastDupCandidate_ = false;
  double presentToAcquireMs_ = 0;
  int64_t presentTimeUs_ = 0;
  int64_t dirtyArea_ = 0;

  std::shared_ptr<SharedOutputLatest> sharedOutput_;
  DxgiCaptureStats stats_;
  std::unique_ptr<CaptureTimingRecorder> timing_;
  std::shared_ptr<TimestampProbe> probe_;
  std::shared_ptr<EncodeStageStamps> stages_;
  std::shared_ptr<CaptureFrameDump> frameDump_;

  // Composition state.
  OutputSlot current_;
  OutputSlot other_;
  bool haveImage_ = false;
  bool desktopComposed_ = false;
  std::vector<DuplicationRect> metadata_;
  std::vector<CaptureRect> pending_;
  bool forceWholeFrame_ = true;
  CaptureRect previousPointerRect_;
  bool previousPointerValid_ = false;
  std::vector<CaptureRect> copyList_;
  int64_t mutexWaitStartUs_ = 0;

  // Pointer state.
  std::vector<uint8_t> shapeBuffer_;
  uint32_t loggedShapeType_ = 0;
  uint32_t loggedShapeWidth_ = 0;
  uint32_t loggedShapeHeight_ = 0;
  PointerImage pointerImage_;
  int32_t pointerX_ = 0;
  int32_t pointerY_ = 0;
  bool pointerVisible_ = false;
  int32_t hotspotX_ = 0;
  int32_t hotspotY_ = 0;
  uint32_t shapeSerial_ = 0;
  std::vector<uint32_t> separatePixels_;
  bool shapePending_ = false;
  int32_t lastSentX_ = std::numeric_limits<int32_t>::min();
  int32_t lastSentY_ = std::numeric_limits<int32_t>::min();
  bool lastSentVisible_ = false;
  bool sentOnce_ = false;

  // Instrumentation state. Counter values are CLOCK_MONOTONIC nanoseconds.
  uint64_t acquisitionCount_ = 0;
  std::array<TraceEntry, 16> traceRing_{};
  int64_t previousEnd_ = 0;
  double mutexWaitMs_ = 0;
  double processTimeMs_ = 0;
  int64_t lateLogWindowStart_ = 0;
  int32_t lateLogCount_ = 0;
  int64_t gapLogWindowStart_ = 0;
  int32_t gapLogCount_ = 0;
  int64_t lastTraceLog_ = 0;
  int64_t previousPresent_ = 0;
  std::array<std::vector<uint8_t>, 2> probeStaging_;
  std::array<int64_t, 2> probePending_{};
  int probeIndex_ = 0;
};

// A copy of a texture frame of this capturer with a new timestamp, for the capture loop's idle
// replay. Refused (null) when the shared output no longer produces images of the frame's size.
// The copy keeps `owner` (the source frame) alive until it is released; the CPU copy, when the
// encoders want one, is read back again from the same texture.
std::shared_ptr<IVideoFrame> withTimestamp(const std::shared_ptr<D3D11TextureFrame>& owner,
                                           int64_t newTimestampNs,
                                           const std::shared_ptr<SharedOutputLatest>& sharedOutput);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_DXGI_H_
