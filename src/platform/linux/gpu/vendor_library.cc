#include "platform/linux/gpu/vendor_library.h"

#include <dlfcn.h>

#include <cfenv>
#include <mutex>

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

std::mutex& folderMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string& folderValue() {
  static std::string* folder = new std::string();
  return *folder;
}

}  // namespace

void setVendorLibraryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folderMutex());
  folderValue() = folder;
}

std::string vendorLibraryFolder() {
  std::lock_guard<std::mutex> lock(folderMutex());
  return folderValue();
}

std::unique_ptr<VendorLibrary> VendorLibrary::open(const std::string& fileName) {
  // Only plain file names are taken: the folder decides where the library comes from.
  if (fileName.empty() || fileName.find('/') != std::string::npos)
    return nullptr;
  const std::string folder = vendorLibraryFolder();
  const std::string path = folder.empty() ? fileName : folder + "/" + fileName;
  // A library's load-time constructors run on this thread; one built with -ffast-math turns on
  // flush-to-zero and denormals-are-zero there, which would change every later computation of
  // the thread (and of the threads it starts).
  std::fenv_t floatState;
  const bool saved = std::fegetenv(&floatState) == 0;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (saved) std::fesetenv(&floatState);
  if (!handle) {
    const char* error = dlerror();
    RTC_LOG(LS_VERBOSE) << "VendorLibrary: " << fileName << " not loaded: " << (error ? error : "");
    return nullptr;
  }
  return std::unique_ptr<VendorLibrary>(new VendorLibrary(handle, fileName));
}

bool VendorLibrary::available(const std::string& fileName) { return open(fileName) != nullptr; }

VendorLibrary::~VendorLibrary() { dlclose(handle_); }

void* VendorLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace halvo::internal
