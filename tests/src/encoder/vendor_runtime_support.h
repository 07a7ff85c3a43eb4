#ifndef TOVRELA_TESTS_SRC_ENCODER_VENDOR_RUNTIME_SUPPORT_H_
#define TOVRELA_TESTS_SRC_ENCODER_VENDOR_RUNTIME_SUPPORT_H_

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace halvo::internal::testing {

struct FakePciGpu {
  std::string node;     // "renderD128"
  std::string address;  // "0000:01:00.0"
  unsigned vendor;
  unsigned device;
};

// A sysfs tree with render nodes of the given PCI GPUs (and the card nodes beside them), and
// stand-ins for their device files under <root>/dev/dri.
void writeFakeSysfs(const test_support::TempDir& root, const std::vector<FakePciGpu>& gpus);

// An Intel, an NVIDIA and an AMD adapter, in that node order.
std::vector<FakePciGpu> threeVendorGpus();

// While alive: vendor libraries come from the fake runtimes, sysfs from a tree of the three GPUs
// (or of `gpus`), and the shared call journal starts empty.
class FakeVendorRuntimes {
 public:
  FakeVendorRuntimes();
  explicit FakeVendorRuntimes(const std::vector<FakePciGpu>& gpus);
  ~FakeVendorRuntimes();

  std::vector<std::string> journal() const;
  // Journal entries that start with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const;
  size_t count(const std::string& prefix) const { return calls(prefix).size(); }
  const std::string& root() const { return sysfs_.path(); }

 private:
  test_support::TempDir sysfs_;
};

}  // namespace halvo::internal::testing

#endif  // TOVRELA_TESTS_SRC_ENCODER_VENDOR_RUNTIME_SUPPORT_H_
