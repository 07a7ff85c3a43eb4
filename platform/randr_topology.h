// The display topology on X11 RandR as plain records that can be stored byte for byte: one
// 72-byte path per output (its CRTC, place, rotation and the index of its mode) and one 64-byte
// record per mode timing. Applying a snapshot puts exactly those outputs on, with the same
// timings (made again when the server has lost them), and every other output off.
//
// One thread at a time.
#ifndef PLATFORM_RANDR_TOPOLOGY_H_
#define PLATFORM_RANDR_TOPOLOGY_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t kInvalidModeIndex = 0xFFFFFFFFu;
inline constexpr uint32_t kPathActive = 1;
inline constexpr uint32_t kPathPrimary = 2;
inline constexpr uint32_t kPathTargetAvailable = 4;  // the output is connected or on

struct DisplayPathRecord {
  char output[32];  // output name, NUL-padded
  uint32_t outputId;
  uint32_t crtcId;
  int32_t x;
  int32_t y;
  uint32_t rotation;
  uint32_t sourceModeIndex;  // into the snapshot's modes, or kInvalidModeIndex
  uint32_t flags;
  uint32_t reserved[3];
};
static_assert(sizeof(DisplayPathRecord) == 72, "a path record is 72 bytes");

struct DisplayModeRecord {
  uint32_t modeId;
  uint32_t width;
  uint32_t height;
  uint32_t hSyncStart;
  uint32_t hSyncEnd;
  uint32_t hTotal;
  uint32_t hSkew;
  uint32_t vSyncStart;
  uint32_t vSyncEnd;
  uint32_t vTotal;
  uint32_t modeFlags;
  uint32_t reserved;
  uint64_t dotClock;
  uint32_t reserved2[2];
};
static_assert(sizeof(DisplayModeRecord) == 64, "a mode record is 64 bytes");

struct DisplaySnapshot {
  std::vector<DisplayPathRecord> paths;
  std::vector<DisplayModeRecord> modes;
};

struct OutputRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class DisplayTopology {
 public:
  // nullptr when the display cannot be opened or has no RandR 1.3.
  static std::unique_ptr<DisplayTopology> open(const std::string& display_name = "");
  virtual ~DisplayTopology() = default;

  // Every output, or only those that are on.
  virtual bool query(bool active_only, DisplaySnapshot* snapshot) = 0;
  // 0 on success, else an X error code (or 1 when an output or mode could not be resolved).
  virtual int apply(const DisplaySnapshot& snapshot) = 0;
  // Connected outputs other than `except` at their preferred (else first) modes: where they
  // are when `extend` is false and they are on, else side by side.
  virtual int applyConnected(const std::string& except, bool extend) = 0;
  // Switches `output` on at width x height (a mode made when missing) right of the others.
  virtual int enableOutput(const std::string& output, int width, int height) = 0;
  virtual int disableOutput(const std::string& output) = 0;
  // Gives an output that is on another size in place.
  virtual int setOutputSize(const std::string& output, int width, int height) = 0;
};

}  // namespace platform

#endif  // PLATFORM_RANDR_TOPOLOGY_H_
