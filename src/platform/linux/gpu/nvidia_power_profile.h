#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_

namespace halvo::internal {

// Makes sure, once per process, that the NVIDIA driver's profile for the host executable asks for
// the maximum performance state, so capture, encoding and rendering are not clocked down. Runs
// applyNvidiaPowerProfile once; an exception ends it with a warning. Any thread.
void ensureNvidiaPowerProfile();

// The profile step itself. The Linux driver offers no application profiles to write such a
// setting into, so it ends where it ends on a machine without the NVIDIA driver: silently.
void applyNvidiaPowerProfile();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
