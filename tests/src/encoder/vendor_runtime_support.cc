/*
 * Makes the process see a set of invented GPUs: a sysfs tree on disk, and global settings that
 * point adapter lookup and vendor library loading at it and at the fake runtimes. The constructor
 * writes the tree, redirects the lookups, then passes the same GPUs to the fake runtimes as text,
 * so both views agree. The destructor redirects everything again, and the journal methods read
 * what the fake runtimes recorded in between.
 */
#include "tests/src/encoder/vendor_runtime_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/gpu/vendor_library.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"

namespace halvo::internal::testing {

void writeFakeSysfs(const test_support::TempDir& root, const std::vector<FakePciGpu>& gpus) {
  namespace fs = std::filesystem;
  const fs::path base(root.path());
  fs::create_directories(base / "class" / "drm");
  fs::create_directories(base / "dev" / "dri");
  int card = 0;
  for (const FakePciGpu& gpu : gpus) {
    const fs::path pci = base / "devices" / "pci0000:00" / gpu.address;
    // This also creates the PCI folder itself. The streams below need it, since an ofstream
    // creates no folders and would fail silently.
    fs::create_directories(pci / "drm" / gpu.node);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x\n", gpu.vendor);
    std::ofstream(pci / "vendor") << text;
    std::snprintf(text, sizeof(text), "0x%04x\n", gpu.device);
    std::ofstream(pci / "device") << text;
    fs::create_symlink(pci, pci / "drm" / gpu.node / "device");
    // Node names must be unique within the list, because creating a link that already exists
    // throws.
    fs::create_directory_symlink(pci / "drm" / gpu.node, base / "class" / "drm" / gpu.node);
    std::ofstream(base / "dev" / "dri" / gpu.node) << "";
    // Cards are numbered by place in the list, not by render node: renderD130 as third GPU gets
    // card2.
    const std::string cardName = "card" + std::to_string(card++);
    fs::create_directories(pci / "drm" / cardName);
    fs::create_symlink(pci, pci / "drm" / cardName / "device");
    fs::create_directory_symlink(pci / "drm" / cardName, base / "class" / "drm" / cardName);
  }
}

std::vector<FakePciGpu> threeVendorGpus() {
  return {{"renderD128", "0000:00:02.0", kPciVendorIntel, 0x4680},
          {"renderD129", "0000:01:00.0", kPciVendorNvidia, 0x2204},
          {"renderD130", "0000:03:00.0", kPciVendorAmd, 0x73bf}};
}

FakeVendorRuntimes::FakeVendorRuntimes() : FakeVendorRuntimes(threeVendorGpus()) {}

FakeVendorRuntimes::FakeVendorRuntimes(const std::vector<FakePciGpu>& gpus) : sysfs_("tovrela-sysfs") {
  writeFakeSysfs(sysfs_, gpus);
  setSysfsRoot(sysfs_.path());
  setRenderNodeFolder(sysfs_.path() + "/dev/dri");
  setVendorLibraryFolder(TOVRELA_FAKE_RUNTIME_DIR);
  fakeVendorReset();
  std::string list;
  // An entry is the address and the vendor in bare hex, such as "0000:00:02.0 8086;" for the Intel
  // adapter.
  for (const FakePciGpu& gpu : gpus) {
    char entry[48];
    std::snprintf(entry, sizeof(entry), "%s %x;", gpu.address.c_str(), gpu.vendor);
    list += entry;
  }
  fakeVendorSetGpuList(list.c_str());
}

// Restores fixed defaults, not the settings found at construction, so two of these objects must
// not be alive at once. sysfs_ is destroyed after this body, when the roots no longer point into
// it.
FakeVendorRuntimes::~FakeVendorRuntimes() {
  setVendorLibraryFolder("");
  setSysfsRoot("/sys");
  setRenderNodeFolder("/dev/dri");
  fakeVendorReset();
  fakeVendorSetGpuList("");
}

std::vector<std::string> FakeVendorRuntimes::journal() const {
  std::vector<std::string> entries;
  // Each entry is copied into a string, so the result outlives a later journal reset.
  for (size_t i = 0; i < fakeVendorJournalSize(); ++i)
    entries.emplace_back(fakeVendorJournalEntry(i));
  return entries;
}

std::vector<std::string> FakeVendorRuntimes::calls(const std::string& prefix) const {
  std::vector<std::string> matched;
  for (const std::string& entry : journal()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (entry.rfind(prefix, 0) == 0)
      matched.push_back(entry);
  }
  return matched;
}

}  // namespace halvo::internal::testing
