#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_

namespace halvo::internal {

// Makes sure, once per process, that the NVIDIA driver's profile for the host executable asks for
// the maximum performance state, so capture, encoding and rendering are not clocked down. Runs
// applyNvidiaPowerProfile once; an exception ends it with a warning. Any thread.
void ensureNvidiaPowerProfile();

// The profile step itself, through the NV-CONTROL X extension (libXNVCtrl, opened at run time).
// The first GPU's PowerMizer mode holds for the whole X screen, so the step changes it only for
// the life of the library: a mode that does not prefer maximum performance is set to prefer it,
// and the replaced mode is put back when the library stops (restoreNvidiaPowerProfile runs as a
// stop hook of the SDK runtime). A mode that already prefers the maximum is left alone, and with
// [gpu] nvidia_max_performance=false the step changes nothing. Without the library, an X display
// or the NVIDIA driver it ends silently.
void applyNvidiaPowerProfile();

// Puts back the mode that applyNvidiaPowerProfile replaced, unless someone changed the mode since;
// does nothing when this process changed nothing. Any thread.
void restoreNvidiaPowerProfile();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_NVIDIA_POWER_PROFILE_H_
