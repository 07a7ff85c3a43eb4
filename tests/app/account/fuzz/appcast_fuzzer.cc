// Fuzz entry point of the update feed readers: an appcast as the update check reads it (an
// attribute scan) and as the updater reads it (XML), with the signature of the newest item
// checked against a key as before a download.
//
// Checked besides the sanitizers: a version is found exactly when no error is given, the newest
// item names a version and a download, and version order is strict (never a < a, never both
// a < b and b < a).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "app/account/update_check.h"

namespace {

constexpr const char* kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

void checkOrder(const std::string& a, const std::string& b) {
  if (tvl::versionLess(a, a) || (tvl::versionLess(a, b) && tvl::versionLess(b, a))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string feed(reinterpret_cast<const char*>(data), size);
  std::string error;
  const tvl::UpdateRequirement requirement = tvl::readAppcastRequirement(feed, &error);
  if (error.empty() == requirement.latestVersion.empty()) abort();
  checkOrder(requirement.latestVersion, requirement.minimumVersion);

  tvl::AppcastItem newest;
  if (tvl::newestAppcastItem(feed, &newest)) {
    if (newest.version.empty() || newest.url.empty()) abort();
    checkOrder(newest.version, requirement.latestVersion);
    (void)tvl::verifyEd25519(feed, newest.signature, kKey);
  }
  return 0;
}
