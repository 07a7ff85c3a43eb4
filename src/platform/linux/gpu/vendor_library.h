#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_VENDOR_LIBRARY_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_VENDOR_LIBRARY_H_

#include <memory>
#include <string>

namespace halvo::internal {

// A library opened at run time: the GPU vendor runtimes (libcuda, libnvidia-encode, libmfx, libva,
// libamfrt64, libXNVCtrl) and SoundTouch. Opening a library that is not installed gives nothing,
// so callers fall back without linking it. Opening leaves the calling thread's floating-point
// environment as it was, whatever the library's constructors set. Closed when the object goes.
class VendorLibrary {
 public:
  // Opens `fileName` (e.g. "libcuda.so.1") from the search folder; null when it cannot be loaded.
  static std::unique_ptr<VendorLibrary> open(const std::string& fileName);
  // Opens and closes again: whether the runtime is there.
  static bool available(const std::string& fileName);

  ~VendorLibrary();
  VendorLibrary(const VendorLibrary&) = delete;
  VendorLibrary& operator=(const VendorLibrary&) = delete;

  void* symbol(const char* name) const;
  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }
  const std::string& fileName() const { return fileName_; }

 private:
  VendorLibrary(void* handle, std::string fileName) : handle_(handle), fileName_(std::move(fileName)) {}

  void* handle_;
  std::string fileName_;
};

// The folder vendor libraries are opened from; empty (the default) is the system's search path.
// Tests point it at their fake runtimes.
void setVendorLibraryFolder(const std::string& folder);
std::string vendorLibraryFolder();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_VENDOR_LIBRARY_H_
