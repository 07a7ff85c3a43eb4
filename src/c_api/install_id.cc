#include "c_api/install_id.h"

#include <mutex>

#include "internal/device_info.h"
#include "qoe/qoe_record.h"

namespace halvo::capi {
namespace {

struct InstallIdState {
  std::mutex mutex;  // guards setId
  std::string setId;
};

InstallIdState& state() {
  static InstallIdState* const instance = new InstallIdState();
  return *instance;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string currentInstallId() {
  {
    InstallIdState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.setId.empty()) return s.setId;
  }
  return qoe::currentInstallId(internal::queryHostAppInfo());
}

int setInstallId(const std::string& id, std::string* reason) {
  size_t first = 0;
  size_t last = id.size();
  while (first < last && isBlank(id[first])) ++first;
  while (last > first && isBlank(id[last - 1])) --last;
  const std::string trimmed = id.substr(first, last - first);
  bool valid = !trimmed.empty() && trimmed.size() <= 128;
  for (char c : trimmed) valid = valid && allowed(c);
  if (!valid) {
    *reason = "install id must be 1-128 chars of [A-Za-z0-9._-]";
    return 1;
  }
  InstallIdState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.setId == trimmed) return 0;
  if (!internal::saveInstallId(internal::queryHostAppInfo(), trimmed)) {
    *reason = "failed to persist install id";
    return 3;
  }
  s.setId = trimmed;
  return 0;
}

}  // namespace halvo::capi
