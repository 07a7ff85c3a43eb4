#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_

namespace halvo::internal {

// Makes sure, once per process, that the NVIDIA driver's profile for the host executable asks for
// the maximum performance state, so capture, encoding and rendering are not clocked down. Runs
// applyNvidiaPowerProfile once; an exception ends it with a warning. Any thread.
void ensureNvidiaPowerProfile();

// The profile step itself, through the NV-CONTROL X extension (libXNVCtrl, opened at run time):
// the first GPU's PowerMizer mode is set to prefer maximum performance, or with
// [gpu] nvidia_max_performance=false put back to adaptive when it prefers the maximum. Without
// the library, an X display or the NVIDIA driver it ends silently.
void applyNvidiaPowerProfile();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
