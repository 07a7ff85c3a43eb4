#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_GPU_PRIORITY_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_GPU_PRIORITY_H_

#include <mutex>
#include <optional>

namespace halvo::internal {

class ID3D11Device;

// Process GPU scheduling classes, with the values the GPU scheduler gives them.
enum class GpuSchedulingClass : int { kHigh = 4, kRealtime = 5 };

// Raises the GPU scheduling class of the process and the GPU thread priority of `device`, which
// the capture, encoder and renderer code call for each device they create, after the NVIDIA
// profile step. An NVIDIA adapter leads to HIGH; another vendor's to REALTIME unless HIGH was
// applied already. The class is attempted once per change, never retried. Linux offers neither
// setting here (see the definitions): both attempts report unavailable in the log. `device` may be
// null (nothing happens), `tag` may be null ("device"). Any thread.
void raiseGpuPriority(ID3D11Device* device, const char* tag);

// The decision and the attempt of raiseGpuPriority, for one adapter vendor; separate latches
// exist for tests. Any thread.
class GpuPriorityLatch {
 public:
  void apply(unsigned vendor_id);
  std::optional<GpuSchedulingClass> lastApplied();

 private:
  std::mutex mutex_;  // guards last_applied_ and serialises the attempt
  std::optional<GpuSchedulingClass> last_applied_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_GPU_PRIORITY_H_
